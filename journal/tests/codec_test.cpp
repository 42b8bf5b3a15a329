/*
 * Tests the change codec. encode_change appends changes to a blob and carries a CodecState, built
 * from a seq and a time, from one change to the next. decode_all or a Decoder reads the blob back,
 * starting from a state equal to the one the encoder started with. The tests check that every
 * value kind survives a round trip with and without tag ids, that slowly rising meter values stay
 * small, and that a change without a value or a cut blob decodes only whole changes.
 */
#include "journal/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace velmord::journal {
namespace {

// Fields the test does not pass default to zero or empty, which suits the kinds that do not use
// them.
Change make(uint64_t seq, uint32_t tag, int64_t t, bool good, ValueKind k, double num = 0,
            uint64_t u64 = 0, std::string text = {}) {
    Change c;
    c.seq = seq;
    c.tag_id = tag;
    c.time_ms = t;
    c.good = good;
    c.kind = k;
    c.number = num;
    c.u64 = u64;
    c.text = std::move(text);
    return c;
}

// Compares doubles bit for bit, so NaN matches itself and -0.0 differs from 0.0. Plain == cannot
// tell these cases apart.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Codec, RoundTripsEveryKindAndForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Change> in = {
        make(10, 1, 1700000000000, true, ValueKind::Double, 1234.56),
        make(11, 2, 1700000000000, true, ValueKind::Double, -0.001),
        make(12, 70000, 1700000000001, true, ValueKind::Double, 0.1 + 0.2),  // raw bytes
        make(13, 1, 1699999999000, true, ValueKind::Double, -0.0),           // time goes back
        make(14, 1, 1700000000002, true, ValueKind::Double, nan),
        make(15, 1, 1700000000002, true, ValueKind::Double, 1e300),
        make(20, 3, 1700000000003, false, ValueKind::Boolean, 1),  // seq jump
        make(21, 3, 1700000000003, true, ValueKind::Boolean, 0),
        make(22, 4, 1700000000004, true, ValueKind::Int32, -2147483648.0),
        make(23, 5, 1700000000005, true, ValueKind::UInt32, 4294967295.0),
        make(24, 6, 1700000000006, true, ValueKind::UInt64, 0, UINT64_MAX, ""),
        make(25, 7, 1700000000007, true, ValueKind::Text, 0, 0, std::string("\xd1\xf7\x00x", 4)),
        make(1000000, 7, -5, true, ValueKind::Text, 0, 0, ""),
    };
    // in[10] is the UInt64 change. Only its u64 is compared below, so this number is not checked.
    in[10].number = static_cast<double>(UINT64_MAX);
    for (bool with_tag : {true, false}) {
        std::string blob;
        // The start state is one seq before the first change, with the first change's time.
        // Decoding restarts from an equal, fresh state because st has been moved on by the
        // encodes.
        CodecState st{in[0].seq - 1, in[0].time_ms};
        for (const auto& c : in) encode_change(blob, st, c, true, with_tag);
        std::vector<Change> out;
        ASSERT_TRUE(decode_all(blob, CodecState{in[0].seq - 1, in[0].time_ms}, with_tag, out));
        ASSERT_EQ(out.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].seq, in[i].seq);
            // With with_tag false no tag id is checked, so tag_id is not compared in that pass.
            if (with_tag) {
                EXPECT_EQ(out[i].tag_id, in[i].tag_id);
            }
            EXPECT_EQ(out[i].time_ms, in[i].time_ms);
            EXPECT_EQ(out[i].good, in[i].good);
            EXPECT_EQ(out[i].kind, in[i].kind);
            // Double is compared by bits. Boolean, Int32 and UInt32 are compared by the value of
            // number.
            if (in[i].kind == ValueKind::Double)
                EXPECT_TRUE(same_bits(out[i].number, in[i].number)) << in[i].number;
            else if (in[i].kind == ValueKind::UInt64)
                EXPECT_EQ(out[i].u64, in[i].u64);
            else if (in[i].kind == ValueKind::Text)
                EXPECT_EQ(out[i].text, in[i].text);
            else
                EXPECT_EQ(out[i].number, in[i].number);
        }
    }
}

// Each step adds one second and 0.03 to the value, starting at 52341.17, with a value and without
// a tag id.
TEST(Codec, MeterReadingsStaySmall) {
    // A meter's energy counter in kWh with two decimals (read as hundredths), one change a
    // second.
    std::string blob;
    CodecState st{0, 1700000000000};
    for (int i = 0; i < 1000; ++i)
        encode_change(blob, st,
                      make(static_cast<uint64_t>(i + 1), 12, 1700000000000 + i * 1000, true,
                           ValueKind::Double, (5234117 + 3 * i) / 100.0),
                      true, false);
    // The blob holds at most 7 bytes per change on average.
    EXPECT_LE(blob.size(), 1000u * 7);
}

TEST(Codec, NoValueAndTruncatedData) {
    std::string blob;
    CodecState st{0, 0};
    // The fourth argument false encodes this change without a value.
    encode_change(blob, st, make(1, 1, 5, false, ValueKind::Double), false, true);
    encode_change(blob, st, make(2, 1, 6, true, ValueKind::Text, 0, 0, "abcdef"), true, true);
    // A Decoder yields one change per next() and reports through has_value whether that change
    // carried a value.
    Decoder d(blob, CodecState{0, 0}, true);
    Change c;
    bool has_value = true;
    ASSERT_TRUE(d.next(c, &has_value));
    EXPECT_FALSE(has_value);
    EXPECT_FALSE(c.good);
    // Every cut of the blob either decodes whole changes or reports malformed data.
    for (size_t cut = 1; cut < blob.size(); ++cut) {
        std::vector<Change> out;
        bool ok = decode_all(std::string_view(blob).substr(0, cut), CodecState{0, 0}, true, out);
        EXPECT_FALSE(ok && out.size() == 2) << cut;
        EXPECT_LE(out.size(), 1u);
    }
}

}  // namespace
}  // namespace velmord::journal
