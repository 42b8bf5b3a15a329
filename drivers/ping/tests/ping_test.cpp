// Ping driver tests. The program runs in a network namespace of its own (see main below): its
// loopback answers, and a TUN interface stands for hosts that answer as each test says.
#include "drivers/ping/ping.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/ping/tests/tun_host.h"
#include "registry/driver_table.h"
#include "registry/registry.h"

namespace velmord {
namespace {

using namespace std::chrono_literals;
using ping_test::TunHost;

constexpr auto kFloor = 300ms;  // the lowered time-out floor of these tests

void write_sysctl(const char* path, const char* value) {
    std::ofstream f(path);
    f << value;
    f.close();
    ASSERT_TRUE(f) << path;
}

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    return d;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- parameters and rules ----

TEST(PingParams, DefaultsClampAndTags) {
    auto e = parse(R"({"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Net"},
        {"Name":"repeat_count","Value":"-3"},{"Name":"other","Value":"1"}],
        "tags":[{"Name":"a","IP":"10.0.0.1","Timeout":8000},{"Name":"b"}]})");
    TPing_poll d = ping_read_params(e);
    EXPECT_EQ(d.Name_dev, "Net");
    EXPECT_EQ(d.interval, 10);  // left out
    EXPECT_EQ(d.repeat_count, 1);
    ASSERT_EQ(d.tag_count, 2);
    EXPECT_EQ(d.tags[0].IP, "10.0.0.1");
    EXPECT_EQ(d.tags[0].Timeout, 8000);
    EXPECT_EQ(d.tags[1].IP, "");
    EXPECT_EQ(d.tags[1].Timeout, 0);
    auto e2 =
        parse(R"({"Params":[{"Name":"interval","Value":30},{"Name":"repeat_count","Value":0}]})");
    TPing_poll d2 = ping_read_params(e2);
    EXPECT_EQ(d2.interval, 30);
    EXPECT_EQ(d2.repeat_count, 1);
    EXPECT_EQ(d2.tag_count, 0);
}

TEST(PingRules, TimeoutFloorAndPause) {
    set_ping_timeout_floor(kPingTimeoutFloor);
    for (auto [timeout, want] :
         {std::pair{1000, 5000}, {0, 5000}, {-5, 5000}, {5000, 5000}, {8000, 8000}}) {
        TPing_poll_arr t;
        t.Timeout = timeout;
        EXPECT_EQ(ping_effective_timeout(t), std::chrono::milliseconds(want)) << timeout;
    }
    for (auto [interval, want] :
         {std::pair{0, 1000}, {1, 1000}, {-4, 1000}, {2, 2000}, {30, 30000}})
        EXPECT_EQ(ping_pause(interval), std::chrono::milliseconds(want)) << interval;
}

// ---- echo requests in the test's network namespace ----

struct SocketKind {
    const char* ping_group_range;
    IcmpEcho::Kind kind;
    const char* label;
};
void PrintTo(const SocketKind& k, std::ostream* os) {
    *os << k.label;
}

class PingEcho : public ::testing::TestWithParam<SocketKind> {
  protected:
    static inline std::unique_ptr<TunHost> host;
    static void SetUpTestSuite() { host = std::make_unique<TunHost>("vping0", "10.9.9.1"); }
    static void TearDownTestSuite() { host.reset(); }
    void SetUp() override {
        write_sysctl("/proc/sys/net/ipv4/ping_group_range", GetParam().ping_group_range);
        set_ping_timeout_floor(kFloor);
        host->set_policy(nullptr);
        host->clear();
    }
    void TearDown() override { set_ping_timeout_floor(kPingTimeoutFloor); }
    static TPing_poll_arr tag(const std::string& ip, int32_t timeout = 0) {
        TPing_poll_arr t;
        t.Name = "t";
        t.IP = ip;
        t.Timeout = timeout;
        return t;
    }
};

TEST_P(PingEcho, LoopbackAndLocalNamesAnswer) {
    IcmpEcho echo;
    EXPECT_EQ(echo.kind(), GetParam().kind);
    EXPECT_TRUE(ping_host(echo, tag("127.0.0.1")));
    EXPECT_TRUE(ping_host(echo, tag("localhost")));
    EXPECT_TRUE(ping_host(echo, tag("127.3.4.5")));
}

TEST_P(PingEcho, SilentHostIsFalseAfterThreeRequestsSpacedByTheTimeout) {
    IcmpEcho echo;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping_host(echo, tag("10.9.9.2")));
    const auto spent = std::chrono::steady_clock::now() - t0;
    auto seen = host->requests();
    ASSERT_EQ(seen.size(), 3u);
    // The host notes a request when its reader gets to it, which can only be late: request k
    // must not be seen before k time-outs have passed since the call.
    EXPECT_GE(seen[1].at - t0, kFloor - 20ms);
    EXPECT_GE(seen[2].at - t0, 2 * kFloor - 20ms);
    EXPECT_GE(spent, 3 * kFloor);
    EXPECT_LT(spent, 3 * kFloor + 1000ms);
    // A Timeout above the floor is the wait.
    host->clear();
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping_host(echo, tag("10.9.9.2", 500)));
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 3 * 500ms);
    EXPECT_EQ(host->requests().size(), 3u);
}

