#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmord {

// State shared between the watchdog's threads and the main thread.
struct WatchdogState {
    std::atomic<bool> watchdog_launched{false};
    std::atomic<int32_t> check_counter{0};
    std::atomic<bool> alone{false};
    // How long the checker may stall before the watchdog hands over (two minutes).
    std::chrono::milliseconds stall_limit{std::chrono::minutes(2)};
};

WatchdogState& watchdog_state();

// Spawns Install_path with "-w" on a short-lived thread; sets watchdog_launched after the spawn.
void launch_watchdog();

// The watchdog's waiting loop: true when this process is to become the service, false when
// its checking stalled and it is to hand over to a fresh watchdog.
bool check_life();

// Starts a detached thread with a 4 MiB stack at lower-than-normal priority.
bool start_detached_thread(void (*fn)(void*), void* arg);

}  // namespace velmord
