// Modbus driver benchmarks; run by hand on a quiet machine (not a test):
//
//   modbus_bench [tcp|tcp-journal|rtu|all] [cycles]
//
// tcp: 10 000 holding registers (10 000 uint16 tags) per cycle from modbus_sim on loopback, read
//      by the driver's pass (merged into 80 requests of 125, every tag published into the tag
//      table) against a bare libmodbus loop reading the same 80 blocks into a buffer, cycles
//      alternating. Registers/s and client CPU per register for both, their ratio; and the
//      request count and time of the same cycle unmerged (one request per tag).
// tcp-journal: the same with the change journal running, as in the service.
// rtu: one read of 10 registers per exchange over a pseudo-terminal, modbus_sim pacing each reply
//      to the wire time of request and reply at 9600 and 115200 bit/s (11 bits a byte); time per
//      exchange through the driver's pass on a polling-thread object, and through bare libmodbus
//      on the same line, against that wire floor.
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/modbus/modbus.h"
#include "journal/journal.h"
#include "registry/registry.h"

using namespace velmord;
using Clock = std::chrono::steady_clock;

namespace {

struct Sim {
    pid_t pid = -1;
    std::string where;  // port or pty path
    Sim(const std::string& config_json, const std::string& dir) {
        const std::string path = dir + "/sim.json";
        std::ofstream(path) << config_json;
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::execl(MODBUS_SIM_PATH, "modbus_sim", path.c_str(), "--seconds", "600",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.size() < 5) throw std::runtime_error("modbus_sim did not start");
        where = line.substr(4);
    }
    ~Sim() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

TModbusParams uint16_device(int32_t registers) {
    TModbusParams p;
    p.Name_dev = "bench";
    p.IP_addr = "127.0.0.1";
    for (int32_t a = 0; a < registers; ++a) {
        ModbusTag t;
        t.name = "r" + std::to_string(a);
        t.address = a;
        p.tags.push_back(t);
    }
    return p;
}

void bench_tcp(int cycles, const std::string& dir, bool with_journal) {
    constexpr int32_t kRegisters = 10000;
    Sim sim(R"({"line":"tcp","units":[{"unit_id":1,"size":10000}]})", dir);
    reset_data_model();
    reset_polling_state();
    TModbusParams p = uint16_device(kRegisters);
    p.Port = std::stoi(sim.where);
    modbus_setup_device(0, p);
    // As in the service: every reading also goes to the change journal.
    if (with_journal) {
        std::filesystem::create_directories(dir + "/journal");
        if (!journal::start_journal(dir + "/journal", journal::Settings{}))
            throw std::runtime_error("journal did not start");
        std::vector<std::string> keys;
        for (int32_t a = 0; a < kRegisters; ++a) keys.push_back("bench/r" + std::to_string(a));
        journal::bind_tags(keys);
    }
    data_model().Pollers_running = true;
    auto dev = modbus_device_at(0);

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", p.Port);
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) throw std::runtime_error("connect");
    std::vector<uint16_t> buffer(125);
    double driver_s = 0, bare_s = 0, driver_cpu = 0, bare_cpu = 0;
    int driver_good = 0, bare_good = 0;
    std::vector<double> cycle_ratios;
    // Which of the two goes first alternates from cycle to cycle, so that neither always meets
    // the simulator fresh from the other's last request.
    for (int c = 0; c < cycles + 1; ++c) {  // the first round warms up
        double d_s = 0, d_cpu = 0, b_s = 0, b_cpu = 0;
        ModbusOutcome o;
        int ok = 0;
        auto driver_pass = [&] {
            const auto t0 = Clock::now();
            const double c0 = cpu_seconds();
            o = modbus_read_pass(*dev, ctx, nullptr);
            d_s = std::chrono::duration<double>(Clock::now() - t0).count();
            d_cpu = cpu_seconds() - c0;
        };
        auto bare_pass = [&] {
            const auto t0 = Clock::now();
            const double c0 = cpu_seconds();
            for (const ModbusBlock& b : dev->blocks)
                ok += modbus_read_registers(ctx, b.start, b.count, buffer.data()) == b.count;
            b_s = std::chrono::duration<double>(Clock::now() - t0).count();
            b_cpu = cpu_seconds() - c0;
        };
        if (c % 2 == 0) {
            driver_pass();
            bare_pass();
        } else {
            bare_pass();
            driver_pass();
        }
        if (c == 0) continue;
        driver_s += d_s;
        driver_cpu += d_cpu;
        bare_s += b_s;
        bare_cpu += b_cpu;
        cycle_ratios.push_back(b_s / d_s);
        driver_good += o.fault == ModbusFault::None;
        bare_good += ok == static_cast<int>(dev->blocks.size());
    }
    const double regs = static_cast<double>(kRegisters) * cycles;
    const double good_tags = [&] {
        int n = 0;
        for (const auto& t : snapshot_tags(1, kRegisters)) n += t.Quality == kQualityGood;
        return n;
    }();
    std::printf(
        "tcp%s: %d registers per cycle, %zu requests of up to 125 (unmerged: %d), %d cycles\n",
        with_journal ? " with the change journal" : "", kRegisters, dev->blocks.size(), kRegisters,
        cycles);
    std::printf("  driver pass   %10.0f registers/s  %6.3f us CPU/register  good cycles %d, good tags %.0f\n",
                regs / driver_s, driver_cpu / regs * 1e6, driver_good, good_tags);
    std::printf("  bare libmodbus %9.0f registers/s  %6.3f us CPU/register  good cycles %d\n",
                regs / bare_s, bare_cpu / regs * 1e6, bare_good);
    // On a shared machine a cycle now and then loses the processor for a while; the median of the
    // paired cycles' ratios is not moved by that, the ratio of the sums is.
    std::printf("  ratio driver/bare: %.3f median of %d paired cycles (goal >= 0.9), %.3f of the sums\n",
                median(cycle_ratios), cycles, bare_s / driver_s);

