// Publish path of the OPC UA server, measured with the stack's own client in one process
// (loopback TCP, the server on its own thread, values pushed into its ValueStore the way the
// server library's Set_new_val_to_perem does).
//
// Rows (workload in each line of the output):
// 1. server-thread CPU per delivered notification: VARS Double variables (default 10 000),
//    one subscription at 100 ms, queue 1, a writer thread changing every variable once per
//    interval for BENCH_SECONDS seconds (every item in every message).
// 2. 100 000 variables written once: delay from the write to the client's callback, p50 and
//    p99, at a 100 ms publishing interval. Reference in the same run: the same number of
//    14-byte records (the size of one notification) written to a raw loopback TCP socket.
// 3. 50 sessions with one 1-variable subscription each (100 ms), idle: server-thread CPU.
// 4. K writes within one publishing cycle into a queue-10 item: values delivered and
//    whether the overflow bit came.
// 5. Process RSS before and after a round of 100 000 changes (after the client has them).
// 6. The push call (ValueStore::set_number) with 10 000 monitored items: ns per call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/opcua/bench_server.h"
#include "opcua/stack/client.h"

namespace {

using Clock = std::chrono::steady_clock;

double now_us() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

size_t env_or(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<size_t>(std::atol(v)) : fallback;
}

struct Server : BenchServer {
    explicit Server(uint32_t vars) : BenchServer(vars, config()) {}
    static ua::ServerConfig config() {
        ua::ServerConfig cfg;
        cfg.max_sessions = 1000;
        cfg.max_connections = 1000;
        cfg.max_connections_per_address = 0;
        return cfg;
    }
};

std::unique_ptr<ua::Client> subscribe(Server& s, uint32_t first, uint32_t count, double interval,
                                      uint32_t queue, uint32_t& sub) {
    ua::ClientConfig cfg;
    cfg.publish_requests = 4;
    auto c = std::make_unique<ua::Client>(cfg);
    c->connect(s.url());
    c->create_session();
    c->activate_session();
    sub = c->create_subscription(interval, 600, 20);
    std::vector<ua::MonitorRequest> items;
    for (uint32_t i = first; i < first + count; ++i)
        items.push_back({ua::NodeId(1, i), i, 0, queue});
    c->monitor(sub, items);
    return c;
}

double value_of(const ua::DataValue& v) {
    if (v.value.values.empty()) return 0;
    if (auto* d = std::get_if<double>(&v.value.values.front())) return *d;
    return 0;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100 * v.size()))];
}

// Row 1.
void cpu_per_notification(uint32_t vars, double seconds) {
    Server s(vars);
    uint32_t sub = 0;
    auto c = subscribe(s, 1, vars, 100, 1, sub);
    size_t delivered = 0;
    c->on_data_change([&](uint32_t, uint32_t, const ua::DataValue&) { ++delivered; });
    c->process_publish(300);
    delivered = 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};
    std::thread writer([&] {
        // Every variable changes once per publishing interval: every item has a notification
        // in every message.
        auto next = Clock::now();
        for (uint64_t n = 0; !stop; ++n) {
            for (uint32_t i = 1; i <= vars; ++i)
                s.store.set_number(i, 0, 0, double(n * vars + i), ua::status::Good, 1, 2);
            writes += vars;
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    });
    double cpu0 = s.cpu();
    c->process_publish(static_cast<int>(seconds * 1000));
    double cpu = s.cpu() - cpu0;
    stop = true;
    writer.join();
    c->close();
    std::printf(
        "1. %u vars, queue 1, 100 ms, each changed every cycle (%.0f k writes/s): "
        "%zu notifications, server-thread CPU %.3f us per notification\n",
        vars, writes / seconds / 1e3, delivered, delivered ? cpu * 1e6 / delivered : 0.0);
}

// Row 2, OPC UA side; also row 5 (RSS around the round).
void delay_once(uint32_t vars, std::vector<double>& delays, long& rss_before, long& rss_after) {
    Server s(vars);
    uint32_t sub = 0;
    auto c = subscribe(s, 1, vars, 100, 1, sub);
    size_t delivered = 0;
    bool measuring = false;
    c->on_data_change([&](uint32_t, uint32_t, const ua::DataValue& v) {
        ++delivered;
        if (measuring) delays.push_back((now_us() - value_of(v)) / 1000.0);
    });
    for (int i = 0; i < 10 && delivered < vars; ++i) c->process_publish(200);
    delivered = 0;
    measuring = true;
    rss_before = rss_kib();
    for (uint32_t i = 1; i <= vars; ++i)
        s.store.set_number(i, 0, 0, now_us(), ua::status::Good, 1, 2);
    for (int i = 0; i < 100 && delivered < vars; ++i) c->process_publish(50);
    c->process_publish(1500);  // let the server settle and trim
    rss_after = rss_kib();
    c->close();
}

// Row 2, reference: raw loopback TCP, the same record count and size.
void raw_delay(uint32_t records, std::vector<double>& delays) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0)
        std::abort();
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread writer([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        char rec[14] = {};
        for (uint32_t i = 0; i < records; ++i) {
            double t = now_us();
            std::memcpy(rec, &t, sizeof t);
            std::memcpy(rec + 8, &i, sizeof i);
            if (::send(fd, rec, sizeof rec, 0) != sizeof rec) break;
        }
        ::close(fd);
    });
    int fd = ::accept(ls, nullptr, nullptr);
    std::string buf;
    char chunk[65536];
    size_t got = 0;
    while (got < records) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t whole = buf.size() / 14;
        double t_now = now_us();
        for (size_t k = 0; k < whole; ++k) {
            double t;
            std::memcpy(&t, buf.data() + k * 14, sizeof t);
            delays.push_back((t_now - t) / 1000.0);
        }
        got += whole;
        buf.erase(0, whole * 14);
    }
    writer.join();
    ::close(fd);
    ::close(ls);
}

// Row 3.
void idle_sessions(uint32_t sessions, double seconds) {
    Server s(sessions);
    std::vector<std::unique_ptr<ua::Client>> clients;
    for (uint32_t i = 1; i <= sessions; ++i) {
        uint32_t sub = 0;
        clients.push_back(subscribe(s, i, 1, 100, 1, sub));
    }
    // Each client keeps Publish requests outstanding; the server answers keep-alives only.
    for (auto& c : clients) c->process_publish(1);
    double cpu0 = s.cpu();
    auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds))
        for (auto& c : clients) c->process_publish(2);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = s.cpu() - cpu0;
    for (auto& c : clients) c->close();
    std::printf(
        "3. %u idle sessions, one 1-variable subscription each at 100 ms: server-thread "
        "CPU %.2f %% of a core\n",
        sessions, 100 * cpu / wall);
}

// Row 4.
void burst_into_queue10() {
    Server s(1);
    uint32_t sub = 0;
    auto c = subscribe(s, 1, 1, 100, 10, sub);
    std::vector<ua::DataValue> got;
    c->on_data_change([&](uint32_t, uint32_t, const ua::DataValue& v) { got.push_back(v); });
    c->process_publish(300);
    std::printf("4. K writes within one 100 ms cycle into a queue-10 item:");
    double base = 1000;
    for (int k : {2, 5, 10, 20}) {
        got.clear();
        c->process_publish(120);  // just after a cycle
        got.clear();
        for (int i = 0; i < k; ++i) s.store.set_number(1, 0, 0, base + i, ua::status::Good, 1, 2);
        c->process_publish(350);
        bool overflow = false;
        for (const auto& v : got) overflow = overflow || (v.status & 0x480) == 0x480;
        std::printf(" K=%d: %zu delivered%s;", k, got.size(), overflow ? ", overflow bit" : "");
        base += 100;
    }
    std::printf("\n");
    c->close();
}

// Row 6.
void push_call_cost(uint32_t vars) {
    Server s(vars);
    uint32_t sub = 0;
    auto c = subscribe(s, 1, vars, 100, 1, sub);
    c->process_publish(300);
    const int rounds = 50;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (uint32_t i = 1; i <= vars; ++i)
            s.store.set_number(i, 0, 0, r + i * 0.5, ua::status::Good, 1, 2);
        c->process_publish(1);
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    c->close();
    std::printf(
        "6. push call with %u monitored items: %.0f ns per call (includes the client's "
        "short publish turns between rounds)\n",
        vars, ns / (double(rounds) * vars));
}

}  // namespace

int main() {
    const auto vars = static_cast<uint32_t>(env_or("VARS", 10000));
    const auto big = static_cast<uint32_t>(env_or("BIG", 100000));
    const double seconds = static_cast<double>(env_or("BENCH_SECONDS", 3));
    std::printf("OPC UA publish path: stack server and stack client in one process, loopback\n");
    cpu_per_notification(vars, seconds);

    std::vector<double> ua_delays, raw_delays;
    long rss_before = 0, rss_after = 0;
    delay_once(big, ua_delays, rss_before, rss_after);
    raw_delay(big, raw_delays);
    std::printf(
        "2. %u variables written once, 100 ms publishing: delay p50 / p99 %.1f / %.1f ms "
        "(%zu values); raw loopback %.1f / %.1f ms (%zu records)\n",
        big, percentile(ua_delays, 50), percentile(ua_delays, 99), ua_delays.size(),
        percentile(raw_delays, 50), percentile(raw_delays, 99), raw_delays.size());
    idle_sessions(50, seconds);
    burst_into_queue10();
    std::printf("5. RSS before / after a round of %u changes: %ld / %ld KiB (%+ld KiB)\n", big,
                rss_before, rss_after, rss_after - rss_before);
    push_call_cost(vars);
    return 0;
}
