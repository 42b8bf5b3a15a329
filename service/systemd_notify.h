#pragma once
#include <string>

namespace velmord {

// Readiness and liveness for systemd (Type=notify units). Every call does nothing when the
// process was not started by systemd with a notification socket, so the program behaves the same
// everywhere else.
bool under_systemd();
// READY=1 with a one-line status, once the servers listen.
void notify_ready(const std::string& status);
// WATCHDOG=1 when the unit has WatchdogSec= set; cheap enough to call on every main-loop tick.
void notify_watchdog();
// STOPPING=1 at the start of an orderly stop.
void notify_stopping();

}  // namespace velmord
