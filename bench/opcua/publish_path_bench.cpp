// Publish path of the OPC UA server, measured with the stack's own client over loopback TCP:
// velmord's server in this process (its own thread, values pushed into its ValueStore the way
// the server library's Set_new_val_to_perem does) and, in the same run, node-opcua's server as
// the reference (ref_server.js in a process of its own, values set by its own code), both
// measured by the same client.
//
// Rows (workload in each line of the output):
// 1. server CPU per delivered notification: VARS Double variables (default 10 000), one
//    subscription at 100 ms, queue 1, every variable changed once per interval for
//    BENCH_SECONDS seconds (every item in every message). velmord: the server thread, and the
//    server thread plus the writing thread (node-opcua does both in its one process).
// 2. 100 000 variables written once: delay from the write to the client's callback, p50 and
//    p99, at a 100 ms publishing interval. Also the same number of 14-byte records (the size
//    of one notification) written to a raw loopback TCP socket.
// 3. 50 sessions with one 1-variable subscription each (100 ms), idle: server CPU.
// 4. K writes within one publishing cycle into a queue-10 item: values delivered and
//    whether the overflow bit came.
// 5. RSS before and after a round of 100 000 changes (after the client has them). velmord:
//    this process (server and client); node-opcua: its server process.
// 6. The push call (ValueStore::set_number) with 10 000 monitored items: ns per call;
//    node-opcua: setValueFromSource with as many monitored items (from row 1's writes).
// REF=0 leaves node-opcua out; REF_BIG sets its variable count for rows 2 and 5 (default
// 20 000: node-opcua holds 100 000, but subscribing to them takes it a quarter of an hour).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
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

long rss_kib(pid_t pid = 0) {
    std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

size_t env_or(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<size_t>(std::atol(v)) : fallback;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100 * v.size()))];
}

// A server under test: N Double variables ns=1;i=1..N and the ways the workloads change them.
struct Target {
    virtual ~Target() = default;
    virtual std::string url() const = 0;
    virtual double cpu() = 0;  // server CPU seconds so far
    // Every variable once, the value being the write time (now_us()).
    virtual void write_round() = 0;
    // Every variable once per `ms` from now on (values counting up); 0 stops.
    virtual void rate(int ms) = 0;
    virtual double rate_writer_cpu() { return 0; }  // CPU of the writes, when not in cpu()
    virtual double ns_per_write() = 0;              // mean cost of one write under rate()
    virtual void burst(uint32_t var, int k, double base) = 0;
    virtual long rss() = 0;  // KiB
};

struct VelmordTarget : Target {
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
    Server s;
    uint32_t vars;
    std::thread writer;
    std::atomic<bool> stop{false};
    std::atomic<double> writer_cpu{0}, write_ns{0};

    explicit VelmordTarget(uint32_t n) : s(n), vars(n) {}
    ~VelmordTarget() override { rate(0); }
    std::string url() const override { return s.url(); }
    double cpu() override { return s.cpu(); }
    void write_round() override {
        for (uint32_t i = 1; i <= vars; ++i)
            s.store.set_number(i, 0, 0, now_us(), ua::status::Good, 1, 2);
    }
    void rate(int ms) override {
        if (writer.joinable()) {
            stop = true;
            writer.join();
        }
        if (ms <= 0) return;
        stop = false;
        writer = std::thread([this, ms] {
            clockid_t self{};
            pthread_getcpuclockid(pthread_self(), &self);
            double cpu0 = thread_cpu_seconds(self);
            double spent_ns = 0, writes = 0;
            auto next = Clock::now();
            for (uint64_t n = 0; !stop; ++n) {
                auto t0 = Clock::now();
                for (uint32_t i = 1; i <= vars; ++i)
                    s.store.set_number(i, 0, 0, double(n * vars + i), ua::status::Good, 1, 2);
                spent_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
                writes += vars;
                write_ns = spent_ns / writes;
                writer_cpu = thread_cpu_seconds(self) - cpu0;
                next += std::chrono::milliseconds(ms);
                std::this_thread::sleep_until(next);
            }
        });
    }
    double rate_writer_cpu() override { return writer_cpu; }
    double ns_per_write() override { return write_ns; }
    void burst(uint32_t var, int k, double base) override {
        for (int i = 0; i < k; ++i) s.store.set_number(var, 0, 0, base + i, ua::status::Good, 1, 2);
    }
    long rss() override { return rss_kib(); }
};

// node-opcua's server in a child process (ref_server.js), driven over its stdin and stdout.
struct NodeTarget : Target {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
    int port = 0;

