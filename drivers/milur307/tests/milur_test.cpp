// Frames, value decoding, password parsing, tag list and parameter reading of the Milur 307 driver.
#include "drivers/milur307/milur.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "drivers/line/tests/cp1251.h"
#include "drivers/line/transport.h"
#include "drivers/milur307/milur_proto.h"
#include "drivers/milur307/milur_tags_list.h"

namespace velmord {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC-16/Modbus of every byte already in the vector, low byte first and then high
// byte, so expected frames can be written without their check bytes. For the read-clock body
// {0x1F, 0x01, 0x0E} this yields 0xC0, 0x52, the same pair that milur_append_crc produces below.
Bytes with_crc(Bytes b) {
    uint16_t crc = crc16_modbus(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// Copies the first len bytes a frame builder wrote, so its output can be compared as a vector; len
// is the builder's return value and must not exceed the buffer.
Bytes frame(int32_t len, const uint8_t* buf) {
    return Bytes(buf, buf + len);
}

TEST(MilurFrames, RequestFrames) {
    uint8_t buf[32];
    int32_t n = milur_read_clock_frame(buf, 31);
    EXPECT_EQ(frame(n, buf), (Bytes{0x1F, 0x01, 0x0E, 0xC0, 0x52}));

    MilurPassword pw{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The third argument shows up as the byte after command 0x08, followed by the six password
    // bytes and the CRC: 2 + 1 + 6 + 2 = 11 bytes.
    n = milur_session_frame(buf, 31, 1, pw);
    EXPECT_EQ(frame(n, buf), with_crc({0x1F, 0x08, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    EXPECT_EQ(n, 11);

    const auto& l = milur_tag_list();
    // The read request is the address passed (7 here), the tag's command and its parameter id (166
    // for tag 63), then the check bytes.
    n = milur_read_frame(buf, 7, l.at(63).command, l.at(63).parameter_id);
    EXPECT_EQ(frame(n, buf), with_crc({0x07, 0x01, 166}));

    std::tm tm{};
    tm.tm_sec = 58;
    tm.tm_min = 30;
    tm.tm_hour = 13;
    tm.tm_wday = 0;  // Sunday
    tm.tm_mday = 29;
    tm.tm_mon = 1;
    tm.tm_year = 124;
    // Fields go out as seconds, minutes, hours, then 1 for Sunday (tm_wday 0), day 29, month 2
    // (tm_mon 1) and 24 (tm_year 124), followed by the CRC, 12 bytes in all.
    n = milur_set_clock_frame(buf, 31, tm);
    EXPECT_EQ(frame(n, buf), with_crc({0x1F, 0x0A, 0x0E, 58, 30, 13, 1, 29, 2, 24}));
    EXPECT_EQ(n, 12);

    uint8_t crc_buf[8] = {0x1F, 0x01, 0x0E};
    int32_t len = 3;
    // Appends in place and moves len on by two, so the buffer must have two spare bytes past len.
    milur_append_crc(crc_buf, len);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(crc_buf[3], 0xC0);
    EXPECT_EQ(crc_buf[4], 0x52);
}

TEST(MilurFrames, ReplyAcceptance) {
    // The request's check bytes are zero, yet the good reply is still accepted, so acceptance
    // compares only the request's leading bytes against the reply's echo.
    const uint8_t req[] = {0x1F, 0x01, 106, 0, 0};
    Bytes good = with_crc({0x1F, 0x01, 106, 4, 0xE8, 0x03, 0x00, 0x00});
    Bytes swapped = good;
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    Bytes other_id = with_crc({0x1F, 0x01, 107, 4, 0xE8, 0x03, 0x00, 0x00});
    Bytes other_cmd = with_crc({0x1F, 0x0A, 106, 4, 0xE8, 0x03, 0x00, 0x00});
    Bytes short_value = with_crc({0x1F, 0x01, 106, 4, 0xE8, 0x03});
    Bytes other_meter = with_crc({0x20, 0x01, 106, 4, 0xE8, 0x03, 0x00, 0x00});
    struct Case {
        const char* what;
        Bytes reply;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"good", good, true},
        {"check bytes swapped", swapped, false},
        {"other parameter id", other_id, false},
        {"other command", other_cmd, false},
        {"value bytes missing", short_value, false},
        {"other meter's address", other_meter, false},
        {"two bytes", Bytes{0x1F, 0x01}, false},
        {"nothing", Bytes{}, false},
    };
    // The last argument is the value length the tag expects; a reply carrying only two of those
    // four bytes must be refused even though its own CRC is right.
    for (const auto& c : cases)
        EXPECT_EQ(milur_read_reply_ok(c.reply.data(), static_cast<int32_t>(c.reply.size()), req, 4),
                  c.ok)
            << c.what;

    const uint8_t session_req[] = {0x1F, 0x08};
    // milur_reply_to matches address and command against the request; the one-byte case shows a
    // reply too short to hold both is refused rather than read past.
    EXPECT_TRUE(milur_reply_to(with_crc({0x1F, 0x08, 0x00}).data(), 5, session_req));
    EXPECT_FALSE(milur_reply_to(with_crc({0x1E, 0x08, 0x00}).data(), 5, session_req));
    EXPECT_FALSE(milur_reply_to(with_crc({0x1F, 0x01, 0x00}).data(), 5, session_req));
    EXPECT_FALSE(milur_reply_to(session_req, 1, session_req));
    Bytes session = with_crc({0x1F, 0x08, 0x00});
    EXPECT_TRUE(milur_session_ok(session.data(), 5));
    EXPECT_FALSE(milur_session_ok(session.data(), 2));
    // Index 3 is the first check byte, so flipping one bit of it makes the CRC wrong and the
    // session reply must be refused.
    session[3] ^= 1;
    EXPECT_FALSE(milur_session_ok(session.data(), 5));

    Bytes clock = {0x1F, 0x01, 0x0E, 7, 10, 20, 13, 1, 29, 2, 24, 0};  // check bytes not examined
    EXPECT_TRUE(milur_clock_reply_ok(clock.data(), 12));
    EXPECT_FALSE(milur_clock_reply_ok(clock.data(), 11));
    // 0x0F in place of the clock parameter byte 0x0E refuses the reply even at the full 12 bytes.
    clock[2] = 0x0F;
    EXPECT_FALSE(milur_clock_reply_ok(clock.data(), 12));
}

// Value bytes are little-endian. For non-energy ids the scale follows the parameter id, not the
// factor argument: 0xE8 0x03 0x00 0x00 (1000) decodes as 1.0 for id 40 but as 10.0 for id 106.
// Three-byte values are signed, so 0xFFFFFF gives -0.001. Energy values are packed decimal read
// from the last byte to the first: 21 43 65 87 gives the digits 78563412, and the factor scales
// them. A non-decimal nibble (0x2A, 0xF7) or a length of 5 gives 0.
TEST(MilurDecode, EveryValueLength) {
    struct Case {
        Bytes d;
        uint8_t id;
        int len;
        bool energy;
        double factor;
        double value;
    };
    const std::vector<Case> cases = {
        {{0x05}, 10, 1, false, 0.01, 5},
        {{0x01, 0x02}, 10, 2, false, 0.01, 258},
        {{0x18, 0x56, 0x03}, 100, 3, false, 0.01, 218.648},
        {{0xFF, 0xFF, 0xFF}, 100, 3, false, 0.01, -0.001},
        {{0xE8, 0x03, 0x00, 0x00}, 40, 4, false, 0.01, 1.0},
        {{0xE8, 0x03, 0x00, 0x00}, 106, 4, false, 0.01, 10.0},
        {{0x18, 0xFC, 0xFF, 0xFF}, 110, 4, false, 0.01, -10.0},
        {{0x21, 0x43, 0x65, 0x87}, 118, 4, true, 0.01, 785634.12},
        {{0x21, 0x43, 0x65, 0x87}, 118, 4, true, 0.001, 78563.412},
        {{0x2A, 0x43, 0x65, 0x87}, 118, 4, true, 0.01, 0},
        {{0x21, 0x43, 0x65, 0xF7}, 118, 4, true, 0.01, 0},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, 10, 5, false, 0.01, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(milur_decode_value(c.d.data(), c.id, c.len, c.energy, c.factor), c.value, 1e-9)
            << "id " << int(c.id) << " len " << c.len;
}

// A password is six hex pairs, upper or lower case, separated by spaces or colons. Text is split
// at ';' and the last six-byte group found is used; "1;2" and bare text before a group are
// skipped. Five or seven pairs, or an empty string, give no value.
TEST(MilurPassword, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        MilurPassword pw;
    };
    const std::vector<Case> cases = {
        {"01 02 03 04 05 06", true, {1, 2, 3, 4, 5, 6}},
        {"aa:BB:cc:DD:ee:FF", true, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"1;   01 02 03 04 05 0A", true, {1, 2, 3, 4, 5, 0x0A}},
        {"x;y;01 02 03 04 05 06;", true, {1, 2, 3, 4, 5, 6}},
        {"01 02 03 04 05 06;abc", true, {1, 2, 3, 4, 5, 6}},  // a short remainder ends the list
        {"zz 02 03 04 05 06", true, {0, 2, 3, 4, 5, 6}},      // other characters count as 0
        {"01 02 03 04 05", false, {}},
        {"01 02 03 04 05 06 07", false, {}},
        {"", false, {}},
        {"01 02 03 04 05 06;11 12 13 14 15 16", true, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16}},
    };
    for (const auto& c : cases) {
        auto pw = milur_parse_password(c.text);
        EXPECT_EQ(pw.has_value(), c.ok) << c.text;
        // The bytes are compared only when a value was both expected and returned; a mismatch in
        // has_value is already reported one line up.
        if (pw && c.ok) {
            EXPECT_EQ(*pw, c.pw) << c.text;
        }
    }
}

// Offsets 4, 5, 6, 8, 9 and 10 of the reply carry seconds, minutes, hours, day, month and
// two-digit year. The expected fields show that month 2 becomes tm_mon 1 and year 24 becomes
// tm_year 124.
TEST(MilurClock, ReplyToTime) {
    Bytes ok = {0x1F, 0x01, 0x0E, 7, 10, 20, 13, 5, 29, 2, 24, 0, 0};
    auto t = milur_clock_of_reply(ok.data(), 13);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->tm_year, 124);
    EXPECT_EQ(t->tm_mon, 1);
    EXPECT_EQ(t->tm_mday, 29);
    EXPECT_EQ(t->tm_hour, 13);
    EXPECT_EQ(t->tm_min, 20);
    EXPECT_EQ(t->tm_sec, 10);
    // Each position is set to the first out-of-range value: month 13, day 0, hour 24, minute 60.
    for (auto [pos, val] :
         std::vector<std::pair<size_t, uint8_t>>{{9, 13}, {8, 0}, {6, 24}, {5, 60}}) {
        Bytes bad = ok;
        bad[pos] = val;
        EXPECT_FALSE(milur_clock_of_reply(bad.data(), 13).has_value()) << pos;
    }
    // Day 29 of February 2024 is accepted above and day 30 is refused, so the day is checked
    // against the month's real length, leap years included.
    Bytes feb30 = ok;
    feb30[8] = 30;
    EXPECT_FALSE(milur_clock_of_reply(feb30.data(), 13).has_value());
}

TEST(MilurClock, CheckedOncePerDaySetBeyondTenSeconds) {
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::system_clock::now();
    // 23:59:59.900 after the last check is not yet due, while one millisecond later is; an empty
    // (epoch) last check is always due.
    const auto day = std::chrono::hours(23) + std::chrono::minutes(59) + milliseconds(59900);
    EXPECT_TRUE(milur_clock_sync_due({}, t0));
    EXPECT_FALSE(milur_clock_sync_due(t0, t0 + day));
    EXPECT_TRUE(milur_clock_sync_due(t0, t0 + day + milliseconds(1)));

    // Host time is 23:59:55 on 31 December 2024, so any positive offset of five seconds or more
    // carries the meter into 2025. The clock must be set only when the difference exceeds ten
    // seconds either way.
    std::tm host{};
    host.tm_year = 124;
    host.tm_mon = 11;
    host.tm_mday = 31;
    host.tm_hour = 23;
    host.tm_min = 59;
    host.tm_sec = 55;
    struct Case {
        int offset_s;
        bool set;
    };
    for (const auto& c : std::vector<Case>{{0, false},
                                           {8, false},
                                           {10, false},
                                           {-10, false},
                                           {11, true},
                                           {-11, true},
                                           {3600, true}}) {
        std::tm meter = host;
        meter.tm_sec += c.offset_s;  // normalised by hand below
        // Worked example for offset 3600: total 89995 s, days 1, remainder 3595 s, giving 00:59:55
        // on 1 January 2025.
        int64_t total = meter.tm_hour * 3600 + meter.tm_min * 60 + meter.tm_sec;
        int days = static_cast<int>(total / 86400) - (total < 0 ? 1 : 0);
        total -= static_cast<int64_t>(days) * 86400;
        meter.tm_hour = static_cast<int>(total / 3600);
        meter.tm_min = static_cast<int>(total / 60 % 60);
        meter.tm_sec = static_cast<int>(total % 60);
        // With the host on the last day of the year, a forward roll of one day always lands in
        // January of the next year.
        if (days > 0) {  // past midnight on New Year's Eve
            meter.tm_year += 1;
            meter.tm_mon = 0;
            meter.tm_mday = days;
        }
        EXPECT_EQ(milur_clock_needs_set(meter, host), c.set) << c.offset_s;
    }
}

TEST(MilurTagList, Entries) {
    // Entry 0 is the "Alarm" tag with value type 0 and no access text; the readable tags are
    // numbered 1..63, and at(64) returns an entry with an empty name rather than failing.
    const auto& l = milur_tag_list();
    EXPECT_EQ(l.count, 63);
    EXPECT_EQ(l.at(0).Name, "Alarm");
    EXPECT_EQ(l.at(0).value_type, 0);
    EXPECT_EQ(l.at(0).ReadWrite, "");
    struct Case {
        int n;
        const char* name;
        int id;
        int len;
        bool energy;
    };
    const std::vector<Case> cases = {
        {1, "THIS_TARIF", 10, 1, false},
        {2, "LEN_TARIFS", 19, 1, false},
        {3, "FOOTER_LIMIT_POWER", 36, 3, false},
        {5, "TOP_LIMIT_A_POWER", 40, 4, false},
        {9, "KEY_ZIGBEE", 86, 1, false},
        {10, "PHASE1_VOLTAGE", 100, 3, false},
        {16, "PHASE1_POWER_A", 106, 4, false},
        {27, "PHASE_POWER_SUM", 117, 4, false},
        {28, "ENERGY_ACTIVE_SUM_IMPORT", 118, 4, true},
        {45, "ENERGY_REACT_TARIF_8_IMPORT", 135, 4, true},
        {46, "ENERGY_ACTIVE_SUM", 149, 4, true},
        {55, "ENERGY_REACT_TARIF_SUM_EXPORT", 158, 4, true},
        {63, "ENERGY_REACT_TARIF_8_EXPORT", 166, 4, true},
    };
    for (const auto& c : cases) {
        const auto& s = l.at(c.n);
        EXPECT_EQ(s.Name, c.name) << c.n;
        EXPECT_EQ(s.parameter_id, c.id) << c.n;
        EXPECT_EQ(s.length, c.len) << c.n;
        EXPECT_EQ(s.energy, c.energy) << c.n;
        EXPECT_EQ(s.command, 1) << c.n;
        EXPECT_EQ(s.ReadWrite, "r") << c.n;
        EXPECT_EQ(s.value_type, 10) << c.n;
    }
    // Checks over all 63 tags: names are unique, parameter ids strictly increase, the clock
    // parameter is never a tag, energy is set exactly from tag 28 on, and every comment is filled.
    std::set<std::string> names;
    int prev_id = 0;
    for (int n = 1; n <= 63; ++n) {
        const auto& s = l.at(n);
        EXPECT_TRUE(names.insert(s.Name).second) << s.Name;
        EXPECT_GT(s.parameter_id, prev_id) << n;  // ids increase, 14 (clock) is never a tag
        EXPECT_NE(s.parameter_id, kMilurClockParam);
        EXPECT_EQ(s.energy, n >= 28) << n;
        EXPECT_FALSE(s.Comment.empty()) << n;
        prev_id = s.parameter_id;
    }
    EXPECT_TRUE(l.at(64).Name.empty());
    // "Текущий тариф" as Windows-1251 bytes
    EXPECT_EQ(l.at(1).Comment, "\xD2\xE5\xEA\xF3\xF9\xE8\xE9 \xF2\xE0\xF0\xE8\xF4");
}

// Parse errors are not checked; every caller passes literal JSON that is well formed.
rapidjson::Document parse(const char* text) {
    rapidjson::Document d;
    d.Parse(text);
    return d;
}

// Four groups of eight tariff tags start at 29, 38, 47 and 56, so t = 8 of the first group is tag
// 36. The expected text is built in UTF-8 and converted by testing::windows1251, with U+00A0
// before the tariff digit.
TEST(MilurTagList, TariffCommentsHaveANoBreakSpaceBeforeTheDigit) {
    const auto& l = milur_tag_list();
    struct Group {
        int first;
        const char* kind;
        const char* unit;
        const char* direction;
    } groups[] = {
        {29, "Активная", "кВт*ч", "импортируемая"},
        {38, "Реактивная", "кВАр*ч", "импортируемая"},
        {47, "Активная", "кВт*ч", "экспортируемая"},
        {56, "Реактивная", "кВАр*ч", "экспортируемая"},
    };
    for (const auto& g : groups) {
        for (int t = 1; t <= 8; ++t) {
            const int n = g.first + t - 1;
            EXPECT_EQ(l.at(n).Comment,
                      testing::windows1251(std::string(g.kind) + " энергия по тарифу\u00A0" +
                                           std::to_string(t) + " (" + g.unit + ") " + g.direction))
                << n;
        }
    }
}

TEST(MilurParams, DefaultsAndOverrides) {
    // A tag object with no Number counts as 0 and is kept, as is 63; 64 is recorded in
    // rejected_numbers, while -3 is dropped without record. The password "1;2" holds no six-byte
    // group, so the default stays.
    auto e =
        parse(R"({"Params":[{"Name":"Name_dev","Value":"ML"},{"Name":"password","Value":"1;2"}],
                       "tags":[{},{"Number":63},{"Number":64},{"Number":-3}]})");
    TMilur d = milur_read_params(e);
    EXPECT_EQ(d.Name_dev, "ML");
    EXPECT_EQ(d.BaudRate, 9600);
    EXPECT_EQ(d.Parity, "N");
    EXPECT_EQ(d.timeout_dev, 100);
    EXPECT_EQ(d.repeat_count, 1);
    EXPECT_EQ(d.tcp_port, 4001);
    EXPECT_EQ(d.access, 0);
    EXPECT_DOUBLE_EQ(d.energy_factor, 0.01);
    EXPECT_EQ(d.password, (MilurPassword{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d.Numbers, (std::vector<int32_t>{0, 63}));
    EXPECT_EQ(d.rejected_numbers, (std::vector<int32_t>{64}));

    auto e2 = parse(
        R"({"Params":[{"Name":"Address","Value":287},{"Name":"password","Value":"0;01 02 03 04 05 06"},
        {"Name":"razmernost_energy","Value":"0.001_kVt*h"},{"Name":"access","Value":"administrator"},
        {"Name":"IP_address","Value":"10.1.1.1"},{"Name":"Over_tcp","Value":"True"},{"Name":"tcp_port","Value":"4002"},
        {"Name":"repeat_count","Value":-4},{"Name":"IsSynchrTime","Value":"True"}]})");
    TMilur d2 = milur_read_params(e2);
    // 287 is 256 + 31.
    EXPECT_EQ(d2.Address, 31);  // low 8 bits
    EXPECT_EQ(d2.password, (MilurPassword{1, 2, 3, 4, 5, 6}));
    EXPECT_DOUBLE_EQ(d2.energy_factor, 0.001);
    // The access text "administrator" maps to 1, and "0.001_kVt*h" sets the energy factor to
    // 0.001.
    EXPECT_EQ(d2.access, 1);
    EXPECT_EQ(d2.Over_tcp, 1);
    EXPECT_EQ(d2.port_text, "");  // IP_address came before Over_tcp
    EXPECT_EQ(d2.tcp_port, 4002);
    // A negative repeat_count is not kept; the count falls back to 1.
    EXPECT_EQ(d2.repeat_count, 1);
    EXPECT_TRUE(d2.IsSynchrTime);
}

}  // namespace
}  // namespace velmord

namespace velmord {
namespace {

// Random replies of every length, with and without right check bytes, for every tag of the list:
// a reply is only decoded when it holds all of its value bytes (run under ASan).
TEST(MilurDecode, RandomRepliesOfEveryLength) {
    // A fixed seed makes any failing buffer reproducible.
    std::mt19937 rng(54321);
    const auto& l = milur_tag_list();
    for (int round = 0; round < 200; ++round) {
        for (int32_t len = 0; len <= 14; ++len) {
            Bytes r(static_cast<size_t>(len));
            for (auto& b : r) b = static_cast<uint8_t>(rng() & 0xFF);
            // Odd rounds replace the last two random bytes with the right CRC of the rest, so
            // CRC-valid replies are also exercised.
            if (len >= 3 && (round & 1)) {
                Bytes body(r.begin(), r.end() - 2);
                r = with_crc(body);
            }
            for (int n = 1; n <= 63; ++n) {
                const auto& s = l.at(n);
                uint8_t req[5];
                // The request takes the reply's first byte as its address, so the address echo
                // always matches; an empty reply uses address 0.
                milur_read_frame(req, r.empty() ? 0 : r[0], s.command, s.parameter_id);
                if (len >= 3) {  // make the echo bytes match half of the time
                    if (round & 2) {
                        r[1] = req[1];
                        r[2] = req[2];
                    }
                }
                // An owned copy of exactly len bytes, so that ASan sees any read past it.
                std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(len)]);
                std::copy(r.begin(), r.end(), exact.get());
                if (milur_read_reply_ok(exact.get(), len, req, s.length)) {
                    // An accepted reply must hold the bytes before the value, all s.length value
                    // bytes and the two check bytes.
                    EXPECT_GE(len, kMilurDataOffset + s.length + 2);
                    milur_decode_value(exact.get() + kMilurDataOffset, s.parameter_id, s.length,
                                       s.energy, 0.01);
                }
                // The clock parser runs on every buffer, whatever its length or content, so ASan
                // checks it too.
                milur_clock_of_reply(exact.get(), len);
            }
        }
    }
}

}  // namespace
}  // namespace velmord
