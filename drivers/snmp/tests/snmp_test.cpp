// Parameter reading and value conversion of the SNMP driver, without an agent.
#include <gtest/gtest.h>
// net-snmp wants its configuration header first.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include "config/tags.h"
#include "drivers/snmp/snmp_client.h"
#include "drivers/snmp/snmp_params.h"
#include "drivers/snmp/snmp_value.h"

namespace velmord {
namespace {

// EXPECT_FALSE rather than ASSERT, so a parse error fails the test but the document is still
// returned and the test runs on with whatever was parsed; the JSON text is printed with the
// failure.
rapidjson::Document parse(const char* json) {
    rapidjson::Document d;
    d.Parse(json);
    EXPECT_FALSE(d.HasParseError()) << json;
    return d;
}

TEST(SnmpParams, ReadsEveryFieldAndTheTags) {
    // Timeout is given as a JSON number while the other values are strings, so the reader has to
    // take both forms. The second tag has only an OID.
    auto doc = parse(R"({"Driver_Name":"SNMP","Params":[
        {"Name":"Name_dev","Value":"ups1"},{"Name":"Comment_rus","Value":"c"},
        {"Name":"IP_addr","Value":"127.0.0.1"},{"Name":"Version","Value":"ver_03"},
        {"Name":"Community","Value":"x"},{"Name":"Community_for_write","Value":"w"},
        {"Name":"V3Flags","Value":"AuthPriv"},{"Name":"V3Auth","Value":"AuthSHA1"},
        {"Name":"V3Priv","Value":"PrivAES"},{"Name":"User","Value":"u"},
        {"Name":"Password","Value":"p"},{"Name":"AuthKey","Value":"ak"},
        {"Name":"PrivPassword","Value":"pp"},{"Name":"PrivKey","Value":"pk"},
        {"Name":"ContextName","Value":"ctx"},{"Name":"Port","Value":"1161"},
        {"Name":"Timeout","Value":300},{"Name":"Povtor_zapros","Value":"2"},
        {"Name":"Max_zap_in_packet","Value":"3"},{"Name":"Interval","Value":"5"},
        {"Name":"Port","Value":"1162"}],
        "tags":[{"Name":"a","OID":"1.3.6.1.2.1.1.3.0","Type_tag":"uint32"},{"OID":"1.3"}]})");
    Tsnmp_poll p = snmp_read_params(doc);
    EXPECT_EQ(p.Name_dev, "ups1");
    EXPECT_EQ(p.Comment_rus, "c");
    EXPECT_EQ(p.IP_addr, "127.0.0.1");
    EXPECT_EQ(p.Version, "ver_03");
    EXPECT_EQ(p.Community, "x");
    EXPECT_EQ(p.Community_for_write, "w");
    EXPECT_EQ(p.V3Flags, "AuthPriv");
    EXPECT_EQ(p.V3Auth, "AuthSHA1");
    EXPECT_EQ(p.V3Priv, "PrivAES");
    EXPECT_EQ(p.User, "u");
    EXPECT_EQ(p.Password, "p");
    EXPECT_EQ(p.AuthKey, "ak");
    EXPECT_EQ(p.PrivPassword, "pp");
    EXPECT_EQ(p.PrivKey, "pk");
    EXPECT_EQ(p.ContextName, "ctx");
    EXPECT_EQ(p.Port, 1162);  // the later duplicate wins
    EXPECT_EQ(p.Timeout, 300);
    EXPECT_EQ(p.Povtor_zapros, 2);
    EXPECT_EQ(p.Max_zap_in_packet, 3);
    EXPECT_EQ(p.Interval, 5);
    // A tag with nothing but an OID is still counted. Its Name and Type_tag come back empty.
    ASSERT_EQ(p.tag_count, 2);
    EXPECT_EQ(p.tags[0].Name, "a");
    EXPECT_EQ(p.tags[0].OID, "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(p.tags[0].Type_tag, "uint32");
    EXPECT_EQ(p.tags[1].Name, "");
    EXPECT_EQ(p.tags[1].Type_tag, "");
}

TEST(SnmpParams, SampleEntryOfTheReadme) {
    // If the sample cannot be opened, text stays empty, and parse reports that through its
    // EXPECT_FALSE.
    std::ifstream f(SNMP_SAMPLE_PATH);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto doc = parse(text.c_str());
    Tsnmp_poll p = snmp_read_params(doc);
    EXPECT_EQ(p.Name_dev, "UPS_1");
    EXPECT_EQ(snmp_version_of(p.Version), SnmpVersion::v2c);
    ASSERT_EQ(p.tag_count, 3);
    // Every OID in the sample must pass snmp_parse_oid, whose result is tested as a boolean.
    for (const auto& t : p.tags) EXPECT_TRUE(snmp_parse_oid(t.OID)) << t.OID;
    EXPECT_EQ(snmp_type_code(p.tags[1].Type_tag), kUaUInt64);
}

TEST(SnmpParams, DefaultsForWhatTheEntryLeavesOut) {
    // Only Interval is given, as the text "-4". Every other field checked here shows its default.
    auto doc = parse(R"({"Driver_Name":"SNMP","Params":[{"Name":"Interval","Value":"-4"}]})");
    Tsnmp_poll p = snmp_read_params(doc);
    EXPECT_EQ(p.Community, "public");
    EXPECT_EQ(p.Port, 161);
    EXPECT_EQ(p.Timeout, 1000);
    EXPECT_EQ(p.Povtor_zapros, 1);
    EXPECT_EQ(p.Max_zap_in_packet, 10);
    EXPECT_EQ(p.Interval, 1);  // negative becomes 1
    EXPECT_EQ(p.tag_count, 0);
    // With no Params array at all, Interval stays 10. This differs from the 1 that a negative
    // value is turned into.
    auto none = parse(R"({"Driver_Name":"SNMP"})");
    EXPECT_EQ(snmp_read_params(none).Interval, 10);
}

TEST(SnmpParams, TypeCodesAndVersions) {
    // Names outside the known set, such as "float", "Double" and the empty string, all map to
    // kUaDouble.
    const std::pair<const char*, int32_t> types[] = {
        {"bool", kUaBoolean},  {"int32", kUaInt32},   {"uint32", kUaUInt32},
        {"uint64", kUaUInt64}, {"double", kUaDouble}, {"string", kUaString},
        {"float", kUaDouble},  {"Double", kUaDouble}, {"", kUaDouble}};
    for (auto [name, code] : types) EXPECT_EQ(snmp_type_code(name), code) << name;
    EXPECT_EQ(snmp_version_of("ver_03"), SnmpVersion::v3);
    EXPECT_EQ(snmp_version_of("ver_02"), SnmpVersion::v2c);
    // Only the exact texts "ver_03" and "ver_02" select v3 and v2c. Near misses such as "ver_3" or
    // "v2", and the empty string, fall back to v1.
    for (const char* v : {"ver_2", "v2", "", "ver_01", "ver_3"})
        EXPECT_EQ(snmp_version_of(v), SnmpVersion::v1) << v;
}

TEST(SnmpParams, OidText) {
    // A leading dot is allowed, and each component may reach 4294967295, the largest uint32.
    // 4294967296, empty components, a trailing dot, whitespace, signs and names are rejected.
    EXPECT_EQ(snmp_parse_oid("1.3.6.1.2.1.1.3.0"),
              (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 1, 3, 0}));
    EXPECT_EQ(snmp_parse_oid(".1.3.4294967295"), (std::vector<uint32_t>{1, 3, 4294967295u}));
    for (const char* bad : {"", ".", "1..3", "1.3.", "1.3.x", "1.3.4294967296", " 1.3", "-1.3",
                            "iso.3.6", "1.3.6.1.2.1.1.3.0 "}) {
        EXPECT_FALSE(snmp_parse_oid(bad)) << bad;
    }
    // The text built here is "1" followed by 128 ".1", so 129 components, and it must be rejected.
    std::string long_oid = "1";
    for (int i = 0; i < 128; ++i) long_oid += ".1";
    EXPECT_FALSE(snmp_parse_oid(long_oid));
}

