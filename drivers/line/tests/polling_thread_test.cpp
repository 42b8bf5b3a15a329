/*
 * Runs polling threads end to end against a pseudo-terminal or a local TCP listener that plays the
 * meter, with small test drivers registered in the driver table under made-up codes. Each test
 * creates threads, attaches devices and starts them. It then waits with eventually for the tag
 * values or pass counters that the passes update, stops every thread and reads the Thread<N>.txt
 * files in the temporary directory. The fixture resets settings, the data model and the polling
 * state, and turns Pollers_running on so that report_tag publishes. TearDown stops any thread
 * still running, because passes touch globals shared between tests.
 */
#include "drivers/line/polling_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/tests/test_support.h"
#include "drivers/line/transport.h"
#include "registry/registry.h"

namespace velmord {
namespace {

using testing::bytes;

constexpr int32_t kTestDrv = 77;  // a made-up driver code
// Each test behaviour gets its own code, since a device's pass is chosen by its Drv_code.
constexpr int32_t kThrowDrv = 78;
constexpr int32_t kCountDrv = 79;

// The test driver: asks for one value with a request frame, expects "V" + 4-byte value + CRC.
struct TestSection : TDriverSection {
    // The tag that receives the value, taken from register_tag in add_test_device.
    int32_t tag_no = 0;
    uint8_t address = 0;
};
// These are globals because a pass is a plain function pointer with no user data. They are atomic
// because the polling thread writes them while the test thread reads them.
std::atomic<int> g_passes{0};
std::atomic<int> g_open_failures{0};

// Every call counts as a pass, including one that cannot open the line. An open or setup failure
// reports the tag bad and sleeps 5 ms, so a missing port does not make the thread spin. Otherwise
// the pass sends 'R', the address and frame_crc16, and accepts only a 7-byte reply: 'V', four
// value bytes and two bytes checked by frame_crc_ok.
void test_pass(int32_t dev_index, TPolling_dev_thread& th) {
    ++g_passes;
    auto* sec = th.Devices[static_cast<size_t>(dev_index)].section<TestSection>();
    if (!th.thread_open_port() || !th.thread_setup_port()) {
        ++g_open_failures;
        report_tag(true, sec->tag_no, kUaDouble, 0.0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    // Set on every pass, so the reply wait does not depend on the thread's default of 15 ms.
    th.Reply_wait_ms = 20;
    std::string req = bytes({'R', sec->address});
    th.thread_send_text(req + frame_crc16(req));
    th.thread_receive_text();
    const std::string& r = th.Reply;
    bool ok = r.size() == 7 && r[0] == 'V' && frame_crc_ok(r);
    uint32_t v = 0;
    // The value bytes are big-endian: bytes 00 00 00 64 give 100.
    if (ok)
        for (int i = 1; i <= 4; ++i) v = (v << 8) | static_cast<uint8_t>(r[static_cast<size_t>(i)]);
    // On failure v is 0, but a failed report keeps the tag's previous value, as
    // ReportTagRespectsPollersRunning checks.
    report_tag(!ok, sec->tag_no, kUaDouble, v, static_cast<int32_t>(v));
}

bool test_line_settings(const Tdev_pollig_th&, int32_t& baud, std::string& parity) {
    baud = 9600;
    parity = "N";
    return true;
}

// What a pass sees of its own thread: its nice value and stack size.
std::atomic<int> g_seen_nice{-100};
std::atomic<size_t> g_seen_stack{0};
constexpr int32_t kProbeDrv = 80;
// Reads the calling thread's own nice value by its thread id, and its stack size from its pthread
// attributes. errno is cleared because getpriority can return -1 as a real value. g_seen_stack is
// stored before g_seen_nice, which the test waits on, so both are set once that wait ends.
void probe_pass(int32_t, TPolling_dev_thread&) {
    errno = 0;
    int nice_value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    g_seen_stack = stack;
    g_seen_nice = nice_value;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::atomic<int> g_throw_calls{0}, g_after_throw_calls{0};
// Throws out of a pass to show that the thread survives a driver exception.
void throwing_pass(int32_t, TPolling_dev_thread&) {
    ++g_throw_calls;
    throw std::runtime_error("driver failure");
}
// Runs only if a cycle goes on past the throwing device.
void counting_pass(int32_t, TPolling_dev_thread&) {
    ++g_after_throw_calls;
}

// Answers every request frame "R" + address with "V" + counter (big-endian) + CRC.
std::string answer_for(const std::string& req, uint32_t value) {
    // Anything other than a 4-byte frame of 'R', an address and a valid CRC gets no answer, so the
    // peer stays silent on noise.
    if (req.size() != 4 || req[0] != 'R' || !frame_crc_ok(req)) return {};
    // Value 258, for example, gives the bytes 'V', 0, 0, 1, 2, followed by their CRC.
    std::string body =
        bytes({'V', static_cast<int>(value >> 24) & 0xFF, static_cast<int>(value >> 16) & 0xFF,
               static_cast<int>(value >> 8) & 0xFF, static_cast<int>(value & 0xFF)});
    return body + frame_crc16(body);
}

// The threads find their devices' passes in the registry's driver table.
DriverTable g_drivers;
// Appends the driver to the shared table and publishes the whole table again, so drivers added in
// a test keep the fixture's test driver. Threads look up passes when they start, so this must run
// before start_polling_threads.
void use_test_driver(int32_t drv_code, void (*pass)(int32_t, TPolling_dev_thread&),
                     bool (*line_settings)(const Tdev_pollig_th&, int32_t&,
                                           std::string&) = nullptr) {
    TDriver d;
    d.name = "test";
    d.drv_code = drv_code;
    d.poll_device = pass;
    d.line_settings = line_settings;
    g_drivers.push_back(d);
    set_active_drivers(g_drivers);
}

// Checks pred every 10 ms until it holds or limit_ms has passed, then checks once more, so a
// condition that turns true at the deadline still counts.
template <class Pred>
bool eventually(Pred pred, int limit_ms = 8000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class PollingThreadTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    // An install path under the temporary directory keeps each test's thread files apart.
    // Pollers_running is turned on because report_tag publishes nothing without it.
    void SetUp() override {
        set_install_path((dir.path / "velmord").string());
        reset_settings();
        reset_data_model();
        reset_polling_state();
        g_drivers.clear();
        use_test_driver(kTestDrv, test_pass, test_line_settings);
        g_passes = 0;
        g_open_failures = 0;
        data_model().Pollers_running = true;
    }
    void TearDown() override {
        // Threads are stopped before Pollers_running is cleared and the state reset, because
        // running passes still use the tags and the thread objects. The reconnect interval is set
        // to 65 s, undoing the short interval that one test uses.
        request_stop_polling_threads();
        EXPECT_TRUE(wait_polling_threads_for(std::chrono::seconds(10)));
        data_model().Pollers_running = false;
        reset_polling_state();
        set_active_drivers({});
        set_tcp_reconnect_interval(std::chrono::seconds(65));
    }
    // Registers a double tag named "T" plus the address and attaches a test device that fills it;
    // returns the tag number the test watches.
    int32_t add_test_device(TPolling_dev_thread* th, uint8_t address) {
        auto sec = std::make_shared<TestSection>();
        sec->tag_no = register_tag(0, 0, "T" + std::to_string(address), "", kUaDouble);
        sec->address = address;
        th->attach_device({kTestDrv, sec});
        return sec->tag_no;
    }
    std::vector<std::string> thread_file(int n) {
        return testing::split_lines(
            testing::read_file(dir.path / ("Thread" + std::to_string(n) + ".txt")));
    }
    static void stop_all() {
        request_stop_polling_threads();
        ASSERT_TRUE(wait_polling_threads_for(std::chrono::seconds(10)));
    }
};

// The stamp is 23 characters long (two digits, a dot, two digits, a dot, a four-digit year, a
// space and a time with milliseconds), which is why tests compare l.substr(23) with the text that
// follows it.
const std::string kStamp = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3})";

TEST_F(PollingThreadTest, SerialLinePollsAndLogsStartAndStop) {
    settings().Save_Short_log_to_file = true;
    testing::Pty pty;
    std::atomic<bool> peer_stop{false};
    // Plays the meter on the master side, answering each request with the next counter value: 100,
    // 101 and so on.
    std::thread peer([&] {
        uint32_t counter = 100;
        while (!peer_stop) {
            std::string req = pty.read_master(50);
            if (!req.empty()) pty.write_master(answer_for(req, counter++));
        }
    });
    // The slave path without its leading "/dev/"; serial_device_path puts the prefix back, so the
    // start line shows the full path.
    const std::string label = pty.slave_path.substr(5);  // "pts/N"
    TPolling_dev_thread* th = create_polling_thread(label, kLinkSerial);
    int32_t tag = add_test_device(th, 1);
    EXPECT_EQ(th->Thread_no, 1);
    start_polling_threads();
    // A value of 102 means at least three good exchanges (100, 101, 102), so polling repeats over
    // the same open line.
    EXPECT_TRUE(eventually([&] { return snapshot_tag(tag).Value >= 102; }));
    EXPECT_EQ(snapshot_tag(tag).Quality, kQualityGood);
    // Stopping the thread first lets its stop line reach the file before the file is read.
    stop_all();
    peer_stop = true;
    peer.join();

    auto lines = thread_file(1);
    ASSERT_EQ(lines.size(), 2u);  // no exchange trace without "Save_Obmen_v_File"
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(kStamp + " : Start thread N 1\\. Port " + pty.slave_path)))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + " : Stop thread N 1"))) << lines[1];
}

