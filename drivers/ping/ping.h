#pragma once
// Ping driver: one boolean tag per host, true while the host answers ICMP echo requests. Every
// ping device has a polling thread of its own (no line).
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "drivers/line/polling_thread.h"
#include "drivers/ping/icmp_echo.h"

namespace velmord {

// Driver code of ping devices on polling threads.
inline constexpr int32_t kDrvPing = 200;

// The driver's description for the driver table.
const TDriver& ping_driver();

inline constexpr int32_t kPingAttempts = 3;
inline constexpr int32_t kPingDefaultInterval = 10;  // seconds, when "interval" is left out
inline constexpr std::chrono::milliseconds kPingTimeoutFloor{5000};
inline constexpr std::chrono::milliseconds kPingMinPause{1000};

// The floor of the echo time-out: kPingTimeoutFloor, unless a test lowered it.
std::chrono::milliseconds ping_timeout_floor();
void set_ping_timeout_floor(std::chrono::milliseconds floor);

struct TPing_poll_arr {
    std::string Name;
    std::string IP;       // IPv4 address or host name
    int32_t Timeout = 0;  // ms; the effective time-out is never below the floor
};

struct TOutPointers_p {
    int32_t first = 0;
    int32_t second = 0;
};

struct TPing_poll : TDriverSection {
    std::string Name_dev;
    std::string Comment_rus;
    int32_t repeat_count = 1;  // kept; the cycle always makes kPingAttempts attempts
    int32_t interval = kPingDefaultInterval;
    std::vector<TPing_poll_arr> tags;
    int32_t tag_count = 0;
    std::vector<TOutPointers_p> tag_map;  // one element per tag plus a spare
    // Run state of the device's thread: the missing ICMP socket has been logged (once until a
    // socket opens again).
    bool no_socket_logged = false;
};

// Reads "Params" and "tags" of a device entry, from the defaults above.
TPing_poll ping_read_params(const rapidjson::Value& entry);

// Creates the device's polling thread, attaches the device and registers one Boolean tag per
// host. Returns the number of tags.
int32_t ping_setup_device(int32_t dev_pos, const TPing_poll& params);

// The echo time-out of a tag: its Timeout, or the floor when that is larger.
std::chrono::milliseconds ping_effective_timeout(const TPing_poll_arr& tag);

// The pause after a cycle: interval seconds, at least kPingMinPause.
std::chrono::milliseconds ping_pause(int32_t interval);

// Up to kPingAttempts echo requests to the tag's host, until one is answered; true when one was.
// A name that does not resolve fails every attempt without a request. Each request, and a name
// that does not resolve, counts as one exchange of the device at dev_pos (none when -1).
bool ping_host(IcmpEcho& echo, const TPing_poll_arr& tag, int32_t dev_pos = -1);

// Every tag of the thread's device pinged and reported, without the pause; the device, or null
// when the thread has none. When no ICMP socket may be opened, every tag is reported bad and one
// line says what is missing (logged again only after a socket could be opened in between).
const TPing_poll* ping_cycle(const TPolling_dev_thread& th);

// The log line for a device without an ICMP socket.
std::string ping_no_socket_text(const std::string& device, const IcmpSocketUnavailable& e);

// One cycle over the thread's device: ping_cycle, then the pause (cut short by a stop request).
void ping_poll_device(int32_t dev_index, TPolling_dev_thread& th);

}  // namespace velmord
