// Hostile clients against the real service on loopback: connections that trickle their headers,
// idle connections from many addresses, uploads that crawl. While each attack runs, a probe asks
// for the data page twice a second and must get it within 2 s every time, and the service's
// resident memory must stay bounded. Each attack prints its figures.
//
// VELMORD_ATTACK_BINARY runs the attacks against another build of the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "tests/lib/free_port.h"

extern char** environ;
namespace fs = std::filesystem;
using webtest::read_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using velmord::testing::free_port;

// Non-blocking connection from a local address; -1 on failure.
int connect_nb(const std::string& local, unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in l{};
    l.sin_family = AF_INET;
    inet_pton(AF_INET, local.c_str(), &l.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// One GET of the data page with a deadline of 2 s for connect, request and whole answer.
bool probe(unsigned port, double& seconds) {
    const auto start = Clock::now();
    const auto deadline = start + 2s;
    int fd = connect_nb("127.0.0.1", port);
    if (fd < 0) return false;
    const std::string req = "GET /titek.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    std::string got;
    bool done = false;
    while (Clock::now() < deadline) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd, static_cast<short>(sent < req.size() ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
        if (sent < req.size()) {
            ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent += static_cast<size_t>(n);
            continue;
        }
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EAGAIN) continue;
        done = n == 0;
        break;
    }
    close(fd);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return done && got.rfind("HTTP/1.1 200", 0) == 0 && got.find("</html>") != std::string::npos;
}

// The real program in the foreground with the web server on a free loopback port.
struct Service {
    fs::path dir;
    pid_t pid = -1;
    unsigned port = 0;

    explicit Service(const std::string& ini_extra = "") {
        char tmpl[] = "/tmp/velmord-attack-XXXXXX";
        dir = mkdtemp(tmpl);
        port = free_port();
        std::ofstream(dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
        std::ofstream(dir / "cnf.ini") << "[pwd]\npwd=secret\n[UseWebServer]\nUseWebServer=1\n"
                                       << "[Port_WebServ]\nPort_WebServ=" << port << "\n"
                                       << ini_extra;
        const char* b = std::getenv("VELMORD_ATTACK_BINARY");
        std::string bin = b != nullptr && *b != '\0' ? b : VELMORD_BINARY;
        std::string fg = "--foreground";
        char* argv[] = {bin.data(), fg.data(), nullptr};
        std::vector<std::string> keep = {"VELMORD_INSTALL_PATH=" + (dir / "velmord").string(),
                                         "VELMORD_WEB_ADDRESS=127.0.0.1"};
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VELMORD_", 0) != 0) envp.push_back(*e);
        for (auto& k : keep) envp.push_back(k.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = (dir / "out.txt").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 100; ++i) {
            double s = 0;
            if (probe(port, s)) return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the service did not answer: " << read_file(dir / "out.txt");
    }
    ~Service() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(100ms);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    long rss_kb() const {
        std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }
};

enum class Kind { Trickle, Idle, SlowBody };

// Holds `connections` connections from `addresses` loopback addresses (127.0.1.x), reopening
// each one the server drops, and once a second sends each one byte (Trickle, SlowBody) or
// nothing (Idle).
class Flood {
  public:
    Flood(unsigned port, Kind kind, int connections, int addresses)
        : port_(port), kind_(kind), n_(connections), addresses_(addresses) {
        th_ = std::thread([this] { run(); });
    }
    ~Flood() { stop(); }
    void stop() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }
    int open() const { return open_; }
    long dropped() const { return dropped_; }

  private:
    struct Slot {
        int fd = -1;
        size_t sent = 0;
    };
    std::string prefix() const {
        if (kind_ == Kind::SlowBody)
            return "POST /cnf.ini HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                   webtest::base64("admin:secret") + "\r\nContent-Length: 1000000\r\n\r\n";
        return "GET /titek.php HTTP/1.1\r\nHost: x\r\nX-Padding: ";
    }
    void run() {
        std::vector<Slot> slots(static_cast<size_t>(n_));
        const std::string head = prefix();
        const auto end = Clock::now() + 120s;  // bounded whatever the caller does
        while (!stop_ && Clock::now() < end) {
            int open = 0;
            for (size_t i = 0; i < slots.size() && !stop_; ++i) {
                Slot& s = slots[i];
                if (s.fd >= 0) {
                    char buf[512];
                    ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN)) {
                        close(s.fd);
                        s.fd = -1;
                        ++dropped_;
                    }
                }
                if (s.fd < 0) {
                    std::string local = "127.0.1." + std::to_string(1 + i % addresses_);
                    s.fd = connect_nb(local, port_);
                    s.sent = 0;
                    // A SlowBody client sends its headers at once, then crawls.
                    if (s.fd >= 0 && kind_ == Kind::SlowBody) s.sent = head.size();
                    if (s.fd >= 0 && kind_ == Kind::SlowBody) pending_head_.push_back(i);
                    if (s.fd >= 0) ++open;
                    continue;
                }
                ++open;
                if (kind_ == Kind::Idle) continue;
                char c = s.sent < head.size() ? head[s.sent] : 'a';
                if (send(s.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
            }
            // Headers of new SlowBody connections, once they are connected.
            std::this_thread::sleep_for(50ms);
            for (size_t i : pending_head_)
                if (slots[i].fd >= 0) send(slots[i].fd, head.data(), head.size(), MSG_NOSIGNAL);
            pending_head_.clear();
            open_ = open;
            for (int t = 0; t < 19 && !stop_; ++t) std::this_thread::sleep_for(50ms);
        }
        for (auto& s : slots)
            if (s.fd >= 0) close(s.fd);
    }

    unsigned port_;
    Kind kind_;
    int n_;
    int addresses_;
    std::vector<size_t> pending_head_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<long> dropped_{0};
    std::thread th_;
};

struct Figures {
    int probes = 0;
    int answered = 0;
    double worst = 0;
    long rss_max_kb = 0;
};

// Probes twice a second for `duration` while the flood runs.
Figures probe_during(const Service& svc, std::chrono::seconds duration) {
    Figures f;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        const auto next = Clock::now() + 500ms;
        double s = 0;
        ++f.probes;
        if (probe(svc.port, s)) ++f.answered;
        f.worst = std::max(f.worst, s);
        f.rss_max_kb = std::max(f.rss_max_kb, svc.rss_kb());
        std::this_thread::sleep_until(next);
    }
    return f;
}

void report(const char* name, const Figures& f, const Flood& flood, long rss_before) {
    std::printf(
        "%s: %d of %d probes answered within 2 s, slowest %.2f s; flood held %d "
        "connections, %ld dropped by the server; RSS %ld kB before, %ld kB at most\n",
        name, f.answered, f.probes, f.worst, flood.open(), flood.dropped(), rss_before,
        f.rss_max_kb);
    std::fflush(stdout);
}

constexpr long kRssBoundKb = 96 * 1024;

class WebAttack : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The floods hold more sockets than the default limit allows.
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min<rlim_t>(r.rlim_max, 8192));
        setrlimit(RLIMIT_NOFILE, &r);
    }
};

}  // namespace

