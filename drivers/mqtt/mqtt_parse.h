#pragma once
// Payload parsing of the MQTT driver: number extraction, JSON members and the decoding of one
// received payload for one tag. No state, no locks: the handler applies the results.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmord {

// How a tag's payloads are read, from its Type_tag.
enum class MqttKind { analog, string, on_off };
MqttKind mqtt_kind_of(std::string_view type_tag);
// The tag table's value type code: "discrete" Boolean, "string" String, anything else Double.
int32_t mqtt_ua_type(std::string_view type_tag);

// Digits, '-' and '.'.
bool mqtt_is_number_char(char c);
// The first run of numeric characters of text ("t=-12.5C" gives "-12.5"); empty when none.
std::string mqtt_extract_number(std::string_view text);

// What a JSON lookup found.
enum class MqttJsonResult {
    found,       // the payload is a JSON object holding the member
    missing,     // a JSON object without the member
    not_object,  // the payload is no JSON object
};
// Deepest nesting of arrays and objects in a JSON text (brackets inside strings not counted).
size_t mqtt_json_depth(std::string_view text);
// Deeper payloads are taken as no JSON object.
inline constexpr size_t kMqttMaxJsonDepth = 64;

// The member's value as text: a string without its quotes, anything else in its JSON form.
// Not found: "error" for a payload that is no object, empty for a missing member.
std::string mqtt_json_text(std::string_view payload, std::string_view key, MqttJsonResult& result);
// The member's value as a number in general notation (up to 15 significant digits). A string
// member holding a number counts as that number; a member of any other kind gives an empty text.
std::string mqtt_json_number(std::string_view payload, std::string_view key,
                             MqttJsonResult& result);

// Marker of a text that is no number.
inline constexpr double kMqttNoNumber = -1234567891.0;
// A decimal number with '.' ("-12.5", "1e+20"); kMqttNoNumber for anything else.
double mqtt_text_to_number(std::string_view text);

// A tag's reading rules, the texts in UTF-8 as they meet the payload.
struct MqttTagRule {
    MqttKind kind = MqttKind::on_off;
    std::string json_key;
    std::string payload_true;
    std::string payload_false;
};

// The outcome of one payload for one tag.
struct MqttReading {
    bool apply = false;   // false: the tag is left as it is (JSON member missing)
    bool failed = false;  // bad quality, value kept
    double value = 0.0;
    int32_t int_value = 0;
    std::string text;  // string tags: the value, UTF-8
};
MqttReading mqtt_decode_payload(const MqttTagRule& rule, std::string_view payload);

// Payload of a value written by an OPC UA client: Boolean tags send Payload_true/Payload_false
// when set, else "1"/"0"; other tags the number in general notation.
std::string mqtt_written_payload(const MqttTagRule& rule, int32_t ua_type, bool b, double d);

}  // namespace velmord