TEST_P(PingEcho, HostAnsweringTheSecondRequestIsTrueAfterTwo) {
    host->set_policy([](int n, const in_addr&) { return n == 2; });
    IcmpEcho echo;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ping_host(echo, tag("10.9.9.3")));
    auto seen = host->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].at - t0, kFloor - 20ms);
}

TEST_P(PingEcho, NameThatDoesNotResolveIsFalseWithoutARequest) {
    // A label longer than 63 characters fails in the resolver itself: no DNS server is asked.
    const std::string name = std::string(70, 'a') + ".invalid";
    IcmpEcho echo;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping_host(echo, tag(name)));
    EXPECT_FALSE(ping_host(echo, tag("")));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kFloor);
    EXPECT_TRUE(host->requests().empty());
}

// Replies go to the echo object that asked: a silent host stays silent while another object's
// host answers at the same time, and both see their own replies.
TEST_P(PingEcho, ConcurrentEchoObjectsKeepTheirOwnReplies) {
    host->set_policy([](int, const in_addr& to) { return to.s_addr == inet_addr("10.9.9.4"); });
    bool silent_up = true;
    int answered = 0;
    std::thread other([&] {
        IcmpEcho echo;
        silent_up = ping_host(echo, tag("10.9.9.5"));
    });
    IcmpEcho echo;
    const auto until = std::chrono::steady_clock::now() + 3 * kFloor;
    while (std::chrono::steady_clock::now() < until && answered < 500)
        answered += ping_host(echo, tag("10.9.9.4")) ? 1 : 0;
    other.join();
    EXPECT_FALSE(silent_up);
    EXPECT_GT(answered, 10);
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, PingEcho,
                         ::testing::Values(SocketKind{"0 2147483647", IcmpEcho::Kind::datagram,
                                                      "datagram"},
                                           SocketKind{"1 0", IcmpEcho::Kind::raw, "raw"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the driver through the registry and its polling threads ----

class PingDriver : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    RegistryTable table;
    bool started = false;
    void SetUp() override {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "velmord-ping-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        set_install_path((dir / "velmord").string());
        reset_settings();
        reset_data_model();
        reset_polling_state();
        set_ping_timeout_floor(kFloor);
        table.drivers = drivers_named({"ping"});
        table.before_walk.push_back(reset_polling_state);
        table.start_polling_threads = start_polling_threads;
        table.request_stop_polling_threads = request_stop_polling_threads;
        table.wait_polling_threads = wait_polling_threads;
    }
    void TearDown() override {
        if (started) stop_devices(table);
        reset_polling_state();
        reset_data_model();
        set_active_drivers({});
        set_ping_timeout_floor(kPingTimeoutFloor);
        std::filesystem::remove_all(dir);
    }
};

TEST_F(PingDriver, TwoDevicesTwoThreadsBooleanTags) {
    static TunHost host("vping1", "10.9.8.1");
    settings().Save_Short_log_to_file = true;
    const std::string cfg = R"({"devices":[
        {"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Net A"},{"Name":"interval","Value":"0"}],
         "tags":[{"Name":"lo","IP":"127.0.0.1"},{"Name":"gone","IP":"10.9.8.2","Timeout":0}]},
        {"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Net B"},{"Name":"interval","Value":"1"}],
         "tags":[{"Name":"me","IP":"localhost"}]},
        {"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Empty"}],"tags":[]}],"Conf":{}})";
    ASSERT_FALSE(settings().Config_root.Parse(cfg.c_str()).HasParseError());
    ASSERT_TRUE(start_devices(table));
    started = true;
    DataModel& m = data_model();
    ASSERT_EQ(m.count_tags, 3);
    ASSERT_EQ(polling_state().count_threads, 3);
    EXPECT_EQ(m.All_tags_of_opc[1].Comment, "127.0.0.1");
    EXPECT_EQ(m.All_tags_of_opc[1].UA_type, static_cast<uint64_t>(kUaBoolean));
    EXPECT_EQ(m.All_tags_of_opc[3].Dev_pos, 1u);
    EXPECT_EQ(m.All_groups_OPC_UA[0].Name, "Net_A");
    EXPECT_EQ(m.All_groups_OPC_UA[2].Group_id, 80002);

    // The silent host costs three time-outs; then its tag is reported false with good quality.
    const auto until = std::chrono::steady_clock::now() + 10s;
    const std::chrono::system_clock::time_point never{};
    while (std::chrono::steady_clock::now() < until && snapshot_tag(2).Stamp == never)
        std::this_thread::sleep_for(5ms);
    // Reported once its three requests had gone unanswered (the next cycle is a pause away).
    EXPECT_EQ(host.requests().size(), 3u);
    // Reports made before the registry enabled them are dropped: the loopback's may come a cycle
    // later.
    while (std::chrono::steady_clock::now() < until && snapshot_tag(1).Int_value != 1)
        std::this_thread::sleep_for(5ms);
    TAll_tags_of_opc lo = snapshot_tag(1), gone = snapshot_tag(2);
    EXPECT_EQ(lo.Value, 1.0);
    EXPECT_EQ(lo.Int_value, 1);
    EXPECT_EQ(lo.Quality, kQualityGood);
    EXPECT_NE(gone.Stamp, never);
    EXPECT_EQ(gone.Value, 0.0);
    EXPECT_EQ(gone.Int_value, 0);
    EXPECT_EQ(gone.Quality, kQualityGood);
    while (std::chrono::steady_clock::now() < until && snapshot_tag(3).Int_value != 1)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(snapshot_tag(3).Int_value, 1);

    // Stop is prompt even in the middle of a pause (the empty device's is 10 s, its default).
    const auto t0 = std::chrono::steady_clock::now();
    stop_devices(table);
    started = false;
    EXPECT_TRUE(wait_polling_threads_for(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    const std::string log = read_file(dir / "Thread1.txt");
    EXPECT_TRUE(std::regex_search(log, std::regex(" : Start thread N 1\\. Port Net A\n"))) << log;
    EXPECT_NE(read_file(dir / "Thread3.txt").find("Port Empty\n"), std::string::npos);
}

// Takes CAP_NET_RAW out of the calling thread's effective set (threads it starts inherit that)
// and puts it back at the end: with ping_group_range closed, no ICMP socket may be opened.
class WithoutRawSockets {
  public:
    WithoutRawSockets() {
        EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0) << std::strerror(errno);
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        EXPECT_EQ(::syscall(SYS_capset, &header_, lowered), 0) << std::strerror(errno);
    }
    ~WithoutRawSockets() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutRawSockets(const WithoutRawSockets&) = delete;
    WithoutRawSockets& operator=(const WithoutRawSockets&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// Without any ICMP socket the hosts are not "false" but unknown: bad quality, one line naming
// what is missing, and a new attempt each interval rather than in a tight loop. Once the group
// range lets the service in, the next cycle pings again.
TEST_F(PingDriver, NoIcmpSocketMakesTagsBadWithOneLineAndRetriesAtTheInterval) {
    write_sysctl("/proc/sys/net/ipv4/ping_group_range", "1 0");
    WithoutRawSockets no_raw;
    ASSERT_THROW(IcmpEcho{}, IcmpSocketUnavailable);
    const std::string cfg = R"({"devices":[
        {"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Net C"},{"Name":"interval","Value":"1"}],
         "tags":[{"Name":"lo","IP":"127.0.0.1"},{"Name":"me","IP":"localhost"}]}],"Conf":{}})";
    ASSERT_FALSE(settings().Config_root.Parse(cfg.c_str()).HasParseError());
    ASSERT_TRUE(start_devices(table));
    started = true;
    const std::chrono::system_clock::time_point never{};
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until &&
           (snapshot_tag(1).Stamp == never || snapshot_tag(2).Stamp == never))
        std::this_thread::sleep_for(5ms);
    for (int32_t tag : {1, 2}) {
        EXPECT_NE(snapshot_tag(tag).Stamp, never) << tag;
        EXPECT_EQ(snapshot_tag(tag).Quality, kQualityBad) << tag;
    }
    // Two and a half intervals later: a few cycles, not hundreds.
    const TPolling_dev_thread& th = *polling_state().Polling_threads.at(0);
    const uint64_t cycles_before = th.Cycles.load();
    std::this_thread::sleep_for(2500ms);
    const uint64_t cycles = th.Cycles.load() - cycles_before;
    EXPECT_GE(cycles, 1u);
    EXPECT_LE(cycles, 3u);
    EXPECT_EQ(snapshot_tag(1).Quality, kQualityBad);

    write_sysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && snapshot_tag(1).Quality != kQualityGood)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(snapshot_tag(1).Quality, kQualityGood);
    EXPECT_EQ(snapshot_tag(1).Int_value, 1);

    stop_devices(table);
    started = false;
    EXPECT_TRUE(wait_polling_threads_for(2s));
    const std::string log = read_file(dir / "log_service.txt");
    const std::regex line("Ping device \"Net C\": no ICMP socket .*net\\.ipv4\\.ping_group_range.*CAP_NET_RAW");
    const auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), line),
                                     std::sregex_iterator());
    EXPECT_EQ(lines, 1) << log;
}

}  // namespace
}  // namespace velmord

// Every test of this program runs in a network namespace of its own, with its loopback up: the
// requests never leave it, and its ICMP settings are the test's to change.
int main(int argc, char** argv) {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int err = errno;
        // Without root, a user namespace gives the rights inside.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "ping tests: cannot make a network namespace: %s / %s\n",
                         std::strerror(err), std::strerror(errno));
            return 1;
        }
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)) {
        std::fprintf(stderr, "ping tests: cannot bring up the loopback: %s\n",
                     std::strerror(errno));
        return 1;
    }
    ::close(s);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
