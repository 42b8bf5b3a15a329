// Browsing a large folder with continuation points, and the memory a monitored item costs the
// server: velmord's server and, in the same run, node-opcua's server, both in a process of
// their own and measured by the same client (the stack's own) over loopback. The targets are
// the figures open62541 v1.5.7 gave on the same workloads earlier (no open62541 on this
// machine); they are printed beside the measurements.
//
// Rows:
// 1. Browse of a folder of N Double variables with a client limit of 1 000 references per
//    answer: Browse, then BrowseNext with the continuation point until none comes back. Wall
//    time of the whole walk, median and best of ROUNDS walks in one session.
// 2. The same walk without a client limit (velmord's server set to answer all at once): what
//    the walk costs without continuation points.
// 3. Memory per monitored item: the server process's RSS after a subscription (1 s publishing
//    interval, queue 1) with one item per variable was created, in calls of 1 000 items, and
//    its first values were delivered, minus the RSS before, divided by the item count.
//
// BROWSE (default 10 000), BIG (default 100 000), ROUNDS (default 7) change the workloads;
// REF=0 leaves node-opcua out; REF_VARS (default 10 000) is node-opcua's size: its server
// holds all variables in one folder only up to about that many (adding them is quadratic),
// and it subscribes at about 5 s per 1 000 items on this machine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/opcua/bench_server.h"
#include "opcua/stack/client.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of every thread of a process so far, in ms (scheduler statistics: nanoseconds).
double cpu_ms(pid_t pid) {
    double ns = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream f(task.path() / "schedstat");
        double on_cpu = 0;
        if (f >> on_cpu) ns += on_cpu;
    }
    return ns / 1e6;
}

double own_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

size_t env_or(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<size_t>(std::atol(v)) : fallback;
}

// A server in a child process: its URL, its RSS, the folder that holds its variables.
struct Server {
    virtual ~Server() = default;
    virtual std::string url() const = 0;
    virtual long rss() = 0;  // KiB
    virtual ua::NodeId folder() const = 0;
    virtual pid_t process() const = 0;
};

// velmord's server: BenchServer (variables ns=1;i=1..N in the Objects folder) in a forked
// child, which ends when its control pipe closes.
struct VelmordServer : Server {
    pid_t pid = -1;
    int control = -1;
    int port = 0;

    VelmordServer(uint32_t vars, uint32_t max_references) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            {
                ua::ServerConfig cfg;
                cfg.max_references_per_browse = max_references;
                BenchServer s(vars, cfg);
                const std::string line = std::to_string(s.tcp->port()) + "\n";
                if (::write(up[1], line.data(), line.size()) < 0) std::_Exit(1);
                char b;
                while (::read(down[0], &b, 1) > 0) {
                }
            }
            std::_Exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        control = down[1];
        char buf[32] = {};
        size_t got = 0;
        while (got < sizeof buf - 1) {
            ssize_t n = ::read(up[0], buf + got, 1);
            if (n <= 0 || buf[got] == '\n') break;
            ++got;
        }
        ::close(up[0]);
        port = std::atoi(buf);
        if (port <= 0) throw std::runtime_error("velmord's server did not start");
    }
    ~VelmordServer() override {
        ::close(control);
        for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string url() const override { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
    long rss() override { return rss_kib(pid); }
    ua::NodeId folder() const override { return ua::NodeId(0, ua::id::ObjectsFolder); }
    pid_t process() const override { return pid; }
};

// node-opcua's server: ref_server.js N flat (all variables in the folder ns=1;s=Bench).
struct NodeServer : Server {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
    int port = 0;

    NodeServer(const std::string& node, const std::string& script, uint32_t vars) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string n = std::to_string(vars);
            ::execlp(node.c_str(), node.c_str(), script.c_str(), n.c_str(), "flat", nullptr);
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
    ~NodeServer() override {
        if (to) {
            std::fputs("quit\n", to);
            std::fclose(to);
        }
        for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (from) std::fclose(from);
    }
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
    std::string url() const override { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
    long rss() override {
        std::fputs("stats\n", to);
        std::fflush(to);
        double cpu_us = 0, rss_bytes = 0, ns = 0;
        std::sscanf(read_line().c_str(), "stats %lf %lf %lf", &cpu_us, &rss_bytes, &ns);
        return static_cast<long>(rss_bytes / 1024);
    }
    ua::NodeId folder() const override { return ua::NodeId::string_id(1, "Bench"); }
    pid_t process() const override { return pid; }
};

std::unique_ptr<ua::Client> connect(Server& s) {
    ua::ClientConfig cfg;
    cfg.request_timeout_ms = 120000;  // node-opcua takes its time with large calls
    auto c = std::make_unique<ua::Client>(cfg);
    c->connect(s.url());
    c->create_session();
    c->activate_session();
    return c;
}

struct BrowseFigures {
    double median_ms = 0, best_ms = 0;
    double server_cpu_ms = 0, client_cpu_ms = 0;  // per walk
    size_t references = 0, answers = 0;
};

// Rows 1 and 2: the walk over the folder, rounds times.
BrowseFigures browse_walk(Server& s, uint32_t per_answer, int rounds) {
    auto c = connect(s);
    std::vector<double> ms;
    BrowseFigures f;
    const double server0 = cpu_ms(s.process()), client0 = own_cpu_ms();
    for (int r = 0; r < rounds; ++r) {
        ua::BrowseDescription d;
        d.node_id = s.folder();
        size_t refs = 0, answers = 1;
        const auto t0 = Clock::now();
        std::vector<ua::BrowseResult> res = c->browse({d}, per_answer);
        for (;;) {
            if (res.size() != 1 || res[0].status_code != ua::status::Good)
                throw std::runtime_error("browse failed");
            refs += res[0].references.size();
            if (res[0].continuation_point.empty()) break;
            res = c->browse_next({res[0].continuation_point});
            ++answers;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        f.references = refs;
        f.answers = answers;
    }
    f.server_cpu_ms = (cpu_ms(s.process()) - server0) / rounds;
    f.client_cpu_ms = (own_cpu_ms() - client0) / rounds;
    c->close();
    std::sort(ms.begin(), ms.end());
    f.median_ms = ms[ms.size() / 2];
    f.best_ms = ms.front();
    return f;
}

// Row 3: bytes of server RSS per monitored item.
double bytes_per_item(Server& s, uint32_t vars) {
    auto c = connect(s);
    size_t values = 0;
    c->on_data_change([&](uint32_t, uint32_t, const ua::DataValue&) { ++values; });
    c->process_publish(200);
    const long before = s.rss();
    const uint32_t sub = c->create_subscription(1000, 600, 20);
    std::vector<ua::MonitorRequest> items;
    for (uint32_t i = 1; i <= vars; ++i) {
        items.push_back({ua::NodeId(1, i), i, 0, 1});
        if (items.size() == 1000 || i == vars) {
            for (const auto& r : c->monitor(sub, items))
                if (r.status_code != ua::status::Good) throw std::runtime_error("monitor failed");
            items.clear();
        }
    }
    for (int i = 0; i < 600 && values < vars; ++i) c->process_publish(100);
    c->process_publish(1200);  // a keep-alive cycle: the server has settled
    const long after = s.rss();
    c->close();
    if (values < vars) std::fprintf(stderr, "only %zu of %u first values came\n", values, vars);
    return (after - before) * 1024.0 / vars;
}

std::string ms_text(const BrowseFigures& f) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.1f (best %.1f; server CPU %.1f, client %.1f)", f.median_ms,
                  f.best_ms, f.server_cpu_ms, f.client_cpu_ms);
    return buf;
}

}  // namespace

