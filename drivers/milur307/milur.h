#pragma once
// Milur 307 electricity meter driver: parameters, set-up on a polling thread, one pass per meter.
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "drivers/line/polling_thread.h"
#include "drivers/milur307/milur_proto.h"
#include "drivers/milur307/milur_tags_list.h"

namespace velmord {

// Driver code of Milur 307 devices on polling threads.
inline constexpr int32_t kDrvMilur307 = 201;

// The driver's description for the driver table.
const TDriver& milur_driver();

inline constexpr int32_t kMilurDefaultBaud = 9600;
inline constexpr const char* kMilurDefaultParity = "N";
inline constexpr int32_t kMilurDefaultTimeoutMs = 100;
inline constexpr int32_t kMilurDefaultRepeat = 1;
inline constexpr int32_t kMilurDefaultTcpPort = 4001;

// The meter's clock is checked at most once in this interval, and set when it is further off the
// host's local time than the tolerance.
inline constexpr auto kMilurClockSyncInterval =
    std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::milliseconds(59900);
inline constexpr int64_t kMilurClockToleranceSeconds = 10;

struct TOutPointers_milur {
    int32_t first = 0;
    int32_t second = 0;
};

// Parameters and state of one Milur 307 meter.
struct TMilur : TDriverSection {
    MilurPassword password{};  // six zero bytes unless "password" gives six bytes
    std::string Name_dev;
    std::string Comment_rus;
    int32_t repeat_count = kMilurDefaultRepeat;
    std::string port_text;
    int32_t BaudRate = kMilurDefaultBaud;
    std::string Parity = kMilurDefaultParity;
    int32_t timeout_dev = kMilurDefaultTimeoutMs;
    uint8_t Address = 0;
    int32_t tag_count = 0;
    std::vector<TOutPointers_milur> tag_map;
    std::vector<int32_t> alarm_tags;  // tag numbers of the Number 0 tags
    bool IsSynchrTime = false;
    std::chrono::system_clock::time_point last_clock_sync{};
    int32_t Over_tcp = 0;
    int32_t tcp_port = kMilurDefaultTcpPort;
    bool link_lost = false;
    std::vector<int32_t> Numbers;
    double energy_factor = 0.01;
    uint8_t access = 0;  // 1 administrator, 0 user
    // Numbers of "tags" that name no tag of the list; they get no tag.
    std::vector<int32_t> rejected_numbers;
};

// Reads "Params" and "tags" of a device entry; every entry starts from the defaults above.
TMilur milur_read_params(const rapidjson::Value& entry);

// Finds or creates the line's polling thread, attaches the device and registers its tags.
// Returns the number of tags registered.
int32_t milur_setup_device(int32_t dev_pos, int32_t drv_code, const TMilur& params);

// One pass over device dev_index of the thread.
void milur_poll_device(int32_t dev_index, TPolling_dev_thread& th);

// Reads the meter's clock and sets it when it is more than 10 s off. Returns false when the meter
// gave a clock that is no valid date and time (the next pass tries again).
bool milur_sync_clock(TMilur& dev, TPolling_dev_thread& th);

// True when a clock check last done at last is due again at now.
bool milur_clock_sync_due(std::chrono::system_clock::time_point last,
                          std::chrono::system_clock::time_point now);
// True when the meter's wall-clock time is more than the tolerance off the host's.
bool milur_clock_needs_set(const std::tm& meter, const std::tm& host);

// Sets Req_error from the reply in the thread's reply buffer (check bytes only).
void milur_check_reply(TPolling_dev_thread& th);

}  // namespace velmord
