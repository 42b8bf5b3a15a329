/*
 * Converts between Windows-1251 and UTF-8, and checks and repairs UTF-8 text. decode_utf8 is the
 * single validator: is_valid_utf8, cp1251_from_utf8, utf8_well_formed and utf8_char_at all walk
 * text through it and step by the length it returns, so they agree on what counts as well-formed.
 * The other direction needs no decoder. Bytes below 0x80 copy through, 0xC0..0xFF map
 * arithmetically to U+0410..U+044F, and 0x80..0xBF look up kHigh. cp1251_byte inverts the same two
 * rules.
 */
#include "base/cp1251.h"

#include <algorithm>
#include <cstdint>

namespace velmord {

namespace {

// Code points of the bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order.
constexpr uint16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// Decodes one well-formed UTF-8 sequence (shortest form, no surrogate, at most U+10FFFF) at
// text[i]; returns its length, 0 when there is none.
size_t decode_utf8(std::string_view text, size_t i, uint32_t& cp) {
    // The lead byte decides the length. 0x80..0xC1 (continuation bytes and the two overlong
    // two-byte leads) and 0xF5..0xFF start nothing.
    auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // The last continuation byte sits at i + extra, so that index must be below size(). For
    // example, a two-byte lead as the final byte (i + 1 == size) fails here.
    if (i + extra >= text.size()) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Lead ranges alone cannot rule out overlong three- and four-byte forms, surrogates or values
    // past U+10FFFF, so these are checked on the assembled value. For example, E0 80 80 assembles
    // to 0 and is refused.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return extra + 1;
}

// The Windows-1251 byte of a code point, -1 when the code page has none.
int cp1251_byte(uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (cp >= 0x410 && cp <= 0x44F) return static_cast<int>(0xC0 + (cp - 0x410));
    if (cp == 0xFFFD) return -1;  // stands in for 0x98, which has no character
    for (int k = 0; k < 64; ++k)
        if (kHigh[k] == cp) return 0x80 + k;
    return -1;
}

// Emits two bytes below U+0800 and three otherwise. This covers every value it is given, since
// they come from the uint16_t kHigh or the Cyrillic block. For example, U+0410 becomes D0 90.
void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string utf8_from_cp1251(std::string_view text) {
    std::string out;
    // Each non-ASCII byte grows to two or three bytes, so twice the input is a first guess, not a
    // bound.
    out.reserve(text.size() * 2);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else if (c >= 0xC0) {
            append_code_point(out, 0x410u + (c - 0xC0u));
        } else {
            append_code_point(out, kHigh[c - 0x80]);
        }
    }
    return out;
}

std::string cp1251_from_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = decode_utf8(text, i, cp);
        if (n == 0) {
            // A byte that starts no well-formed sequence is copied unchanged, so Windows-1251
            // bytes mixed into the input come out as they went in.
            out.push_back(text[i]);
            ++i;
            continue;
        }
        const int b = cp1251_byte(cp);
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
        i += n;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = decode_utf8(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_well_formed(std::string_view text, size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes));
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = decode_utf8(text, i, cp);
        std::string_view piece = text.substr(i, n);
        if (n == 0) {
            // A valid beginning that runs out of bytes is the sender's cut: dropped.
            auto c = static_cast<unsigned char>(text[i]);
            // The expected length from the lead byte alone tells a sequence cut off by the end of
            // the text from a byte that is simply wrong.
            size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (want > 0 && i + want > text.size()) {
                bool prefix = true;
                for (size_t k = i + 1; k < text.size(); ++k)
                    prefix = prefix && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
                // The tail counts as a cut character only when every remaining byte is a
                // continuation byte. For example, "ab" followed by a final D0 gives "ab", while D0
                // followed by 'x' turns the D0 into U+FFFD.
                if (prefix) break;
            }
            piece = "\xEF\xBF\xBD";
            n = 1;
        }
        // The limit is checked per whole piece, so the result never ends inside a character. A
        // replacement costs three bytes though it stands for one input byte, so the output can be
        // longer than the input.
        if (out.size() + piece.size() > max_bytes) break;
        out += piece;
        i += n;
    }
    return out;
}

size_t utf8_char_at(std::string_view text, size_t i, uint32_t& code_point) {
    return i < text.size() ? decode_utf8(text, i, code_point) : 0;
}

int cp1251_byte_of(uint32_t code_point) {
    return cp1251_byte(code_point);
}

std::string utf8_for_display(std::string_view text) {
    // Valid UTF-8 is taken as already converted. ASCII-only text is valid in both encodings, so it
    // is returned unchanged either way.
    if (is_valid_utf8(text)) return std::string(text);
    return utf8_from_cp1251(text);
}

}  // namespace velmord
