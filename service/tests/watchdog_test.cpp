// End-to-end runs of the real program: daemon start, watchdog take-over, foreground stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// A copy of the program in a directory of its own, under a short name of its own, so that
// parallel tests never see each other's processes.
struct ProgramCopy {
    fs::path dir;
    fs::path prog;
    ProgramCopy() {
        char tmpl[] = "/tmp/velmord-wd-XXXXXX";
        dir = mkdtemp(tmpl);
        std::random_device rd;
        std::string name = "vm" + std::to_string(rd() % 1000000000u);
        prog = dir / name;
        fs::copy_file(VELMORD_BINARY, prog);
        fs::permissions(prog, fs::perms::owner_all, fs::perm_options::add);
    }
    ~ProgramCopy() {
        // The watchdog may respawn while we kill: repeat until nothing is left.
        for (int round = 0; round < 50; ++round) {
            auto procs = processes();
            if (procs.empty()) break;
            for (auto& [pid, arg] : procs) kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fs::remove_all(dir);
    }
    // pid -> role of every running process of this copy. A watchdog keeps the session of the
    // process that spawned it (ours); a service has detached into a session of its own. The
    // command line cannot tell them apart: a watchdog that takes over keeps its "-w".
    std::map<pid_t, std::string> processes() const {
        std::map<pid_t, std::string> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string cmd = read_file(e.path() / "cmdline");
            std::vector<std::string> args;
            std::string cur;
            for (char c : cmd) {
                if (c == '\0') {
                    args.push_back(cur);
                    cur.clear();
                } else {
                    cur.push_back(c);
                }
            }
            if (args.empty() || args[0] != prog.string()) continue;
            // Skip zombies: they are gone as far as pgrep is concerned.
            std::string stat = read_file(e.path() / "stat");
            auto rp = stat.rfind(')');
            if (rp == std::string::npos) continue;
            std::istringstream fields(stat.substr(rp + 1));
            std::string state;
            long ppid = 0, pgrp = 0, session = 0;
            fields >> state >> ppid >> pgrp >> session;
            if (state == "Z") continue;
            pid_t pid = static_cast<pid_t>(std::stoi(name));
            // Between its two forks the daemon leads its new session: not yet the service.
            if (session == static_cast<long>(getsid(0)))
                out[pid] = "-w";
            else if (session == static_cast<long>(pid))
                out[pid] = "detaching";
            else
                out[pid] = "service";
        }
        return out;
    }
    int run(const std::vector<std::string>& args, pid_t* out_pid = nullptr) const {
        std::vector<char*> argv;
        std::string p = prog.string();
        argv.push_back(p.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string env = "VELMORD_INSTALL_PATH=" + prog.string();
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VELMORD_INSTALL_PATH=", 0) != 0) envp.push_back(*e);
        envp.push_back(env.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
            return -1;
        if (out_pid) {
            *out_pid = pid;
            return 0;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string service_log() const { return read_file(dir / "log_service.txt"); }
};

// Waits (bounded) until exactly one service and one watchdog run; returns the service pid.
pid_t wait_for_pair(const ProgramCopy& pc, std::chrono::seconds limit, pid_t not_this = -1) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto procs = pc.processes();
        pid_t service = -1;
        int services = 0, watchdogs = 0;
        int detaching = 0;
        for (auto& [pid, arg] : procs) {
            if (arg == "-w") {
                ++watchdogs;
            } else if (arg == "detaching") {
                ++detaching;
            } else {
                ++services;
                service = pid;
            }
        }
        if (detaching > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (services == 1 && watchdogs == 1 && service != not_this) return service;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

const char* kMarker = "config_server.cfg: JSON parse error";

}  // namespace

TEST(Program, HelpAndVersionExitZero) {
    ProgramCopy pc;
    EXPECT_EQ(pc.run({"--help"}), 0);
    EXPECT_EQ(pc.run({"--version"}), 0);
    EXPECT_TRUE(pc.processes().empty());
}

TEST(Program, ForegroundStopsCleanlyOnSigterm) {
    ProgramCopy pc;
    std::ofstream(pc.dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    pid_t pid = -1;
    ASSERT_EQ(pc.run({"--foreground"}, &pid), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(count_of(pc.service_log(), " End stop \n"), 1u);
    EXPECT_EQ(count_of(pc.service_log(), "Reconfigure"), 0u);
}

TEST(Program, WatchdogReplacesAKilledService) {
    ProgramCopy pc;
    // A first line that does not parse: every service start notes it in the service log,
    // which tells us the configuration was read again.
    std::ofstream(pc.dir / "config_server.cfg") << "{broken\n";
    ASSERT_EQ(pc.run({}), 0);  // the first process ends at once after the first fork

    pid_t service = wait_for_pair(pc, std::chrono::seconds(15));
    ASSERT_GT(service, 0) << "no service with a watchdog";
    auto before = pc.processes();
    // Give the service time to read its configuration.
    for (int i = 0; i < 50 && count_of(pc.service_log(), kMarker) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(pc.service_log(), kMarker), 1u);

    ASSERT_EQ(kill(service, SIGKILL), 0);
    pid_t next = wait_for_pair(pc, std::chrono::seconds(10), service);
    ASSERT_GT(next, 0) << "no new service within 10 s";
    EXPECT_NE(next, service);
    // The old watchdog became the service (detaching under a new pid) and launched a new
    // watchdog beside it.
    auto after = pc.processes();
    EXPECT_EQ(before.count(next), 0u);
    for (auto& [pid, role] : before) {
        if (role == "-w") {
            EXPECT_EQ(after.count(pid), 0u) << "old watchdog still waiting";
        }
    }
    for (int i = 0; i < 50 && count_of(pc.service_log(), kMarker) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(pc.service_log(), kMarker), 2u);
    // SIGKILL gives no stop lines.
    EXPECT_EQ(count_of(pc.service_log(), "End stop"), 0u);
}
