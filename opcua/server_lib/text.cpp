#include "text.h"

#include <algorithm>
#include <cstdint>

namespace opcua3 {

namespace {
// Code points of bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F.
constexpr uint16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
}  // namespace

std::string cp1251_to_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 2);
    for (char ch : in) {
        auto b = static_cast<uint8_t>(ch);
        if (b < 0x80)
            out.push_back(ch);
        else if (b < 0xC0)
            append_utf8(out, kHigh[b - 0x80]);
        else
            append_utf8(out, 0x0410u + (b - 0xC0u));
    }
    return out;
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
    bool cut_tail = false;
    return utf8_prefix(in, &cut_tail) == in.size();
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
