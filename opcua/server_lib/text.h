// Text conversions for names and string values handed over by the daemon.
#pragma once
#include <string>
#include <string_view>

namespace opcua3 {

// Windows-1251 bytes to UTF-8 (bytes without a character map to U+FFFD).
std::string cp1251_to_utf8(std::string_view in);
bool is_valid_utf8(std::string_view in);
}  // namespace opcua3
