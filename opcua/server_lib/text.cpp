#include "text.h"

#include <algorithm>
#include <cstdint>

#include "service/cp1251.h"

namespace opcua3 {

std::string cp1251_to_utf8(std::string_view in) {
    return velmord::utf8_from_cp1251(in);
}

namespace {
// Length of the longest prefix of whole, valid UTF-8 characters; *cut_tail tells whether the
// rest is the valid beginning of one character that runs out of bytes.
size_t utf8_prefix(std::string_view in, bool* cut_tail) {
    *cut_tail = false;
    size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<uint8_t>(in[i]);
        size_t n = b < 0x80           ? 0
                   : (b >> 5) == 0x6  ? 1
                   : (b >> 4) == 0xE  ? 2
                   : (b >> 3) == 0x1E ? 3
                                      : 4;
        if (n == 4 || (n == 1 && b < 0xC2) || (n == 3 && b > 0xF4)) return i;
        size_t have = std::min(n, in.size() - i - 1);
        for (size_t k = 1; k <= have; ++k)
            if ((static_cast<uint8_t>(in[i + k]) & 0xC0) != 0x80) return i;
        if (have < n) {
            *cut_tail = true;
            return i;
        }
        uint32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(in[i + k]) & 0x3F);
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return i;
        i += n + 1;
    }
    return i;
}
}  // namespace

bool is_valid_utf8(std::string_view in) {
    return velmord::is_valid_utf8(in);
}

std::string text_to_utf8(std::string_view in, size_t max_bytes) {
    bool cut_tail = false;
    size_t valid = utf8_prefix(in, &cut_tail);
    if (valid == in.size() || (cut_tail && in.size() >= max_bytes)) {
        size_t end = std::min(valid, max_bytes);
        // Back to the start of the character the limit falls into.
        while (end > 0 && end < valid && (static_cast<uint8_t>(in[end]) & 0xC0) == 0x80) --end;
        return std::string(in.substr(0, end));
    }
    return cp1251_to_utf8(in.substr(0, max_bytes));
}

}  // namespace opcua3