    // The same registers unmerged: one request per tag, one cycle.
    auto t0 = Clock::now();
    int ok = 0;
    for (int32_t a = 0; a < kRegisters; ++a) ok += modbus_read_registers(ctx, a, 1, buffer.data()) == 1;
    const double unmerged_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  unmerged: %d requests, %.3f s per cycle (%d good) vs merged %zu requests, "
                "%.4f s: %.1fx fewer requests, %.1fx faster\n",
                kRegisters, unmerged_s, ok, dev->blocks.size(), driver_s / cycles,
                static_cast<double>(kRegisters) / static_cast<double>(dev->blocks.size()),
                unmerged_s / (driver_s / cycles));
    modbus_close(ctx);
    modbus_free(ctx);
    data_model().Pollers_running = false;
    reset_polling_state();
    modbus_reset_devices();
    if (with_journal) journal::stop_journal();
}

void bench_rtu(int cycles, const std::string& dir) {
    for (int baud : {9600, 115200}) {
        Sim sim(R"({"line":"pty","baud":)" + std::to_string(baud) +
                    R"(,"units":[{"unit_id":1,"size":10}]})",
                dir);
        reset_data_model();
        reset_polling_state();
        TModbusParams p = uint16_device(10);
        p.rtu = true;
        p.Com_port = sim.where.substr(5);
        p.Baud = baud;
        p.Interval = 0;
        modbus_setup_device(0, p);
        data_model().Pollers_running = true;
        TPolling_dev_thread& th = *polling_state().Polling_threads.back();
        th.Port_label = sim.where;  // a running thread puts "/dev/" in front itself
        th.Baud = baud;
        th.Parity = "N";
        auto dev = modbus_device_at(0);
        // Request 8 bytes, reply 3 + 20 + 2 bytes.
        const double floor_ms = (8 + 25) * 11 * 1000.0 / baud;
        std::vector<double> driver, bare;
        modbus_poll_device(0, th);  // opens and sets up the line
        // Bare libmodbus on the thread's open port, exchanges alternating with the driver's.
        modbus_t* ctx = modbus_new_rtu("/dev/null", baud, 'N', 8, 1);
        modbus_set_socket(ctx, th.Port_fd);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 1, 0);
        uint16_t regs[10];
        int bare_good = 0;
        for (int c = 0; c < cycles; ++c) {
            const uint64_t before = dev->passes.load();
            auto t0 = Clock::now();
            modbus_poll_device(0, th);
            if (dev->passes.load() != before)
                driver.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            t0 = Clock::now();
            bare_good += modbus_read_registers(ctx, 0, 10, regs) == 10;
            bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        modbus_free(ctx);
        const double d = median(driver), b = median(bare);
        std::printf("rtu %6d bit/s: 10 registers, 8 + 25 bytes; median per exchange: driver %.3f ms, "
                    "bare libmodbus %.3f ms (%d good), wire floor %.3f ms -> driver %+.3f ms over the floor "
                    "(goal <= +1 ms), %+.3f ms over bare\n",
                    baud, d, b, bare_good, floor_ms, d - floor_ms, d - b);
        data_model().Pollers_running = false;
        reset_polling_state();
        modbus_reset_devices();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    const int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    std::string tmpl = (std::filesystem::temp_directory_path() / "modbus-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    set_install_path(tmpl + "/velmord");
    try {
        if (what == "tcp" || what == "all") bench_tcp(cycles, tmpl, false);
        if (what == "tcp-journal" || what == "all") bench_tcp(cycles, tmpl, true);
        if (what == "rtu" || what == "all") bench_rtu(cycles, tmpl);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modbus_bench: %s\n", e.what());
        return 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