TEST(SnmpParams, HexKeys) {
    // The 0x prefix is optional, and colons or spaces may separate bytes. An odd digit count
    // ("abc"), non-hex digits, a dash, a bare "0x" and the empty string are all rejected.
    EXPECT_EQ(snmp_parse_hex_key("0x0aFF"), std::string("\x0a\xff", 2));
    EXPECT_EQ(snmp_parse_hex_key("0a:ff 10"), std::string("\x0a\xff\x10", 3));
    for (const char* bad : {"", "0x", "abc", "zz", "0a-ff"}) EXPECT_FALSE(snmp_parse_hex_key(bad));
}

TEST(SnmpParams, SettingsThatKeepRequestsFromBeingMade) {
    // snmp_settings_fault returns "" when requests can be made, and non-empty text otherwise. The
    // steps below change one field at a time, so each verdict follows from that change alone.
    Tsnmp_poll p;
    p.Version = "ver_02";
    p.Password = "short";
    EXPECT_EQ(snmp_settings_fault(p), "");  // v2c uses no password
    p.Version = "ver_03";
    p.V3Flags = "NoAuthNoPriv";
    EXPECT_EQ(snmp_settings_fault(p), "");
    // With authentication on, the five-character "short" password is refused. The eleven-character
    // "long enough" then passes.
    p.V3Flags = "AuthNoPriv";
    EXPECT_NE(snmp_settings_fault(p), "");
    p.Password = "long enough";
    EXPECT_EQ(snmp_settings_fault(p), "");
    p.V3Flags = "AuthPriv";
    p.PrivPassword = "also long enough";
    // Under AuthPriv, Priv3DES is refused even with a long privacy password. PrivAES is accepted.
    p.V3Priv = "Priv3DES";
    EXPECT_NE(snmp_settings_fault(p), "");
    p.V3Priv = "PrivAES";
    EXPECT_EQ(snmp_settings_fault(p), "");
    p.V3Auth = "AuthSHA1";
    p.AuthKey = "0x0102";  // SHA-1 keys have 20 bytes
    EXPECT_NE(snmp_settings_fault(p), "");
    // Forty hex digits give the 20 bytes that the SHA-1 rule needs, while "0x0102" gives only 2.
    p.AuthKey = "0x3e22ef9b579ed0f574d9ccf22ee44db482f794d0";
    EXPECT_EQ(snmp_settings_fault(p), "");
}

TEST(SnmpValue, TextToNumber) {
    // Surrounding spaces and CR/LF are trimmed, and a sign or exponent is accepted. A decimal
    // comma, trailing units, inf, nan, an overflowing 1e999, hex and a doubled sign all give 0.
    const std::pair<const char*, double> cases[] = {
        {"21.75", 21.75}, {" 21.75\r\n", 21.75}, {"-3", -3.0}, {"+4", 4.0},
        {"1e3", 1000.0},  {"12.5", 12.5},        {"", 0.0},    {"abc", 0.0},
        {"1,5", 0.0},     {"12 V", 0.0},         {"inf", 0.0}, {"nan", 0.0},
        {"1e999", 0.0},   {"0x10", 0.0},         {"--1", 0.0}};
    for (auto [text, want] : cases) EXPECT_EQ(snmp_text_number(text), want) << text;
    // The largest uint64 converts exactly, and "12.6" rounds up to 13. Negative text, 2^64 and
    // non-numbers give 0.
    EXPECT_EQ(snmp_text_uint64("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(snmp_text_uint64("12.6"), 13u);
    EXPECT_EQ(snmp_text_uint64("-5"), 0u);
    EXPECT_EQ(snmp_text_uint64("18446744073709551616"), 0u);
    EXPECT_EQ(snmp_text_uint64("x"), 0u);
}

TEST(SnmpValue, RoundsHalvesToEven) {
    // Exact halves go to the even neighbour: 12.5 becomes 12, 13.5 becomes 14, and -2.5 becomes
    // -2. NaN becomes 0, and values beyond the int32 range saturate at its limits.
    const std::pair<double, int32_t> cases[] = {
        {12.5, 12}, {13.5, 14}, {-2.5, -2},        {2.0, 2},
        {1.0, 1},   {NAN, 0},   {4e9, 2147483647}, {-4e9, -2147483647 - 1}};
    for (auto [v, want] : cases) EXPECT_EQ(snmp_round_int32(v), want) << v;
}

// A response PDU built the way net-snmp's decoder leaves it.
struct Reply {
    // The PDU belongs to the Reply and is freed with it. The references returned by add point into
    // this PDU, so they are only usable while the Reply lives.
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
    ~Reply() { snmp_free_pdu(pdu); }
    const netsnmp_variable_list& add(const std::vector<oid>& name, u_char type, const void* value,
                                     size_t len) {
        return *snmp_pdu_add_variable(pdu, name.data(), name.size(), type, value, len);
    }
};

// The three OIDs differ only in their last component. kC is never added to a reply, so it serves
// as the unanswered request.
const std::vector<oid> kA{1, 3, 6, 1, 4, 1, 53864, 1};
const std::vector<oid> kB{1, 3, 6, 1, 4, 1, 53864, 2};
const std::vector<oid> kC{1, 3, 6, 1, 4, 1, 53864, 3};

TEST(SnmpValue, NumbersComeFromTheTypedValue) {
    Reply r;
    long i = -5;
    long g = 4000000000L;
    long t = 12345;
    // high * 2^32 + low = 2^64 - 1000.
    struct counter64 c64 {};
    c64.high = 0xFFFFFFFFu;
    c64.low = 0xFFFFFC18u;  // 18446744073709550616
    float f = 1.5f;
    double d = -2.25;

    SnmpReading ri = snmp_reading_of(r.add(kA, ASN_INTEGER, &i, sizeof i));
    EXPECT_FALSE(ri.missing);
    EXPECT_EQ(ri.number, -5.0);
    EXPECT_EQ(ri.text, "-5");
    EXPECT_EQ(ri.u64, 0u);  // a negative number has no unsigned value

    SnmpReading rg = snmp_reading_of(r.add(kA, ASN_GAUGE, &g, sizeof g));
    // A Gauge above the int32 range keeps its full value, both as a double and as an unsigned
    // number.
    EXPECT_EQ(rg.number, 4000000000.0);
    EXPECT_EQ(rg.u64, 4000000000u);

    SnmpReading rt = snmp_reading_of(r.add(kA, ASN_TIMETICKS, &t, sizeof t));
    EXPECT_EQ(rt.number, 12345.0);  // the count, not "0:02:03.45"
    EXPECT_EQ(rt.text, "12345");

    // A Counter64 is 64 bits of value, not 8 bytes of text.
    SnmpReading rc = snmp_reading_of(r.add(kA, ASN_COUNTER64, &c64, sizeof c64));
    EXPECT_EQ(rc.u64, 18446744073709550616ull);
    EXPECT_EQ(rc.text, "18446744073709550616");
    EXPECT_EQ(rc.number, 18446744073709550616.0);

    SnmpReading rf = snmp_reading_of(r.add(kA, ASN_OPAQUE_FLOAT, &f, sizeof f));
    EXPECT_EQ(rf.number, 1.5);
    // The float 1.5 gives the unsigned value 2, so the fractional part is rounded rather than cut
    // off.
    EXPECT_EQ(rf.u64, 2u);
    SnmpReading rd = snmp_reading_of(r.add(kA, ASN_OPAQUE_DOUBLE, &d, sizeof d));
    EXPECT_EQ(rd.number, -2.25);
    EXPECT_EQ(rd.text, "-2.25");
}

TEST(SnmpValue, StringsAndOtherKinds) {
    Reply r;
    SnmpReading rs = snmp_reading_of(r.add(kA, ASN_OCTET_STR, "21.75", 5));
    EXPECT_EQ(rs.number, 21.75);
    EXPECT_EQ(rs.text, "21.75");
    // The length 20 covers the digits only, without the terminating zero.
    SnmpReading r64 = snmp_reading_of(r.add(kA, ASN_OCTET_STR, "18446744073709551615", 20));
    EXPECT_EQ(r64.u64, 18446744073709551615ull);
    // Eight bytes of text are text, not a big-endian number.
    SnmpReading r8 =
        snmp_reading_of(r.add(kA, ASN_OCTET_STR, "\x00\x00\x00\x00\x00\x00\x01\x00", 8));
    EXPECT_EQ(r8.u64, 0u);
    EXPECT_EQ(r8.text.size(), 8u);
    // The bytes include a zero inside the value. The whole five bytes must survive into text, and
    // since they are not a number, number is 0.
    const char raw[] = "\xc0\xe1\xe2\x00z";
    SnmpReading rb = snmp_reading_of(r.add(kA, ASN_OCTET_STR, raw, 5));
    EXPECT_EQ(rb.text, std::string(raw, 5));
    EXPECT_EQ(rb.number, 0.0);
    const u_char ip[] = {127, 0, 0, 1};
    EXPECT_EQ(snmp_reading_of(r.add(kA, ASN_IPADDRESS, ip, 4)).text, "127.0.0.1");
    oid o[] = {1, 3, 6, 1};
    EXPECT_EQ(snmp_reading_of(r.add(kA, ASN_OBJECT_ID, o, sizeof o)).text, "1.3.6.1");
    // All three SNMP exception kinds and ASN_NULL, each sent with no value bytes, mark the reading
    // as missing.
    for (u_char missing : {SNMP_NOSUCHOBJECT, SNMP_NOSUCHINSTANCE, SNMP_ENDOFMIBVIEW, ASN_NULL}) {
        EXPECT_TRUE(snmp_reading_of(r.add(kA, missing, nullptr, 0)).missing) << int(missing);
    }
}

TEST(SnmpValue, RepliesMatchTheRequestedOids) {
    Reply r;
    long one = 1, two = 2;
    // The bindings come in a different order from the request, and kA appears twice.
    r.add(kB, ASN_INTEGER, &two, sizeof two);
    r.add(kA, ASN_INTEGER, &one, sizeof one);
    r.add(kA, ASN_INTEGER, &two, sizeof two);  // a repeated name: the first binding counts
    // prefix is kA without its last component. It only starts the name of an answered binding, and
    // it must not match it.
    std::vector<oid> prefix(kA.begin(), kA.end() - 1);
    std::vector<const SnmpOid*> asked{&kA, &kB, &kC, &prefix};
    // One reading comes back per requested OID, in request order. Requests with no equal name in
    // the reply are marked missing.
    auto got = snmp_match_reply(*r.pdu, asked);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].number, 1.0);
    EXPECT_EQ(got[1].number, 2.0);
    EXPECT_TRUE(got[2].missing);
    EXPECT_TRUE(got[3].missing);
}

}  // namespace
}  // namespace velmord
