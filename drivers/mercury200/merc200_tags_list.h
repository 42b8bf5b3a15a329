#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace velmord {

// One entry of the Mercury 200 tag catalogue.
struct TMerc200Params {
    std::string name;
    std::string comment;      // Windows-1251; becomes the tag's address text
    int32_t value_type = 10;  // 0 boolean, 10 double
    uint8_t command = 0;      // command byte of the tag-read request
    uint8_t parameter = 0;    // second request byte
    // The request carries the parameter byte. Only "F" and the start-of-month energies have one;
    // for those the byte is always sent, also the month number 0 (January).
    bool has_parameter = false;
    std::array<int32_t, 7> group{};  // energy: sum, tariffs 1 to 4 (5 and 6 unused)
    int32_t reply_kind = 0;
};

// The fixed catalogue of values a Mercury 200 meter delivers, by tag Number.
class TMerc200TagList {
  public:
    static constexpr int32_t kSize = 200;
    static constexpr int32_t kHighest = 143;  // highest defined Number

    TMerc200TagList();

    int32_t count = 0;  // highest defined Number
    std::array<TMerc200Params, kSize> entries;

    // Entry n for 0 <= n < kSize; anything else gives an empty default entry.
    const TMerc200Params& at(int32_t n) const;
    static bool defined(int32_t n) { return n >= 0 && n <= kHighest; }
};

// The catalogue used for registration and passes; built once, read-only afterwards.
const TMerc200TagList& merc200_tag_list();

}  // namespace velmord