int main() {
    const auto browse = static_cast<uint32_t>(env_or("BROWSE", 10000));
    const auto big = static_cast<uint32_t>(env_or("BIG", 100000));
    const auto ref_vars = static_cast<uint32_t>(env_or("REF_VARS", 10000));
    const int rounds = static_cast<int>(env_or("ROUNDS", 7));
    const char* node = std::getenv("NODE");
    const char* script = std::getenv("REF_SERVER");
    const bool with_ref = env_or("REF", 1) != 0;
    if (with_ref && (!node || !script)) {
        std::fprintf(stderr,
                     "NODE and REF_SERVER (ref_server.js) must be set for the node-opcua "
                     "reference; REF=0 runs without it\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("OPC UA browse with continuation points and memory per monitored item: "
                "velmord's and node-opcua's servers in child processes, the stack's client\n");

    BrowseFigures v_small, v_big, v_whole, n_small;
    double v_item_small = 0, v_item_big = 0, n_item = 0;
    {
        VelmordServer s(browse, 1000);
        v_small = browse_walk(s, 1000, rounds);
    }
    {
        VelmordServer s(big, 1000);
        v_big = browse_walk(s, 1000, rounds);
    }
    {
        VelmordServer s(browse, browse + 100);
        v_whole = browse_walk(s, 0, rounds);
    }
    {
        VelmordServer s(browse, 1000);
        v_item_small = bytes_per_item(s, browse);
    }
    {
        VelmordServer s(big, 1000);
        v_item_big = bytes_per_item(s, big);
    }
    std::printf("velmord: browse %u: %s ms, %zu references in %zu answers; %u: %s ms; "
                "no limit: %s ms; bytes per item %.0f (%u), %.0f (%u)\n",
                browse, ms_text(v_small).c_str(), v_small.references, v_small.answers, big,
                ms_text(v_big).c_str(), ms_text(v_whole).c_str(), v_item_small, browse,
                v_item_big, big);
    std::fflush(stdout);
    if (with_ref) {
        {
            NodeServer s(node, script, ref_vars);
            n_small = browse_walk(s, 1000, rounds);
        }
        {
            NodeServer s(node, script, ref_vars);
            n_item = bytes_per_item(s, ref_vars);
        }
        std::printf("node-opcua (%u variables): browse %s ms, %zu references in %zu answers; "
                    "bytes per item %.0f\n",
                    ref_vars, ms_text(n_small).c_str(), n_small.references, n_small.answers,
                    n_item);
    }

    std::printf("\n| measure | velmord | node-opcua (%u) | open62541, earlier | target |\n",
                ref_vars);
    std::printf("|---|---|---|---|---|\n");
    std::printf("| browse %u variables, 1 000 per answer, ms | %s | %s | 14-22 | <= 22 |\n",
                browse, ms_text(v_small).c_str(), with_ref ? ms_text(n_small).c_str() : "-");
    std::printf("| browse %u variables, 1 000 per answer, ms | %s | - | 191 | <= 191 |\n", big,
                ms_text(v_big).c_str());
    std::printf("| browse %u variables, no limit, ms | %s | - | - | |\n", browse,
                ms_text(v_whole).c_str());
    std::printf("| memory per monitored item, %u items, bytes | %.0f | %.0f | 889 | <= 889 |\n",
                browse, v_item_small, n_item);
    std::printf("| memory per monitored item, %u items, bytes | %.0f | - | 511 | <= 511 |\n",
                big, v_item_big);
    return 0;
}
