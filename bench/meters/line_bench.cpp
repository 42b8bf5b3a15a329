// Meter line benchmarks (not a test).
//
//  1. Exchange overhead: time per request/reply exchange through the line transport, on a
//     pseudo-terminal and on loopback TCP, against a simulated meter that paces its reply as a
//     9600 bit/s line would. Reference: the floor that the transport's own waits and the wire time
//     make unavoidable, computed and also measured as the same sleeps without any I/O.
//  2. A line of 32 Mercury 200 meters x 20 tags at 9600 bit/s served by the meter_sim program:
//     meter passes per minute and CPU time of the service side per full pass.
//
// usage: line_bench [exchange|line|all] [line seconds (default 60)] [timeout_dev ms (default 100)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/line/tcp_client.h"
#include "drivers/line/transport.h"
#include "drivers/mercury200/merc200.h"
#include "registry/driver_table.h"
#include "registry/registry.h"
#include "sim/sim_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmord;

// Used both for the simulated line and for the wire time; each byte is counted as 11 bits on the
// wire, so one byte takes 11 * 1000 / 9600 = 1.146 ms.
constexpr int kBaud = 9600;
// The request built in bench_exchanges is 5 bytes before sim_with_crc, and BenchMeter::accepts
// takes only requests of exactly this length, so the two must agree.
constexpr size_t kRequestBytes = 7;
// BenchMeter builds its reply from the 5 request head bytes plus kReplyBytes - 7 = 9 filler bytes,
// 14 bytes before sim_with_crc.
constexpr size_t kReplyBytes = 16;

// Fractional milliseconds on the steady clock, so wall-clock adjustments do not distort the
// exchange times.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Bench meter: any 7-byte request with the meter's first byte gets a 16-byte reply.
class BenchMeter : public sim::SimMeter {
  public:
    // Accepts on length alone; the content of the request is not checked here.
    bool accepts(const std::string& r) const override { return r.size() == kRequestBytes; }
    // The fifth byte is the command; the cast through uint8_t keeps values above 0x7F from turning
    // negative.
    int command_of(const std::string& r) const override { return static_cast<uint8_t>(r[4]); }
    std::optional<std::string> reply(const std::string& r,
                                     std::chrono::system_clock::time_point) override {
        // Echoes the first five request bytes and pads with 0x11, so every accepted request gets a
        // reply of the same length.
        return sim::sim_with_crc(r.substr(0, 5) + std::string(kReplyBytes - 7, '\x11'));
    }
};

// Owns a simulator serving on its own thread for the lifetime of the object; the endpoint is a
// device path for "pty" and a port number in text for "tcp".
struct SimThread {
    sim::SimServer server;
    std::string endpoint;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit SimThread(const std::string& kind) {
        server.set_line({kind, "127.0.0.1", 0, kBaud});
        server.add_meter(std::make_unique<BenchMeter>());
        // The line is opened before the thread starts, so endpoint is ready as soon as the
        // constructor returns.
        endpoint = server.open_line();
        thread = std::thread([this] { server.serve(stop); });
    }
    // stop must be set before join; serve runs until it sees stop, so without it join would not
    // return.
    ~SimThread() {
        stop = true;
        thread.join();
    }
};

// Takes a copy so sorting does not reorder the caller's data; for an even count it picks the upper
// middle (30 values give index 15), and empty gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The same sleeps as an exchange, without any I/O: what the sleeps cost on this machine (median
// of the rounds, so that a busy moment of a shared machine does not count).
double measured_sleep_floor(const std::vector<int>& sleeps_ms, int rounds) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        // Each sleep may overrun its request, and the overrun is what this measures against the
        // computed floor.
        for (int s : sleeps_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s));
        t.push_back(ms_since(t0));
    }
    return median(t);
}

void report(const char* line, int wait_ms, int rounds, int good, double per_exchange,
            double floor_ms, double sleep_ref, double additive_floor) {
    std::printf(
        "%-4s reply_wait=%3d ms  exchanges=%d good=%d  median per exchange %8.3f ms | floor %8.3f "
        "ms: overhead %+6.3f ms, ratio %.4f | same sleeps measured %8.3f ms: overhead %+6.3f ms | "
        "(wait+wire+sleeps %.3f ms)\n",
        line, wait_ms, rounds, good, per_exchange, floor_ms, per_exchange - floor_ms,
        per_exchange / floor_ms, sleep_ref, per_exchange - sleep_ref, additive_floor);
}

