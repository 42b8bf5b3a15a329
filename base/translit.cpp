/*
 * Turns a Windows-1251 name into a Latin one byte for byte, so positions in the result match the
 * input.
 */
#include "base/translit.h"

#include <cstring>

namespace velmord {

namespace {

// Capital letters А..Я (0xC0..0xDF in Windows-1251), in alphabet order.
constexpr char kUpper[33] = "ABVGDEGZIIKLMNOPRSTYFHCCSSIIIEUA";
constexpr const char* kToUnderscore = " !@#$%^&*()-=+\\|/,.<>?:;'\"`";

}  // namespace

std::string translit_name(const std::string& name) {
    std::string out = name;
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        // Only the first byte is checked for a digit; later digits stay.
        if (i == 0 && c >= '0' && c <= '9') {
            out[i] = 'n';
        } else if (c >= 0xC0 && c <= 0xDF) {
            out[i] = kUpper[c - 0xC0];
        } else if (c >= 0xE0) {
            // Small letters reuse the capitals' table and are lowered by the ASCII offset.
            out[i] = static_cast<char>(kUpper[c - 0xE0] - 'A' + 'a');
        } else if (c == 0xA8) {  // Ё
            out[i] = 'E';
        } else if (c == 0xB8) {  // ё
            out[i] = 'e';
        } else if (c != 0 && std::strchr(kToUnderscore, c) != nullptr) {
            out[i] = '_';
        }
    }
    return out;
}

}  // namespace velmord