    NodeTarget(const std::string& node, const std::string& script, uint32_t vars) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string n = std::to_string(vars);
            ::execlp(node.c_str(), node.c_str(), script.c_str(), n.c_str(), nullptr);
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = ::fdopen(in[1], "w");
        from = ::fdopen(out[0], "r");
        std::string line = read_line();
        if (std::sscanf(line.c_str(), "port %d", &port) != 1)
            throw std::runtime_error("node-opcua reference server did not start: " + line);
    }
    ~NodeTarget() override {
        if (to) {
            std::fputs("quit\n", to);
            std::fclose(to);
        }
        // Bounded: a server that does not end on quit or a closed stdin is killed.
        for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (from) std::fclose(from);
    }
    // The next answer line ("port", "ok", "stats", "error"); anything else is skipped.
    std::string read_line() {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, from)) {
            std::string line = buf;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            for (const char* p : {"port ", "ok", "stats ", "error"})
                if (line.rfind(p, 0) == 0) return line;
        }
        return "(no answer)";
    }
    std::string command(const std::string& cmd) {
        std::fprintf(to, "%s\n", cmd.c_str());
        std::fflush(to);
        return read_line();
    }
    std::vector<double> stats() {
        std::string line = command("stats");
        double cpu_us = 0, rss_bytes = 0, ns = 0;
        std::sscanf(line.c_str(), "stats %lf %lf %lf", &cpu_us, &rss_bytes, &ns);
        return {cpu_us / 1e6, rss_bytes / 1024, ns};
    }
    std::string url() const override { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
    double cpu() override { return stats()[0]; }
    void write_round() override { command("round"); }
    void rate(int ms) override { command("rate " + std::to_string(ms)); }
    double ns_per_write() override { return stats()[2]; }
    void burst(uint32_t var, int k, double base) override {
        command("burst " + std::to_string(var) + " " + std::to_string(k) + " " +
                std::to_string(base));
    }
    long rss() override { return static_cast<long>(stats()[1]); }
};

std::unique_ptr<ua::Client> subscribe(Target& t, uint32_t first, uint32_t count, double interval,
                                      uint32_t queue, uint32_t& sub) {
    ua::ClientConfig cfg;
    cfg.publish_requests = 4;
    cfg.request_timeout_ms = 60000;  // node-opcua takes its time with 1000 items on a busy machine
    auto c = std::make_unique<ua::Client>(cfg);
    c->connect(t.url());
    c->create_session();
    c->activate_session();
    sub = c->create_subscription(interval, 600, 20);
    std::vector<ua::MonitorRequest> items;
    for (uint32_t i = first; i < first + count; ++i) {
        items.push_back({ua::NodeId(1, i), i, 0, queue});
        if (items.size() == 1000 || i + 1 == first + count) {
            c->monitor(sub, items);
            items.clear();
        }
    }
    return c;
}

double value_of(const ua::DataValue& v) {
    if (v.value.values.empty()) return 0;
    if (auto* d = std::get_if<double>(&v.value.values.front())) return *d;
    return 0;
}

// Row 1; also row 6's reference figure (the cost of one write under this load).
struct CpuResult {
    size_t delivered = 0;
    double server_us = 0;       // server CPU per notification
    double with_writes_us = 0;  // the same with the writes' CPU
    double ns_per_write = 0;
};
CpuResult cpu_per_notification(Target& t, uint32_t vars, double seconds) {
    uint32_t sub = 0;
    auto c = subscribe(t, 1, vars, 100, 1, sub);
    size_t delivered = 0;
    c->on_data_change([&](uint32_t, uint32_t, const ua::DataValue&) { ++delivered; });
    c->process_publish(300);
    // Every variable changes once per publishing interval: every item has a notification in
    // every message.
    t.rate(100);
    c->process_publish(500);
    delivered = 0;
    double cpu0 = t.cpu(), wcpu0 = t.rate_writer_cpu();
    c->process_publish(static_cast<int>(seconds * 1000));
    double cpu = t.cpu() - cpu0, wcpu = t.rate_writer_cpu() - wcpu0;
    CpuResult r;
    r.ns_per_write = t.ns_per_write();
    t.rate(0);
    c->close();
    r.delivered = delivered;
    if (delivered) {
        r.server_us = cpu * 1e6 / delivered;
        r.with_writes_us = (cpu + wcpu) * 1e6 / delivered;
    }
    return r;
}

// Row 2; also row 5 (RSS around the round).
struct RoundResult {
    std::vector<double> delays;
    size_t delivered = 0;
    long rss_before = 0, rss_after = 0;
};
RoundResult delay_once(Target& t, uint32_t vars) {
    RoundResult r;
    uint32_t sub = 0;
    auto c = subscribe(t, 1, vars, 100, 1, sub);
    size_t delivered = 0;
    bool measuring = false;
    c->on_data_change([&](uint32_t, uint32_t, const ua::DataValue& v) {
        ++delivered;
        if (measuring) r.delays.push_back((now_us() - value_of(v)) / 1000.0);
    });
    for (int i = 0; i < 150 && delivered < vars; ++i) c->process_publish(200);
    c->process_publish(300);
    delivered = 0;
    measuring = true;
    r.rss_before = t.rss();
    t.write_round();
    for (int i = 0; i < 1200 && delivered < vars; ++i) c->process_publish(50);
    c->process_publish(1500);  // let the server settle and trim
    r.rss_after = t.rss();
    r.delivered = delivered;
    c->close();
    return r;
}

// Row 2, raw loopback TCP: the same record count and size.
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

// Row 3: server CPU in % of one core.
double idle_sessions(Target& t, uint32_t sessions, double seconds) {
    std::vector<std::unique_ptr<ua::Client>> clients;
    for (uint32_t i = 1; i <= sessions; ++i) {
        uint32_t sub = 0;
        clients.push_back(subscribe(t, i, 1, 100, 1, sub));
    }
    // Each client keeps Publish requests outstanding; the server answers keep-alives only.
    for (auto& c : clients) c->process_publish(1);
    double cpu0 = t.cpu();
    auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds))
        for (auto& c : clients) c->process_publish(2);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = t.cpu() - cpu0;
    for (auto& c : clients) c->close();
    return 100 * cpu / wall;
}

// Row 4: "K=2: 2; K=5: 5; ..." with ", overflow bit" where it came.
std::string burst_into_queue10(Target& t) {
    uint32_t sub = 0;
    auto c = subscribe(t, 1, 1, 100, 10, sub);
    std::vector<ua::DataValue> got;
    c->on_data_change([&](uint32_t, uint32_t, const ua::DataValue& v) { got.push_back(v); });
    c->process_publish(300);
    std::string out;
    double base = 1000;
    for (int k : {2, 5, 10, 20}) {
        got.clear();
        c->process_publish(120);  // just after a cycle
        got.clear();
        t.burst(1, k, base);
        c->process_publish(350);
        bool overflow = false;
        for (const auto& v : got) overflow = overflow || (v.status & 0x480) == 0x480;
        out += "K=" + std::to_string(k) + ": " + std::to_string(got.size()) +
               (overflow ? " + overflow bit" : "") + "; ";
        base += 100;
    }
    c->close();
    return out.substr(0, out.size() - 2);
}

// Row 6.
double push_call_cost(VelmordTarget& t, uint32_t vars) {
    uint32_t sub = 0;
    auto c = subscribe(t, 1, vars, 100, 1, sub);
    c->process_publish(300);
    const int rounds = 50;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (uint32_t i = 1; i <= vars; ++i)
            t.s.store.set_number(i, 0, 0, r + i * 0.5, ua::status::Good, 1, 2);
        c->process_publish(1);
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    c->close();
    return ns / (double(rounds) * vars);
}

std::string ratio(double ours, double ref) {
    if (ref <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ours / ref);
    return buf;
}

}  // namespace