void bench_exchanges() {
    // (7 + 16) * 11 * 1000 / 9600 = 26.354 ms for request and reply together.
    const double wire_ms = (kRequestBytes + kReplyBytes) * 11.0 * 1000.0 / kBaud;
    std::printf(
        "Exchange overhead: request %zu bytes, reply %zu bytes, %d bit/s (wire %.3f ms), "
        "simulated meter paces its reply to the wire time\n",
        kRequestBytes, kReplyBytes, kBaud, wire_ms);
    const std::string request = sim::sim_with_crc(std::string("\x01\x02\x03\x04\x05", 5));
    const int rounds = 30;
    // A wait of 0 also measures the serial path with no reply wait at all; each wait gets a fresh
    // simulator and port.
    for (int wait_ms : {0, 15, 100}) {
        // Serial: wait, reads until the CRC closes, 4 ms. The reply is complete after the wire
        // time, which runs while the transport waits.
        SimThread sim("pty");
        int fd = -1, fd2 = -1;
        bool open = false;
        std::string key, err;
        open_port(0, sim.endpoint, open, fd, fd2);
        setup_port(kBaud, 8, 1, wait_ms, "N", 0, fd, key, err);
        std::vector<std::string> log;
        std::atomic<bool> stop{false};
        LineState s;
        s.fd = fd;
        s.port_open = open;
        s.reply_wait_ms = wait_ms;
        s.stop = &stop;
        s.log = &log;
        int good = 0;
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = Clock::now();
            send_frame(request, s);
            // The frame counts as good only if its CRC checks out; the time is recorded either
            // way.
            good += frame_crc_ok(receive_frame(s)) ? 1 : 0;
            times.push_back(ms_since(t0));
        }
        double per = median(times);
        ::close(fd);
        // The wire time runs during the wait, so the two overlap: wait 15 gives max(15, 26.354) +
        // 4 = 30.354 ms, wait 100 gives 104 ms, and wait 0 gives 26.354 ms with no 4 ms step.
        double floor_ms = std::max<double>(wait_ms, wire_ms) + (wait_ms > 0 ? 4 : 0);
        report("pty", wait_ms, rounds, good, per, floor_ms,
               measured_sleep_floor(
                   {std::max(wait_ms, static_cast<int>(wire_ms + 0.999)), wait_ms > 0 ? 4 : 0}, 5),
               wait_ms + wire_ms + (wait_ms > 0 ? 4 : 0));
    }
    for (int wait_ms : {15, 100}) {
        // TCP: 10 ms after the write, 8 ms, the reply wait twice, the reads, 4 ms.
        SimThread sim("tcp");
        // The simulator's "tcp" endpoint is the port number in text, hence stoi.
        TcpClient client("127.0.0.1", static_cast<uint16_t>(std::stoi(sim.endpoint)), 6000, 10000);
        client.connect();
        std::vector<std::string> log;
        std::atomic<bool> stop{false};
        // Handed to the transport as tcp_last_io; starting it at now means the first exchange
        // begins with a fresh value.
        Clock::time_point last = Clock::now();
        LineState s;
        s.link_kind = 1;
        s.tcp = &client;
        s.reply_wait_ms = wait_ms;
        s.stop = &stop;
        s.log = &log;
        s.tcp_last_io = &last;
        int good = 0;
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = Clock::now();
            send_frame(request, s);
            good += frame_crc_ok(receive_frame(s)) ? 1 : 0;
            times.push_back(ms_since(t0));
        }
        double per = median(times);
        // Here the waits come before the read and do not overlap the wire: wait 15 gives 10 + 15 +
        // 8 + 15 = 48, so floor = max(48, 26.354) + 4 = 52 ms; wait 100 gives 222 ms.
        double before_read = 10 + wait_ms + 8 + wait_ms;
        double floor_ms = std::max(before_read, wire_ms) + 4;
        report("tcp", wait_ms, rounds, good, per, floor_ms,
               measured_sleep_floor({10, wait_ms, 8, wait_ms, 4}, rounds),
               before_read + wire_ms + 4);
    }
}

// ---- a line of 32 meters ----

std::atomic<long> g_device_passes{0};
// Holds the driver's own poll_device, which counting_pass forwards to; it is set before
// start_devices, so the polling threads never see it null.
void (*g_mercury_pass)(int32_t, TPolling_dev_thread&) = nullptr;
void counting_pass(int32_t dev, TPolling_dev_thread& th) {
    g_mercury_pass(dev, th);
    // Counted after the pass returns, so a pass still running when the measurement ends is not
    // counted.
    ++g_device_passes;
}

// User plus system time of the whole process, all threads included, so the bench's own waiting
// loop is in it too.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Values go into the JSON as they stand, so they must hold no quote or backslash.
std::string param(const std::string& n, const std::string& v) {
    return "{\"Name\":\"" + n + "\",\"Value\":\"" + v + "\"}";
}