// An adapter that is unplugged is closed and opened again by the next passes (here it stays away:
// the reopen fails, quietly, and the tag turns bad).
TEST_F(PollingThreadTest, GoneSerialDeviceIsClosedAndReopened) {
    settings().Save_Short_log_to_file = true;
    auto pty = std::make_unique<testing::Pty>();
    std::atomic<bool> peer_stop{false};
    std::thread peer([&] {
        while (!peer_stop) {
            std::string req = pty->read_master(50);
            if (!req.empty()) pty->write_master(answer_for(req, 9));
        }
    });
    TPolling_dev_thread* th = create_polling_thread(pty->slave_path.substr(5), kLinkSerial);
    int32_t tag = add_test_device(th, 5);
    start_polling_threads();
    ASSERT_TRUE(eventually([&] { return snapshot_tag(tag).Value == 9; }));
    peer_stop = true;
    peer.join();
    // With both ends of the terminal gone, later passes cannot use or reopen the port, and
    // test_pass counts each of those failures.
    pty.reset();  // both ends of the terminal go away
    EXPECT_TRUE(eventually([&] { return g_open_failures >= 3; }));
    EXPECT_EQ(snapshot_tag(tag).Quality, kQualityBad);
    stop_all();
    int open_lines = 0;
    for (const auto& l : thread_file(1))
        if (l.find("Can not open COM-port") != std::string::npos) ++open_lines;
    EXPECT_EQ(open_lines, 0);  // reopening after the start is not logged
}

