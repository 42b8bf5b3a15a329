// The register map: value conversion in every type and order, merged read plans, tag and entry
// reading.
#include "drivers/modbus/modbus_map.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>

#include "config/tags.h"
#include "drivers/driver.h"
#include "drivers/modbus/modbus.h"

namespace velmord {
namespace {

// Scale 1 and offset 0 are left at their defaults, so decoded numbers in these tests equal the raw
// values.
ModbusTag tag(ModbusType type, ModbusOrder order = ModbusOrder::ABCD, int32_t address = 0,
              int32_t function = 3) {
    ModbusTag t;
    t.name = "t";
    t.type = type;
    t.order = order;
    t.address = address;
    t.function = function;
    return t;
}

// Register words of well-known values as devices send them in each order: 123.456f is 0x42F6E979,
// 0x0102030405060708 is a 64-bit pattern whose bytes name their position.
TEST(ModbusMap, DecodesKnownWordsInEveryOrder) {
    struct Case {
        ModbusType type;
        ModbusOrder order;
        std::vector<uint16_t> words;
        double want;
    };
    // Beyond 2^53 a double cannot carry the value: checked through the exact u64 below.
    const double u64 = 0.0;
    // Uint64 rows are checked through .u64 in the loop, so their want field is never compared.
    const Case cases[] = {
        {ModbusType::Float32, ModbusOrder::ABCD, {0x42F6, 0xE979}, 123.456f},
        {ModbusType::Float32, ModbusOrder::CDAB, {0xE979, 0x42F6}, 123.456f},
        {ModbusType::Float32, ModbusOrder::BADC, {0xF642, 0x79E9}, 123.456f},
        {ModbusType::Float32, ModbusOrder::DCBA, {0x79E9, 0xF642}, 123.456f},
        {ModbusType::Int32, ModbusOrder::CDAB, {0xFFFE, 0xFFFF}, -2},
        {ModbusType::Uint32, ModbusOrder::ABCD, {0xFFFF, 0xFFFE}, 4294967294.0},
        {ModbusType::Int16, ModbusOrder::ABCD, {0xFFFE}, -2},
        {ModbusType::Int16, ModbusOrder::BADC, {0xFEFF}, -2},
        {ModbusType::Uint16, ModbusOrder::DCBA, {0x3412}, 0x1234},
        {ModbusType::Uint64, ModbusOrder::ABCD, {0x0102, 0x0304, 0x0506, 0x0708}, u64},
        {ModbusType::Uint64, ModbusOrder::CDAB, {0x0708, 0x0506, 0x0304, 0x0102}, u64},
        {ModbusType::Uint64, ModbusOrder::BADC, {0x0201, 0x0403, 0x0605, 0x0807}, u64},
        {ModbusType::Uint64, ModbusOrder::DCBA, {0x0807, 0x0605, 0x0403, 0x0201}, u64},
        {ModbusType::Int64, ModbusOrder::ABCD, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFF6}, -10},
        {ModbusType::Float64, ModbusOrder::ABCD, {0x4009, 0x21FB, 0x5444, 0x2D18}, M_PI},
        {ModbusType::Float64, ModbusOrder::CDAB, {0x2D18, 0x5444, 0x21FB, 0x4009}, M_PI},
    };
    // Each other row is decoded and then encoded back to the same words. That shows
    // to_device_order and from_device_order undo each other for that order; for example, Float32
    // BADC {0xF642, 0x79E9} becomes {0x42F6, 0xE979} before packing.
    for (const Case& c : cases) {
        const ModbusTag t = tag(c.type, c.order);
        // Uint64 rows skip the round trip because their value exceeds 2^53, so no double passed to
        // modbus_encode_words can carry it.
        if (c.type == ModbusType::Uint64) {
            EXPECT_EQ(modbus_decode_words(t, c.words.data()).u64, 0x0102030405060708ull)
                << modbus_order_name(c.order);
            continue;
        }
        EXPECT_EQ(modbus_decode_words(t, c.words.data()).number, c.want)
            << modbus_type_name(c.type) << " " << modbus_order_name(c.order);
        // And the same words back from the value.
        auto words = modbus_encode_words(t, c.want);
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(*words, c.words) << modbus_type_name(c.type) << " " << modbus_order_name(c.order);
    }
    // All ones would round to 2^64 as a double; u64 must still give every bit.
    ModbusTag big = tag(ModbusType::Uint64);
    const uint16_t max[] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    EXPECT_EQ(modbus_decode_words(big, max).u64, 0xFFFFFFFFFFFFFFFFull);  // exact, not via double
}

TEST(ModbusMap, BitsOfRegistersScaleAndOffset) {
    ModbusTag b = tag(ModbusType::Bool);
    // Only bits 15 and 0 are set.
    const uint16_t w = 0x8001;
    EXPECT_TRUE(modbus_decode_words(b, &w).flag);  // no Bit: any bit set
    b.bit = 15;
    EXPECT_TRUE(modbus_decode_words(b, &w).flag);
    b.bit = 1;
    EXPECT_FALSE(modbus_decode_words(b, &w).flag);

    ModbusTag s = tag(ModbusType::Int16);
    s.scale = 0.1;
    s.offset = -40;
    const uint16_t raw = 635;
    // 635 * 0.1 - 40 = 23.5. EXPECT_DOUBLE_EQ allows for the inexact 0.1.
    EXPECT_DOUBLE_EQ(modbus_decode_words(s, &raw).number, 23.5);
    auto back = modbus_encode_words(s, 23.5);
    ASSERT_TRUE(back);
    // (23.5 + 40) / 0.1 is only close to 635 in binary; nearbyint brings it back to exactly 635.
    EXPECT_EQ((*back)[0], 635);
}

TEST(ModbusMap, EncodeRefusesWhatTheTypeCannotHold) {
    struct Case {
        ModbusType type;
        double value;
        bool fits;
    };
    // Rounding comes before the range check: -32768.4 and 65535.4 fit, while -0.6 rounds to -1 and
    // fails Uint64. 9.3e18 is above 2^63, 1e39 is above float's maximum, and NaN and INFINITY are
    // refused before any type is considered.
    const Case cases[] = {
        {ModbusType::Int16, 32767, true},          {ModbusType::Int16, 32768, false},
        {ModbusType::Int16, -32768.4, true},       {ModbusType::Uint16, -1, false},
        {ModbusType::Uint16, 65535.4, true},       {ModbusType::Uint32, 4294967296.0, false},
        {ModbusType::Int32, -2147483649.0, false}, {ModbusType::Uint64, -0.6, false},
        {ModbusType::Int64, 9.3e18, false},        {ModbusType::Float32, 1e39, false},
        {ModbusType::Float64, 1e300, true},        {ModbusType::Float64, NAN, false},
        {ModbusType::Int32, INFINITY, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modbus_encode_words(tag(c.type), c.value).has_value(), c.fits)
            << modbus_type_name(c.type) << " " << c.value;
}

TEST(ModbusMap, PublishedTypes) {
    EXPECT_EQ(modbus_ua_type(tag(ModbusType::Bool)), kUaBoolean);
    // uint16 is published as Int32, not as an unsigned type.
    EXPECT_EQ(modbus_ua_type(tag(ModbusType::Uint16)), kUaInt32);
    EXPECT_EQ(modbus_ua_type(tag(ModbusType::Uint32)), kUaUInt32);
    EXPECT_EQ(modbus_ua_type(tag(ModbusType::Uint64)), kUaUInt64);
    EXPECT_EQ(modbus_ua_type(tag(ModbusType::Int64)), kUaDouble);
    ModbusTag scaled = tag(ModbusType::Uint32);
    scaled.scale = 0.01;
    EXPECT_EQ(modbus_ua_type(scaled), kUaDouble);
}

struct Span {
    int32_t function, address;
    ModbusType type;
};
// Mirrors ModbusBlock with a defaulted ==, which ModbusBlock lacks, so a whole plan compares in
// one EXPECT_EQ.
struct Planned {
    int32_t function, start, count;
    std::vector<size_t> tags;
    bool operator==(const Planned&) const = default;
};

// Tags are built in spans order, so the indexes in each expected plan are positions in spans.
std::vector<Planned> plan(const std::vector<Span>& spans, int32_t gap) {
    std::vector<ModbusTag> tags;
    for (const Span& s : spans)
        tags.push_back(tag(s.type, ModbusOrder::ABCD, s.address, s.function));
    std::vector<Planned> out;
    for (const ModbusBlock& b : modbus_plan_reads(tags, gap))
        out.push_back({b.function, b.start, b.count, b.tags});
    return out;
}

TEST(ModbusMap, PlansMergedReads) {
    using T = ModbusType;
    struct Case {
        const char* what;
        std::vector<Span> spans;
        int32_t gap;
        std::vector<Planned> want;
    };
    // In the first case, sorting gives indexes 1, 2, 0 and addresses 0, 1, 2..3, so one block
    // spans 0..4. Blocks follow the sort key, so functions come out as 1, 2, 3, 4. A float32 at
    // 123 ends exactly at 125 and merges; a uint16 at 125 would make 126. The float64 at 122 would
    // end at 126, so it starts anew. The uint64 at 10 ends at 14, so the tags at 11 and 12 have
    // negative gaps and merge at gap 0.
    const Case cases[] = {
        {"adjacent registers, any order",
         {{3, 2, T::Float32}, {3, 0, T::Uint16}, {3, 1, T::Int16}},
         0,
         {{3, 0, 4, {1, 2, 0}}}},
        {"a gap larger than Max_gap splits",
         {{3, 0, T::Uint16}, {3, 3, T::Uint16}},
         1,
         {{3, 0, 1, {0}}, {3, 3, 1, {1}}}},
        {"a gap within Max_gap is read along",
         {{3, 0, T::Uint16}, {3, 3, T::Uint16}},
         2,
         {{3, 0, 4, {0, 1}}}},
        {"functions never share a request",
         {{3, 0, T::Uint16}, {4, 1, T::Uint16}, {1, 0, T::Bool}, {2, 1, T::Bool}},
         10,
         {{1, 0, 1, {2}}, {2, 1, 1, {3}}, {3, 0, 1, {0}}, {4, 1, 1, {1}}}},
        {"125 registers at most",
         {{4, 0, T::Uint16}, {4, 123, T::Float32}, {4, 125, T::Uint16}},
         200,
         {{4, 0, 125, {0, 1}}, {4, 125, 1, {2}}}},
        {"a value that would cross the limit starts the next request",
         {{4, 0, T::Uint16}, {4, 122, T::Float64}},
         200,
         {{4, 0, 1, {0}}, {4, 122, 4, {1}}}},
        {"2000 bits at most",
         {{1, 0, T::Bool}, {1, 1999, T::Bool}, {1, 2000, T::Bool}},
         2000,
         {{1, 0, 2000, {0, 1}}, {1, 2000, 1, {2}}}},
        {"overlapping tags share a request",
         {{3, 10, T::Uint64}, {3, 11, T::Uint16}, {3, 12, T::Bool}},
         0,
         {{3, 10, 4, {0, 1, 2}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan(c.spans, c.gap), c.want) << c.what;
}

TEST(ModbusMap, SplitGivesOneRequestPerSpan) {
    std::vector<ModbusTag> tags{tag(ModbusType::Bool, ModbusOrder::ABCD, 5),
                                tag(ModbusType::Float32, ModbusOrder::ABCD, 7),
                                tag(ModbusType::Bool, ModbusOrder::ABCD, 5)};
    tags[0].bit = 0;
    tags[2].bit = 3;
    // stable_sort puts tag 0 before tag 2 at address 5, then tag 1 at 7. The gap 9 - 7 is not what
    // matters; 7 - 6 = 1 is within 5, so all three form one block 5..9.
    const auto blocks = modbus_plan_reads(tags, 5);
    ASSERT_EQ(blocks.size(), 1u);
    const auto parts = modbus_split_block(blocks[0], tags);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, 5);
    EXPECT_EQ(parts[0].count, 1);
    // Both bools share span (5, 1) and so one request, in their order within the block.
    EXPECT_EQ(parts[0].tags, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(parts[1].start, 7);
    EXPECT_EQ(parts[1].count, 2);
}

TEST(ModbusMap, ReadsTagsAndNamesWhatIsWrong) {
    struct Case {
        const char* json;
        const char* problem;  // empty: accepted
    };
    // problem is a substring looked for in the reported text, so each row pins one check. Texts
    // such as "4", "7" and "0.5" show that numbers may come as strings. 65532 uint64 is accepted
    // because it ends exactly at 65536.
    const Case cases[] = {
        {R"({"Name":"a","Function":3,"Address":7,"Type":"float32","Order":"CDAB","Scale":"0.5","Offset":1,"Writable":"True"})",
         ""},
        {R"({"Name":"a","Function":"4","Address":"7"})", ""},
        {R"({"Name":"a","Function":1,"Address":0})", ""},
        {R"({"Name":"a","Function":3,"Address":1,"Type":"bool","Bit":15})", ""},
        {R"({"Function":3,"Address":1})", "no \"Name\""},
        {R"({"Name":"a","Function":5,"Address":1})", "\"Function\""},
        {R"({"Name":"a","Function":3})", "\"Address\""},
        {R"({"Name":"a","Function":3,"Address":65536})", "\"Address\""},
        {R"({"Name":"a","Function":3,"Address":65535,"Type":"int32"})", "past register 65535"},
        {R"({"Name":"a","Function":3,"Address":65532,"Type":"uint64"})", ""},
        {R"({"Name":"a","Function":3,"Address":1,"Type":"real"})", "\"Type\" \"real\""},
        {R"({"Name":"a","Function":2,"Address":1,"Type":"int16"})", "must be \"bool\""},
        {R"({"Name":"a","Function":3,"Address":1,"Order":"ABDC"})", "\"Order\""},
        {R"({"Name":"a","Function":3,"Address":1,"Type":"bool","Bit":16})", "\"Bit\""},
        {R"({"Name":"a","Function":3,"Address":1,"Type":"int16","Bit":2})", "needs \"Type\""},
        {R"({"Name":"a","Function":3,"Address":1,"Scale":0})", "\"Scale\""},
        {R"({"Name":"a","Function":3,"Address":1,"Offset":"x"})", "\"Offset\""},
        {R"({"Name":"a","Function":4,"Address":1,"Writable":"True"})", "read-only"},
    };
    for (const Case& c : cases) {
        rapidjson::Document d;
        d.Parse(c.json);
        ASSERT_FALSE(d.HasParseError()) << c.json;
        const ModbusTagRead r = modbus_read_tag(d);
        // An empty expected problem means the element must be accepted.
        if (*c.problem == '\0') {
            EXPECT_TRUE(r.tag.has_value()) << c.json << ": " << r.problem;
        } else {
            EXPECT_FALSE(r.tag.has_value()) << c.json;
            EXPECT_NE(r.problem.find(c.problem), std::string::npos) << c.json << ": " << r.problem;
        }
    }
    // The first row is parsed again to check the stored fields, including Scale given as the text
    // "0.5".
    rapidjson::Document d;
    d.Parse(cases[0].json);
    const ModbusTag t = *modbus_read_tag(d).tag;
    EXPECT_EQ(t.type, ModbusType::Float32);
    EXPECT_EQ(t.order, ModbusOrder::CDAB);
    EXPECT_EQ(t.scale, 0.5);
    EXPECT_EQ(t.offset, 1.0);
    EXPECT_TRUE(t.writable);
}

// Wraps the given Params members and tags array into one driver entry for modbus_read_params.
// Parse errors are not checked here.
rapidjson::Document entry(const std::string& params, const std::string& tags = "[]") {
    rapidjson::Document d;
    const std::string text =
        R"({"Driver_Name":"modbus","Params":[)" + params + R"(],"tags":)" + tags + "}";
    d.Parse(text.c_str());
    return d;
}

TEST(ModbusParams, DefaultsRefusalsAndSkippedTags) {
    // With only IP_addr given, the device is TCP and every other parameter takes the default
    // checked below.
    auto tcp = modbus_read_params(entry(R"({"Name":"IP_addr","Value":"127.0.0.1"})"));
    EXPECT_FALSE(tcp.rtu);
    EXPECT_EQ(tcp.Port, 502);
    EXPECT_EQ(tcp.Unit_id, 1);
    EXPECT_EQ(tcp.Timeout, 1000);
    EXPECT_EQ(tcp.Interval, 1);
    EXPECT_EQ(tcp.Max_gap, 0);

    // An RTU line with Stop_bits as text and a lowercase parity. The second tag has an unknown
    // Type, so it is expected to be skipped without refusing the device.
    auto rtu = modbus_read_params(entry(
        R"({"Name":"Mode","Value":"rtu"},{"Name":"Com_port","Value":"/dev/ttyUSB1"},)"
        R"({"Name":"Parity","Value":"e"},{"Name":"Baud","Value":19200},{"Name":"Stop_bits","Value":"2"})",
        R"([{"Name":"ok","Address":1},{"Name":"bad","Address":1,"Type":"x"}])"));
    EXPECT_TRUE(rtu.rtu);
    EXPECT_EQ(rtu.Com_port, "ttyUSB1");  // the line's name, as the meters give it
    EXPECT_EQ(rtu.Parity, "E");
    EXPECT_EQ(rtu.Baud, 19200);
    EXPECT_EQ(rtu.Stop_bits, 2);
    ASSERT_EQ(rtu.tags.size(), 1u);
    ASSERT_EQ(rtu.skipped.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the skipped line begins
    // with the tag's path.
    EXPECT_EQ(rtu.skipped[0].rfind("/tags/1: ", 0), 0u) << rtu.skipped[0];

    // Each entry is expected to throw DeviceRefused. Baud 14400 and an RTU Unit_id of 0 lie inside
    // the driver table's ranges yet are still expected to be refused, as is "50x", which is not a
    // whole number.
    const char* refused[] = {
        R"({"Name":"Mode","Value":"ascii"},{"Name":"IP_addr","Value":"h"})",
        R"({"Name":"Mode","Value":"tcp"})",
        R"({"Name":"Mode","Value":"rtu"})",
        R"({"Name":"IP_addr","Value":"h"},{"Name":"Port","Value":"0"})",
        R"({"Name":"IP_addr","Value":"h"},{"Name":"Port","Value":"50x"})",
        R"({"Name":"IP_addr","Value":"h"},{"Name":"Unit_id","Value":256})",
        R"({"Name":"Mode","Value":"rtu"},{"Name":"Com_port","Value":"x"},{"Name":"Unit_id","Value":0})",
        R"({"Name":"Mode","Value":"rtu"},{"Name":"Com_port","Value":"x"},{"Name":"Baud","Value":14400})",
        R"({"Name":"Mode","Value":"rtu"},{"Name":"Com_port","Value":"x"},{"Name":"Parity","Value":"M"})",
        R"({"Name":"IP_addr","Value":"h"},{"Name":"Stop_bits","Value":3})",
        R"({"Name":"IP_addr","Value":"h"},{"Name":"Timeout","Value":0})",
        R"({"Name":"IP_addr","Value":"h"},{"Name":"Max_gap","Value":-1})",
    };
    for (const char* p : refused) EXPECT_THROW(modbus_read_params(entry(p)), DeviceRefused) << p;
}

}  // namespace
}  // namespace velmord
