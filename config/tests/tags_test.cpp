/*
 * Tests the tag table and the value store. register_tag numbers tags from 1 and keeps an empty
 * entry at 0 and two empty entries after the last tag. It records the UA type, the Var_type
 * derived from it and any driver extras. store_tag_value, called with Tags_lock held, updates the
 * value, quality, previous values and the Changed flag.
 */
#include "config/tags.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmord;

TEST(TagTable, NumbersFromOneWithTwoZeroElementsAfterTheLast) {
    reset_data_model();
    auto& m = data_model();
    EXPECT_EQ(register_tag(0, 0, "a", "ca", kUaDouble), 1);
    EXPECT_EQ(register_tag(0, 1, "b", "cb", kUaBoolean), 2);
    EXPECT_EQ(register_tag(2, 0, "c", "cc", kUaString), 3);
    EXPECT_EQ(m.count_tags, 3);
    // Three tags plus entry 0 plus two trailing entries gives 6; indices 0, 4 and 5 must stay
    // zeroed.
    ASSERT_EQ(m.All_tags_of_opc.size(), 6u);
    for (size_t i : {0u, 4u, 5u}) {
        EXPECT_TRUE(m.All_tags_of_opc[i].Name.empty());
        EXPECT_EQ(m.All_tags_of_opc[i].Mode_code, 0);
        EXPECT_EQ(m.All_tags_of_opc[i].Value, 0.0);
    }
    const auto& c = m.All_tags_of_opc[3];
    EXPECT_EQ(c.Name, "c");
    EXPECT_EQ(c.Comment, "cc");
    EXPECT_EQ(c.Dev_pos, 2u);
    EXPECT_EQ(c.Tag_pos, 0u);
    // kUaString is stored as UA_type 11, and its Var_type 8 matches the {11, 8} row of var_type_of
    // below.
    EXPECT_EQ(c.UA_type, 11u);
    EXPECT_EQ(c.Var_type, 8);
    EXPECT_EQ(c.Mode_code, 1);
    EXPECT_FALSE(c.Changed);
    EXPECT_EQ(c.Quality, kQualityGood);
    EXPECT_EQ(c.Drv_code, 0);
}

TEST(TagTable, VarTypesAndDriverExtras) {
    const std::pair<int32_t, int32_t> types[] = {{0, 11}, {5, 3},  {6, 19},
                                                 {8, 21}, {10, 5}, {11, 8}};
    // Each pair maps a UA type to the Var_type that register_tag stores for it.
    for (auto [ua, var] : types) EXPECT_EQ(var_type_of(ua), var);

    reset_data_model();
    auto& m = data_model();
    TagExtras mqtt;
    mqtt.Drv_code = 204;
    mqtt.Mqtt_dev_no = 2;
    mqtt.Mode_code = 3;
    // starts_bad makes the tag start with bad quality; tags registered without it start good, as
    // tu shows.
    mqtt.starts_bad = true;
    TagExtras ua;
    ua.Drv_code = 203;
    ua.Ua_cli_no = 1;
    int32_t a = register_tag(0, 0, "m", "", kUaDouble, mqtt);
    int32_t b = register_tag(1, 1, "u", "", kUaInt32, ua);
    const auto& tm = m.All_tags_of_opc[static_cast<size_t>(a)];
    EXPECT_EQ(tm.Drv_code, 204);
    EXPECT_EQ(tm.Mode_code, 3);
    EXPECT_EQ(tm.Quality, kQualityBad);
    EXPECT_EQ(tm.Mqtt_dev_no, 2u);
    const auto& tu = m.All_tags_of_opc[static_cast<size_t>(b)];
    EXPECT_EQ(tu.Drv_code, 203);
    EXPECT_EQ(tu.Ua_cli_no, 1);
    EXPECT_EQ(tu.Quality, kQualityGood);
}

TEST(StoreTagValue, FailedKeepsValueAndGoodRestoresQuality) {
    reset_data_model();
    auto& m = data_model();
    int32_t n = register_tag(0, 0, "t", "", kUaDouble);
    auto& t = m.All_tags_of_opc[static_cast<size_t>(n)];
    auto now = std::chrono::system_clock::now();

    // A failed store keeps the last value (12.5) but marks the quality bad, and the next good
    // store restores good quality. After every call the previous value and quality equal the
    // current ones, and the stamp is the time passed in.
    struct Step {
        bool failed;
        double value;
        double want_value;
        uint64_t want_quality;
        bool want_changed;  // Changed is never cleared once set
    } steps[] = {
        {false, 0.0, 0.0, kQualityGood, false},  // same as the initial zero: no change
        {false, 12.5, 12.5, kQualityGood, true},
        {true, 99.0, 12.5, kQualityBad, true},
        {false, 12.5, 12.5, kQualityGood, true},
    };
    for (const auto& s : steps) {
        // The lock is held around each store, as report_tag does.
        std::lock_guard<std::mutex> g(m.Tags_lock);
        store_tag_value(s.failed, n, s.value, now);
        EXPECT_EQ(t.Value, s.want_value);
        EXPECT_EQ(t.Quality, s.want_quality);
        EXPECT_EQ(t.Changed, s.want_changed);
        EXPECT_EQ(t.Value_prev, t.Value);
        EXPECT_EQ(t.Quality_prev, t.Quality);
        EXPECT_EQ(t.Stamp, now);
    }
}

TEST(StoreTagValue, NanCountsAsChangeAndBadNumbersAreIgnored) {
    reset_data_model();
    auto& m = data_model();
    int32_t n = register_tag(0, 0, "t", "", kUaDouble);
    auto& t = m.All_tags_of_opc[static_cast<size_t>(n)];
    {
        std::lock_guard<std::mutex> g(m.Tags_lock);
        // NaN differs from every value, itself included, so storing it sets Changed. Tag numbers
        // 0, n+1 and -7 are outside 1..count_tags and must change nothing, including the padding
        // entry at n+1.
        store_tag_value(false, n, std::nan(""), {});
        store_tag_value(false, 0, 1.0, {});
        store_tag_value(false, n + 1, 1.0, {});
        store_tag_value(false, -7, 1.0, {});
    }
    EXPECT_TRUE(t.Changed);
    EXPECT_TRUE(std::isnan(t.Value));
    EXPECT_EQ(m.All_tags_of_opc[0].Value, 0.0);
    EXPECT_EQ(m.All_tags_of_opc[static_cast<size_t>(n) + 1].Value, 0.0);
}
