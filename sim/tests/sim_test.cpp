// The simulator core against our own transport: a small test responder on a pseudo-terminal and
// on loopback TCP, each misbehaviour, and the meter_sim program as a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "drivers/line/tcp_client.h"
#include "drivers/line/tests/test_support.h"
#include "drivers/line/transport.h"
#include "drivers/mercury200/merc200_proto.h"
#include "sim/sim_core.h"

namespace velmord::sim {
namespace {

using velmord::testing::bytes;

// Test responder: request [address][command] + CRC, reply [address][command][value hi][value lo]
// + CRC, the value counting up from "start".
class TestMeter : public SimMeter {
  public:
    // The address is cut to its low byte by the cast, and the counter starts at "start" or at 0
    // when the key is absent.
    explicit TestMeter(const rapidjson::Value& m)
        : address_(static_cast<uint8_t>(m["address"].GetInt())),
          value_(m.HasMember("start") ? m["start"].GetInt() : 0) {}
    bool accepts(const std::string& request) const override {
        // A request is exactly four bytes: address, command and the two CRC bytes. The core has
        // already checked the CRC, so length and first byte are all this needs to match.
        return request.size() == 4 && static_cast<uint8_t>(request[0]) == address_;
    }
    // The second byte is the command, which the "command" misbehaviour key compares against.
    int command_of(const std::string& request) const override { return request[1]; }
    std::optional<std::string> reply(const std::string& request,
                                     std::chrono::system_clock::time_point) override {
        // Returning nothing here leaves value_ unchanged, so the next R request gets the value the
        // ignored one would have had.
        if (request[1] == 'S') return std::nullopt;  // a command this meter ignores
        // The post-increment reports the current value, then advances it: a meter started at 100
        // answers 100, then 101.
        int v = value_++;
        // The address and command are echoed, followed by the value high byte first. For example,
        // 500 gives 0x01 0xF4, then the CRC.
        return sim_with_crc(request.substr(0, 2) + bytes({(v >> 8) & 0xFF, v & 0xFF}));
    }

  private:
    uint8_t address_;
    int value_;
};

// Registering from a static initialiser makes "Test_meter" known before any test calls
// configure().
const bool kRegistered = register_sim_meter_kind(
    "Test_meter", [](const rapidjson::Value& m) { return std::make_unique<TestMeter>(m); });

// This builds a well-formed four-byte request that TestMeter accepts for a matching address.
std::string request(int address, char cmd = 'R') {
    return sim_with_crc(bytes({address, cmd}));
}
std::string expected_reply(int address, int value, char cmd = 'R') {
    return sim_with_crc(bytes({address, cmd, (value >> 8) & 0xFF, value & 0xFF}));
}

// A simulator served on its own thread.
struct RunningSim {
    SimServer server;
    std::string endpoint;
    std::atomic<bool> stop{false};
    std::thread thread;
    // The line is opened before the serving thread starts, so endpoint is ready for the client as
    // soon as the constructor returns.
    explicit RunningSim(const std::string& config) {
        server.configure(config);
        endpoint = server.open_line();
        thread = std::thread([this] { server.serve(stop); });
    }
    // serve() returns once stop is seen, so setting it before join keeps the destructor from
    // hanging.
    ~RunningSim() {
        stop = true;
        thread.join();
    }
};

// Our side of a pty line, set up as a polling thread would.
struct SerialClient {
    int fd = -1, fd2 = -1;
    bool open = false;
    std::string key;
    std::vector<std::string> log;
    std::atomic<bool> stop{false};
    LineState line;
    // The port is set to 9600 8N1, and wait_ms is also the reply wait of the line state. An empty
    // string from exchange() means no frame arrived in time.
    explicit SerialClient(const std::string& path, int32_t wait_ms = 20) {
        EXPECT_TRUE(open_port(0, path, open, fd, fd2));
        std::string err;
        setup_port(9600, 8, 1, wait_ms, "N", 0, fd, key, err);
        line.fd = fd;
        line.port_open = open;
        line.reply_wait_ms = wait_ms;
        line.stop = &stop;
        line.log = &log;
    }
    ~SerialClient() {
        if (fd > 0) ::close(fd);
    }
    std::string exchange(const std::string& req) {
        send_frame(req, line);
        return receive_frame(line);
    }
};

// Each meter keeps its own counter, so meter 1's second reply is 101 whatever meter 2 did in
// between.
TEST(SimServer, MetersAnswerByAddressOnPty) {
    RunningSim sim(R"({"line": "pty", "meters": [
        {"kind": "Test_meter", "address": 1, "start": 100},
        {"kind": "Test_meter", "address": 2, "start": 500}]})");
    SerialClient c(sim.endpoint);
    EXPECT_EQ(c.exchange(request(1)), expected_reply(1, 100));
    EXPECT_EQ(c.exchange(request(2)), expected_reply(2, 500));
    EXPECT_EQ(c.exchange(request(1)), expected_reply(1, 101));
    EXPECT_EQ(c.exchange(request(3)), "");             // nobody at address 3
    EXPECT_EQ(c.exchange(request(1, 'S')), "");        // the meter stays silent
    EXPECT_EQ(c.exchange(bytes({1, 'R', 0, 0})), "");  // bad CRC: not a request
    // Meter 0 accepted four well-formed requests, but the test holds the count at three: the
    // silent S request is not among them, and the bad-CRC frame never reached a meter.
    EXPECT_EQ(sim.server.requests(0), 3u);
}

