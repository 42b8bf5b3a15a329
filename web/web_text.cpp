/*
 * Text helpers for the web pages: HTML escaping, percent decoding of URL parts, a fixed-length
 * secret comparison and line-end normalization, plus a thin forward to the Windows-1251 converter.
 * Each function works only on its arguments and keeps no state between calls.
 */
#include "web/web_text.h"

#include <cstdint>

#include "base/cp1251.h"

namespace velmord::web {

namespace {

// Gives the digit's value 0 to 15 in either case, or -1 so that percent_decode can keep an invalid
// escape as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string cp1251(std::string_view utf8) {
    return cp1251_from_utf8(utf8);
}

// Copies each unescaped run with one append; start marks the first byte not yet copied. Example:
// "a<b" appends "a", then "&lt;", then "b".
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
        // Two characters must follow the '%', so a trailing "%4" or "%" falls through and is
        // copied as it stands.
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
    // volatile makes every read and write of diff take place, so the loop is not cut short.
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
        // A CR followed directly by LF counts as one line end. Example: "a\r\nb\rc" becomes
        // "a\nb\nc\n".
        if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return out;
}

}  // namespace velmord::web
