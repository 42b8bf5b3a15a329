#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmord {

// Copies of this program are told apart from other processes by the executable file they run
// (/proc/<pid>/exe), never by their name: names are cut at 15 characters and any other program
// may carry a similar one.

// Path of the executable of a process (" (deleted)" left out, so a copy started before the
// file was replaced still counts); empty when the process is gone, a zombie or not ours to see.
std::string process_executable(pid_t pid);
// The executable of this process.
std::string own_executable();
// Ids of every live process running the executable exe, in increasing order.
std::vector<pid_t> program_processes(const std::string& exe);
// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); 0 when gone.
uint64_t process_start_time(pid_t pid);

// Heartbeat of the service: a time stamp in shared memory that the service renews from its main
// loop, so that its watchdog can tell a hung service from a busy one. One block per executable.
struct HeartbeatBlock;

class Heartbeat {
  public:
    // Maps the block of the executable exe, creating it when needed. ok() is false when shared
    // memory is not available; the heartbeat is then not checked.
    explicit Heartbeat(const std::string& exe);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    bool ok() const { return block_ != nullptr; }
    // Service: this process is the one to watch from now on; beats once.
    void claim();
    // Service: renews the time stamp.
    void beat();
    // Watchdog: the pid of a live copy of the program (exe) whose last beat is older than limit,
    // or 0. A block left by a service that has ended, or whose pid now belongs to another
    // process, gives 0.
    pid_t stale_service(const std::string& exe, std::chrono::milliseconds limit) const;

  private:
    HeartbeatBlock* block_ = nullptr;
};

// Name of the shared memory object of an executable.
std::string heartbeat_name(const std::string& exe);

}  // namespace velmord
