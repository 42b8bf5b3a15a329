#include "web/web_text.h"

#include <cstdint>

namespace velmord::web {

namespace {

// Windows-1251 byte of a code point outside ASCII, 0 when there is none.
unsigned char cp1251_of(uint32_t cp) {
    if (cp >= 0x410 && cp <= 0x44F) return static_cast<unsigned char>(cp - 0x410 + 0xC0);
    switch (cp) {
        case 0x401:
            return 0xA8;  // Ё
        case 0x451:
            return 0xB8;  // ё
        case 0x2116:
            return 0xB9;  // №
        case 0xA0:
            return 0xA0;
        case 0xA9:
            return 0xA9;  // ©
        case 0xAB:
            return 0xAB;  // «
        case 0xBB:
            return 0xBB;  // »
        case 0xB0:
            return 0xB0;  // °
        case 0x2013:
            return 0x96;
        case 0x2014:
            return 0x97;
        case 0x2026:
            return 0x85;
        default:
            return 0;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string cp1251(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        uint32_t cp = c & (0x3F >> extra);
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra) && i + j < utf8.size(); ++j) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + j]) & 0x3F);
        }
        unsigned char b = extra == 0 ? 0 : cp1251_of(cp);
        out.push_back(b != 0 ? static_cast<char>(b) : '?');
        i += j;
    }
    return out;
}

void append_html_escaped(std::string& out, std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            case '\'':
                rep = "&#39;";
                break;
            default:
                continue;
        }
        out.append(text.data() + start, i - start);
        out.append(rep);
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_html_escaped(out, text);
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

bool secret_equals(std::string_view given, std::string_view expected) {
    // Walk a length that does not depend on the expected secret's contents.
    size_t n = given.size() > expected.size() ? given.size() : expected.size();
    if (n < 64) n = 64;
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    return diff == 0;
}

std::string normalize_lines(std::string_view text) {
    // Most files already end their lines with LF alone: then only a missing last LF is added.
    if (text.find('\r') == std::string_view::npos) {
        std::string out;
        out.reserve(text.size() + 1);
        out.assign(text);
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        return out;
    }
    std::string out;
    out.reserve(text.size() + 1);
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            out.append(text.data() + i, text.size() - i);
            out.push_back('\n');
            break;
        }
        out.append(text.data() + i, end - i);
        out.push_back('\n');
        i = end + 1;
        if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return out;
}

}  // namespace velmord::web
