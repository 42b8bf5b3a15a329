#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace velmord {

// One catalogue entry of a Milur 307 parameter id.
struct TMilurParam_for_arr {
    std::string Name;     // empty: not offered as a tag
    std::string Comment;  // Windows-1251
    int32_t length = 0;   // value length in bytes
    bool energy = false;  // energy counter in digit form, scaled by the device's factor
};

// One slot of the Milur tag list, by tag Number.
struct TMilurParams {
    std::string Name;
    std::string Comment;      // Windows-1251; becomes the tag's comment
    std::string ReadWrite;    // "r" for value tags, empty for the Alarm tag
    int32_t value_type = 10;  // 0 boolean (Alarm), 10 double
    int32_t length = 0;
    uint8_t command = 0;       // 1 (read) for value tags
    uint8_t parameter_id = 0;  // catalogue id requested
    bool energy = false;
};

inline constexpr uint8_t kMilurClockParam = 14;  // the meter's real-time clock

// The Milur parameter catalogue, indexed by parameter id 0 to 200.
const std::array<TMilurParam_for_arr, 201>& milur_catalogue();

// The fixed Milur tag list: Alarm at 0, then the named catalogue ids in increasing order.
class TMilur305TagList {
  public:
    static constexpr int32_t kSlots = 201;
    static constexpr int32_t kHighest = 63;

    TMilur305TagList();

    int32_t count = 0;  // highest Number in use
    std::array<TMilurParams, kSlots> slots;

    // Slot n for 0 <= n < kSlots; anything else gives an empty slot.
    const TMilurParams& at(int32_t n) const;
    static bool defined(int32_t n) { return n >= 0 && n <= kHighest; }
};

// The list used for registration and passes; built once, read-only afterwards.
const TMilur305TagList& milur_tag_list();

}  // namespace velmord
