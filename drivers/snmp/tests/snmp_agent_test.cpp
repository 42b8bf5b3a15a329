// The SNMP driver against a real agent (snmpd on a loopback port), compared with what snmpget
// reads from the same agent.
#include <gtest/gtest.h>
// net-snmp wants its configuration header first.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/snmp/snmp.h"
#include "drivers/snmp/snmp_client.h"
#include "drivers/snmp/tests/snmpd_fixture.h"
#include "registry/driver_table.h"
#include "registry/registry.h"

#if defined(__SANITIZE_ADDRESS__)
// Frames that have returned stay poisoned, so that a library call back into one is reported.
extern "C" const char* __asan_default_options() {
    return "detect_stack_use_after_return=1";
}
#endif

namespace velmord {
namespace {

using snmp_test::kBase;
using snmp_test::kCommunity;
using snmp_test::Snmpd;

const std::string kText = "\xc0\xe1\xe2 \xd0\xb6 ok";  // bytes above 0x7F, as an agent sends them

// The agent's values: overrides for the 32-bit kinds and strings, a pass script for Counter64.
std::string agent_config() {
    std::string b = kBase;
    return "override " + b + ".1.1.0 integer 42\n" +  //
           "override " + b + ".1.2.0 integer -7\n" +  //
           "override " + b + ".1.3.0 unsigned 4000000000\n" + "override " + b +
           ".1.4.0 counter 77\n" +  //
           "override " + b + ".1.5.0 timeticks 12345\n" + "override " + b +
           ".1.6.0 octet_str \"21.75\"\n" + "override " + b + ".1.7.0 octet_str \"" + kText +
           "\"\n" + "override " + b + ".1.8.0 integer 1\n" +  //
           "override " + b + ".1.9.0 integer 2\n" +           //
           "pass " + b + ".2 /bin/sh {dir}/counter64.sh\n";
}

std::string counter64_script() {
    return std::string("if [ \"$1\" = -g ] && [ \"$2\" = ") + kBase +
           ".2.1.0 ]; then echo \"$2\"; echo counter64; echo 18446744073709551000; fi\n";
}

std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
        s += ' ';
    }
    return s;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '"')) s.pop_back();
    while (!s.empty() && s.front() == '"') s.erase(0, 1);
    return s;
}

struct TagDef {
    std::string name, oid, type;
};

std::string param(const std::string& name, const std::string& value) {
    return "{\"Name\":\"" + name + "\",\"Value\":\"" + value + "\"}";
}

std::string snmp_device(const std::vector<std::string>& params, const std::vector<TagDef>& tags) {
    std::string s = "{\"Driver_Name\":\"SNMP\",\"Params\":[";
    for (size_t i = 0; i < params.size(); ++i) s += (i ? "," : "") + params[i];
    s += "],\"tags\":[";
    for (size_t i = 0; i < tags.size(); ++i) {
        s += std::string(i ? "," : "") + "{\"Name\":\"" + tags[i].name + "\",\"OID\":\"" +
             tags[i].oid + "\",\"Type_tag\":\"" + tags[i].type + "\"}";
    }
    return s + "]}";
}

// An agent that never answers: a loopback UDP socket nobody reads until drain().
class SilentAgent {
  public:
    SilentAgent() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback UDP socket");
        port_ = ntohs(a.sin_port);
    }
    ~SilentAgent() { ::close(fd_); }
    SilentAgent(const SilentAgent&) = delete;
    SilentAgent& operator=(const SilentAgent&) = delete;
    int port() const { return port_; }
    // Datagrams received so far, read and dropped.
    int drain() {
        char buf[2048];
        int n = 0;
        while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
        return n;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

std::vector<std::string> v3_params(const std::string& auth_pass) {
    return {param("V3Flags", "AuthPriv"), param("V3Auth", "AuthSHA1"),
            param("V3Priv", "PrivAES"),   param("User", snmp_test::kV3User),
            param("Password", auth_pass), param("PrivPassword", snmp_test::kV3PrivPass)};
}

// A stop with a request in flight to an agent that never answers: the get gives up within a
// fraction of a second, and closing the session, where the library hands its pending request
// back to the callback, touches no frame that has returned (AddressSanitizer reports it if so).
TEST(SnmpSilentAgent, StopWithARequestInFlightIsPromptAndClean) {
    snmp_library_init();
    SilentAgent agent;
    for (const char* version : {"ver_01", "ver_02", "ver_03"}) {
        SCOPED_TRACE(version);
        Tsnmp_poll p;
        p.Name_dev = "silent";
        p.IP_addr = "127.0.0.1";
        p.Port = agent.port();
        p.Version = version;
        p.Timeout = 5000;
        p.Povtor_zapros = 2;
        p.V3Flags = "AuthPriv";
        p.V3Auth = "AuthSHA1";
        p.V3Priv = "PrivAES";
        p.User = snmp_test::kV3User;
        p.Password = snmp_test::kV3AuthPass;
        p.PrivPassword = snmp_test::kV3PrivPass;
        const SnmpOid uptime{1, 3, 6, 1, 2, 1, 1, 3, 0};
        std::atomic<bool> stop{false};
        const auto t0 = std::chrono::steady_clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        {
            SnmpSession session(p, &stop);
            ASSERT_TRUE(session.is_open());
            EXPECT_TRUE(session.get({&uptime}).failed);
        }
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_GE(agent.drain(), 1);  // the request was out when the stop came
    }
}

class SnmpAgentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        try {
            agent_ = std::make_unique<Snmpd>(agent_config(),
                                             std::vector<std::pair<std::string, std::string>>{
                                                 {"counter64.sh", counter64_script()}});
        } catch (const std::exception& e) {
            agent_error_ = e.what();
        }
    }
    static void TearDownTestSuite() { agent_.reset(); }

    void SetUp() override {
        ASSERT_NE(agent_, nullptr) << agent_error_;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "velmord-snmp-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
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
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static RegistryTable table() {
        RegistryTable t;
        t.drivers = drivers_named({"SNMP"});
        t.before_walk.push_back(reset_polling_state);
        t.start_polling_threads = start_polling_threads;
        t.request_stop_polling_threads = request_stop_polling_threads;
        t.wait_polling_threads = wait_polling_threads;
        return t;
    }

    void start(const std::vector<std::string>& devices) {
        std::string cfg = "{\"devices\":[";
        for (size_t i = 0; i < devices.size(); ++i) cfg += (i ? "," : "") + devices[i];
        cfg += "],\"Conf\":{}}";
        settings().Config_root.Parse(cfg.c_str(), cfg.size());
        ASSERT_FALSE(settings().Config_root.HasParseError()) << cfg;
        table_ = table();
        ASSERT_TRUE(start_devices(table_));
        started_ = true;
    }

    // Agent parameters of a device that reads the test agent.
    static std::vector<std::string> agent_params(const std::string& name,
                                                 const std::string& version,
                                                 std::vector<std::string> more = {}) {
        std::vector<std::string> p{param("Name_dev", name),
                                   param("IP_addr", "127.0.0.1"),
                                   param("Port", std::to_string(agent_->port())),
                                   param("Version", version),
                                   param("Interval", "60"),
                                   param("Timeout", "300"),
                                   param("Povtor_zapros", "0")};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    }

    static bool reported(const TAll_tags_of_opc& t) {
        return t.Quality == kQualityBad || t.Stamp != std::chrono::system_clock::time_point{} ||
               !t.Str_value.empty() || t.Value_u64 != 0;
    }
    // Waits (bounded) until every tag of [first, last] has had its first report.
    static bool wait_reported(int32_t first, int32_t last) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            bool all = true;
            for (const auto& t : snapshot_tags(first, last)) all = all && reported(t);
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string service_log() const {
        std::ifstream f(dir_ + "/log_service.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    static std::unique_ptr<Snmpd> agent_;
    static std::string agent_error_;
    std::string dir_;
    RegistryTable table_;
    bool started_ = false;
};

std::unique_ptr<Snmpd> SnmpAgentTest::agent_;
std::string SnmpAgentTest::agent_error_;

// The driver's tags against snmpget of the same OIDs, over SNMPv2c, one binding per kind.
TEST_F(SnmpAgentTest, V2cValuesMatchSnmpget) {
    const std::string b = kBase;
    std::vector<TagDef> tags{
        {"i", b + ".1.1.0", "int32"},         {"neg", b + ".1.2.0", "int32"},
        {"gauge", b + ".1.3.0", "uint32"},    {"cnt", b + ".1.4.0", "double"},
        {"ticks", b + ".1.5.0", "double"},    {"strnum", b + ".1.6.0", "double"},
        {"text", b + ".1.7.0", "string"},     {"c64", b + ".2.1.0", "uint64"},
        {"flag", b + ".1.8.0", "bool"},       {"two", b + ".1.9.0", "bool"},
        {"missing", b + ".1.99.0", "double"}, {"noid", "1.3.x", "double"}};
    start({snmp_device(
        agent_params("v2", "ver_02",
                     {param("Community", kCommunity), param("Max_zap_in_packet", "5")}),
        tags)});
    ASSERT_TRUE(wait_reported(1, static_cast<int32_t>(tags.size())));
    auto t = snapshot_tags(1, static_cast<int32_t>(tags.size()));

    // Numbers: the same as snmpget prints (raw TimeTicks, no units).
    for (size_t i : {0u, 1u, 2u, 3u, 4u}) {
        std::string want = trim(agent_->get({tags[i].oid}));
        ASSERT_FALSE(want.empty()) << tags[i].name;
        EXPECT_EQ(t[i].Quality, kQualityGood) << tags[i].name;
        EXPECT_EQ(t[i].Value, std::stod(want)) << tags[i].name;
    }
    EXPECT_EQ(t[0].Int_value, 42);
    EXPECT_EQ(t[1].Int_value, -7);
    EXPECT_EQ(t[2].Value, 4000000000.0);
    EXPECT_EQ(t[4].Value, 12345.0);
    // A number the agent sends as text.
    EXPECT_EQ(t[5].Quality, kQualityGood);
    EXPECT_EQ(t[5].Value, 21.75);
    EXPECT_EQ(t[5].Int_value, 22);
    // Text bytes as the agent sent them (snmpget -Ox prints them in hex).
    EXPECT_EQ(t[6].Quality, kQualityGood);
    // Not UTF-8, so read as Windows-1251 and kept as UTF-8 like every text in the table.
    EXPECT_EQ(t[6].Str_value, "\xD0\x90\xD0\xB1\xD0\xB2 \xD0\xA0\xC2\xB6 ok");
    EXPECT_EQ(trim(agent_->get({tags[6].oid})), trim(hex_of(kText)));
    // Counter64 with all 64 bits.
    EXPECT_EQ(t[7].Quality, kQualityGood);
    EXPECT_EQ(t[7].Value_u64, 18446744073709551000ull);
    EXPECT_EQ(trim(agent_->get({tags[7].oid})), "18446744073709551000");
    // Booleans keep the number: 1 is true, 2 is reported as 2.
    EXPECT_EQ(t[8].Int_value, 1);
    EXPECT_EQ(t[9].Int_value, 2);
    // Only the tags without a value are bad.
    EXPECT_EQ(t[10].Quality, kQualityBad);
    EXPECT_EQ(t[11].Quality, kQualityBad);
    EXPECT_NE(service_log().find("\"1.3.x\" is no numeric OID"), std::string::npos);
}

// An SNMPv1 agent answers noSuchName for the whole request; only that tag turns bad.
TEST_F(SnmpAgentTest, V1NoSuchNameMarksOnlyThatTag) {
    const std::string b = kBase;
    std::vector<TagDef> tags{{"i", b + ".1.1.0", "int32"},
                             {"missing", b + ".1.99.0", "double"},
                             {"gauge", b + ".1.3.0", "uint32"},
                             {"text", b + ".1.6.0", "string"}};
    start({snmp_device(agent_params("v1", "", {param("Community", kCommunity)}), tags)});
    ASSERT_TRUE(wait_reported(1, 4));
    auto t = snapshot_tags(1, 4);
    EXPECT_EQ(t[0].Quality, kQualityGood);
    EXPECT_EQ(t[0].Value, 42.0);
    EXPECT_EQ(t[1].Quality, kQualityBad);
    EXPECT_EQ(t[2].Quality, kQualityGood);
    EXPECT_EQ(t[2].Value, 4000000000.0);
    EXPECT_EQ(t[3].Str_value, "21.75");
    EXPECT_EQ(trim(agent_->get({b + ".1.1.0"}, {"-v1", "-c", kCommunity})), "42");
}

// SNMPv3 authPriv (SHA, AES) reads, with pass phrases or master keys; a wrong password and a
// wrong community leave only their own device's tags bad.
TEST_F(SnmpAgentTest, V3AndWrongCredentials) {
    const std::string b = kBase;
    std::vector<TagDef> tags{{"i", b + ".1.1.0", "int32"}, {"c64", b + ".2.1.0", "uint64"}};
    auto v3 = [](const std::string& pass) {
        return std::vector<std::string>{
            param("V3Flags", "AuthPriv"), param("V3Auth", "AuthSHA1"),
            param("V3Priv", "PrivAES"),   param("User", snmp_test::kV3User),
            param("Password", pass),      param("PrivPassword", snmp_test::kV3PrivPass)};
    };
    // Master keys in hex stand in for the pass phrases.
    auto ku_hex = [](const char* pass) {
        u_char ku[USM_AUTH_KU_LEN];
        size_t len = sizeof ku;
        EXPECT_EQ(generate_Ku(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                              reinterpret_cast<const u_char*>(pass), std::strlen(pass), ku, &len),
                  SNMPERR_SUCCESS);
        return "0x" + hex_of(std::string(reinterpret_cast<char*>(ku), len));
    };
    std::vector<std::string> keyed = v3("not-used-with-a-key");
    keyed.push_back(param("AuthKey", ku_hex(snmp_test::kV3AuthPass)));
    keyed.push_back(param("PrivKey", ku_hex(snmp_test::kV3PrivPass)));
    keyed.push_back(param("PrivPassword", "not-used-either"));
    start({snmp_device(agent_params("v3", "ver_03", v3(snmp_test::kV3AuthPass)), tags),
           snmp_device(agent_params("v3bad", "ver_03", v3("wrong-password")), tags),
           snmp_device(agent_params("v2bad", "ver_02", {param("Community", "not-this-one")}), tags),
           snmp_device(agent_params("v2", "ver_02", {param("Community", kCommunity)}), tags),
           snmp_device(agent_params("v3key", "ver_03", keyed), tags)});
    ASSERT_TRUE(wait_reported(1, 10));
    auto t = snapshot_tags(1, 10);
    EXPECT_EQ(t[0].Quality, kQualityGood);
    EXPECT_EQ(t[0].Value, 42.0);
    EXPECT_EQ(t[1].Quality, kQualityGood);
    EXPECT_EQ(t[1].Value_u64, 18446744073709551000ull);
    for (size_t i : {2u, 3u, 4u, 5u}) EXPECT_EQ(t[i].Quality, kQualityBad) << i;
    EXPECT_EQ(t[6].Quality, kQualityGood);
    EXPECT_EQ(t[7].Value_u64, 18446744073709551000ull);
    EXPECT_EQ(t[8].Quality, kQualityGood);
    EXPECT_EQ(t[8].Value, 42.0);
    std::vector<std::string> v3args{"-v3",
                                    "-l",
                                    "authPriv",
                                    "-u",
                                    snmp_test::kV3User,
                                    "-a",
                                    "SHA",
                                    "-A",
                                    snmp_test::kV3AuthPass,
                                    "-x",
                                    "AES",
                                    "-X",
                                    snmp_test::kV3PrivPass};
    EXPECT_EQ(trim(agent_->get({b + ".1.1.0"}, v3args)), "42");
}

// An SNMPv3 agent that never answers costs its own device every wait, not the other SNMPv3
// devices: they keep their own pace meanwhile.
TEST_F(SnmpAgentTest, SilentV3AgentDoesNotHoldUpOtherV3Devices) {
    SilentAgent silent;
    const std::string b = kBase;
    std::vector<TagDef> tags{{"i", b + ".1.1.0", "int32"}};
    std::vector<std::string> slow = v3_params(snmp_test::kV3AuthPass);
    for (const auto& extra : {param("Port", std::to_string(silent.port())), param("Timeout", "1000"),
                              param("Povtor_zapros", "1"), param("Interval", "0")})
        slow.push_back(extra);
    std::vector<std::string> fast = v3_params(snmp_test::kV3AuthPass);
    fast.push_back(param("Interval", "0"));
    start({snmp_device(agent_params("slow", "ver_03", slow), tags),
           snmp_device(agent_params("fast", "ver_03", fast), tags)});
    ASSERT_TRUE(wait_reported(2, 2));
    ASSERT_EQ(polling_state().Polling_threads.size(), 2u);
    const TPolling_dev_thread& fast_thread = *polling_state().Polling_threads[1];
    const uint64_t before = fast_thread.Cycles.load();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A cycle is a 100 ms pause and a few ms of exchange: about 18 in 2 s. Waiting for the silent
    // agent's two attempts of 1 s under one lock would leave one.
    EXPECT_GE(fast_thread.Cycles.load() - before, 6u);
    EXPECT_GE(silent.drain(), 1);
    auto t = snapshot_tags(1, 2);
    EXPECT_EQ(t[0].Quality, kQualityBad);
    EXPECT_EQ(t[1].Quality, kQualityGood);
    EXPECT_EQ(t[1].Value, 42.0);
}

// Tags go out in GetRequests of at most Max_zap_in_packet bindings: 7 tags in groups of 3 take
// three requests; a value below 1 is taken as 1. Counted with the agent's own statistics.
TEST_F(SnmpAgentTest, BatchesBindingsPerRequest) {
    const std::string b = kBase;
    const std::string in_gets = ".1.3.6.1.2.1.11.15.0";  // snmpInGetRequests
    const std::string in_vars = ".1.3.6.1.2.1.11.13.0";  // snmpInTotalReqVars
    struct Case {
        const char* max;
        long long requests;
        bool logged;
    };
    for (const Case& c : {Case{"3", 3, false}, Case{"0", 7, true}}) {
        SCOPED_TRACE(c.max);
        std::vector<TagDef> tags;
        for (int i = 1; i <= 7; ++i)
            tags.push_back({"t" + std::to_string(i), b + ".1.1.0", "double"});
        // What reading the two counters adds by itself.
        long long g0 = agent_->get_number(in_gets), v0 = agent_->get_number(in_vars);
        long long g1 = agent_->get_number(in_gets), v1 = agent_->get_number(in_vars);
        start({snmp_device(
            agent_params("batch", "ver_02",
                         {param("Community", kCommunity), param("Max_zap_in_packet", c.max)}),
            tags)});
        ASSERT_TRUE(wait_reported(1, 7));
        long long g2 = agent_->get_number(in_gets), v2 = agent_->get_number(in_vars);
        EXPECT_EQ((g2 - g1) - (g1 - g0), c.requests);
        EXPECT_EQ((v2 - v1) - (v1 - v0), 7);
        EXPECT_EQ(service_log().find("Max_zap_in_packet 0 is below 1") != std::string::npos,
                  c.logged);
        stop_devices(table_);
        started_ = false;
        reset_data_model();
    }
}

}  // namespace
}  // namespace velmord
