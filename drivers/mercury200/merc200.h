#pragma once
// Mercury 200 electricity meter driver: parameters, set-up on a polling thread, one pass per meter.
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "drivers/line/polling_thread.h"
#include "drivers/mercury200/merc200_tags_list.h"
#include "drivers/meter_common/meter_common.h"

namespace velmord {

// Driver code of Mercury 200 devices on polling threads.
inline constexpr int32_t kDrvMercury200 = 2;

// The driver's description for the driver table.
const TDriver& merc200_driver();

inline constexpr int32_t kMercDefaultBaud = 9600;
inline constexpr const char* kMercDefaultParity = "N";
inline constexpr int32_t kMercDefaultTimeoutMs = 100;
inline constexpr int32_t kMercDefaultRepeat = 1;
inline constexpr int32_t kMercDefaultTcpPort = 4001;

// The meter's clock is set at most once in this interval.
inline constexpr auto kMercClockSyncInterval =
    std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::milliseconds(59900);

struct TOutPointers {
    int32_t first = 0;
    int32_t second = 0;
};

// Parameters and state of one Mercury 200 meter.
struct TMerc200 : TDriverSection {
    std::string Name_dev;
    std::string Comment_rus;
    int32_t repeat_count = kMercDefaultRepeat;
    std::string port_text;  // "Com_port", or the converter host from "IP_address"
    int32_t BaudRate = kMercDefaultBaud;
    std::string Parity = kMercDefaultParity;
    int32_t timeout_dev = kMercDefaultTimeoutMs;
    int64_t Address = 0;
    int32_t tag_count = 0;
    std::vector<int32_t> Numbers;
    std::vector<TOutPointers> tag_map;
    std::vector<int32_t> alarm_tags;  // tag numbers of the Number 0 tags
    bool IsSynchrTime = false;
    std::chrono::system_clock::time_point last_clock_sync{};
    bool clock_sync_running = false;
    int32_t Over_tcp = 0;
    int32_t tcp_port = kMercDefaultTcpPort;
    bool link_lost = false;
    // Numbers of "tags" that name no tag of the list; they get no tag.
    std::vector<int32_t> rejected_numbers;
};

// Reads "Params" and "tags" of a device entry; every entry starts from the defaults above.
TMerc200 merc200_read_params(const rapidjson::Value& entry);

// Finds or creates the line's polling thread, attaches the device and registers its tags.
// Returns the number of tags registered.
int32_t merc200_setup_device(int32_t dev_pos, const TMerc200& params);

// One pass over device dev_index of the thread.
void merc200_poll_device(int32_t dev_index, TPolling_dev_thread& th);

// Reads the meter's clock and sets it to the host's local time (only while clock_sync_running).
// True when the setting was sent; false when the meter gave no usable clock reply.
bool merc200_sync_clock(TMerc200& dev, TPolling_dev_thread& th);

// True when a clock synchronisation last done at last is due again at now.
bool merc200_clock_sync_due(std::chrono::system_clock::time_point last,
                            std::chrono::system_clock::time_point now);

// What the driver keeps per polling thread: its copy of the tag list, the group values of the last
// energy reply (sum, tariff 1, 2, 3, 4) and which Numbers a group reply has already answered in
// the pass of the current device.
struct TMerc200ThreadData : TMeterThreadTags<TMerc200TagList> {
    std::array<double, 5> Merc_group{};
    std::array<bool, 201> answered{};
};
std::unique_ptr<TThreadDriverData> merc200_make_thread_data();
// The thread's data, created on first use for a thread that was not started by the framework.
TMerc200ThreadData& merc200_thread_data(TPolling_dev_thread& th);

// Decodes one reply for tag Number n into the thread's working fields (Req_error, and the group
// values of merc200_thread_data).
double merc200_decode_reply(const std::string& reply, int32_t number, TPolling_dev_thread& th);

}  // namespace velmord