TEST_F(PollingThreadTest, ExchangeTraceGoesToTheThreadFile) {
    settings().Save_Short_log_to_file = true;
    settings().Save_Obmen_v_File = true;
    testing::Pty pty;
    std::atomic<bool> peer_stop{false};
    std::thread peer([&] {
        while (!peer_stop) {
            std::string req = pty.read_master(50);
            if (!req.empty()) pty.write_master(answer_for(req, 7));
        }
    });
    TPolling_dev_thread* th = create_polling_thread(pty.slave_path.substr(5), kLinkSerial);
    int32_t tag = add_test_device(th, 2);
    start_polling_threads();
    EXPECT_TRUE(eventually([&] { return snapshot_tag(tag).Value == 7; }));
    stop_all();
    peer_stop = true;
    peer.join();
    // Rebuilds the exact request and reply frames for address 2 and value 7, to match their hex
    // text after the stamp in the trace lines.
    std::string request = bytes({'R', 2});
    std::string sent = " -> " + hex_text(request + frame_crc16(request));
    std::string got = " <- " + hex_text(answer_for(request + frame_crc16(request), 7));
    int sends = 0, replies = 0;
    for (const auto& l : thread_file(1)) {
        if (l.size() > 23 && l.substr(23) == sent) ++sends;
        if (l.size() > 23 && l.substr(23) == got) ++replies;
    }
    EXPECT_GE(sends, 1);
    EXPECT_GE(replies, 1);
}