// Each expectation is derived from the well-behaved reply. A split reply and a delayed reply are
// both expected to arrive as the plain reply.
TEST(SimServer, Misbehaviour) {
    struct Case {
        const char* misbehave;
        std::string (*expect)(const std::string& req, const std::string& good);
    } cases[] = {
        {R"({"no_reply": true})",
         [](const std::string&, const std::string&) { return std::string(); }},
        {R"({"wrong_crc": true})",
         [](const std::string&, const std::string& good) {
             std::string s = good;
             // This XOR with 0x5A must match the way the core spoils the last check byte.
             s.back() = static_cast<char>(s.back() ^ 0x5A);
             return s;
         }},
        {R"({"echo": true})",
         [](const std::string& req, const std::string& good) { return req + good; }},
        {R"({"split_pause_ms": 250})",
         [](const std::string&, const std::string& good) { return good; }},
        {R"({"delay_ms": 100})", [](const std::string&, const std::string& good) { return good; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.misbehave);
        // Every case starts a fresh simulator with start 1, so the good reply always carries value
        // 1.
        RunningSim sim(std::string(R"({"line": "pty", "meters": [{"kind": "Test_meter",
            "address": 7, "start": 1, "misbehave": )") +
                       c.misbehave + "}]}");
        SerialClient client(sim.endpoint);
        std::string req = request(7);
        EXPECT_EQ(client.exchange(req), c.expect(req, expected_reply(7, 1)));
    }
}

// With every 2, only the even-numbered requests misbehave. The counter still advances on each one,
// so the third reply carries value 2.
TEST(SimServer, GarbageBeforeReplyAndEveryNth) {
    RunningSim sim(R"({"line": "pty", "meters": [{"kind": "Test_meter", "address": 9,
        "misbehave": {"garbage": 5, "every": 2}}]})");
    SerialClient c(sim.endpoint);
    EXPECT_EQ(c.exchange(request(9)), expected_reply(9, 0));  // request 1: well behaved
    std::string r = c.exchange(request(9));                   // request 2: garbage first
    // The 11 bytes are the 5 garbage bytes plus the 6-byte reply.
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r.substr(5), expected_reply(9, 1));
    EXPECT_EQ(c.exchange(request(9)), expected_reply(9, 2));
}

TEST(SimServer, MisbehaviourChangesWhileRunning) {
    RunningSim sim(R"({"line": "pty", "meters": [{"kind": "Test_meter", "address": 4}]})");
    SerialClient c(sim.endpoint);
    EXPECT_EQ(c.exchange(request(4)), expected_reply(4, 0));
    rapidjson::Document d;
    d.Parse(R"({"no_reply": true})");
    // The current settings are the base, so only the keys present in d change.
    sim.server.set_misbehaviour(0, parse_misbehaviour(d, sim.server.misbehaviour(0)));
    EXPECT_EQ(c.exchange(request(4)), "");
    d.Parse(R"({"no_reply": false})");
    sim.server.set_misbehaviour(0, parse_misbehaviour(d, sim.server.misbehaviour(0)));
    // The silenced request still consumed value 1, so the meter's reply was built and then
    // withheld, and this reply carries 2.
    EXPECT_EQ(c.exchange(request(4)), expected_reply(4, 2));
}

// The endpoint is the listening port as text. Meter 6 drops the connection instead of replying, so
// the receive returns nothing and the client ends up disconnected.
TEST(SimServer, TcpConverterAndDroppedConnection) {
    RunningSim sim(R"({"line": "tcp", "meters": [{"kind": "Test_meter", "address": 5},
        {"kind": "Test_meter", "address": 6, "misbehave": {"drop_connection": true}}]})");
    TcpClient client("127.0.0.1", static_cast<uint16_t>(std::stoi(sim.endpoint)), 2000, 2000);
    client.connect();
    std::vector<std::string> log;
    std::atomic<bool> stop{false};
    auto last = std::chrono::steady_clock::now();
    LineState line;
    line.link_kind = 1;
    line.tcp = &client;
    line.reply_wait_ms = 10;
    line.stop = &stop;
    line.log = &log;
    line.tcp_last_io = &last;
    send_frame(request(5), line);
    EXPECT_EQ(receive_frame(line), expected_reply(5, 0));
    send_frame(request(6), line);
    EXPECT_EQ(receive_frame(line), "");
    EXPECT_FALSE(client.connected());
}

