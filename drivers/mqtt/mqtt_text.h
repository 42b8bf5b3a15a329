#pragma once
// Text conversions at the MQTT boundary: the configuration and the tag table hold single-byte
// Windows-1251 text, topics and payloads on the wire are UTF-8.
#include <string>
#include <string_view>

namespace velmord {

bool mqtt_is_valid_utf8(std::string_view text);

// Configuration text to UTF-8: text that is valid UTF-8 already (plain ASCII, or a file saved
// as UTF-8) is kept; anything else is read as Windows-1251.
std::string mqtt_config_to_utf8(std::string_view text);

// A received UTF-8 text to Windows-1251 for the tag table; characters without a Windows-1251
// form become '?', and bytes that are not UTF-8 are kept as they are.
std::string mqtt_utf8_to_cp1251(std::string_view text);

}  // namespace velmord
