/*
 * Turns received MQTT payloads into tag readings and written tag values into payloads to publish.
 * mqtt_decode_payload picks a path by the rule's kind: analog tags take a number from a JSON
 * member (mqtt_json_number) or from the first run of number characters (mqtt_extract_number), and
 * both go through the strict mqtt_text_to_number; string and on/off tags take raw text or a JSON
 * member's text (mqtt_json_text). Every JSON lookup first measures nesting with mqtt_json_depth
 * and only then parses. mqtt_written_payload goes the other way for non-text writes, and no state
 * is kept between calls.
 */
#include "drivers/mqtt/mqtt_parse.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "config/tags.h"

namespace velmord {

namespace {

// Up to 15 significant digits in %g style, so 0.1+0.2 gives "0.3" and 1e20 gives "1e+20"; 64 bytes
// hold any such result.
std::string format_number(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return std::string(buf, res.ptr);
}

// Parses payload as a JSON document; returns the member or nullptr, with the result kind.
// Nesting deeper than kMqttMaxJsonDepth counts as no JSON object: the iterative parser keeps its
// stack on the heap, but writing a member back out (and the member's own values) recurse.
const rapidjson::Value* json_lookup(rapidjson::Document& doc, std::string_view payload,
                                    std::string_view key, MqttJsonResult& result) {
    if (mqtt_json_depth(payload) > kMqttMaxJsonDepth) {
        result = MqttJsonResult::not_object;
        return nullptr;
    }
    // The size is passed, so payload need not end in a NUL. The returned member lives in doc, so
    // callers keep doc alive while they read it.
    doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        result = MqttJsonResult::not_object;
        return nullptr;
    }
    rapidjson::Value name(rapidjson::StringRef(key.data(), key.size()));
    // With duplicate keys, FindMember's linear search yields the first one.
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd()) {
        result = MqttJsonResult::missing;
        return nullptr;
    }
    result = MqttJsonResult::found;
    return &it->value;
}

// Saturates instead of overflowing the cast: 3e9 gives INT32_MAX and NaN gives 0. Under the
// default rounding mode, 2.5 gives 2.
int32_t round_to_int32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::nearbyint(v);  // halves to even under the default rounding mode
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

}  // namespace

// Counts the deepest nesting of brackets and braces outside strings. A backslash skips the next
// character, so an escaped quote does not end the string, and closers at depth 0 are ignored.
// Example: {"a":[1,{"b":"}"}]} gives 3.
size_t mqtt_json_depth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Any tag other than "analog" or "string", including "discrete" and unknown tags, decodes as
// on/off.
MqttKind mqtt_kind_of(std::string_view type_tag) {
    if (type_tag == "analog") return MqttKind::analog;
    if (type_tag == "string") return MqttKind::string;
    return MqttKind::on_off;
}

// Anything but "discrete" or "string", including "analog" and unknown tags, maps to Double.
int32_t mqtt_ua_type(std::string_view type_tag) {
    if (type_tag == "discrete") return kUaBoolean;
    if (type_tag == "string") return kUaString;
    return kUaDouble;
}

// Has no '+' or 'e', so in "temp 1.5e3 C" mqtt_extract_number stops at 'e' and yields "1.5".
bool mqtt_is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Skips to the first number character, then takes the run that follows it. Text with none gives an
// empty string, which mqtt_text_to_number rejects.
std::string mqtt_extract_number(std::string_view text) {
    size_t b = 0;
    while (b < text.size() && !mqtt_is_number_char(text[b])) ++b;
    size_t e = b;
    while (e < text.size() && mqtt_is_number_char(text[e])) ++e;
    return std::string(text.substr(b, e - b));
}

// Returns "error" for a payload that is no JSON object and "" for a missing member. A string
// member comes back unquoted, and any other value comes back as compact JSON, so true gives
// "true", not "1".
std::string mqtt_json_text(std::string_view payload, std::string_view key, MqttJsonResult& result) {
    rapidjson::Document doc;
    const rapidjson::Value* v = json_lookup(doc, payload, key, result);
    if (result == MqttJsonResult::not_object) return "error";
    if (v == nullptr) return std::string();
    if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    v->Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

// A payload that is no object yields "-1". Numbers are reformatted and booleans become "1"/"0".
// Strings must pass the strict parser, and null, arrays and objects give "".
std::string mqtt_json_number(std::string_view payload, std::string_view key,
                             MqttJsonResult& result) {
    rapidjson::Document doc;
    const rapidjson::Value* v = json_lookup(doc, payload, key, result);
    if (result == MqttJsonResult::not_object) return "-1";
    if (v == nullptr) return std::string();
    if (v->IsNumber()) return format_number(v->GetDouble());
    if (v->IsBool()) return v->GetBool() ? "1" : "0";
    if (v->IsString()) {
        double d = mqtt_text_to_number(std::string_view(v->GetString(), v->GetStringLength()));
        return d == kMqttNoNumber ? std::string() : format_number(d);
    }
    return std::string();
}

// Example: "+2.5e-1" passes the shape check, then from_chars reads it without the '+' and gives
// 0.25. "1e999" is out of range for from_chars, so it counts as no number.
double mqtt_text_to_number(std::string_view text) {
    // Sign, digits with at most one '.', at least one digit, an optional exponent. No blanks,
    // no "inf"/"nan", no hexadecimal.
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Also covers empty text, so the text[0] read below never runs on an empty view.
    if (!digits) return kMqttNoNumber;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
        size_t exp_digits = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == exp_digits) return kMqttNoNumber;
        i = j;
    }
    if (i != text.size()) return kMqttNoNumber;
    double v = 0.0;
    // from_chars takes no '+' but does take a '-'.
    size_t start = (text[0] == '+') ? 1 : 0;
    auto res = std::from_chars(text.data() + start, text.data() + text.size(), v,
                               std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return kMqttNoNumber;
    return v;
}

// apply false means the payload holds no reading for this tag (the JSON member is missing). failed
// means the reading is bad quality.
MqttReading mqtt_decode_payload(const MqttTagRule& rule, std::string_view payload) {
    MqttReading r;
    r.apply = true;
    MqttJsonResult json = MqttJsonResult::found;
    switch (rule.kind) {
        case MqttKind::analog: {
            std::string text;
            // A missing member leaves text empty, so failed is set as well as apply being cleared.
            if (!rule.json_key.empty()) {
                text = mqtt_json_number(payload, rule.json_key, json);
                if (json == MqttJsonResult::missing) r.apply = false;
                // A payload that is no JSON object has no reading in it: bad quality, value kept.
                if (json == MqttJsonResult::not_object) r.failed = true;
            } else {
                text = mqtt_extract_number(payload);
            }
            double v = mqtt_text_to_number(text);
            if (v == kMqttNoNumber) {
                r.failed = true;
                v = 0.0;
            }
            r.value = v;
            r.int_value = round_to_int32(v);
            break;
        }
        case MqttKind::string: {
            r.text = std::string(payload);
            if (!rule.json_key.empty()) {
                // The raw payload set above stays only when no key is configured.
                r.text = mqtt_json_text(payload, rule.json_key, json);
                if (json != MqttJsonResult::found) r.apply = false;
            }
            if (payload.empty()) r.failed = true;
            break;
        }
        case MqttKind::on_off: {
            std::string text(payload);
            if (!rule.json_key.empty()) {
                text = mqtt_json_text(payload, rule.json_key, json);
                if (json != MqttJsonResult::found) r.apply = false;
            }
            // Each match overrides the earlier ones, so a Payload_true of "0" wins over "0".
            bool matched = false;
            int32_t v = 0;
            if (text == "1") matched = true, v = 1;
            if (text == "0") matched = true, v = 0;
            if (!rule.payload_true.empty() && text == rule.payload_true) matched = true, v = 1;
            if (!rule.payload_false.empty() && text == rule.payload_false) matched = true, v = 0;
            if (!matched) r.failed = true;
            r.value = v;
            r.int_value = v;
            break;
        }
    }
    return r;
}

// Used for non-text writes only; text goes out unchanged through mqtt_write_back_text. A true
// write with Payload_true "ON" publishes "ON", and 21.5 publishes "21.5".
std::string mqtt_written_payload(const MqttTagRule& rule, int32_t ua_type, bool b, double d) {
    if (ua_type == kUaBoolean) {
        if (b && !rule.payload_true.empty()) return rule.payload_true;
        if (!b && !rule.payload_false.empty()) return rule.payload_false;
        return b ? "1" : "0";
    }
    return format_number(d);
}

}  // namespace velmord