// The bad documents are, in order: not JSON, an unknown line kind, a meter without a kind, an
// unregistered kind, and a non-numeric misbehaviour value.
TEST(SimServer, BadConfiguration) {
    const char* bad[] = {
        "not json",
        R"({"line": "serial"})",
        R"({"meters": [{"address": 1}]})",
        R"({"meters": [{"kind": "No_such_meter", "address": 1}]})",
        R"({"meters": [{"kind": "Test_meter", "address": 1, "misbehave": {"delay_ms": "x"}}]})",
    };
    for (const char* text : bad) {
        SimServer s;
        EXPECT_THROW(s.configure(text), std::runtime_error) << text;
    }
}

// ---- the program ----

struct SimProcess {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string first_line;
    // O_CLOEXEC keeps the pipe ends out of the program after exec, while dup2 gives stdin and
    // stdout copies without that flag. Exit code 127 reports a failed exec.
    explicit SimProcess(const std::string& config_path) {
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::execl(METER_SIM_PATH, "meter_sim", config_path.c_str(), "--seconds", "60",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in = to_child[1];
        out = from_child[0];
        // The program's first output line names its endpoint, for example "TCP <port>".
        first_line = read_line(5000);
    }
    // This polls in 100 ms steps until the deadline. It returns the text so far on time-out or end
    // of output, without the newline.
    std::string read_line(int wait_ms) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd pf{out, POLLIN, 0};
            if (::poll(&pf, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;  // the program has ended
            for (char ch : std::string(buf, static_cast<size_t>(n))) {
                if (ch == '\n') return line;
                line += ch;
            }
        }
        return line;
    }
    void say(const std::string& s) {
        EXPECT_EQ(::write(in, s.data(), s.size()), ssize_t(s.size()));
    }
    // The program gets at most 100 polls of 50 ms, about 5 s. The result is -1 when no exit status
    // is available, and -2 when it is still running. Clearing pid keeps the destructor from
    // signalling a reaped process.
    int wait_exit() {
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -2;
    }
    // A program still running is ended with SIGTERM and reaped before the pipes close.
    ~SimProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(in);
        ::close(out);
    }
};

// An unknown kind makes the program exit with status 1.
TEST(MeterSimProgram, RejectsUnknownKind) {
    velmord::testing::TempDir dir;
    std::string path = (dir.path / "sim.json").string();
    {
        std::ofstream f(path);
        f << R"({"meters": [{"kind": "Nothing_like_it", "address": 1}]})";
    }
    SimProcess p(path);
    EXPECT_EQ(p.wait_exit(), 1);
}

TEST(MeterSimProgram, ServesMercuryOverTcpAndTakesControlLines) {
    velmord::testing::TempDir dir;
    std::string path = (dir.path / "sim.json").string();
    {
        std::ofstream f(path);
        f << R"({"line": "tcp", "meters": [{"kind": "Mercury_200", "address": 123456}]})";
    }
    SimProcess p(path);
    ASSERT_EQ(p.first_line.rfind("TCP ", 0), 0u) << p.first_line;
    TcpClient client("127.0.0.1", static_cast<uint16_t>(std::stoi(p.first_line.substr(4))), 2000,
                     2000);
    client.connect();
    std::vector<std::string> log;
    std::atomic<bool> stop{false};
    auto last = std::chrono::steady_clock::now();
    LineState line;
    line.link_kind = 1;
    line.tcp = &client;
    line.reply_wait_ms = 20;
    line.stop = &stop;
    line.log = &log;
    line.tcp_last_io = &last;
    const std::string req = merc200_link_check_frame(123456);
    send_frame(req, line);
    std::string reply = receive_frame(line);
    EXPECT_TRUE(frame_crc_ok(reply));
    // A good reply repeats the request's first four bytes.
    EXPECT_EQ(reply.substr(0, 4), req.substr(0, 4));

    // Control lines arrive on the program's standard input as "set <index> <misbehaviour JSON>"
    // and are acknowledged with "OK".
    p.say("set 0 {\"no_reply\": true}\n");
    EXPECT_EQ(p.read_line(3000), "OK");
    // The shorter read time-out bounds the wait for the reply that never comes.
    client.set_read_timeout(300);
    send_frame(req, line);
    EXPECT_EQ(receive_frame(line), "");

    // After "quit", the program exits with status 0.
    p.say("quit\n");
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace velmord::sim
