/*
 * Checks two meter_common helpers against fixed expectations. wall_seconds must count seconds from
 * 1970-01-01 00:00:00 straight from the broken-down fields, with no time-zone shift.
 * round_to_int32 must round halves to even, clamp to the int32 range and turn NaN into 0.
 */
#include "drivers/meter_common/meter_common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace velmord {
namespace {

TEST(MeterCommon, WallSeconds) {
    auto tm_of = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        return t;
    };
    EXPECT_EQ(wall_seconds(tm_of(1970, 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(wall_seconds(tm_of(2024, 2, 29, 13, 20, 10)), 1709212810);
    // 2024 is a leap year, so this span covers all of 29 February: 86400 + 1 seconds.
    EXPECT_EQ(
        wall_seconds(tm_of(2024, 3, 1, 0, 0, 0)) - wall_seconds(tm_of(2024, 2, 28, 23, 59, 59)),
        86401);
    // Crossing the year boundary: 10 s to midnight plus 1 s after it gives 11.
    EXPECT_EQ(
        wall_seconds(tm_of(2000, 1, 1, 0, 0, 1)) - wall_seconds(tm_of(1999, 12, 31, 23, 59, 50)),
        11);
}

// Halves go to the even neighbour (0.5 to 0, 2.5 to 2, -2.5 to -2); values beyond int32, including
// infinities, saturate; NaN gives 0.
TEST(MeterCommon, RoundToInt32) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const struct {
        double in;
        int32_t out;
    } cases[] = {
        {0.4, 0},          {0.5, 0},         {1.5, 2},          {2.5, 2},     {-2.5, -2},
        {-2.6, -3},        {230.1, 230},     {3e9, kMax},       {-3e9, kMin}, {2147483647.4, kMax},
        {std::nan(""), 0}, {HUGE_VAL, kMax}, {-HUGE_VAL, kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_int32(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmord
