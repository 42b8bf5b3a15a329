// Frames, reply decoding, tag catalogue and parameter reading of the Mercury 200 driver.
#include "drivers/mercury200/merc200.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "drivers/line/tests/cp1251.h"
#include "drivers/line/transport.h"
#include "drivers/mercury200/merc200_proto.h"
#include "drivers/mercury200/merc200_tags_list.h"

namespace velmord {
namespace {

// Narrows each value to char, so only its low 8 bits end up in the string.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// A reply of the meter at address 170: address, command, data, CRC.
std::string reply_with(uint8_t cmd, const std::string& data) {
    // The address goes big-endian over four bytes, so 170 = 0xAA lands in the last one; the
    // command follows, and the CRC over everything before it is appended last.
    std::string body = bytes({0x00, 0x00, 0x00, 0xAA, cmd}) + data;
    return body + frame_crc16(body);
}

// A request frame is four address bytes (big-endian), the command, an optional parameter byte and
// two CRC bytes.
TEST(Merc200Frames, RequestFramesForAddressesAndNumbers) {
    const auto& list = merc200_tag_list();
    struct Case {
        const char* what;
        std::string frame;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"link check, address 170", merc200_link_check_frame(170),
         bytes({0x00, 0x00, 0x00, 0xAA, 0x24, 0x5A, 0xBB})},
        {"read clock", merc200_read_clock_frame(170),
         [] {
             // The expected CRC here comes from frame_crc16 itself, so these cases check the
             // layout. The link-check cases, which give the literal bytes 5A BB, pin the CRC
             // values.
             std::string b = bytes({0x00, 0x00, 0x00, 0xAA, 0x21});
             return b + frame_crc16(b);
         }()},
        {"Number 4 has no parameter byte", merc200_tag_read_frame(170, list.at(4)),
         [] {
             std::string b = bytes({0x00, 0x00, 0x00, 0xAA, 0x26});
             return b + frame_crc16(b);
         }()},
        {"Number 12 carries parameter 0x11", merc200_tag_read_frame(1234567, list.at(12)),
         [] {
             // Address 1234567 is 0x0012D687 and fills all four address bytes; command 0x81 and
             // parameter 0x11 come from the catalogue entry of Number 12.
             std::string b = bytes({0x00, 0x12, 0xD6, 0x87, 0x81, 0x11});
             return b + frame_crc16(b);
         }()},
        {"Number 143: command 0x38, December", merc200_tag_read_frame(170, list.at(143)),
         [] {
             // Number 143 is December of the R+ months: its parameter is month − 1 = 11, sent as
             // 0x0B.
             std::string b = bytes({0x00, 0x00, 0x00, 0xAA, 0x38, 0x0B});
             return b + frame_crc16(b);
         }()},
        // The month byte is sent for January too: without it the meter cannot tell the month.
        {"Number 24: command 0x32, January", merc200_tag_read_frame(170, list.at(24)),
         [] {
             std::string b = bytes({0x00, 0x00, 0x00, 0xAA, 0x32, 0x00});
             return b + frame_crc16(b);
         }()},
        {"only the low 32 bits of the address", merc200_link_check_frame(0x1'0000'00AALL),
         bytes({0x00, 0x00, 0x00, 0xAA, 0x24, 0x5A, 0xBB})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
    // 4 address bytes + 1 command + 2 CRC = 7 bytes without a parameter, and 8 with one.
    EXPECT_EQ(merc200_tag_read_frame(170, list.at(4)).size(), 7u);
    EXPECT_EQ(merc200_tag_read_frame(170, list.at(12)).size(), 8u);
}

TEST(Merc200Frames, SetClockCarriesDayOfWeekAndBcdTime) {
    std::tm tm{};
    tm.tm_sec = 5;
    tm.tm_min = 59;
    tm.tm_hour = 23;
    tm.tm_mday = 31;
    tm.tm_mon = 11;    // December
    tm.tm_year = 124;  // 2024
    // The expected frame has command 0x02, the day-of-week byte as given (0x03), then second,
    // minute, hour and day in BCD, tm_mon + 1 (11 → 0x12) and the year within the century (124 →
    // 2024 → 0x24). 5 + 7 + 2 = 14 bytes.
    std::string f = merc200_set_clock_frame(170, 0x03, tm);
    std::string body =
        bytes({0x00, 0x00, 0x00, 0xAA, 0x02, 0x03, 0x05, 0x59, 0x23, 0x31, 0x12, 0x24});
    EXPECT_EQ(f, body + frame_crc16(body));
    EXPECT_EQ(f.size(), 14u);
}

TEST(Merc200Frames, BcdByte) {
    // The tens go into the high nibble and the units into the low one. Values outside 0..99 (100,
    // −1) give 0.
    EXPECT_EQ(bcd_byte(35), 0x35);
    EXPECT_EQ(bcd_byte(0), 0x00);
    EXPECT_EQ(bcd_byte(99), 0x99);
    EXPECT_EQ(bcd_byte(100), 0);
    EXPECT_EQ(bcd_byte(-1), 0);
}

// strip_echo removes a leading copy of the request from the received bytes and returns true only
// when it removed one.
TEST(Merc200Frames, EchoRemoval) {
    const std::string req = merc200_link_check_frame(170);
    const std::string rep = reply_with(0x24, bytes({0x01}));
    std::string r = req + rep;
    EXPECT_TRUE(strip_echo(req, r));
    EXPECT_EQ(r, rep);
    r = rep;  // no echo: unchanged
    EXPECT_FALSE(strip_echo(req, r));
    EXPECT_EQ(r, rep);
    // Bytes shorter than the request cannot hold its echo, so they stay as they are and the result
    // is false.
    r = req.substr(0, 4);  // shorter than the request
    EXPECT_FALSE(strip_echo(req, r));
    EXPECT_EQ(r, req.substr(0, 4));
    // A reply that is the echo alone is stripped to nothing and still counts as found.
    r = req;  // echo only: nothing left
    EXPECT_TRUE(strip_echo(req, r));
    EXPECT_TRUE(r.empty());
}

// The reply kind, not the command, chooses the decoding. Worked values: kind 10 reads four bytes
// as unsigned big-endian binary (all FF → 4294967295). Kinds 11, 12, 15 and 19 read 0x12 0x34 as
// BCD 1234 and then scale it: ×10, ÷100, ÷10 and as is. On the seven-byte reply, kind 14 takes BCD
// 001180 from the last three bytes, kind 15 takes 2301 ÷ 10 from the first two, and kind 20 takes
// 0525 ÷ 100 from bytes three and four.
TEST(Merc200Decode, EveryReplyKind) {
    struct Case {
        int kind;
        std::string data;
        double value;
    };
    const std::vector<Case> cases = {
        {6, bytes({0x07}), 7},
        {10, bytes({0x00, 0x12, 0xD6, 0x87}), 1234567},
        {10, bytes({0xFF, 0xFF, 0xFF, 0xFF}), 4294967295.0},
        {11, bytes({0x12, 0x34}), 12340},
        {12, bytes({0x12, 0x34}), 12.34},
        {13, bytes({0x00, 0x12, 0xD6, 0x87, 0x00}), 1234567},
        {14, bytes({0x23, 0x01, 0x05, 0x25, 0x00, 0x11, 0x80}), 1180},
        {15, bytes({0x12, 0x34}), 123.4},
        {15, bytes({0x23, 0x01, 0x05, 0x25, 0x00, 0x11, 0x80}), 230.1},
        {17, bytes({0x00, 0x00, 0x03, 0x10}), 310},
        {19, bytes({0x12, 0x34}), 1234},
        {20, bytes({0x23, 0x01, 0x05, 0x25, 0x00, 0x11, 0x80}), 5.25},
        {11, bytes({0x1A, 0x34}), 0},  // a digit A to F reads as 0 with good quality
        {7, bytes({0x12, 0x34}), 0},   // a kind without decoding
    };
    for (const auto& c : cases) {
        // Zeroed for each case; of these kinds, only the energy kind writes into the group.
        std::array<double, 5> group{};
        Merc200Decoded d = merc200_decode(reply_with(0x26, c.data), c.kind, group);
        EXPECT_FALSE(d.error) << "kind " << c.kind;
        EXPECT_DOUBLE_EQ(d.value, c.value) << "kind " << c.kind;
    }
}

TEST(Merc200Decode, EnergyByTariffs) {
    std::array<double, 5> group{};
    // Kind 18 reads four 4-byte BCD values in hundredths: 00012345 → 123.45, 00001000 → 10.00, 0
    // and 00000001 → 0.01. group[0] gets their sum, 133.46.
    std::string data = bytes({0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x01});
    Merc200Decoded d = merc200_decode(reply_with(0x27, data), 18, group);
    EXPECT_FALSE(d.error);
    EXPECT_DOUBLE_EQ(group[1], 123.45);
    EXPECT_DOUBLE_EQ(group[2], 10.0);
    EXPECT_DOUBLE_EQ(group[3], 0.0);
    EXPECT_DOUBLE_EQ(group[4], 0.01);
    EXPECT_DOUBLE_EQ(group[0], 133.46);
}

TEST(Merc200Decode, FailedRepliesNeverReadPastTheEnd) {
    struct Case {
        const char* what;
        std::string reply;
        int kind;
    };
    // 16 data bytes make a full energy reply of 5 + 16 + 2 = 23 bytes; the 19- and 20-byte cuts
    // below fall short of it.
    std::string energy16(16, '\x11');
    std::string full = reply_with(0x27, energy16);
    std::string bad_crc = reply_with(0x26, bytes({0x12, 0x34}));
    // Flips the low bit of the last CRC byte.
    bad_crc.back() = static_cast<char>(bad_crc.back() ^ 0x01);
    std::string swapped = reply_with(0x26, bytes({0x12, 0x34}));
    // Both CRC bytes are present but in the wrong order, so a decoder that reads the CRC in the
    // wrong byte order would be caught.
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    const std::vector<Case> cases = {
        {"empty", "", 11},
        {"four bytes", bytes({0, 0, 0, 0xAA}), 6},
        {"CRC wrong", bad_crc, 11},
        {"CRC bytes swapped", swapped, 11},
        {"kind 13 one byte short", reply_with(0x28, bytes({0x00, 0x12, 0xD6, 0x87})), 13},
        {"kind 14 short", reply_with(0x63, bytes({0x23, 0x01, 0x05, 0x25, 0x00})), 14},
        {"energy of 19 bytes", full.substr(0, 19), 18},
        {"energy of 20 bytes", full.substr(0, 20), 18},
    };
    for (const auto& c : cases) {
        // Filled with 7s so the checks below show which slots a failed decode touches.
        std::array<double, 5> group{7, 7, 7, 7, 7};
        Merc200Decoded d = merc200_decode(c.reply, c.kind, group);
        EXPECT_TRUE(d.error) << c.what;
        // The value is only checked for the energy kind and for replies too short to hold the
        // header; other failures leave it unchecked.
        if (c.kind == 18 || c.reply.size() < 5) {
            EXPECT_EQ(d.value, 0.0) << c.what;
        }
        EXPECT_EQ(group[1], 0.0) << c.what;  // tariffs cleared, the sum kept
        EXPECT_EQ(group[0], 7.0) << c.what;
    }
}

// A reply must carry the request's address and command. A request to address 0 accepts a reply
// from any address, and four bytes are too short to compare.
TEST(Merc200Frames, ReplyMustAnswerTheRequest) {
    const std::string req = bytes({0x00, 0x00, 0x00, 0xAA, 0x29, 0x3C, 0x9E});
    struct Case {
        const char* what;
        std::string request, reply;
        bool ok;
    } cases[] = {
        {"same address and command", req, reply_with(0x29, bytes({0x03, 0x05})), true},
        {"late reply to another command", req, reply_with(0x26, bytes({0x01, 0x18})), false},
        {"another meter", req, bytes({0x00, 0x00, 0x00, 0xAB, 0x29, 0x03, 0x05, 0x00, 0x00}),
         false},
        {"too short", req, bytes({0x00, 0x00, 0x00, 0xAA}), false},
        {"request to address 0 takes any meter", bytes({0x00, 0x00, 0x00, 0x00, 0x29, 0, 0}),
         reply_with(0x29, bytes({0x03, 0x05})), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merc200_reply_matches(c.request, c.reply), c.ok) << c.what;
}

// Decoding checks the CRC but not the address: a reply from 0x0102 with a right CRC decodes to BCD
// 1234 × 10 = 12340. Matching the address is left to merc200_reply_matches.
TEST(Merc200Decode, ForeignAddressIsAcceptedOnItsCrc) {
    std::string body = bytes({0x00, 0x00, 0x01, 0x02, 0x26, 0x12, 0x34});
    std::array<double, 5> group{};
    Merc200Decoded d = merc200_decode(body + frame_crc16(body), 11, group);
    EXPECT_FALSE(d.error);
    EXPECT_DOUBLE_EQ(d.value, 12340);
}

TEST(Merc200Clock, SettingIsDueOncePerDay) {
    using std::chrono::milliseconds;
    const std::chrono::system_clock::time_point never{};
    const auto t0 = std::chrono::system_clock::now();
    // 23:59:59.900 after the last setting is not yet due; one millisecond later it is.
    const auto day = std::chrono::hours(23) + std::chrono::minutes(59) + milliseconds(59900);
    // A default time point, the clock's epoch, marks a device whose clock was never set, so a
    // setting is due at once.
    EXPECT_TRUE(merc200_clock_sync_due(never, t0));  // a new device sets at its first pass
    EXPECT_FALSE(merc200_clock_sync_due(t0, t0));
    EXPECT_FALSE(merc200_clock_sync_due(t0, t0 + day));
    EXPECT_TRUE(merc200_clock_sync_due(t0, t0 + day + milliseconds(1)));
}

// The catalogue is checked against its description: the explicit entries as listed there (texts
// in UTF-8, converted by iconv), the energy entries generated from the naming rules.
TEST(Merc200TagList, ExplicitEntries) {
    const auto& l = merc200_tag_list();
    EXPECT_EQ(l.count, 143);
    struct Case {
        const char* name;
        const char* comment;
        int type;
        int command;
        int parameter;
        int kind;
    };
    const Case cases[] = {
        {"Alarm", "Связь со счётчиком. 1 - нет связи.", 0, 0, 0, 0},
        {"GroupADDR", "Групповой адрес счетчика", 10, 0x20, 0, 10},
        {"Limit_power", "Лимит мощности (Вт)", 10, 0x22, 0, 11},
        {"Limit_energ", "Лимит энергии за месяц (кВт*ч)", 10, 0x23, 0, 19},
        {"P", "Мощность активная в нагрузке (Вт)", 10, 0x26, 0, 11},
        {"Serial", "Серийный номер счетчика", 10, 0x28, 0, 13},
        {"Ubat", "Напряжение на литиевой батарее (В)", 10, 0x29, 0, 12},
        {"Psevdo_Serial", "Псевдосерийный номер", 10, 0x2F, 0, 10},
        {"Pmgnoven", "Мощность активная мгновенная (Вт)", 10, 0x63, 0, 14},
        {"U", "Напряжение (В)", 10, 0x63, 0, 15},
        {"I", "Ток (А)", 10, 0x63, 0, 20},
        {"Q", "Мощность реактивная (Только Меркурий 206) (ВАр)", 10, 0x86, 0, 17},
        {"F", "Частота сети (Только Меркурий 206) (Гц)", 10, 0x81, 0x11, 12},
        {"displ", "Режим индикации", 10, 0x2A, 0, 6},
    };
    // Numbers 0 to 13 are the explicit entries. Expected texts are converted to Windows-1251
    // before comparing, the code page the catalogue holds.
    for (int n = 0; n <= 13; ++n) {
        const Case& c = cases[n];
        const auto& e = l.at(n);
        EXPECT_EQ(e.name, c.name) << n;
        EXPECT_EQ(e.comment, testing::windows1251(c.comment)) << n;
        EXPECT_EQ(e.value_type, c.type) << n;
        EXPECT_EQ(e.command, c.command) << n;
        EXPECT_EQ(e.parameter, c.parameter) << n;
        EXPECT_EQ(e.reply_kind, c.kind) << n;
        // Explicit entries are in no tariff group: every group slot is 0.
        for (int g : e.group) EXPECT_EQ(g, 0) << n;
    }
}

TEST(Merc200TagList, EnergyEntriesFollowTheNamingRules) {
    const auto& l = merc200_tag_list();
    const char* months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                            "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    struct Direction {
        const char* name;
        const char* comment;
        int total_command, month_command;
    } directions[] = {{"A_plus_", "A+", 0x27, 0x32}, {"R_plus_", "R+", 0x85, 0x38}};
    auto tariff_name = [](int t) {
        return t == 0 ? std::string("Tarif_Summ") : "Tarif_" + std::to_string(t);
    };
    auto tariff_comment = [](int t) {
        return t == 0 ? std::string("суммарная энергия по всем тарифам")
                      : "Тариф № " + std::to_string(t);
    };
    auto check = [&](int n, const std::string& name, const std::string& comment, int command,
                     int parameter, int base) {
        const auto& e = l.at(n);
        EXPECT_EQ(e.name, name) << n;
        EXPECT_EQ(e.comment, testing::windows1251(comment)) << n;
        EXPECT_EQ(e.value_type, 10) << n;
        EXPECT_EQ(e.reply_kind, 18) << n;
        EXPECT_EQ(e.command, command) << n;
        EXPECT_EQ(e.parameter, parameter) << n;
        // Each entry lists the Numbers of all five entries of its block in slots 0 to 4; slots 5
        // and 6 stay 0.
        for (int g = 0; g < 5; ++g) EXPECT_EQ(e.group[static_cast<size_t>(g)], base + g) << n;
        EXPECT_EQ(e.group[5], 0) << n;
        EXPECT_EQ(e.group[6], 0) << n;
    };
    int checked = 0;
    for (int d = 1; d <= 2; ++d) {
        const Direction& dir = directions[d - 1];
        for (int t = 0; t <= 4; ++t) {
            // Totals: A+ takes Numbers 14 to 18 and R+ takes 19 to 23, sum first, then tariffs 1
            // to 4.
            const int base = 14 + 5 * (d - 1);
            check(base + t, std::string("Esbr ") + dir.name + tariff_name(t),
                  std::string("Энергия, накопленная всего от сброса (нарастающий итог) (") +
                      dir.comment + ") " + tariff_comment(t),
                  dir.total_command, 0, base);
            ++checked;
            for (int m = 1; m <= 12; ++m) {
                // Months start at 24, 60 Numbers per direction and 5 per month. R+ February gives
                // 24 + 60 + 5 = 89, so its tariff 1 is Number 90, checked below.
                const int mbase = 24 + 60 * (d - 1) + 5 * (m - 1);
                check(mbase + t, "Emounth_N " + std::to_string(m) + " " + dir.name + tariff_name(t),
                      std::string("Энергия на начало ") + months[m - 1] + " (" + dir.comment +
                          ") " + tariff_comment(t),
                      dir.month_command, m - 1, mbase);
                ++checked;
            }
        }
    }
    // 2 directions × 5 tariffs × (1 total + 12 months) = 130 entries.
    EXPECT_EQ(checked, 130);
    // Examples given with the catalogue.
    EXPECT_EQ(l.at(16).name, "Esbr A_plus_Tarif_2");
    EXPECT_EQ(l.at(90).name, "Emounth_N 2 R_plus_Tarif_1");
    EXPECT_EQ(l.at(90).group[0], 89);
    EXPECT_EQ(l.at(143).command, 0x38);
    EXPECT_EQ(l.at(143).parameter, 11);
    // Numbers 144 to 199 can be looked up but are empty: no name, command or reply kind.
    for (int n : {144, 199}) {
        EXPECT_TRUE(l.at(n).name.empty());
        EXPECT_EQ(l.at(n).command, 0);
        EXPECT_EQ(l.at(n).reply_kind, 0);
    }
}

rapidjson::Document parse(const char* text) {
    rapidjson::Document d;
    // The parse result is not checked; every text given here is valid JSON.
    d.Parse(text);
    return d;
}

TEST(Merc200Params, DefaultsAndOverrides) {
    auto e = parse(R"({"Driver_Name":"Mercury_200","Params":[{"Name":"Name_dev","Value":"M1"}],
                       "tags":[{"Number":0},{"Number":4}]})");
    // Only Name_dev is given, so the other fields show their defaults.
    TMerc200 d = merc200_read_params(e);
    EXPECT_EQ(d.Name_dev, "M1");
    EXPECT_EQ(d.BaudRate, 9600);
    EXPECT_EQ(d.Parity, "N");
    EXPECT_EQ(d.timeout_dev, 100);
    EXPECT_EQ(d.repeat_count, 1);
    EXPECT_EQ(d.tcp_port, 4001);
    EXPECT_EQ(d.Over_tcp, 0);
    EXPECT_FALSE(d.IsSynchrTime);
    EXPECT_EQ(d.Numbers, (std::vector<int32_t>{0, 4}));

    auto e2 = parse(
        R"({"Params":[{"Name":"Address","Value":"4294967295"},{"Name":"BaudRate","Value":"19200"},
        {"Name":"Parity","Value":"E"},{"Name":"timeout_dev","Value":250},{"Name":"repeat_count","Value":0},
        {"Name":"IsSynchrTime","Value":"True"},{"Name":"Com_port","Value":"ttyUSB0"},
        {"Name":"Over_tcp","Value":"True"},{"Name":"IP_address","Value":"192.168.0.7"},
        {"Name":"tcp_port","Value":"5001"}],
        "tags":[{"Comment":"no Number"},{"Number":-1},{"Number":143},{"Number":144},{"Number":"15"}]})");
    // Address keeps the full unsigned 32-bit range as a 64-bit value; numbers given as text
    // ("19200") or as JSON integers read alike; repeat_count 0 is raised to 1; IP_address and
    // tcp_port are taken because Over_tcp came before them.
    TMerc200 d2 = merc200_read_params(e2);
    EXPECT_EQ(d2.Address, 4294967295LL);
    EXPECT_EQ(d2.BaudRate, 19200);
    EXPECT_EQ(d2.Parity, "E");
    EXPECT_EQ(d2.timeout_dev, 250);
    EXPECT_EQ(d2.repeat_count, 1);  // 0 or below becomes 1
    EXPECT_TRUE(d2.IsSynchrTime);
    EXPECT_EQ(d2.Over_tcp, 1);
    EXPECT_EQ(d2.port_text, "192.168.0.7");
    EXPECT_EQ(d2.tcp_port, 5001);
    // A tags element without Number reads as 0 and is kept; −1 is dropped silently; 144 goes to
    // rejected_numbers; the text "15" reads as 15.
    EXPECT_EQ(d2.Numbers, (std::vector<int32_t>{0, 143, 15}));
    EXPECT_EQ(d2.rejected_numbers, (std::vector<int32_t>{144}));
}

TEST(Merc200Params, TcpSettingsBeforeOverTcpAreIgnored) {
    auto e = parse(
        R"({"Params":[{"Name":"Com_port","Value":"ttyS1"},{"Name":"IP_address","Value":"10.0.0.1"},
        {"Name":"tcp_port","Value":5005},{"Name":"Over_tcp","Value":"True"},{"Name":"IsSynchrTime","Value":"true"}]})");
    // IP_address and tcp_port are read only once Over_tcp is 1, so here port_text keeps the serial
    // label and tcp_port keeps its default of 4001.
    TMerc200 d = merc200_read_params(e);
    EXPECT_EQ(d.Over_tcp, 1);
    EXPECT_EQ(d.port_text, "ttyS1");
    EXPECT_EQ(d.tcp_port, 4001);
    EXPECT_FALSE(d.IsSynchrTime);  // only the exact text "True"
}

}  // namespace
}  // namespace velmord

namespace velmord {
namespace {

// Random replies of every length, with and without a right CRC: a reply is only ever accepted
// when it is long enough for its kind, and decoding never looks past its end (run under ASan).
TEST(Merc200Decode, RandomRepliesOfEveryLength) {
    // A fixed seed makes every run see the same bytes.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        for (size_t len = 0; len <= 26; ++len) {
            std::string r(len, '\0');
            for (auto& c : r) c = static_cast<char>(rng() & 0xFF);
            // Odd rounds with at least 3 bytes get a right CRC over all but the last two bytes, so
            // decoding gets past the CRC check and reaches the length checks of each kind.
            if (len >= 3 && (round & 1)) {
                std::string body = r.substr(0, len - 2);
                r = body + frame_crc16(body);
            }
            for (int kind = 0; kind <= 21; ++kind) {
                std::array<double, 5> group{};
                Merc200Decoded d = merc200_decode(std::string(r.data(), r.size()), kind, group);
                if (!d.error) {
                    EXPECT_TRUE(frame_crc_ok(r));
                    // An accepted reply has a right CRC and at least 5 bytes, and is at least as
                    // long as its kind's minimum.
                    EXPECT_GE(r.size(), std::max<size_t>(5, merc200_min_reply(kind))) << kind;
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmord
