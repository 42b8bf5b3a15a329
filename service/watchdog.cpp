/*
 * Pairs a watchdog process with the service process. A watchdog runs check_life: its checker
 * thread kills a service whose heartbeat has gone stale, and it waits until this process is the
 * only sibling left. It then launches a new watchdog, and check_life returns true so the caller
 * becomes the service. The main thread returns false instead if the checker's counter stops moving
 * for stall_limit. The service calls service_supervision_start once, then service_supervision_tick
 * on every loop tick. All roles share the single WatchdogState.
 */
#include "service/watchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "service/supervise.h"

extern char** environ;

namespace velmord {

WatchdogState& watchdog_state() {
    static WatchdogState s;
    return s;
}

namespace {

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

void* thread_trampoline(void* p) {
    // Copied before the delete so the heap block from start_detached_thread is freed even when fn
    // never returns.
    ThreadStart ts = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    // Lower than normal: the same niceness as the polling threads.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
    ts.fn(ts.arg);
    return nullptr;
}

// Accepts only whole decimal seconds from 5 to 86400: "5" gives 5 s, while "4", "5s" or an empty
// value give the two-minute default.
std::chrono::milliseconds heartbeat_limit_setting() {
    const char* v = std::getenv("VELMORD_HEARTBEAT_LIMIT");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        long s = std::strtol(v, &end, 10);
        if (end != nullptr && *end == '\0' && s >= 5 && s <= 24 * 3600)
            return std::chrono::seconds(s);
    }
    return std::chrono::minutes(2);
}

void service_log(const std::string& text) {
    append_log_line(service_log_stamp(std::chrono::system_clock::now()) + text, "log_service.txt");
}

void launcher_run(void*) {
    const std::string& prog = paths().Install_path;
    const char* argv[] = {prog.c_str(), "-w", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so the watchdog does not inherit signals blocked on this thread; with SETSID
    // it also leaves the caller's session and group.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // Not waited for here: the service reaps it later (service_supervision_tick).
    if (posix_spawn(&pid, prog.c_str(), &fa, &attr, const_cast<char* const*>(argv), environ) == 0) {
        auto& w = watchdog_state();
        std::lock_guard<std::mutex> g(w.children_lock);
        // Recorded so reap_children can collect the watchdog once it exits.
        w.children.push_back(pid);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // Set whether or not the spawn succeeded, which lets service_supervision_tick look for a
    // watchdog again.
    watchdog_state().watchdog_launched = true;
}

void checker_run(void*) {
    auto& w = watchdog_state();
    w.check_counter = 0;
    w.alone = false;
    const std::string exe = own_executable();
    Heartbeat heartbeat(exe);
    std::vector<pid_t> list;
    while (!w.alone) {
        int32_t c = w.check_counter.load() + 1;
        // Wraps to 0 well before the int32 limit; check_life only looks for a change, not a size.
        if (c > 2047483647) c = 0;
        w.check_counter = c;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // The list is taken before the heartbeat check and the second sleep, so the alone test
        // below uses a view about a second old.
        list = sibling_processes();
        const pid_t me = getpid();
        if (pid_t hung = heartbeat.stale_service(exe, w.heartbeat_limit)) {
            // A stopped or hung service answers nobody; replace it as if it had crashed.
            service_log(" Service " + std::to_string(hung) + " gave no sign of life for " +
                        std::to_string(w.heartbeat_limit.count() / 1000) + " s: killed ");
            kill(hung, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // Only when this process is the sole sibling has the service gone; it then takes over.
        if (list.size() == 1 && list[0] == me) w.alone = true;
    }
    // Runs once the loop ends, giving the service this process becomes a watchdog of its own.
    launch_watchdog();
}

void reap_children() {
    auto& w = watchdog_state();
    std::lock_guard<std::mutex> g(w.children_lock);
    auto& c = w.children;
    c.erase(std::remove_if(c.begin(), c.end(),
                           [](pid_t pid) {
                               int status = 0;
                               pid_t r = waitpid(pid, &status, WNOHANG);
                               // A return of 0 keeps the pid for a later tick; ECHILD drops a pid
                               // that is no longer our child.
                               return r == pid || (r < 0 && errno == ECHILD);
                           }),
            c.end());
}

}  // namespace

std::vector<pid_t> sibling_processes() {
    std::vector<pid_t> out = program_processes(own_executable());
    // The copy at Install_path counts too when it is reached through a link.
    char real[PATH_MAX];
    // The second scan only runs when Install_path resolves to a different file, so the same
    // executable is not listed twice.
    if (realpath(paths().Install_path.c_str(), real) != nullptr && own_executable() != real) {
        for (pid_t p : program_processes(real)) out.push_back(p);
        std::sort(out.begin(), out.end());
    }
    return out;
}

bool start_detached_thread(void (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 4u << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* ts = new ThreadStart{fn, arg};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, thread_trampoline, ts);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ts;
        return false;
    }
    return true;
}

void launch_watchdog() {
    start_detached_thread(launcher_run, nullptr);
}

bool check_life() {
    auto& w = watchdog_state();
    w.heartbeat_limit = heartbeat_limit_setting();
    w.alone = false;
    start_detached_thread(checker_run, nullptr);
    // The counter moves about every two seconds, so each change resets the stall clock t.
    int32_t seen = w.check_counter;
    auto t = std::chrono::steady_clock::now();
    for (;;) {
        if (w.check_counter != seen) {
            t = std::chrono::steady_clock::now();
            seen = w.check_counter;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (std::chrono::steady_clock::now() > t + w.stall_limit) return false;
        if (w.alone) break;
    }
    // The extra two seconds come before the caller starts acting as the service.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return true;
}

void service_supervision_start() {
    auto& w = watchdog_state();
    w.heartbeat = std::make_unique<Heartbeat>(own_executable());
    w.heartbeat->claim();
    w.service_ticks = 0;
}

void service_supervision_tick() {
    auto& w = watchdog_state();
    if (w.heartbeat) w.heartbeat->beat();
    reap_children();
    // Odd ticks return here, so the search for a watchdog runs on every second tick.
    if (++w.service_ticks % 2 != 0) return;
    // A watchdog spawned a moment ago may not run yet; one still being spawned counts as there.
    if (!w.watchdog_launched) return;
    std::vector<pid_t> others = sibling_processes();
    others.erase(std::remove(others.begin(), others.end(), getpid()), others.end());
    if (!others.empty()) return;
    service_log(" Watchdog not running: starting a new one ");
    // Cleared before launching, so no second launch happens until launcher_run sets it again.
    w.watchdog_launched = false;
    launch_watchdog();
}

}  // namespace velmord
