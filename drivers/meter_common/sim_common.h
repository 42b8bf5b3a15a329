#pragma once
// What the simulated meters share: numbers from their JSON configuration, and a meter clock kept
// as an offset from the host's local time.
#include <rapidjson/document.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>

#include "drivers/meter_common/meter_common.h"

namespace velmord::sim {

// The number under key in obj, or def when obj is no object or the key holds no number.
inline double number_of(const rapidjson::Value& obj, const char* key, double def) {
    if (!obj.IsObject()) return def;
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || !it->value.IsNumber()) return def;
    return it->value.GetDouble();
}

// The meter's local date and time at now, its clock being offset_s seconds off the host's.
inline std::tm meter_clock_time(std::chrono::system_clock::time_point now, double offset_s) {
    std::time_t t = std::chrono::system_clock::to_time_t(now) +
                    static_cast<std::time_t>(std::llround(offset_s));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// The meter clock's offset from the host's local time once it is set to set_to (second, minute,
// hour, day, month and year) at now; nothing when those fields are no valid time of day and date.
inline std::optional<double> meter_clock_offset(const std::tm& set_to,
                                                std::chrono::system_clock::time_point now) {
    if (set_to.tm_sec > 59 || set_to.tm_min > 59 || set_to.tm_hour > 23 || set_to.tm_mday < 1 ||
        set_to.tm_mday > 31 || set_to.tm_mon < 0 || set_to.tm_mon > 11)
        return std::nullopt;
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm host{};
    localtime_r(&t, &host);
    return static_cast<double>(wall_seconds(set_to) - wall_seconds(host));
}

}  // namespace velmord::sim
