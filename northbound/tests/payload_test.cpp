/*
 * Checks the two wire encodings of northbound messages by round trip. Sparkplug B payloads built
 * by encode_sparkplug are unpacked again with the protobuf-c decoder and compared field by field.
 * Commands are fed back through decode_sparkplug, host-state texts go through parse_host_state,
 * and encode_json output is reparsed with RapidJSON. Quality travels as a metric property only
 * when the data is not plain good, and a write result travels as a "Write_status" property after
 * it.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>

#include "northbound/payload.h"
#include "northbound/sparkplug_b.pb-c.h"

namespace velmord::northbound {
namespace {

using journal::ValueKind;

// Owns one unpacked payload for the length of a test. p stays null when the bytes do not parse, so
// each test asserts it before touching any field.
struct Unpacked {
    Org__Eclipse__Tahu__Protobuf__Payload* p = nullptr;
    explicit Unpacked(const std::string& bytes)
        : p(org__eclipse__tahu__protobuf__payload__unpack(
              nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()))) {}
    ~Unpacked() {
        if (p) org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
    }
};

// The quality property of a metric, -1 when it has none.
int64_t quality_of(const Org__Eclipse__Tahu__Protobuf__Payload__Metric* m) {
    // A metric without any property set, such as good live data, reports -1.
    if (!m->properties) return -1;
    for (size_t k = 0; k < m->properties->n_keys; ++k)
        if (std::string(m->properties->keys[k]) == "Quality")
            return static_cast<int32_t>(m->properties->values[k]->int_value);
    return -1;
}

// Seven metrics, one per value kind plus a null one. Each gets alias i+1 and time 1700000000000+i,
// so the loop at the end can check every metric by its index.
TEST(SparkplugPayload, EveryTypeRoundTrips) {
    std::vector<OutMetric> ms(7);
    ms[0].datatype = kSpBoolean;
    ms[0].value = {ValueKind::Boolean, 1, 0, ""};
    ms[1].datatype = kSpInt32;
    ms[1].value = {ValueKind::Int32, -5, 0, ""};
    ms[2].datatype = kSpUInt32;
    // A UInt32 above the int32 range must arrive unsigned in int_value.
    ms[2].value = {ValueKind::UInt32, 4000000000.0, 0, ""};
    ms[3].datatype = kSpUInt64;
    ms[3].value = {ValueKind::UInt64, 0, 18446744073709551615ull, ""};
    ms[4].datatype = kSpDouble;
    ms[4].value = {ValueKind::Double, 230.25, 0, ""};
    ms[5].datatype = kSpString;
    ms[5].value = {ValueKind::Text, 0, 0, "\xcf\xf0\xe8\xe2\xe5\xf2"};  // Windows-1251
    ms[6].datatype = kSpDouble;
    ms[6].is_null = true;
    for (size_t i = 0; i < ms.size(); ++i) {
        ms[i].alias = i + 1;
        ms[i].time_ms = 1700000000000 + static_cast<int64_t>(i);
    }
    // Only metric 4 is bad and historical, so its Quality property can be told apart from metric
    // 0, which has none.
    ms[4].good = false;
    ms[4].historical = true;
    // The message timestamp 1700000001000 and seq 7 land in the payload header, apart from the
    // per-metric times.
    const std::string bytes = encode_sparkplug(ms, 1700000001000, 7);
    Unpacked u(bytes);
    ASSERT_NE(u.p, nullptr);
    EXPECT_EQ(u.p->seq, 7u);
    EXPECT_EQ(u.p->timestamp, 1700000001000u);
    ASSERT_EQ(u.p->n_metrics, 7u);
    auto* m = u.p->metrics;
    EXPECT_TRUE(m[0]->boolean_value);
    EXPECT_EQ(static_cast<int32_t>(m[1]->int_value), -5);
    EXPECT_EQ(m[2]->int_value, 4000000000u);
    EXPECT_EQ(m[3]->long_value, 18446744073709551615ull);
    EXPECT_EQ(m[4]->double_value, 230.25);
    EXPECT_TRUE(m[4]->is_historical);
    EXPECT_EQ(quality_of(m[4]), kSpQualityBad);
    EXPECT_EQ(quality_of(m[0]), -1);  // good data carries no quality property
    // The encoder recodes Text values, so the bytes that come back differ from the ones given.
    EXPECT_STREQ(m[5]->string_value, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
    EXPECT_TRUE(m[6]->is_null);
    // A null metric sets is_null and leaves the value oneof empty rather than writing a zero
    // double.
    EXPECT_EQ(m[6]->value_case, ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE__NOT_SET);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(m[i]->alias, i + 1);
        EXPECT_EQ(m[i]->timestamp, 1700000000000u + i);
        EXPECT_EQ(m[i]->datatype, ms[i].datatype);
    }
}

TEST(SparkplugPayload, QualityAndWriteStatusProperties) {
    OutMetric a;
    a.quality = true;
    a.write_status = 0x80050000u;
    // With std::nullopt as seq, the header must report that it has no seq at all.
    const std::string bytes = encode_sparkplug({a}, 1, std::nullopt);
    Unpacked u(bytes);
    ASSERT_NE(u.p, nullptr);
    EXPECT_FALSE(u.p->has_seq);
    auto* m = u.p->metrics[0];
    EXPECT_EQ(quality_of(m), kSpQualityGood);
    // Quality comes first and Write_status second, so keys[1] holds the write result.
    ASSERT_EQ(m->properties->n_keys, 2u);
    EXPECT_STREQ(m->properties->keys[1], "Write_status");
    EXPECT_EQ(m->properties->values[1]->long_value, 0x80050000u);
}

TEST(SparkplugPayload, DecodeCommands) {
    // The rebirth command is addressed by name and the second metric by alias only, as a host
    // sends them.
    OutMetric r;
    r.name = "Node Control/Rebirth";
    r.datatype = kSpBoolean;
    r.value = {ValueKind::Boolean, 1, 0, ""};
    OutMetric t;
    t.alias = 9;
    t.datatype = kSpString;
    t.value = {ValueKind::Text, 0, 0, "on"};
    std::vector<InMetric> in;
    std::optional<uint64_t> seq;
    const std::string bytes = encode_sparkplug({r, t}, 5, 3);
    // The seq pointer is optional; the junk call below passes none.
    ASSERT_TRUE(decode_sparkplug(bytes.data(), bytes.size(), in, &seq));
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(in[0].name, "Node Control/Rebirth");
    EXPECT_EQ(in[0].kind, InMetric::Kind::boolean);
    EXPECT_TRUE(in[0].boolean);
    EXPECT_EQ(in[1].alias, 9u);
    EXPECT_EQ(in[1].text, "on");
    // Four 0xff bytes are not a valid protobuf, so decoding must fail rather than yield metrics.
    const char junk[] = "\xff\xff\xff\xff";
    EXPECT_FALSE(decode_sparkplug(junk, 4, in));
}

TEST(SparkplugPayload, HostState) {
    struct Case {
        const char* text;
        bool ok;
        bool online;
        int64_t ts;
    } cases[] = {
        {R"({"online":true,"timestamp":1700000000000})", true, true, 1700000000000},
        {R"({"online":false,"timestamp":5})", true, false, 5},
        {"ONLINE", true, true, 0},
        {"OFFLINE", true, false, 0},
        {R"({"online":"yes"})", false, false, 0},
        {"[]", false, false, 0},
        {"", false, false, 0},
    };
    // The JSON form gives online and the timestamp; the bare words ONLINE and OFFLINE give ts 0. A
    // non-bool online, an array and an empty text are refused.
    for (const auto& c : cases) {
        // online starts opposite to the expected value and ts starts at -1, so a passing case
        // proves that both were written.
        bool online = !c.online;
        int64_t ts = -1;
        EXPECT_EQ(parse_host_state(c.text, online, ts), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(online, c.online) << c.text;
            EXPECT_EQ(ts, c.ts) << c.text;
        }
    }
}

TEST(JsonPayload, ValuesQualityAndTime) {
    std::vector<JsonEntry> es(6);
    // The key holds a quote, so the encoder must escape it for the reparse below to succeed.
    es[0] = {"Volt\"age", true, false, 1000, {ValueKind::Double, 230.5, 0, ""}};
    es[1] = {"Flag", true, false, 1001, {ValueKind::Boolean, 1, 0, ""}};
    es[2] = {"Big", true, false, 1002, {ValueKind::UInt64, 0, 18446744073709551615ull, ""}};
    // good is false here, so the entry must read quality "bad".
    es[3] = {"Text", false, false, 1003, {ValueKind::Text, 0, 0, "\xc0"}};
    // NaN has no JSON form and must come out as null.
    es[4] = {"NaN", true, false, 1004,
             {ValueKind::Double, std::numeric_limits<double>::quiet_NaN(), 0, ""}};
    es[5] = {"Neg", true, false, 1005, {ValueKind::Int32, -7, 0, ""}};
    const std::string text = encode_json(es);
    rapidjson::Document d;
    d.Parse(text.c_str());
    ASSERT_FALSE(d.HasParseError()) << text;
    EXPECT_EQ(d["Volt\"age"]["value"].GetDouble(), 230.5);
    EXPECT_STREQ(d["Volt\"age"]["quality"].GetString(), "good");
    EXPECT_EQ(d["Volt\"age"]["ts"].GetInt64(), 1000);
    EXPECT_TRUE(d["Flag"]["value"].GetBool());
    // The UInt64 maximum is written as an integer, not a double, so it survives exactly.
    EXPECT_EQ(d["Big"]["value"].GetUint64(), 18446744073709551615ull);
    // The encoder recodes the single input byte into the two bytes expected here.
    EXPECT_STREQ(d["Text"]["value"].GetString(), "\xd0\x90");
    EXPECT_STREQ(d["Text"]["quality"].GetString(), "bad");
    EXPECT_TRUE(d["NaN"]["value"].IsNull());
    EXPECT_EQ(d["Neg"]["value"].GetInt(), -7);
}

}  // namespace
}  // namespace velmord::northbound
