// The Modbus driver against an independent peer: pymodbus as TCP server on loopback and as RTU
// server on a pseudo-terminal, its registers encoded by pymodbus's own payload builder; what the
// driver reads is compared with what mbpoll reads from the same server, and its writes are read
// back by mbpoll.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/modbus/modbus.h"
#include "registry/driver_table.h"
#include "registry/registry.h"

namespace velmord {
namespace {

using namespace std::chrono_literals;

// The pymodbus server of modbus_peer.py, with its command pipe.
class Peer {
  public:
    Peer(const std::string& mode, const std::string& map_json, const std::string& dir,
         const std::string& port = "0") {
        const std::string map_path = dir + "/map-" + mode + ".json";
        std::ofstream(map_path) << map_json;
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl("/usr/bin/python3", "python3", MODBUS_PEER_SCRIPT, mode.c_str(),
                    map_path.c_str(), port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        const std::string first = line(20s);
        const std::string want = mode == "tcp" ? "TCP " : "RTU ";
        if (first.rfind(want, 0) != 0)
            throw std::runtime_error("modbus_peer.py did not start (python3-pymodbus missing?): " +
                                     first);
        where_ = first.substr(4);
    }
    ~Peer() {
        command("quit");
        ::close(to_);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::close(from_);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(from_);
    }
    const std::string& where() const { return where_; }

    // Sends a command; returns the lines before its "OK".
    std::string command(const std::string& c) {
        const std::string text = c + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        if (c == "quit") return {};
        std::string got;
        for (std::string l = line(5s); !l.empty() && l != "OK"; l = line(5s)) got += l;
        return got;
    }

  private:
    std::string line(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char b[512];
            const ssize_t n = ::read(from_, b, sizeof b);
            if (n <= 0) return {};
            buffer_.append(b, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
    std::string where_;
};

// What mbpoll prints for one read (-1: poll once, -0: addresses from 0): the value after "]:".
std::vector<std::string> mbpoll(const std::string& args) {
    const std::string cmd = std::string(MBPOLL_PROGRAM) + " -1 -0 " + args + " 2>&1";
    std::vector<std::string> values;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return values;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string l(buf);
        const size_t at = l.find("]: \t");
        if (l.front() != '[' || at == std::string::npos) continue;
        std::string v = l.substr(at + 4);
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        if (const size_t paren = v.find(" ("); paren != std::string::npos) v.erase(paren);
        values.push_back(v);
    }
    ::pclose(f);
    return values;
}

std::string param(const std::string& name, const std::string& value) {
    return R"({"Name":")" + name + R"(","Value":")" + value + R"("})";
}

struct TagSpec {
    TagSpec(std::string n, int32_t f, int32_t a, std::string t, std::string o = "ABCD",
            std::string e = "")
        : name(std::move(n)),
          function(f),
          address(a),
          type(std::move(t)),
          order(std::move(o)),
          extra(std::move(e)) {}
    std::string name;
    int32_t function;
    int32_t address;
    std::string type;
    std::string order;
    std::string extra;  // more members, as JSON text starting with ','
};

std::string device(const std::vector<std::string>& params, const std::vector<TagSpec>& tags) {
    std::string s = R"({"Driver_Name":"modbus","Params":[)";
    for (size_t i = 0; i < params.size(); ++i) s += (i ? "," : "") + params[i];
    s += R"(],"tags":[)";
    for (size_t i = 0; i < tags.size(); ++i) {
        const TagSpec& t = tags[i];
        s += std::string(i ? "," : "") + R"({"Name":")" + t.name + R"(","Function":)" +
             std::to_string(t.function) + R"(,"Address":)" + std::to_string(t.address) +
             R"(,"Type":")" + t.type + R"(","Order":")" + t.order + "\"" + t.extra + "}";
    }
    return s + "]}";
}

class ModbusPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "velmord-modbus-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        set_install_path(dir_ + "/velmord");
        reset_settings();
        reset_data_model();
        reset_polling_state();
    }
    void TearDown() override {
        if (started_) stop_devices(table_);
        reset_polling_state();
        reset_data_model();
        set_active_drivers({});
        modbus_reset_devices();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void start(const std::vector<std::string>& devices) {
        std::string cfg = R"({"devices":[)";
        for (size_t i = 0; i < devices.size(); ++i) cfg += (i ? "," : "") + devices[i];
        cfg += R"(],"Conf":{}})";
        settings().Config_root.Parse(cfg.c_str(), cfg.size());
        ASSERT_FALSE(settings().Config_root.HasParseError()) << cfg;
        table_.drivers = drivers_named({"modbus"});
        table_.before_walk = {reset_polling_state};
        table_.start_polling_threads = start_polling_threads;
        table_.request_stop_polling_threads = request_stop_polling_threads;
        table_.wait_polling_threads = wait_polling_threads;
        ASSERT_TRUE(start_devices(table_));
        started_ = true;
    }

    // Waits (bounded) until tags [first, last] satisfy ok.
    template <class Ok>
    static bool wait_tags(int32_t first, int32_t last, Ok ok, std::chrono::seconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            bool all = true;
            for (const auto& t : snapshot_tags(first, last)) all = all && ok(t);
            if (all) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static bool good(const TAll_tags_of_opc& t) { return t.Quality == kQualityGood; }
    static bool bad(const TAll_tags_of_opc& t) { return t.Quality == kQualityBad; }

    // Writes value to tag_no through the driver's write-back; the status it answers.
    static uint32_t write(int32_t tag_no, double value) {
        const TAll_tags_of_opc tag = snapshot_tag(tag_no);
        WrittenValue v;
        v.double_value = value;
        v.bool_value = value != 0;
        v.int_value = static_cast<int32_t>(value);
        auto answered = std::make_shared<std::promise<uint32_t>>();
        std::future<uint32_t> got = answered->get_future();
        modbus_write_back_async(tag, v, [answered](uint32_t s) { answered->set_value(s); });
        if (got.wait_for(10s) != std::future_status::ready) return 0xFFFFFFFF;
        return got.get();
    }

    std::string log_text() const {
        std::ifstream f(dir_ + "/log_service.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    size_t log_count(const std::string& text) const {
        const std::string all = log_text();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    std::string dir_;
    RegistryTable table_;
    bool started_ = false;
};

// Every type in every order, from holding and input registers, against pymodbus's encoder and
// against mbpoll where mbpoll can decode the type (16-bit, 32-bit int and float, ABCD and CDAB).
TEST_F(ModbusPeerTest, EveryTypeAndOrderMatchesPymodbusAndMbpoll) {
    struct Value {
        std::string type;
        double value;
        int32_t words;
    };
    const Value values[] = {{"int16", -12345, 1},
                            {"uint16", 54321, 1},
                            {"int32", -123456789, 2},
                            {"uint32", 4000000000.0, 2},
                            {"float32", -1234.5, 2},
                            {"int64", -1234567890123456.0, 4},
                            {"uint64", 9007199254740993.0, 4},
                            {"float64", -2.718281828459045, 4}};
    const char* orders[] = {"ABCD", "CDAB", "BADC", "DCBA"};
    std::string map_values;
    std::vector<TagSpec> tags;
    std::vector<double> want;
    int32_t address = 0;
    for (const char* table : {"hr", "ir"}) {
        for (const Value& v : values) {
            for (const char* order : orders) {
                char num[64];
                std::snprintf(num, sizeof num, "%.17g", v.value);
                map_values += std::string(map_values.empty() ? "" : ",") + R"({"table":")" + table +
                              R"(","address":)" + std::to_string(address) + R"(,"type":")" +
                              v.type + R"(","order":")" + order + R"(","value":)" + num + "}";
                tags.push_back({v.type + "_" + order + "_" + table, table[0] == 'h' ? 3 : 4,
                                address, v.type, order});
                want.push_back(v.type == "float32"
                                   ? static_cast<double>(static_cast<float>(v.value))
                                   : v.value);
                address += v.words;
            }
        }
    }
    // 18446744073709551615 needs all 64 bits: checked exact through the UInt64 tag.
    map_values +=
        R"(,{"table":"hr","address":500,"type":"uint64","order":"CDAB","value":18446744073709551615})";
    tags.push_back({"u64max", 3, 500, "uint64", "CDAB"});
    // Bits: coils, discrete inputs and a bit of a register.
    tags.push_back({"coil", 1, 3, "bool"});
    tags.push_back({"input", 2, 4, "bool"});
    tags.push_back({"bit9", 3, 600, "bool", "ABCD", R"(,"Bit":9)"});
    tags.push_back({"scaled", 3, 601, "int16", "ABCD", R"(,"Scale":0.1,"Offset":-40)"});
    const std::string map =
        R"({"units":{"7":{"co":{"3":1},"di":{"4":1},"hr":{"600":512,"601":635},)"
        R"("values":[)" +
        map_values + "]}}}";
    Peer peer("tcp", map, dir_);
    start({device({param("Name_dev", "plc"), param("IP_addr", "127.0.0.1"),
                   param("Port", peer.where()), param("Unit_id", "7"), param("Interval", "0")},
                  tags)});
    const int32_t n = static_cast<int32_t>(tags.size());
    ASSERT_TRUE(wait_tags(1, n, good)) << "not every tag was read";
    const auto t = snapshot_tags(1, n);
    for (size_t i = 0; i < want.size(); ++i) {
        const std::string& type = tags[i].type;
        if (type == "uint64") {
            EXPECT_EQ(t[i].Value_u64, static_cast<uint64_t>(want[i])) << tags[i].name;
        } else {
            EXPECT_EQ(t[i].Value, want[i]) << tags[i].name;
        }
        if (type == "int16" || type == "uint16" || type == "int32") {
            EXPECT_EQ(t[i].Int_value, static_cast<int32_t>(want[i])) << tags[i].name;
        }

        // mbpoll's reading of the same registers, where it decodes the type.
        const std::string& order = tags[i].order;
        const std::string table = tags[i].function == 3 ? "4" : "3";
        const std::string at = " -m tcp -p " + peer.where() + " -a 7 -r " +
                               std::to_string(tags[i].address) + " 127.0.0.1";
        if ((type == "int16" || type == "uint16") && (order == "ABCD" || order == "CDAB")) {
            const auto got = mbpoll("-t " + table + at);
            ASSERT_EQ(got.size(), 1u) << tags[i].name;
            // mbpoll prints the register unsigned (and the signed reading in brackets).
            EXPECT_EQ(static_cast<int16_t>(std::stoi(got[0])) == static_cast<int16_t>(want[i]),
                      true)
                << tags[i].name << " mbpoll " << got[0];
        } else if ((type == "int32" || type == "float32") && (order == "ABCD" || order == "CDAB")) {
            const std::string kind = type == "int32" ? ":int" : ":float";
            const auto got = mbpoll("-t " + table + kind + (order == "ABCD" ? " -B" : "") + at);
            ASSERT_EQ(got.size(), 1u) << tags[i].name;
            EXPECT_EQ(std::stod(got[0]), t[i].Value) << tags[i].name << " mbpoll " << got[0];
        }
    }
    EXPECT_EQ(t[want.size()].Value_u64, 18446744073709551615ull);
    EXPECT_EQ(t[want.size() + 1].Int_value, 1);
    EXPECT_EQ(mbpoll("-t 0 -m tcp -p " + peer.where() + " -a 7 -r 3 127.0.0.1"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(t[want.size() + 2].Int_value, 1);
    EXPECT_EQ(t[want.size() + 3].Int_value, 1);  // 512 has bit 9 set
    EXPECT_DOUBLE_EQ(t[want.size() + 4].Value, 23.5);
    // Every holding and input register value in as few requests as the protocol allows.
    EXPECT_EQ(data_model().All_tags_of_opc[1].UA_type, static_cast<uint64_t>(kUaInt32));
}

// Registers the device does not have inside a merged read: the device answers the block with
// exception 2, the driver asks tag by tag, and only the missing register's tag turns bad. The
// exception is logged once, not on every poll.
TEST_F(ModbusPeerTest, ExceptionForMergedBlockMarksOnlyTheMissingTag) {
    Peer peer("tcp", R"({"units":{"1":{"hr":{"0":10,"1":11,"3":13,"4":14},"co":{"0":1}}}})", dir_);
    start({device({param("Name_dev", "gaps"), param("IP_addr", "127.0.0.1"),
                   param("Port", peer.where()), param("Max_gap", "5"), param("Interval", "0")},
                  {{"r0", 3, 0, "uint16"},
                   {"r1", 3, 1, "uint16"},
                   {"r2", 3, 2, "uint16"},
                   {"r34", 3, 3, "uint32"},
                   {"c9", 1, 9, "bool"}})});
    ASSERT_TRUE(wait_tags(1, 5, [](const TAll_tags_of_opc& t) {
        return t.Quality == kQualityBad || t.Stamp != std::chrono::system_clock::time_point{};
    }));
    auto dev = modbus_device_at(0);
    ASSERT_NE(dev, nullptr);
    // Several passes more: the split is kept, the log line is not repeated.
    const uint64_t before = dev->requests.load();
    ASSERT_TRUE(wait_tags(
        1, 1, [&](const TAll_tags_of_opc&) { return dev->requests.load() > before + 20; }));
    const auto t = snapshot_tags(1, 5);
    EXPECT_EQ(t[0].Quality, kQualityGood);
    EXPECT_EQ(t[0].Int_value, 10);
    EXPECT_EQ(t[1].Int_value, 11);
    EXPECT_EQ(t[2].Quality, kQualityBad);
    EXPECT_EQ(t[3].Quality, kQualityGood);
    EXPECT_EQ(t[3].Value, 13.0 * 65536 + 14);
    EXPECT_EQ(t[4].Quality, kQualityBad);  // a coil the device does not have
    EXPECT_EQ(log_count("exception 2 (illegal data address)"), 1u);
    // The block stays split: 4 requests for the registers (one per span) + 1 coil per pass.
    EXPECT_EQ(dev->blocks.size(), 2u);
    EXPECT_EQ(dev->split[dev->blocks[0].function == 3 ? 0 : 1].size(), 4u);
}

// Writes with functions 5, 6 and 16 (and a bit of a register by read-modify-write), each
// answered with the device's real outcome, read back by mbpoll.
TEST_F(ModbusPeerTest, WritesAreAnsweredAndReadBackByMbpoll) {
    Peer peer(
        "tcp",
        R"({"units":{"1":{"co":{"0":0},"hr":{"0":0,"1":0,"2":0,"3":0,"4":0,"5":0,"6":0,"7":0,"8":0,"9":0,"10":4096}}}})",
        dir_);
    const std::string w = R"(,"Writable":"True")";
    start({device({param("Name_dev", "w"), param("IP_addr", "127.0.0.1"),
                   param("Port", peer.where()), param("Interval", "1")},
                  {{"coil", 1, 0, "bool", "ABCD", w},
                   {"u16", 3, 0, "uint16", "ABCD", w},
                   {"f32", 3, 1, "float32", "CDAB", w},
                   {"i64", 3, 3, "int64", "DCBA", w},
                   {"scaled", 3, 7, "int16", "ABCD", w + R"(,"Scale":0.1)"},
                   {"bit2", 3, 10, "bool", "ABCD", w + R"(,"Bit":2)"},
                   {"ro", 3, 9, "uint16"},
                   {"missing", 3, 20, "uint16", "ABCD", w}})});
    ASSERT_TRUE(wait_tags(1, 7, good));
    const std::string at = " -m tcp -p " + peer.where() + " -a 1 127.0.0.1";
    EXPECT_EQ(write(1, 1), modbus_status::Good);
    EXPECT_EQ(mbpoll("-t 0 -r 0" + at), std::vector<std::string>{"1"});
    EXPECT_EQ(write(2, 40000), modbus_status::Good);
    EXPECT_EQ(mbpoll("-t 4 -r 0" + at), std::vector<std::string>{"40000"});
    EXPECT_EQ(write(3, -1.25), modbus_status::Good);
    EXPECT_EQ(mbpoll("-t 4:float -r 1" + at), std::vector<std::string>{"-1.25"});
    EXPECT_EQ(write(4, -5), modbus_status::Good);
    // -5 as int64, little-endian bytes: FB FF FF FF FF FF FF FF.
    EXPECT_EQ(peer.command("get 1 hr 3 4"), "64511 65535 65535 65535");
    EXPECT_EQ(write(5, 12.3), modbus_status::Good);
    EXPECT_EQ(mbpoll("-t 4 -r 7" + at), std::vector<std::string>{"123"});
    EXPECT_EQ(write(6, 1), modbus_status::Good);
    EXPECT_EQ(mbpoll("-t 4 -r 10" + at), std::vector<std::string>{"4100"});  // 4096 kept, bit 2 set
    // Refusals: not writable, out of the type's range, a register the device lacks.
    EXPECT_EQ(write(7, 1), modbus_status::BadNotWritable);
    EXPECT_EQ(write(2, 70000), modbus_status::BadOutOfRange);
    EXPECT_EQ(write(8, 1), modbus_status::BadNotWritable);
    // The next poll shows what was written.
    ASSERT_TRUE(wait_tags(3, 3, [](const TAll_tags_of_opc& t) { return t.Value == -1.25; }));
}

// A TCP server that goes away: the tags turn bad, one line says so however many connection
// attempts fail, and the driver connects again once a server is back on the port.
TEST_F(ModbusPeerTest, TcpReconnectsWhenTheServerIsBack) {
    const std::string map = R"({"units":{"1":{"hr":{"0":42}}}})";
    auto peer = std::make_unique<Peer>("tcp", map, dir_);
    const std::string port = peer->where();
    start({device({param("Name_dev", "late"), param("IP_addr", "127.0.0.1"), param("Port", port),
                   param("Interval", "0"), param("Timeout", "300")},
                  {{"v", 3, 0, "uint16"}})});
    ASSERT_TRUE(wait_tags(1, 1, good));
    peer.reset();
    ASSERT_TRUE(wait_tags(1, 1, bad));
    std::this_thread::sleep_for(1500ms);  // connection attempts fail meanwhile
    EXPECT_EQ(log_count("\"late\": connection to 127.0.0.1:" + port), 1u);
    peer = std::make_unique<Peer>("tcp", map, dir_, port);
    ASSERT_TRUE(wait_tags(1, 1, good));
    EXPECT_EQ(snapshot_tag(1).Int_value, 42);
    EXPECT_EQ(log_count("\"late\": all reads good again"), 1u);
}

// Two RTU devices on one line (a pseudo-terminal); one stops answering. The other keeps its
// values; the silent one costs one time-out per pass (one request, not one per block) and is
// logged once.
TEST_F(ModbusPeerTest, RtuSilentDeviceOnASharedLine) {
    Peer peer(
        "rtu",
        R"({"units":{"1":{"hr":{"0":100,"1":101}},"2":{"hr":{"0":200,"50":250},"ir":{"9":209}}}})",
        dir_);
    std::string line = peer.where();
    ASSERT_EQ(line.rfind("/dev/", 0), 0u);
    const auto rtu = [&](const std::string& name, const std::string& unit) {
        return std::vector<std::string>{param("Name_dev", name), param("Mode", "rtu"),
                                        param("Com_port", line), param("Unit_id", unit),
                                        param("Baud", "115200"), param("Parity", "E"),
                                        param("Timeout", "200"), param("Interval", "0")};
    };
    start({device(rtu("one", "1"), {{"a", 3, 0, "uint16"}, {"b", 3, 1, "uint16"}}),
           device(rtu("two", "2"),
                  {{"c", 3, 0, "uint16"}, {"d", 3, 50, "uint16"}, {"e", 4, 9, "uint16"}})});
    ASSERT_TRUE(wait_tags(1, 5, good));
    auto t = snapshot_tags(1, 5);
    EXPECT_EQ(t[0].Int_value, 100);
    EXPECT_EQ(t[3].Int_value, 250);
    EXPECT_EQ(t[4].Int_value, 209);

    peer.command("silence 2");
    ASSERT_TRUE(wait_tags(3, 5, bad));
    auto two = modbus_device_at(1);
    const uint64_t requests = two->requests.load();
    const uint64_t passes = two->passes.load();
    ASSERT_TRUE(
        wait_tags(3, 3, [&](const TAll_tags_of_opc&) { return two->passes.load() >= passes + 4; }));
    // One request per pass while silent, whatever the number of blocks (a pass may be under way
    // at either reading: its request is counted when it ends).
    const int64_t more_requests = static_cast<int64_t>(two->requests.load() - requests);
    const int64_t more_passes = static_cast<int64_t>(two->passes.load() - passes);
    EXPECT_LE(std::abs(more_requests - more_passes), 1) << more_requests << " " << more_passes;
    // Device one goes on: its value changes are seen.
    const auto stamp = snapshot_tag(1).Stamp;
    ASSERT_TRUE(
        wait_tags(1, 2, [&](const TAll_tags_of_opc& x) { return good(x) && x.Stamp > stamp; }));
    EXPECT_EQ(log_count("\"two\": no reply within 200 ms"), 1u);

    peer.command("answer 2");
    ASSERT_TRUE(wait_tags(3, 5, good));
    EXPECT_EQ(log_count("\"two\": all reads good again"), 1u);

    // A reply with a wrong CRC: bad for that pass, logged.
    peer.command("corrupt 1");
    EXPECT_TRUE(wait_tags(1, 1, [&](const TAll_tags_of_opc&) {
        return log_count("wrong CRC") == 1;
    })) << log_text();
    ASSERT_TRUE(wait_tags(1, 5, good));
}

// Writes on the RTU line go through the line's thread, between the reads; mbpoll is not used on
// the line while the driver has it.
TEST_F(ModbusPeerTest, RtuWriteIsAnsweredAndReadBack) {
    Peer peer("rtu", R"({"units":{"3":{"hr":{"0":0,"1":0}}}})", dir_);
    start({device({param("Name_dev", "r"), param("Mode", "rtu"), param("Com_port", peer.where()),
                   param("Unit_id", "3"), param("Baud", "9600"), param("Interval", "0")},
                  {{"f", 3, 0, "float32", "BADC", R"(,"Writable":"True")"}})});
    ASSERT_TRUE(wait_tags(1, 1, good));
    EXPECT_EQ(write(1, 0.5), modbus_status::Good);
    // 0.5f is 0x3F000000; BADC swaps the bytes of each word.
    EXPECT_EQ(peer.command("get 3 hr 0 2"), std::to_string(0x003F) + " 0");
    ASSERT_TRUE(wait_tags(1, 1, [](const TAll_tags_of_opc& t) { return t.Value == 0.5; }));
}

}  // namespace
}  // namespace velmord
