// Payload parsing of the MQTT driver: number extraction, JSON members, per-kind decoding, the
// written payloads and the parameter reader.
#include "drivers/mqtt/mqtt_parse.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/tags.h"
#include "drivers/mqtt/mqtt.h"
#include "drivers/mqtt/mqtt_text.h"
#include "drivers/mqtt/variables_mqtt.h"
#include "registry/check.h"

namespace velmord {
namespace {

// Extraction returns the first run of digits, '-' and '.' as it stands, even when that run is no
// valid number. So "12-34" and ".." come back whole, "T: +5" gives "5" because '+' is not a number
// character, and "1e5" stops at the 'e'.
TEST(MqttExtractNumber, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"23.9", "23.9"}, {"23.9 C", "23.9"}, {"t=-12.5C", "-12.5"}, {"abc", ""},
        {"", ""},         {"v 1 2", "1"},     {"12-34", "12-34"},    {"..", ".."},
        {"T: +5", "5"},   {"x-", "-"},        {"1e5", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt_extract_number(c.in), c.out) << c.in;
    // These character checks fix the set: '+' and 'e' are outside it, so extraction cuts off
    // explicit plus signs and exponents.
    EXPECT_TRUE(mqtt_is_number_char('-'));
    EXPECT_TRUE(mqtt_is_number_char('.'));
    EXPECT_FALSE(mqtt_is_number_char('+'));
    EXPECT_FALSE(mqtt_is_number_char('e'));
}

// Conversion takes the whole text or nothing. A leading '+', ".5", "5." and a full exponent pass.
// A leading blank, hex, "inf", "nan", a dangling "1e", a double sign and "1e999" (beyond double
// range) give kMqttNoNumber.
TEST(MqttTextToNumber, Table) {
    struct Case {
        const char* in;
        double out;
    } cases[] = {
        {"23.9", 23.9},
        {"-12.5", -12.5},
        {"+5", 5},
        {"1e+20", 1e20},
        {".5", 0.5},
        {"5.", 5},
        {"", kMqttNoNumber},
        {"-", kMqttNoNumber},
        {".", kMqttNoNumber},
        {"12-34", kMqttNoNumber},
        {"1.2.3", kMqttNoNumber},
        {"inf", kMqttNoNumber},
        {"nan", kMqttNoNumber},
        {"0x10", kMqttNoNumber},
        {" 1", kMqttNoNumber},
        {"1e", kMqttNoNumber},
        {"1e999", kMqttNoNumber},
        {"+-1", kMqttNoNumber},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt_text_to_number(c.in), c.out) << c.in;
}

// A whole number keeps no ".0", and a 19-digit integer comes out in exponent form with 15
// significant digits. A quoted number counts and true gives "1", while null and "warm" give an
// empty text with found. A payload that is no object yields "-1", including truncated JSON and an
// empty payload.
TEST(MqttJson, NumberMember) {
    struct Case {
        const char* payload;
        const char* text;
        MqttJsonResult result;
    } cases[] = {
        {R"({"temp":21.5})", "21.5", MqttJsonResult::found},
        {R"({"temp":20})", "20", MqttJsonResult::found},
        {R"({"temp":0.1})", "0.1", MqttJsonResult::found},
        {R"({"temp":1234567890123456789})", "1.23456789012346e+18", MqttJsonResult::found},
        {R"({"temp":"21.5"})", "21.5", MqttJsonResult::found},
        {R"({"temp":"warm"})", "", MqttJsonResult::found},
        {R"({"temp":true})", "1", MqttJsonResult::found},
        {R"({"temp":null})", "", MqttJsonResult::found},
        {R"({"hum":40})", "", MqttJsonResult::missing},
        {R"({"a":{"temp":1}})", "", MqttJsonResult::missing},  // top level only
        {R"({"Temp":1})", "", MqttJsonResult::missing},        // exact name
        {"21.5", "-1", MqttJsonResult::not_object},
        {"[1,2]", "-1", MqttJsonResult::not_object},
        {R"({"temp":21.5)", "-1", MqttJsonResult::not_object},
        {"", "-1", MqttJsonResult::not_object},
    };
    for (const auto& c : cases) {
        // r starts at found in every case, so each expected missing or not_object outcome shows
        // that the call itself wrote the flag.
        MqttJsonResult r = MqttJsonResult::found;
        EXPECT_EQ(mqtt_json_number(c.payload, "temp", r), c.text) << c.payload;
        EXPECT_EQ(r, c.result) << c.payload;
    }
}

// String members lose their quotes, while true stays "true" and a nested object is given back as
// its JSON text. A payload that is no object gives "error", unlike the "-1" of the number lookup.
TEST(MqttJson, TextMember) {
    struct Case {
        const char* payload;
        const char* text;
        MqttJsonResult result;
    } cases[] = {
        {R"({"state":"ON"})", "ON", MqttJsonResult::found},
        {R"({"state":1})", "1", MqttJsonResult::found},
        {R"({"state":true})", "true", MqttJsonResult::found},
        {R"({"state":{"a":[1,"x"]}})", R"({"a":[1,"x"]})", MqttJsonResult::found},
        {R"({"other":1})", "", MqttJsonResult::missing},
        {"ON", "error", MqttJsonResult::not_object},
    };
    for (const auto& c : cases) {
        MqttJsonResult r = MqttJsonResult::found;
        EXPECT_EQ(mqtt_json_text(c.payload, "state", r), c.text) << c.payload;
        EXPECT_EQ(r, c.result) << c.payload;
    }
    // Payloads with a NUL byte are read by their length.
    MqttJsonResult r;
    std::string with_nul("{\"state\":\"a\\u0000b\"}");
    EXPECT_EQ(mqtt_json_text(with_nul, "state", r), std::string("a\0b", 3));
}

// Nesting is bounded before the parser or the writer recurse: 64 levels are an object, 65 not.
TEST(MqttJson, NestingBound) {
    // Depth is the deepest open bracket level: {"a":[1,{"b":2}]} reaches 3 (object, array, inner
    // object). Quoted text is skipped, and closers without an opener keep the count at zero, so
    // the final '[' gives 1.
    struct Case {
        std::string text;
        size_t depth;
    } cases[] = {
        {"21.5", 0},
        {R"({"a":[1,{"b":2}]})", 3},
        {R"({"a":"[[[{{{"})", 1},       // brackets inside a string
        {R"({"a":"\"[[["})", 1},       // an escaped quote does not end the string
        {"]]]}}[", 1},                  // stray closing brackets do not go below zero
        {std::string(300000, '['), 300000},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt_json_depth(c.text), c.depth) << c.text.substr(0, 40);

    // nested(n) wraps the "temp" value in n-1 arrays inside the object, making the payload n
    // levels deep. The member text of nested(64) is 63 openers, "1" and 63 closers, so 127
    // characters.
    auto nested = [](size_t levels) {
        return "{\"temp\":" + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') +
               "}";
    };
    MqttJsonResult r;
    EXPECT_EQ(mqtt_json_text(nested(kMqttMaxJsonDepth), "temp", r).size(),
              2 * (kMqttMaxJsonDepth - 1) + 1);
    EXPECT_EQ(r, MqttJsonResult::found);
    // At 65 levels the payload is over kMqttMaxJsonDepth and counts as no object, so the result is
    // "error" with not_object.
    EXPECT_EQ(mqtt_json_text(nested(kMqttMaxJsonDepth + 1), "temp", r), "error");
    EXPECT_EQ(r, MqttJsonResult::not_object);
    // Far beyond any stack: no crash, no value.
    for (char open : {'[', '{'}) {
        // Each of 300 000 unmatched openers of either kind must be refused by the depth bound. The
        // number lookup answers "-1" and an analog reading with a JSON key comes out failed.
        std::string deep(300000, open);
        EXPECT_EQ(mqtt_json_number(deep, "temp", r), "-1");
        MqttTagRule analog;
        analog.kind = MqttKind::analog;
        analog.json_key = "temp";
        EXPECT_TRUE(mqtt_decode_payload(analog, deep).failed);
    }
}

// With the defaults, the JSON key and both payload texts are empty.
MqttTagRule rule(MqttKind kind, const char* key = "", const char* t = "", const char* f = "") {
    MqttTagRule r;
    r.kind = kind;
    r.json_key = key;
    r.payload_true = t;
    r.payload_false = f;
    return r;
}

// value is checked only when the reading applies and has not failed, since a failed reading keeps
// the tag's old value. Matching is exact, so "on" fails against "ON". "1" and "0" are taken
// besides the configured texts.
TEST(MqttDecode, Table) {
    struct Case {
        MqttTagRule rule;
        const char* payload;
        bool apply;
        bool failed;
        double value;
    } cases[] = {
        {rule(MqttKind::analog), "23.9", true, false, 23.9},
        {rule(MqttKind::analog), "23.9 C", true, false, 23.9},
        {rule(MqttKind::analog), "warm", true, true, 0},
        {rule(MqttKind::analog), "-1234567891", true, true, 0},  // the no-number marker itself
        {rule(MqttKind::analog, "temp"), R"({"temp":21.5})", true, false, 21.5},
        {rule(MqttKind::analog, "temp"), R"({"hum":40})", false, false, 0},
        // No JSON object: bad quality, not the value -1.
        {rule(MqttKind::analog, "temp"), "21.5", true, true, 0},
        {rule(MqttKind::on_off, "", "ON", "OFF"), "ON", true, false, 1},
        {rule(MqttKind::on_off, "", "ON", "OFF"), "OFF", true, false, 0},
        {rule(MqttKind::on_off, "", "ON", "OFF"), "1", true, false, 1},
        {rule(MqttKind::on_off, "", "ON", "OFF"), "0", true, false, 0},
        {rule(MqttKind::on_off, "", "ON", "OFF"), "MAYBE", true, true, 0},
        {rule(MqttKind::on_off, "", "ON", "OFF"), "on", true, true, 0},
        {rule(MqttKind::on_off, "", "0", ""), "0", true, false, 1},  // Payload_true is tested last
        {rule(MqttKind::on_off, "", "", "1"), "1", true, false, 0},
        {rule(MqttKind::on_off), "", true, true, 0},
        {rule(MqttKind::on_off, "state", "ON", "OFF"), R"({"state":"ON"})", true, false, 1},
        {rule(MqttKind::on_off, "state", "ON", "OFF"), R"({"x":"ON"})", false, false, 0},
        {rule(MqttKind::on_off, "state", "ON", "OFF"), "ON", false, false, 0},
    };
    // With a JSON key, an analog payload that is no object applies as failed. An on/off tag in the
    // same case does not apply at all and keeps its quality. A missing member leaves both
    // untouched.
    for (const auto& c : cases) {
        MqttReading r = mqtt_decode_payload(c.rule, c.payload);
        EXPECT_EQ(r.apply, c.apply) << c.payload;
        if (!r.apply) continue;
        EXPECT_EQ(r.failed, c.failed) << c.payload;
        if (!r.failed) {
            EXPECT_EQ(r.value, c.value) << c.payload;
        }
    }
}

// A string tag takes the whole payload. An empty one applies as failed, so the old text stays with
// bad quality. With a key, a payload that is no object and a missing member both leave the tag
// unapplied.
TEST(MqttDecode, StringTags) {
    MqttReading r = mqtt_decode_payload(rule(MqttKind::string), "hello world");
    EXPECT_TRUE(r.apply);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.text, "hello world");
    r = mqtt_decode_payload(rule(MqttKind::string), "");
    EXPECT_TRUE(r.apply);
    EXPECT_TRUE(r.failed);
    r = mqtt_decode_payload(rule(MqttKind::string, "name"), R"({"name":"pump 2"})");
    EXPECT_EQ(r.text, "pump 2");
    EXPECT_FALSE(mqtt_decode_payload(rule(MqttKind::string, "name"), "pump").apply);
    EXPECT_FALSE(mqtt_decode_payload(rule(MqttKind::string, "name"), R"({"x":1})").apply);
}

// int_value rounds to nearest with ties to even (2.5 gives 2, 3.5 gives 4). It is clamped to the
// int32 range, so ±99999999999 gives the largest or the lowest int32.
TEST(MqttDecode, IntegerValueRoundsHalvesToEven) {
    struct Case {
        const char* payload;
        int32_t int_value;
    } cases[] = {{"2.5", 2},
                 {"3.5", 4},
                 {"-2.5", -2},
                 {"2.4", 2},
                 {"2.6", 3},
                 {"99999999999", 2147483647},
                 {"-99999999999", -2147483647 - 1}};
    for (const auto& c : cases)
        EXPECT_EQ(mqtt_decode_payload(rule(MqttKind::analog), c.payload).int_value, c.int_value)
            << c.payload;
}

// Names are compared exactly and by case: "Discrete" falls to the Double default, and any unknown
// name such as "relay" is read as on/off.
TEST(MqttKinds, TypeTagNames) {
    EXPECT_EQ(mqtt_ua_type("discrete"), kUaBoolean);
    EXPECT_EQ(mqtt_ua_type("analog"), kUaDouble);
    EXPECT_EQ(mqtt_ua_type("string"), kUaString);
    EXPECT_EQ(mqtt_ua_type("Discrete"), kUaDouble);  // exact names only
    EXPECT_EQ(mqtt_kind_of("analog"), MqttKind::analog);
    EXPECT_EQ(mqtt_kind_of("string"), MqttKind::string);
    EXPECT_EQ(mqtt_kind_of("discrete"), MqttKind::on_off);
    EXPECT_EQ(mqtt_kind_of("relay"), MqttKind::on_off);
}

// Boolean writes use the configured true and false texts and fall back to "1"/"0". Numbers use 15
// significant digits with no trailing zeros, so 20 gives "20" and one third gives
// "0.333333333333333".
TEST(MqttWrittenPayload, Table) {
    EXPECT_EQ(mqtt_written_payload(rule(MqttKind::on_off, "", "ON", "OFF"), kUaBoolean, true, 1),
              "ON");
    EXPECT_EQ(mqtt_written_payload(rule(MqttKind::on_off, "", "ON", "OFF"), kUaBoolean, false, 0),
              "OFF");
    EXPECT_EQ(mqtt_written_payload(rule(MqttKind::on_off), kUaBoolean, true, 1), "1");
    EXPECT_EQ(mqtt_written_payload(rule(MqttKind::on_off), kUaBoolean, false, 0), "0");
    EXPECT_EQ(mqtt_written_payload(rule(MqttKind::analog), kUaDouble, false, 21.5), "21.5");
    EXPECT_EQ(mqtt_written_payload(rule(MqttKind::analog), kUaDouble, false, 20), "20");
    EXPECT_EQ(mqtt_written_payload(rule(MqttKind::analog), kUaDouble, false, 1.0 / 3),
              "0.333333333333333");
}

TEST(MqttText, Conversions) {
    // "Тест" in Windows-1251 and in UTF-8.
    const std::string cp = "\xD2\xE5\xF1\xF2";
    const std::string utf8 = "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82";
    EXPECT_EQ(mqtt_config_to_utf8(cp), utf8);
    EXPECT_EQ(mqtt_config_to_utf8(utf8), utf8);  // already UTF-8
    EXPECT_EQ(mqtt_config_to_utf8("home/t1"), "home/t1");
    EXPECT_EQ(mqtt_utf8_to_cp1251(utf8), cp);
    EXPECT_EQ(mqtt_utf8_to_cp1251("\xE2\x82\xAC 5"), "\x88 5");      // euro sign
    EXPECT_EQ(mqtt_utf8_to_cp1251("\xE4\xB8\xAD"), "?");             // no Windows-1251 form
    EXPECT_EQ(mqtt_utf8_to_cp1251(std::string("\xFF", 1)), "\xFF");  // not UTF-8: kept
    // Validity is strict: an overlong form and an encoded surrogate both count as invalid, so
    // mqtt_config_to_utf8 would read such bytes as Windows-1251.
    EXPECT_FALSE(mqtt_is_valid_utf8("\xC0\xAF"));                    // overlong
    EXPECT_FALSE(mqtt_is_valid_utf8("\xED\xA0\x80"));                // surrogate
}

// Params are read as Name/Value pairs. Unset options take port 1883, keep-alive 60, protocol
// "3.1", QoS 0 and no TLS. A tag object without a key reads that field as empty.
TEST(MqttReadParams, DefaultsOptionsAndTags) {
    rapidjson::Document doc;
    doc.Parse(R"({"Driver_Name":"mqtt","Params":[
        {"Name":"Name_dev","Value":"Boiler"},{"Name":"IP_addr","Value":"127.0.0.1"},
        {"Name":"User","Value":"u"},{"Name":"Password","Value":"p"}],
      "tags":[{"Name":"t1","Topic_sub":"home/t","Type_tag":"analog","Json_key":"temp"},
              {"Name":"s1"}]})");
    Tmqtt_poll p = mqtt_read_params(doc);
    EXPECT_EQ(p.Name_dev, "Boiler");
    EXPECT_EQ(p.Port, 1883);
    EXPECT_EQ(p.KeepAlive, 60);
    EXPECT_EQ(p.Protocol, "3.1");
    EXPECT_EQ(p.QoS, 0);
    EXPECT_FALSE(p.TLS);
    ASSERT_EQ(p.tag_count, 2);
    EXPECT_EQ(p.tags[0].Json_key, "temp");
    EXPECT_EQ(p.tags[1].Topic_sub, "");  // absent keys read as empty text

    doc.Parse(R"({"Params":[{"Name":"TLS","Value":"True"},{"Name":"CA_file","Value":"/dev/null"},
        {"Name":"Protocol","Value":"5"},{"Name":"QoS","Value":"1"}]})");
    p = mqtt_read_params(doc);
    // With TLS on and no Port given, the default port becomes 8883. /dev/null is accepted as
    // CA_file.
    EXPECT_EQ(p.Port, 8883);
    EXPECT_EQ(p.Protocol, "5");
    EXPECT_EQ(p.QoS, 1);

    // Each of these throws std::runtime_error: protocol "4", QoS 3, TLS without CA_file, TLS with
    // a CA_file that does not exist, a lone Cert_file, and port 70000.
    const char* refused[] = {
        R"({"Params":[{"Name":"Protocol","Value":"4"}]})",
        R"({"Params":[{"Name":"QoS","Value":"3"}]})",
        R"({"Params":[{"Name":"TLS","Value":"True"}]})",
        R"({"Params":[{"Name":"TLS","Value":"True"},{"Name":"CA_file","Value":"/no/such/ca.pem"}]})",
        R"({"Params":[{"Name":"Cert_file","Value":"c.pem"}]})",
        R"({"Params":[{"Name":"Port","Value":"70000"}]})",
    };
    for (const char* text : refused) {
        doc.Parse(text);
        EXPECT_THROW(mqtt_read_params(doc), std::runtime_error) << text;
    }
}

// --check-config DIR: TLS files are looked for in DIR, and a refused value is reported once.
TEST(MqttReadParams, ConfigurationCheckOfAnotherDirectory) {
    // mkdtemp fills in the X's in place and creates a new directory. A CA file holding one PEM
    // header line is enough for the check to accept it.
    char tmpl[] = "/tmp/velmord-mqtt-check-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/ca.pem") << "-----BEGIN CERTIFICATE-----\n";
    const DriverTable table{mqtt_driver()};
    // Writes a one-device configuration with the given extra Params and returns only the problem
    // lines reported for config_server.cfg.
    auto check = [&](const std::string& params) {
        std::ofstream(dir + "/config_server.cfg")
            << R"({"devices":[{"Driver_Name":"mqtt","Params":[{"Name":"IP_addr","Value":"b"},)"
            << params << R"(],"tags":[{"Name":"t","Topic_sub":"t"}]}],"Conf":{}})" << "\n";
        std::vector<std::string> lines;
        for (const auto& p : check_config_dir(dir, &table).problems)
            if (p.file == "config_server.cfg") lines.push_back(p.line());
        return lines;
    };
    // A relative CA_file is looked for in the checked directory, so ca.pem there gives no problem
    // lines and no.pem gives exactly one.
    EXPECT_EQ(check(R"({"Name":"TLS","Value":"True"},{"Name":"CA_file","Value":"ca.pem"})"),
              std::vector<std::string>{});
    auto lines = check(R"({"Name":"TLS","Value":"True"},{"Name":"CA_file","Value":"no.pem"})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CA_file cannot be read"), std::string::npos) << lines[0];
    // QoS 3 and port 70000 each give a single "entry refused" line.
    for (const char* p : {R"({"Name":"QoS","Value":"3"})", R"({"Name":"Port","Value":"70000"})"}) {
        lines = check(p);
        EXPECT_EQ(lines.size(), 1u) << p;
        for (const auto& l : lines) EXPECT_NE(l.find("entry refused"), std::string::npos) << l;
    }
    // Removes the temporary directory and everything in it, so each run starts clean.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmord
