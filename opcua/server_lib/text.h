// Text conversions for names and string values handed over by the daemon.
#pragma once
#include <string>
#include <string_view>

namespace opcua3 {

// Windows-1251 bytes to UTF-8 (bytes without a character map to U+FFFD).
std::string cp1251_to_utf8(std::string_view in);
bool is_valid_utf8(std::string_view in);
// Text values, cut to at most max_bytes of input: kept when they are UTF-8 already (cut on a
// character boundary), converted from Windows-1251 otherwise. A UTF-8 text that the sender
// already cut at max_bytes, inside a character, still counts as UTF-8.
std::string text_to_utf8(std::string_view in, size_t max_bytes);

}  // namespace opcua3
