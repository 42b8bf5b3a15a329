#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmord {

class Heartbeat;

// State shared between the watchdog's threads and the main thread.
struct WatchdogState {
    std::atomic<bool> watchdog_launched{false};
    std::atomic<int32_t> check_counter{0};
    std::atomic<bool> alone{false};
    // How long the checker may stall before the watchdog hands over (two minutes).
    std::chrono::milliseconds stall_limit{std::chrono::minutes(2)};
    // How old the service's heartbeat may grow before the watchdog kills it as hung
    // (VELMORD_HEARTBEAT_LIMIT, in seconds; two minutes by default).
    std::chrono::milliseconds heartbeat_limit{std::chrono::minutes(2)};

    // Watchdogs this process has spawned and not yet reaped.
    std::mutex children_lock;
    std::vector<pid_t> children;
    // Service role: its heartbeat, and the tick of its last look for a watchdog.
    std::unique_ptr<Heartbeat> heartbeat;
    uint32_t service_ticks = 0;
};

WatchdogState& watchdog_state();

// Spawns Install_path with "-w" on a short-lived thread; sets watchdog_launched after the spawn.
// The watchdog starts in a session of its own with its standard streams on /dev/null, so it
// holds neither the caller's terminal nor its pipes.
void launch_watchdog();

// The watchdog's waiting loop: true when this process is to become the service, false when
// its checking stalled and it is to hand over to a fresh watchdog.
bool check_life();

// Service role: called once the process has detached; from here on the watchdog can see the
// service's heartbeat.
void service_supervision_start();
// Service role, once per main-loop tick: renews the heartbeat, reaps watchdogs this service has
// spawned, and every other tick starts a new watchdog when none is running.
void service_supervision_tick();

// Executables that count as this program: this process's own and that of Install_path.
std::vector<pid_t> sibling_processes();

// Starts a detached thread with a 4 MiB stack at lower-than-normal priority.
bool start_detached_thread(void (*fn)(void*), void* arg);

}  // namespace velmord