// A pass that writes a line and then hangs, as one does when the service is killed in its middle.
std::atomic<bool> g_release{false};
std::atomic<int> g_hanging{0};
constexpr int32_t kHangDrv = 81;
void hanging_pass(int32_t, TPolling_dev_thread& th) {
    th.add_log(" : line before the hang");
    ++g_hanging;
    for (int i = 0; i < 1000 && !g_release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(PollingThreadTest, LinesReachTheFileWhileThePassRuns) {
    settings().Save_Short_log_to_file = true;
    use_test_driver(kHangDrv, hanging_pass);
    g_release = false;
    g_hanging = 0;
    // A thread with no line opens no port, so only the start line and the pass's own line can be
    // logged.
    TPolling_dev_thread* th = create_polling_thread("", kLinkNone);
    th->attach_device({kHangDrv, std::make_shared<TDriverSection>()});
    start_polling_threads();
    ASSERT_TRUE(eventually([&] { return g_hanging >= 1; }));
    // Read while the pass still hangs, so both lines must already be in the file rather than
    // waiting for the thread to stop.
    auto lines = thread_file(1);
    // The pass is released only after the read, so it cannot return and log more before the lines
    // are counted.
    g_release = true;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" : Start thread N 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" : line before the hang"), std::string::npos) << lines[1];
}

TEST_F(PollingThreadTest, NoThreadFileWhenShortLogIsOff) {
    settings().Save_Short_log_to_file = false;
    settings().Save_Obmen_v_File = true;
    // A port that does not exist fails each pass quickly, so three passes come fast. With the
    // short log off, nothing is kept even though the trace setting is on.
    TPolling_dev_thread* th = create_polling_thread("velmord-no-such-tty", kLinkSerial);
    add_test_device(th, 1);
    start_polling_threads();
    EXPECT_TRUE(eventually([&] { return g_passes >= 3; }));
    stop_all();
    EXPECT_FALSE(std::filesystem::exists(dir.path / "Thread1.txt"));
    EXPECT_TRUE(th->Log_lines.empty());
}

TEST_F(PollingThreadTest, MissingDeviceLogsOnceAndReportsEveryPass) {
    settings().Save_Short_log_to_file = true;
    TPolling_dev_thread* th = create_polling_thread("velmord-no-such-tty", kLinkSerial);
    int32_t tag = add_test_device(th, 1);
    start_polling_threads();
    EXPECT_TRUE(eventually([&] { return g_open_failures >= 5; }));
    stop_all();
    // Open_failed stays set after the failures, even while the thread is stopped.
    EXPECT_TRUE(th->Open_failed);
    EXPECT_EQ(snapshot_tag(tag).Quality, kQualityBad);
    auto lines = thread_file(1);
    // Start line, a single "Can not open" line and the stop line: the open failure is logged once
    // although it happens on every pass.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(kStamp + " : Can not open COM-port /dev/velmord-no-such-tty")))
        << lines[1];
}

TEST_F(PollingThreadTest, FailingPassEndsTheCycleOnly) {
    use_test_driver(kThrowDrv, throwing_pass);
    use_test_driver(kCountDrv, counting_pass);
    g_throw_calls = 0;
    g_after_throw_calls = 0;
    TPolling_dev_thread* th = create_polling_thread("dev-a", kLinkNone);
    // Null sections are enough, since these passes never read their section.
    th->attach_device({kThrowDrv, nullptr});
    th->attach_device({kCountDrv, nullptr});
    th->attach_device({12345, nullptr});  // no driver: passed over
    // Both counts include the device that has no driver.
    EXPECT_EQ(th->Dev_count, 3);
    EXPECT_EQ(th->Dev_slots, 3);
    start_polling_threads();
    EXPECT_TRUE(eventually([&] { return g_throw_calls >= 5; }));
    stop_all();
    // The throwing device comes first. An exception that ends only the current cycle therefore
    // never reaches the counting pass, while the thread keeps starting new cycles (at least five
    // throws).
    EXPECT_EQ(g_after_throw_calls, 0);
}

TEST_F(PollingThreadTest, ThreadRunsWithLowerPriorityAndLargeStack) {
    use_test_driver(kProbeDrv, probe_pass);
    g_seen_nice = -100;
    errno = 0;
    // The nice value of the test thread, the base from which the polling thread's +5 is measured.
    const int own_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    TPolling_dev_thread* th = create_polling_thread("probe", kLinkNone);
    th->attach_device({kProbeDrv, nullptr});
    start_polling_threads();
    EXPECT_TRUE(eventually([&] { return g_seen_nice != -100; }));
    stop_all();
    // Nice values stop at 19, so a test thread already at 15 or above expects 19.
    EXPECT_EQ(g_seen_nice, std::min(own_nice + 5, 19));
    // size_t{4} << 20 is 4 MiB, the stack size the thread start asks for.
    EXPECT_GE(g_seen_stack, size_t{4} << 20);
}

TEST_F(PollingThreadTest, TcpLineStartLineNamesHostAndPort) {
    settings().Save_Short_log_to_file = true;
    testing::Listener server;
    std::atomic<bool> peer_stop{false};
    // Accepts one connection and answers 55 to each request on it.
    std::thread peer([&] {
        int fd = server.accept_one(5000);
        while (fd >= 0 && !peer_stop) {
            std::string req = testing::read_some(fd, 50);
            if (!req.empty()) testing::write_all(fd, answer_for(req, 55));
        }
        if (fd >= 0) ::close(fd);
    });
    TPolling_dev_thread* th =
        create_polling_thread("127.0.0.1", kLinkTcp, "127.0.0.1", server.port);
    int32_t tag = add_test_device(th, 3);
    start_polling_threads();
    EXPECT_TRUE(eventually([&] { return snapshot_tag(tag).Value == 55; }));
    stop_all();
    peer_stop = true;
    peer.join();
    auto lines = thread_file(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(kStamp + " : Start thread N 1\\. Port 127\\.0\\.0\\.1:" +
                             std::to_string(server.port))))
        << lines[0];
}

// The converter goes away and comes back: the line reconnects after the reconnect interval.
TEST_F(PollingThreadTest, TcpLineReconnectsAfterConverterReturns) {
    settings().Save_Short_log_to_file = true;
    // A short reconnect interval keeps the outage and the recovery within the test's waits.
    set_tcp_reconnect_interval(std::chrono::milliseconds(300));
    testing::Listener server;
    const int port = server.port;
    std::atomic<uint32_t> value{1};
    std::atomic<bool> peer_stop{false};
    std::atomic<bool> drop{false};
    std::thread peer([&] {
        int fd = server.accept_one(5000);
        // Setting drop ends this peer and closes its connection, the way a converter that goes
        // away would.
        while (fd >= 0 && !peer_stop && !drop) {
            std::string req = testing::read_some(fd, 50);
            if (!req.empty()) testing::write_all(fd, answer_for(req, value));
        }
        if (fd >= 0) ::close(fd);
    });
    TPolling_dev_thread* th = create_polling_thread("127.0.0.1", kLinkTcp, "127.0.0.1", port);
    int32_t tag = add_test_device(th, 4);
    start_polling_threads();
    ASSERT_TRUE(eventually([&] { return snapshot_tag(tag).Value == 1; }));

    // The converter goes away.
    drop = true;
    peer.join();
    // With the listener closed, new connects are refused until it is opened again on the same
    // port.
    server.close();
    EXPECT_TRUE(eventually([&] { return snapshot_tag(tag).Quality == kQualityBad; }));

    // ... and comes back on the same port.
    value = 2;
    ASSERT_TRUE(server.open(port));
    std::thread peer2([&] {
        // Waits up to 15 s for the thread to reconnect.
        int fd = server.accept_one(15000);
        while (fd >= 0 && !peer_stop) {
            std::string req = testing::read_some(fd, 50);
            if (!req.empty()) testing::write_all(fd, answer_for(req, value));
        }
        if (fd >= 0) ::close(fd);
    });
    EXPECT_TRUE(eventually([&] { return snapshot_tag(tag).Value == 2; }, 20000));
    EXPECT_EQ(snapshot_tag(tag).Quality, kQualityGood);
    stop_all();
    peer_stop = true;
    peer2.join();

    // Both reconnect lines reach the file as Windows-1251 bytes, whatever the trace setting.
    int drops = 0, connects = 0;
    for (const auto& l : thread_file(1)) {
        if (l.size() < 23) continue;
        if (l.substr(23) == std::string(line_text::kTryDrop) + "127.0.0.1") ++drops;
        if (l.substr(23) ==
            bytes({0x20, 0xEF, 0xF0, 0xEE, 0xE1, 0xF3, 0xFE, 0x20, 0xF1, 0xEE, 0xE5, 0xE4,
                   0xE8, 0xED, 0xE8, 0xF2, 0xFC, 0xF1, 0xFF, 0x20, 0xF1, 0x20, 0x20}) +
                "127.0.0.1")
            ++connects;
    }
    EXPECT_GE(drops, 1);
    // Equal counts tie each drop line to exactly one line of the second kind.
    EXPECT_EQ(drops, connects);
}

TEST_F(PollingThreadTest, ReportTagRespectsPollersRunning) {
    int32_t tag = register_tag(0, 0, "A", "", kUaDouble);
    // With Pollers_running off, the report leaves the value and the stamp at their initial zero.
    data_model().Pollers_running = false;
    report_tag(false, tag, kUaDouble, 12.5, 13);
    auto t = snapshot_tag(tag);
    EXPECT_EQ(t.Value, 0.0);
    EXPECT_EQ(t.Stamp, std::chrono::system_clock::time_point{});

    data_model().Pollers_running = true;
    report_tag(false, tag, kUaDouble, 12.5, 13);
    t = snapshot_tag(tag);
    EXPECT_EQ(t.Value, 12.5);
    EXPECT_EQ(t.Quality, kQualityGood);
    EXPECT_NE(t.Stamp, std::chrono::system_clock::time_point{});

    report_tag(true, tag, kUaDouble, 99.0, 99);  // a failed report keeps the value
    t = snapshot_tag(tag);
    EXPECT_EQ(t.Value, 12.5);
    EXPECT_EQ(t.Quality, kQualityBad);
}

TEST_F(PollingThreadTest, MeterThreadSearch) {
    // Thread numbers follow creation order: a is 1, b 2, c 3, ping 4 and a2 5.
    TPolling_dev_thread* a = create_polling_thread("ttyS0", kLinkSerial);
    TPolling_dev_thread* b = create_polling_thread("10.0.0.5", kLinkTcp, "10.0.0.5", 4001);
    TPolling_dev_thread* c = create_polling_thread("10.0.0.5", kLinkTcp, "10.0.0.5", 4002);
    TPolling_dev_thread* ping = create_polling_thread("ttyS1", kLinkNone);
    TPolling_dev_thread* a2 = create_polling_thread("ttyS0", kLinkSerial);
    EXPECT_EQ(polling_state().count_threads, 5);
    EXPECT_EQ(a->Thread_no, 1);
    EXPECT_EQ(a2->Thread_no, 5);
    EXPECT_EQ(find_meter_thread("ttyS0", false, 0), a2);  // the last created one
    EXPECT_EQ(find_meter_thread("10.0.0.5", true, 4001), b);
    EXPECT_EQ(find_meter_thread("10.0.0.5", true, 4002), c);
    // Same host on another port, so no meter thread matches.
    EXPECT_EQ(find_meter_thread("10.0.0.5", true, 4003), nullptr);
    EXPECT_EQ(find_meter_thread("ttyS1", false, 0), nullptr);  // a ping thread is no line
    EXPECT_NE(ping, nullptr);
    // After the reset the list is empty and count_threads is 0, so the earlier threads are no
    // longer found.
    reset_polling_state();
    EXPECT_EQ(polling_state().count_threads, 0);
    EXPECT_EQ(find_meter_thread("ttyS0", false, 0), nullptr);
}

}  // namespace
}  // namespace velmord
