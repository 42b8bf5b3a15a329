#pragma once
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmord {

inline constexpr uint64_t kQualityGood = 0;
inline constexpr uint64_t kQualityBad = 0x80000000u;

// Value type codes: the OPC UA built-in type id minus one.
enum UaTypeCode : int32_t {
    kUaBoolean = 0,
    kUaInt32 = 5,
    kUaUInt32 = 6,
    kUaUInt64 = 8,
    kUaDouble = 10,
    kUaString = 11,
};

// The fields every reading writes come first, in one cache line of their own: a poll of many tags
// touches one line per tag.
struct alignas(64) TAll_tags_of_opc {
    double Value = 0.0;
    double Value_prev = 0.0;
    uint64_t Quality = 0;
    uint64_t Quality_prev = 0;
    std::chrono::system_clock::time_point Stamp{};
    // Time of the last reading through the publish step, good or bad (Stamp is the store
    // step's, which only polled tags run).
    std::chrono::system_clock::time_point Updated{};
    uint64_t Value_u64 = 0;
    int32_t Int_value = 0;
    bool Changed = false;
    // A good reading has arrived since the start; until then the tag has no value to show.
    bool Has_value = false;

    uint64_t UA_type = 0;
    int32_t Var_type = 0;
    int32_t Mode_code = 0;
    int32_t Ua_cli_no = 0;
    int32_t Drv_code = 0;
    uint64_t Dev_pos = 0;
    uint64_t Mqtt_dev_no = 0;
    uint64_t Tag_pos = 0;
    std::string Name;
    std::string Comment;
    std::string Str_value;  // UTF-8, as the peer sent it
};

struct TAll_groups_OPC_UA {
    std::string Name;
    std::string Caption;
    int32_t Group_id = 0;
    int32_t Tag_count = 0;
};

// The tag and group tables. They are filled on the main thread before any other thread of the
// service starts and never resized afterwards; every read or write of a tag's fields after that
// happens under Tags_lock.
struct DataModel {
    std::vector<TAll_tags_of_opc> All_tags_of_opc;
    int32_t count_tags = 0;
    std::vector<TAll_groups_OPC_UA> All_groups_OPC_UA;
    int32_t count_devices = 0;
    std::mutex Tags_lock;
    std::atomic<bool> Pollers_running{false};
};

DataModel& data_model();
// Back to the empty state of a fresh process (tests).
void reset_data_model();

// Extras a driver sets on its tags at registration. Drv_code routes values that OPC UA clients
// write to the driver's write-back; drivers without one leave it 0.
struct TagExtras {
    int32_t Drv_code = 0;
    uint64_t Mqtt_dev_no = 0;  // device number from 1, for drivers that number their devices so
    int32_t Ua_cli_no = 0;     // the same, second numbering
    int32_t Mode_code = 1;
    bool starts_bad = false;  // Quality bad until the first value arrives
};

int32_t var_type_of(int32_t ua_type);

// Adds one tag; returns its number (from 1). Main thread, before the threads start.
int32_t register_tag(uint64_t dev_pos, uint64_t tag_pos, const std::string& name,
                     const std::string& comment, int32_t ua_type, const TagExtras& extras = {});

// The store step of a tag report; caller holds Tags_lock.
void store_tag_value(bool failed, int32_t tag_no, double value,
                     std::chrono::system_clock::time_point time);
// The same on a record already looked up.
inline void store_reading(TAll_tags_of_opc& t, bool failed, double value,
                          std::chrono::system_clock::time_point time) {
    if (!failed) {
        t.Value = value;
        t.Has_value = true;
    }
    t.Quality = failed ? kQualityBad : kQualityGood;
    const bool value_differs =
        std::isnan(t.Value) || std::isnan(t.Value_prev) || t.Value != t.Value_prev;
    if (value_differs || t.Quality != t.Quality_prev) t.Changed = true;
    t.Value_prev = t.Value;
    t.Quality_prev = t.Quality;
    t.Stamp = time;
}

// Consistent copy of one tag (takes Tags_lock). Out-of-range numbers give an empty record.
TAll_tags_of_opc snapshot_tag(int32_t tag_no);
// Copies of tags [first, last] in one locked pass.
std::vector<TAll_tags_of_opc> snapshot_tags(int32_t first, int32_t last);

inline bool tag_no_valid(int32_t tag_no) {
    return tag_no >= 1 && tag_no <= data_model().count_tags;
}

}  // namespace velmord
