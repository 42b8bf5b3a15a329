#pragma once
// ASCII case for keys and names that the configuration and the pages compare without case (the
// C locale's rule: other bytes, such as Windows-1251 letters, stay as they are).
#include <string>
#include <string_view>

namespace velmord {

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace velmord