void bench_line(int seconds, int timeout_ms) {
    const int meters = 32, tags = 20;
    // The pid in the name keeps two concurrent runs from sharing files.
    auto dir = std::filesystem::temp_directory_path() /
               ("velmord-line-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string sim_cfg = "{\"line\":\"pty\",\"baud\":" + std::to_string(kBaud) + ",\"meters\":[";
    // Addresses 1000..1031 here must match the Address params given to the devices below.
    for (int m = 0; m < meters; ++m)
        sim_cfg += std::string(m ? "," : "") +
                   "{\"kind\":\"Mercury_200\",\"address\":" + std::to_string(1000 + m) +
                   ",\"vary\":0.02}";
    sim_cfg += "]}";
    std::ofstream(dir / "sim.json") << sim_cfg;

    int out[2];
    if (::pipe(out) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        // The simulator runs 30 s longer than the measurement, so it outlives the measurement and
        // the stop of the devices.
        std::string secs = std::to_string(seconds + 30);
        ::execl(METER_SIM_PATH, "meter_sim", (dir / "sim.json").c_str(), "--seconds", secs.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
    // Only a reply that starts with "PTY /dev/" is accepted; substr(9) strips that prefix, so "PTY
    // /dev/pts/3" gives "pts/3".
    if (first.rfind("PTY /dev/", 0) != 0) {
        std::printf("line: meter_sim did not start (%s)\n", first.c_str());
        return;
    }
    const std::string com_port = first.substr(9);

    // Set before the settings and the configuration are used, so log files land under the
    // temporary directory.
    set_install_path((dir / "velmord").string());
    // VELMORD_BENCH_LOG=1 keeps the thread log with its exchange trace (for looking into faults).
    const bool keep_log = std::getenv("VELMORD_BENCH_LOG") != nullptr;
    settings().Save_Short_log_to_file = keep_log;
    settings().Save_Obmen_v_File = keep_log;
    std::string cfg = "{\"devices\":[";
    for (int m = 0; m < meters; ++m) {
        cfg += std::string(m ? "," : "") + "{\"Driver_Name\":\"Mercury_200\",\"Params\":[" +
               param("Name_dev", "M" + std::to_string(m)) + "," +
               param("Address", std::to_string(1000 + m)) + "," + param("Com_port", com_port) +
               "," + param("BaudRate", std::to_string(kBaud)) + "," + param("Parity", "N") + "," +
               param("timeout_dev", std::to_string(timeout_ms)) + "," + param("repeat_count", "1") +
               "],\"tags\":[";
        for (int t = 0; t < tags; ++t)
            cfg += std::string(t ? "," : "") + "{\"Number\":" + std::to_string(t) + "}";
        cfg += "]}";
    }
    cfg += "],\"Conf\":{}}";
    settings().Config_root.Parse(cfg.c_str());

    RegistryTable table;
    table.drivers = drivers_named({"Mercury_200"});
    // Count meter passes around the driver's own pass.
    g_mercury_pass = table.drivers[0].poll_device;
    table.drivers[0].poll_device = counting_pass;
    table.before_walk.push_back(reset_polling_state);
    table.start_polling_threads = start_polling_threads;
    table.request_stop_polling_threads = request_stop_polling_threads;
    table.wait_polling_threads = wait_polling_threads;
    // A null g_mercury_pass means the table held no driver pass to wrap.
    if (!start_devices(table) || !g_mercury_pass) {
        std::printf("line: registry did not start\n");
        ::kill(pid, SIGTERM);
        return;
    }
    auto t0 = Clock::now();
    double cpu0 = cpu_seconds();
    long passes0 = g_device_passes.load();
    // Polls in 200 ms steps, so the run can overshoot by up to one step; wall is measured
    // afterwards for that reason.
    while (ms_since(t0) < seconds * 1000.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double wall = ms_since(t0) / 1000.0;
    double cpu = cpu_seconds() - cpu0;
    long device_passes = g_device_passes.load() - passes0;
    // The devices are stopped before the simulator is killed, so no polling thread is using the
    // line when it goes away.
    stop_devices(table);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    int good = 0, count = data_model().count_tags;
    for (const auto& t : snapshot_tags(1, count))
        if (t.Quality == kQualityGood && t.Stamp != std::chrono::system_clock::time_point{}) ++good;
    // Meter passes divided by 32: 640 meter passes are 20 full line passes.
    double full_passes = device_passes / static_cast<double>(meters);
    std::printf(
        "Line: %d Mercury 200 meters x %d tags (%d tags), %d bit/s, timeout_dev %d ms, "
        "%.1f s measured\n",
        meters, tags, count, kBaud, timeout_ms, wall);
    std::printf(
        "  meter passes %ld (%.2f full line passes); %.1f meter passes/min, %.3f full "
        "passes/min; tags good %d/%d\n",
        device_passes, full_passes, device_passes * 60.0 / wall, full_passes * 60.0 / wall, good,
        count);
    std::printf(
        "  service-side CPU %.3f s = %.3f %% of one core; per full pass %.2f ms, per meter "
        "pass %.3f ms\n",
        cpu, 100.0 * cpu / wall, full_passes > 0 ? 1000.0 * cpu / full_passes : 0.0,
        device_passes > 0 ? 1000.0 * cpu / device_passes : 0.0);
    std::error_code ec;
    if (keep_log)
        std::printf("  thread log kept in %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "all";
    int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    int timeout_ms = argc > 3 ? std::atoi(argv[3]) : 100;
    // atoi gives 0 for text that is not a number, and that too falls back to 60; timeout_ms is
    // passed on without a check.
    if (seconds < 1 || seconds > 3600) seconds = 60;
    if (what == "exchange" || what == "all") bench_exchanges();
    if (what == "line" || what == "all") bench_line(seconds, timeout_ms);
    return 0;
}
