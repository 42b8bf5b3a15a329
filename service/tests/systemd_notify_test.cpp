// The foreground service under a service manager's notification socket: READY=1 once its web
// server listens, WATCHDOG=1 from the main loop, STOPPING=1 on SIGTERM. The same service
// without the socket runs as before (the other program tests).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tests/lib/free_port.h"

// environ is the source of the inherited environment passed to the child, minus the variables the
// test sets itself.
extern char** environ;
namespace fs = std::filesystem;

namespace {

using velmord::testing::free_port;

// A completed loopback TCP connect shows the server is listening; nothing is sent.
bool port_accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Next datagram on the notification socket, empty after the time limit.
std::string receive(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error gives an empty string, which callers take as no message.
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    char buf[512];
    // Each recv takes exactly one datagram, so one call yields one notification.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Waits for a datagram containing what; every datagram seen is appended to seen.
bool wait_for(int fd, const std::string& what, std::vector<std::string>& seen, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // Short polls let the loop recheck the overall deadline, and empty results simply go round
        // again.
        std::string m = receive(fd, 200);
        if (m.empty()) continue;
        seen.push_back(m);
        if (m.find(what) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(Systemd, ReadyAfterListeningWatchdogFromMainLoopStoppingOnSigterm) {
    char tmpl[] = "/tmp/velmord-sd-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path prog = dir / "velmord";
    // A copy in dir, named below as the install path, makes dir the program directory where the
    // config files are written.
    fs::copy_file(VELMORD_BINARY, prog);
    const uint16_t web_port = free_port();
    // With an empty device list the service starts with no drivers, and cnf.ini turns on the web
    // server at the free port.
    std::ofstream(dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    std::ofstream(dir / "cnf.ini")
        << "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=" << web_port << "\n";

    const std::string sock_path = (dir / "notify").string();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    // The test acts as the service manager: it binds the datagram socket whose path it hands to
    // the child in NOTIFY_SOCKET.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // WATCHDOG_USEC of 2000000 (2 s) turns the watchdog on, and VELMORD_WEB_ADDRESS keeps the web
    // server on loopback, where port_accepts connects.
    std::vector<std::string> env_text = {"VELMORD_INSTALL_PATH=" + prog.string(),
                                         "VELMORD_WEB_ADDRESS=127.0.0.1",
                                         "NOTIFY_SOCKET=" + sock_path, "WATCHDOG_USEC=2000000"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    // Inherited variables with these prefixes are dropped, so each one reaches the child only
    // once, from the list above.
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        if (v.rfind("NOTIFY_SOCKET=", 0) != 0 && v.rfind("WATCHDOG_", 0) != 0 &&
            v.rfind("VELMORD_", 0) != 0)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    std::string p = prog.string(), a1 = "--foreground";
    char* argv[] = {p.data(), a1.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The service's standard output goes to out.txt in dir, so its log lines stay out of the test
    // output.
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "out.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::vector<std::string> seen;
    // Start-up gets up to 10 s; seen collects every message, so its last entry is the READY
    // datagram.
    ASSERT_TRUE(wait_for(fd, "READY=1", seen, 10000)) << "no READY=1";
    // Ready means serving: the web port accepts at once.
    EXPECT_TRUE(port_accepts(web_port));
    // READY=1 and STATUS= arrive in one datagram, as notify_ready sends them together.
    EXPECT_NE(seen.back().find("STATUS="), std::string::npos);
    // The main loop ticks about once a second.
    EXPECT_TRUE(wait_for(fd, "WATCHDOG=1", seen, 3000));
    EXPECT_TRUE(wait_for(fd, "WATCHDOG=1", seen, 3000));

    // On SIGTERM the service sends STOPPING=1 and then exits with status 0.
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_for(fd, "STOPPING=1", seen, 5000));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(fd);
    fs::remove_all(dir);
}

TEST(Systemd, NoWatchdogMessagesWithoutWatchdogSec) {
    // A unit without WatchdogSec: READY=1 only, no WATCHDOG=1 traffic.
    char tmpl[] = "/tmp/velmord-sd-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path prog = dir / "velmord";
    fs::copy_file(VELMORD_BINARY, prog);
    std::ofstream(dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    const std::string sock_path = (dir / "notify").string();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Only the install path and the socket are passed, with no WATCHDOG_USEC and nothing
    // inherited, so the service finds no watchdog interval.
    std::vector<std::string> env_text = {"VELMORD_INSTALL_PATH=" + prog.string(),
                                         "NOTIFY_SOCKET=" + sock_path};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string p = prog.string(), a1 = "--foreground";
    char* argv[] = {p.data(), a1.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_for(fd, "READY=1", seen, 10000));
    // At the one-second tick seen above, 2.5 s would cover at least two pings, yet none arrive
    // here.
    EXPECT_FALSE(wait_for(fd, "WATCHDOG=1", seen, 2500));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    fs::remove_all(dir);
}
