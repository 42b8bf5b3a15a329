/*
 * Sends readiness, watchdog and stopping messages to systemd through sd_notify, and only when
 * NOTIFY_SOCKET names a socket; watchdog pings go out only when the unit also set a watchdog
 * interval.
 */
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace velmord {

namespace {

// The watchdog interval systemd asked for, in microseconds; 0 when there is none.
uint64_t watchdog_interval_us() {
    // The interval is read once and cached for the life of the process; passing 0 leaves the
    // watchdog variables in the environment.
    static const uint64_t interval = [] {
        uint64_t usec = 0;
        return sd_watchdog_enabled(0, &usec) > 0 ? usec : uint64_t{0};
    }();
    return interval;
}

}  // namespace

bool under_systemd() {
    const char* s = std::getenv("NOTIFY_SOCKET");
    return s != nullptr && *s != '\0';
}

void notify_ready(const std::string& status) {
    if (!under_systemd()) return;
    std::string msg = "READY=1\nSTATUS=" + status;
    sd_notify(0, msg.c_str());
}

void notify_watchdog() {
    if (!under_systemd() || watchdog_interval_us() == 0) return;
    sd_notify(0, "WATCHDOG=1");
}

void notify_stopping() {
    if (!under_systemd()) return;
    sd_notify(0, "STOPPING=1");
}

}  // namespace velmord