// Slowloris: 550 connections from 10 addresses, each trickling one header byte a second.
TEST_F(WebAttack, TricklingHeadersDoNotLockOthersOut) {
    Service svc;
    const long before = svc.rss_kb();
    Flood flood(svc.port, Kind::Trickle, 550, 10);
    std::this_thread::sleep_for(2s);
    Figures f = probe_during(svc, 28s);
    flood.stop();
    report("trickling headers", f, flood, before);
    EXPECT_EQ(f.answered, f.probes);
    EXPECT_GT(flood.dropped(), 0);
    EXPECT_LT(f.rss_max_kb, kRssBoundKb);
}

// 1 000 connections from 16 addresses that send nothing at all.
TEST_F(WebAttack, IdleConnectionsDoNotLockOthersOut) {
    Service svc;
    const long before = svc.rss_kb();
    Flood flood(svc.port, Kind::Idle, 1000, 16);
    std::this_thread::sleep_for(2s);
    Figures f = probe_during(svc, 20s);
    flood.stop();
    report("idle connections", f, flood, before);
    EXPECT_EQ(f.answered, f.probes);
    EXPECT_LT(f.rss_max_kb, kRssBoundKb);
}

// Uploads with the right password whose body crawls at one byte a second are dropped once they
// fall below the floor; the configuration is never replaced by a partial one.
TEST_F(WebAttack, CrawlingUploadsAreDropped) {
    Service svc("[Web_header_timeout]\nWeb_header_timeout=3\n");
    const std::string ini_before = read_file(svc.dir / "cnf.ini");
    const long before = svc.rss_kb();
    Flood flood(svc.port, Kind::SlowBody, 40, 4);
    Figures f = probe_during(svc, 10s);
    flood.stop();
    report("crawling uploads", f, flood, before);
    EXPECT_EQ(f.answered, f.probes);
    // Each connection lives about 3 s, so in 10 s each of the 40 is dropped at least twice.
    EXPECT_GE(flood.dropped(), 80);
    EXPECT_EQ(read_file(svc.dir / "cnf.ini"), ini_before);
    EXPECT_LT(f.rss_max_kb, kRssBoundKb);
}
