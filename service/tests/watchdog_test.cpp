// End-to-end runs of the real program: daemon start, watchdog take-over, foreground stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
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

#include "service/supervise.h"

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

// A copy of the program in a directory of its own, under a long name of its own (process names
// are cut at 15 characters, so the watchdog must not depend on them), so that parallel tests
// never see each other's processes.
struct ProgramCopy {
    fs::path dir;
    fs::path prog;
    std::vector<std::string> extra_env;
    ProgramCopy() {
        char tmpl[] = "/tmp/velmord-wd-XXXXXX";
        dir = mkdtemp(tmpl);
        std::random_device rd;
        std::string name = "velmord-supervised-" + std::to_string(rd() % 1000000000u);
        prog = dir / name;
        fs::copy_file(VELMORD_BINARY, prog);
        fs::permissions(prog, fs::perms::owner_all, fs::perm_options::add);
    }
    ~ProgramCopy() {
        // The watchdog may respawn while we kill: repeat until nothing is left.
        for (int round = 0; round < 50; ++round) {
            auto procs = processes();
            if (procs.empty()) break;
            for (auto& [pid, arg] : procs) {
                kill(pid, SIGCONT);
                kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        shm_unlink(velmord::heartbeat_name(prog.string()).c_str());
        fs::remove_all(dir);
    }
    // pid -> role of every running process of this copy, told apart by session: a watchdog
    // leads a session of its own, the service has detached twice and leads none. (The command
    // line cannot tell them apart: a watchdog that takes over keeps its "-w".) A daemon between
    // its two forks looks like either for a moment; wait_for_pair waits for a stable picture.
    std::map<pid_t, std::string> processes() const {
        std::map<pid_t, std::string> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmd = read_file(e.path() / "cmdline");
            std::string arg0 = cmd.substr(0, cmd.find('\0'));
            if (arg0 != prog.string()) continue;
            std::string stat = read_file(e.path() / "stat");
            auto rp = stat.rfind(')');
            if (rp == std::string::npos) continue;
            std::istringstream fields(stat.substr(rp + 1));
            std::string state;
            long ppid = 0, pgrp = 0, session = 0;
            fields >> state >> ppid >> pgrp >> session;
            if (state == "Z") continue;  // gone as far as the watchdog is concerned
            pid_t pid = static_cast<pid_t>(std::stoi(name));
            out[pid] = session == static_cast<long>(pid) ? "-w" : "service";
        }
        return out;
    }
    std::vector<char*> environment(std::vector<std::string>& keep) const {
        keep = extra_env;
        keep.push_back("VELMORD_INSTALL_PATH=" + prog.string());
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VELMORD_", 0) != 0) envp.push_back(*e);
        for (auto& k : keep) envp.push_back(k.data());
        envp.push_back(nullptr);
        return envp;
    }
    int run(const std::vector<std::string>& args, pid_t* out_pid = nullptr) const {
        std::vector<char*> argv;
        std::string p = prog.string();
        argv.push_back(p.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> keep;
        auto envp = environment(keep);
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
    // Runs the program to its end with standard output and error caught (only for runs that end
    // at once or detach: the daemon's first process ends after its first fork).
    int run_output(const std::vector<std::string>& args, std::string& output) const {
        std::vector<char*> argv;
        std::string p = prog.string();
        argv.push_back(p.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> keep;
        auto envp = environment(keep);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, p.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        output.clear();
        if (rc == 0) {
            char buf[4096];
            for (int i = 0; i < 1000; ++i) {
                pollfd pfd{fds[0], POLLIN, 0};
                if (poll(&pfd, 1, 10000) <= 0) break;
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                output.append(buf, static_cast<size_t>(n));
            }
        }
        close(fds[0]);
        if (rc != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string service_log() const { return read_file(dir / "log_service.txt"); }
};

struct Pair {
    pid_t service = -1;
    pid_t watchdog = -1;
};

// Waits (bounded) until exactly one service and one watchdog run, the same two in two looks
// 300 ms apart; the service must not be not_this, the watchdog not not_this_watchdog.
Pair wait_for_pair(const ProgramCopy& pc, std::chrono::seconds limit, pid_t not_this = -1,
                   pid_t not_this_watchdog = -1) {
    auto end = std::chrono::steady_clock::now() + limit;
    Pair last;
    while (std::chrono::steady_clock::now() < end) {
        Pair now;
        int services = 0, watchdogs = 0;
        for (auto& [pid, role] : pc.processes()) {
            if (role == "-w") {
                ++watchdogs;
                now.watchdog = pid;
            } else {
                ++services;
                now.service = pid;
            }
        }
        if (services == 1 && watchdogs == 1 && now.service != not_this &&
            now.watchdog != not_this_watchdog) {
            if (now.service == last.service && now.watchdog == last.watchdog) return now;
            last = now;
        } else {
            last = Pair{};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return Pair{};
}

// Children of pid that have ended and were never reaped.
int zombie_children(pid_t parent) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(e.path() / "stat");
        auto rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream fields(stat.substr(rp + 1));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (state == "Z" && ppid == parent) ++n;
    }
    return n;
}

// Signals the process ignores, from /proc/<pid>/status.
unsigned long long ignored_signals(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return ~0ull;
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

    pid_t service = wait_for_pair(pc, std::chrono::seconds(15)).service;
    ASSERT_GT(service, 0) << "no service with a watchdog";
    auto before = pc.processes();
    // Give the service time to read its configuration.
    for (int i = 0; i < 50 && count_of(pc.service_log(), kMarker) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(pc.service_log(), kMarker), 1u);

    ASSERT_EQ(kill(service, SIGKILL), 0);
    pid_t next = wait_for_pair(pc, std::chrono::seconds(10), service).service;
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

// A second start beside a running service, by hand as a daemon or in the foreground (as systemd
// would), is refused with the holder named, and leaves no process behind; the watchdog's own
// take-over still gets the lock once the service is gone.
TEST(Program, SecondServiceIsRefused) {
    using namespace std::chrono_literals;
    ProgramCopy pc;
    std::ofstream(pc.dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    ASSERT_EQ(pc.run({}), 0);
    Pair p = wait_for_pair(pc, 15s);
    ASSERT_GT(p.service, 0) << "no service with a watchdog";
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--foreground"},
                             std::vector<std::string>{"-x"}}) {
        std::string out;
        EXPECT_EQ(pc.run_output(args, out), 1) << out;
        EXPECT_NE(out.find("another velmord service runs from " + pc.dir.string() +
                           "/ (process " + std::to_string(p.service) + ", daemon)"),
                  std::string::npos)
            << out;
    }
    Pair same = wait_for_pair(pc, 5s);
    EXPECT_EQ(same.service, p.service);
    EXPECT_EQ(same.watchdog, p.watchdog);
    EXPECT_EQ(pc.processes().size(), 2u);

    ASSERT_EQ(kill(p.service, SIGKILL), 0);
    Pair q = wait_for_pair(pc, 10s, p.service);
    ASSERT_GT(q.service, 0) << "the watchdog did not take over";
    std::string out;
    EXPECT_EQ(pc.run_output({"--foreground"}, out), 1) << out;
    EXPECT_NE(out.find("(process " + std::to_string(q.service) + ", daemon)"), std::string::npos)
        << out;
}

// An unknown option is a typing error, not a request to start: usage on standard error,
// status 2, nothing started.
TEST(Program, UnknownDoubleDashOptionPrintsUsage) {
    ProgramCopy pc;
    for (const char* arg : {"--foregroud", "--", "--check"}) {
        std::string out;
        EXPECT_EQ(pc.run_output({arg}, out), 2) << arg;
        EXPECT_NE(out.find(std::string("velmord: unknown option ") + arg + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Usage: velmord"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(pc.run_output({"--foreground", "--debg"}, out), 2) << out;
    EXPECT_TRUE(pc.processes().empty());
    EXPECT_FALSE(fs::exists(pc.dir / "log_service.txt"));
}

TEST(Supervision, ServiceReplacesAKilledWatchdogAndReapsIt) {
    using namespace std::chrono_literals;
    ProgramCopy pc;
    std::ofstream(pc.dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    ASSERT_EQ(pc.run({}), 0);
    Pair p = wait_for_pair(pc, 15s);
    ASSERT_GT(p.service, 0) << "no service with a watchdog";
    // Twice: the second watchdog is the service's own child, which the service must reap.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(kill(p.watchdog, SIGKILL), 0);
        Pair q = wait_for_pair(pc, 10s, -1, p.watchdog);
        ASSERT_GT(q.watchdog, 0) << "no new watchdog, round " << round;
        EXPECT_EQ(q.service, p.service);
        p = q;
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(zombie_children(p.service), 0);
    EXPECT_EQ(count_of(pc.service_log(), " Watchdog not running: starting a new one \n"), 2u);
    // The replacement does the watchdog's work.
    ASSERT_EQ(kill(p.service, SIGKILL), 0);
    EXPECT_GT(wait_for_pair(pc, 10s, p.service).service, 0) << "no new service within 10 s";
}

TEST(Supervision, HungServiceIsKilledAndReplaced) {
    using namespace std::chrono_literals;
    ProgramCopy pc;
    pc.extra_env = {"VELMORD_HEARTBEAT_LIMIT=5"};
    std::ofstream(pc.dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    ASSERT_EQ(pc.run({}), 0);
    Pair p = wait_for_pair(pc, 15s);
    ASSERT_GT(p.service, 0) << "no service with a watchdog";
    // A service that runs keeps beating: longer than the limit, nothing happens.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(pc.processes().count(p.service), 1u);
    EXPECT_EQ(count_of(pc.service_log(), "gave no sign of life"), 0u);

    ASSERT_EQ(kill(p.service, SIGSTOP), 0);
    Pair q = wait_for_pair(pc, 25s, p.service);
    ASSERT_GT(q.service, 0) << "stopped service not replaced";
    EXPECT_EQ(pc.processes().count(p.service), 0u);
    EXPECT_EQ(count_of(pc.service_log(), " Service " + std::to_string(p.service) +
                                             " gave no sign of life for 5 s: killed \n"),
              1u);
}

TEST(Supervision, DecoyWithSimilarNameDoesNotBlockTakeOver) {
    using namespace std::chrono_literals;
    ProgramCopy pc;
    std::ofstream(pc.dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    // A backup copy of the program, running, whose name contains the program's name. It runs
    // from a directory of its own: in the same one it would hold the program directory's lock.
    const fs::path bak_dir = pc.dir / "backup";
    fs::create_directory(bak_dir);
    const std::string bak = (bak_dir / (pc.prog.filename().string() + "_bak")).string();
    fs::copy_file(pc.prog, bak);
    std::string env = "VELMORD_INSTALL_PATH=" + bak;
    std::string fg = "--foreground";
    char* argv[] = {const_cast<char*>(bak.c_str()), fg.data(), nullptr};
    char* envp[] = {env.data(), nullptr};
    struct Decoy {
        pid_t pid = -1;
        ~Decoy() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } decoy;
    ASSERT_EQ(posix_spawn(&decoy.pid, bak.c_str(), nullptr, nullptr, argv, envp), 0);

    ASSERT_EQ(pc.run({}), 0);
    Pair p = wait_for_pair(pc, 15s);
    ASSERT_GT(p.service, 0) << "no service with a watchdog";
    ASSERT_EQ(kill(p.service, SIGKILL), 0);
    Pair q = wait_for_pair(pc, 10s, p.service);
    EXPECT_GT(q.service, 0) << "the decoy blocked the take-over";
}

TEST(Supervision, DaemonStartReleasesTheCallersOutputAndGroup) {
    using namespace std::chrono_literals;
    ProgramCopy pc;
    std::ofstream(pc.dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    // As `velmord | cat` from a shell that ignores SIGCHLD: the caller's pipe must close as soon
    // as the command returns.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::string sh = "/bin/sh", c = "-c", script = "trap '' CHLD; exec \"$0\"";
    std::string prog = pc.prog.string();
    char* argv[] = {sh.data(), c.data(), script.data(), prog.data(), nullptr};
    std::vector<std::string> keep;
    auto envp = pc.environment(keep);
    pid_t shell = -1;
    ASSERT_EQ(posix_spawn(&shell, sh.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    auto start = std::chrono::steady_clock::now();
    bool eof = false;
    while (!eof && std::chrono::steady_clock::now() - start < 10s) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 200) > 0) {
            char buf[256];
            eof = read(fds[0], buf, sizeof buf) == 0;
        }
    }
    close(fds[0]);
    waitpid(shell, nullptr, 0);
    EXPECT_TRUE(eof) << "a process of the daemon still holds the caller's output";

    Pair p = wait_for_pair(pc, 15s);
    ASSERT_GT(p.service, 0) << "no service with a watchdog";
    const unsigned long long chld = 1ull << (SIGCHLD - 1);
    for (pid_t pid : {p.service, p.watchdog}) {
        EXPECT_NE(getsid(pid), getsid(0)) << pid;
        EXPECT_NE(getpgid(pid), getpgrp()) << pid;
        // Both roles must be able to wait for the commands they run.
        EXPECT_EQ(ignored_signals(pid) & chld, 0u) << pid;
    }
}

// In daemon mode standard output is /dev/null: a driver's fault must reach log_velmord.txt.
TEST(Supervision, DaemonWritesDriverLinesToItsLogFile) {
    using namespace std::chrono_literals;
    ProgramCopy pc;
    // A broker port that nothing listens on: the connection is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    std::ofstream(pc.dir / "config_server.cfg")
        << R"({"devices":[{"Driver_Name":"mqtt","Params":[{"Name":"Name_dev","Value":"Boiler"},)"
        << R"({"Name":"IP_addr","Value":"127.0.0.1"},{"Name":"Port","Value":")" << port
        << R"("}],"tags":[{"Name":"T","Topic_sub":"t"}]}],"Conf":{}})" << "\n";
    ASSERT_EQ(pc.run({}), 0);
    ASSERT_GT(wait_for_pair(pc, 15s).service, 0) << "no service with a watchdog";
    const std::string want = "MQTT Boiler: cannot connect to 127.0.0.1:" + port;
    std::string log;
    for (int i = 0; i < 100 && log.find(want) == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        log = read_file(pc.dir / "log_velmord.txt");
    }
    close(s);
    EXPECT_NE(log.find(" WRN " + want + ": Connection refused\n"), std::string::npos) << log;
}

TEST(Heartbeat, StaleOnlyWhileTheServiceLivesAndIsSilent) {
    using namespace std::chrono_literals;
    const std::string exe = velmord::own_executable();
    ASSERT_FALSE(exe.empty());
    velmord::Heartbeat watcher(exe);
    ASSERT_TRUE(watcher.ok());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        velmord::Heartbeat hb(exe);
        hb.claim();
        pause();
        _exit(0);
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(watcher.stale_service(exe, 100ms), child);
    EXPECT_EQ(watcher.stale_service(exe, 60s), 0);
    // Another executable's block never names this child.
    EXPECT_EQ(watcher.stale_service("/bin/true", 100ms), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(watcher.stale_service(exe, 100ms), 0);
    shm_unlink(velmord::heartbeat_name(exe).c_str());
}
