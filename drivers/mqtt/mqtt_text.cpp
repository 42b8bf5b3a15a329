/*
 * Thin wrappers that pass the MQTT driver's UTF-8 check and its conversions on to the shared
 * Windows-1251 text helpers.
 */
#include "drivers/mqtt/mqtt_text.h"

#include "base/cp1251.h"

namespace velmord {

bool mqtt_is_valid_utf8(std::string_view text) {
    return is_valid_utf8(text);
}

std::string mqtt_config_to_utf8(std::string_view text) {
    return utf8_for_display(text);
}

std::string mqtt_utf8_to_cp1251(std::string_view text) {
    return cp1251_from_utf8(text);
}

}  // namespace velmord
