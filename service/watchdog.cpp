#include "service/watchdog.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "service/log.h"
#include "service/paths.h"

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
    ThreadStart ts = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    // Lower than normal: the same niceness as the polling threads.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
    ts.fn(ts.arg);
    return nullptr;
}

void launcher_run(void*) {
    const std::string& prog = paths().Install_path;
    const char* argv[] = {prog.c_str(), "-w", nullptr};
    pid_t pid = -1;
    // The child inherits the standard streams and is not waited for.
    posix_spawn(&pid, prog.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
    watchdog_state().watchdog_launched = true;
}

void checker_run(void*) {
    auto& w = watchdog_state();
    w.check_counter = 0;
    w.alone = false;
    std::vector<std::string> list;
    const std::string cmd = "pgrep " + paths().process_name;
    while (!w.alone) {
        int32_t c = w.check_counter.load() + 1;
        if (c > 2047483647) c = 0;
        w.check_counter = c;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        list.clear();
        call_external_prog(7, cmd, list);
        std::string me = std::to_string(getpid());
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (list.size() == 1 && list[0].find(me) != std::string::npos) w.alone = true;
    }
    launch_watchdog();
}

}  // namespace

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

void launch_watchdog() { start_detached_thread(launcher_run, nullptr); }

bool check_life() {
    auto& w = watchdog_state();
    w.alone = false;
    start_detached_thread(checker_run, nullptr);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return true;
}

}  // namespace velmord