int main() {
    const auto vars = static_cast<uint32_t>(env_or("VARS", 10000));
    const auto big = static_cast<uint32_t>(env_or("BIG", 100000));
    // node-opcua needs about 5 s per 1000 monitored items on a busy 2-core machine: 100 000
    // would take a quarter of an hour to subscribe, so its round is smaller unless asked.
    const auto ref_big = static_cast<uint32_t>(env_or("REF_BIG", std::min<uint32_t>(big, 20000)));
    const double seconds = static_cast<double>(env_or("BENCH_SECONDS", 3));
    const char* node = std::getenv("NODE");
    const char* script = std::getenv("REF_SERVER");
    const bool with_ref = env_or("REF", 1) != 0;
    if (with_ref && (!node || !script)) {
        std::fprintf(stderr,
                     "NODE and REF_SERVER (ref_server.js) must be set for the node-opcua "
                     "reference; REF=0 runs without it\n");
        return 2;
    }
    auto make_ref = [&](uint32_t n) -> std::unique_ptr<NodeTarget> {
        return with_ref ? std::make_unique<NodeTarget>(node, script, n) : nullptr;
    };
    ::signal(SIGPIPE, SIG_IGN);  // a reference server that died shows as a missing answer
    std::printf(
        "OPC UA publish path: velmord's server (in process) and node-opcua's server "
        "(child process), the stack's client, loopback\n");

    // velmord: a fresh server for each workload.
    CpuResult v1, n1;
    RoundResult v2, n2;
    double push_ns = 0, v3 = 0, n3 = 0;
    std::string v4, n4 = "-";
    {
        VelmordTarget v(vars);
        v1 = cpu_per_notification(v, vars, seconds);
        push_ns = push_call_cost(v, vars);
    }
    std::printf(
        "velmord 1: %zu notifications, %.3f us each (server thread), %.3f with the "
        "writes; 6: %.0f ns per push\n",
        v1.delivered, v1.server_us, v1.with_writes_us, push_ns);
    std::fflush(stdout);
    {
        VelmordTarget v(big);
        v2 = delay_once(v, big);
    }
    std::printf("velmord 2, 5: %zu of %u delivered; RSS %ld -> %ld KiB\n", v2.delivered, big,
                v2.rss_before, v2.rss_after);
    std::fflush(stdout);
    {
        VelmordTarget v(50);
        v3 = idle_sessions(v, 50, seconds);
    }
    {
        VelmordTarget v(1);
        v4 = burst_into_queue10(v);
    }
    // node-opcua: starting it takes tens of seconds, so rows 1, 3 and 4 share one (3 and 4 use
    // its first variables; each workload's session is closed before the next).
    // A workload the reference fails is reported and the run goes on.
    auto guarded = [](const char* what, const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& e) {
            std::printf("node-opcua, %s: failed (%s)\n", what, e.what());
        }
    };
    if (with_ref) {
        guarded("rows 1, 3, 4", [&] {
            auto n = make_ref(vars);
            n1 = cpu_per_notification(*n, vars, seconds);
            n3 = idle_sessions(*n, 50, seconds);
            n4 = burst_into_queue10(*n);
            std::printf("node-opcua 1: %zu notifications, %.3f us each; 3: %.2f %%; 4: %s\n",
                        n1.delivered, n1.server_us, n3, n4.c_str());
            std::fflush(stdout);
        });
        guarded("rows 2, 5", [&] {
            auto n = make_ref(ref_big);
            n2 = delay_once(*n, ref_big);
        });
    }
    std::vector<double> raw;
    raw_delay(big, raw);
    std::printf(
        "1. %u vars, queue 1, 100 ms, each changed every cycle, %.0f s: notifications "
        "velmord %zu, node-opcua %zu\n",
        vars, seconds, v1.delivered, n1.delivered);
    std::printf(
        "2. variables written once, 100 ms publishing: velmord %u (%zu delivered), "
        "node-opcua %u (%zu delivered), raw loopback %zu records\n",
        big, v2.delivered, with_ref ? ref_big : 0, n2.delivered, raw.size());

    double v2p50 = percentile(v2.delays, 50), v2p99 = percentile(v2.delays, 99);
    double n2p50 = percentile(n2.delays, 50), n2p99 = percentile(n2.delays, 99);
    double v5 = (v2.rss_after - v2.rss_before) / 1024.0;
    double n5 = (n2.rss_after - n2.rss_before) / 1024.0;
    std::printf("\n| measure | velmord | node-opcua | velmord / node-opcua | target |\n");
    std::printf("|---|---|---|---|---|\n");
    std::printf(
        "| 1. server CPU per delivered notification (queue 1, every item every cycle) | "
        "%.2f µs (server thread); %.2f µs with the writes | %.2f µs (process, "
        "writes included) | %s (with the writes) | ≤ 0.40 µs |\n",
        v1.server_us, v1.with_writes_us, n1.server_us,
        ratio(v1.with_writes_us, n1.server_us).c_str());
    std::printf(
        "| 2. variables written once: delay p50 / p99 | %.0f / %.0f ms (%u) | %.0f / %.0f "
        "ms (%u) | %s / %s | ≤ 80 / 120 ms; raw loopback %.1f / %.1f ms |\n",
        v2p50, v2p99, big, n2p50, n2p99, with_ref ? ref_big : 0, ratio(v2p50, n2p50).c_str(),
        ratio(v2p99, n2p99).c_str(), percentile(raw, 50), percentile(raw, 99));
    std::printf(
        "| 3. 50 idle sessions, one 1-variable subscription each: server CPU | %.2f %% "
        "(server thread) | %.2f %% (process) | %s | ≤ 1.5 %% |\n",
        v3, n3, ratio(v3, n3).c_str());
    std::printf(
        "| 4. K writes in one cycle into a queue-10 item: delivered | %s | %s | | "
        "min(K, 10), overflow bit when K > 10 |\n",
        v4.c_str(), n4.c_str());
    std::printf(
        "| 5. RSS added by a round of changes | %+.1f MB (%u; server and client) | %+.1f "
        "MB (%u; server) | %s | ≤ 10 MB |\n",
        v5, big, n5, with_ref ? ref_big : 0, ratio(v5, n5).c_str());
    std::printf(
        "| 6. push call with %u monitored items | %.0f ns (between rounds: %.0f ns "
        "under row 1's load) | %.0f ns (setValueFromSource) | %s | ≤ 200 ns |\n",
        vars, push_ns, v1.ns_per_write, n1.ns_per_write,
        ratio(v1.ns_per_write, n1.ns_per_write).c_str());
    return 0;
}
