#pragma once
// The conversions between Windows-1251 (the program's own code page: configuration, tag table,
// pages, logs) and UTF-8 (MQTT, OPC UA, JSON, the terminal), in one place for the service, the
// web pages, the MQTT driver and the OPC UA server library.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmord {

// Windows-1251 text (the program's own code page) as UTF-8. Bytes without a character in the
// code page (0x98) become U+FFFD.
std::string utf8_from_cp1251(std::string_view text);

// UTF-8 text as Windows-1251. Characters without a Windows-1251 form become '?'; bytes that are
// not UTF-8 are kept as they are.
std::string cp1251_from_utf8(std::string_view text);

// True when text is well-formed UTF-8 (shortest forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// Text from a peer as well-formed UTF-8, at most max_bytes long and cut on a character boundary.
// Well-formed characters are kept byte for byte; a byte that starts none becomes U+FFFD; an
// incomplete character at the very end (the sender cut the text there) is dropped.
std::string utf8_well_formed(std::string_view text, size_t max_bytes = std::string_view::npos);

// One well-formed UTF-8 character at text[i]: its length, 0 when none starts there.
size_t utf8_char_at(std::string_view text, size_t i, uint32_t& code_point);
// The Windows-1251 byte of a code point, -1 when the code page has none.
int cp1251_byte_of(uint32_t code_point);

// Text for a UTF-8 reader: kept when it is already valid UTF-8 (plain ASCII, MQTT topics, our own
// messages), converted from Windows-1251 otherwise.
std::string utf8_for_display(std::string_view text);

}  // namespace velmord
