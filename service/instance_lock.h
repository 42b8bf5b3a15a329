#pragma once
// One service per program directory: two services on one configuration would poll the same
// serial lines and devices at once. The service holds an exclusive lock on a file in the program
// directory for its whole life; the kernel drops it when the process ends, however it ends, so
// the watchdog's take-over finds it free.
#include <string>

namespace velmord {

// Name of the lock file in the program directory.
inline constexpr const char* kInstanceLockFile = "velmord.lock";

// Takes the lock of dir without waiting. True when this process holds it now (or when the file
// cannot be made at all, which is noted in message: a read-only directory does not stop the
// service). False when another process holds it: message then names it, from what that process
// wrote into the file. The descriptor is closed on exec, so no child keeps the lock.
bool take_instance_lock(const std::string& dir, std::string& message);

// Writes this process's id and role into the lock file (after daemonising, when the id is final).
void note_instance_owner(const std::string& role);

// Drops the lock (tests; a process that ends drops it anyway).
void release_instance_lock();

}  // namespace velmord
