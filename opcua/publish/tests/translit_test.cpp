/*
 * Checks translit_name against a table of Windows-1251 inputs and their expected ASCII results.
 * Letters are transliterated, spaces and most punctuation become underscores, a leading digit
 * becomes 'n', and a few characters pass through unchanged. Every result must also have exactly as
 * many bytes as its input.
 */
#include <gtest/gtest.h>

#include "base/translit.h"

using velmord::translit_name;

TEST(TranslitName, Examples) {
    struct Case {
        const char* in;  // Windows-1251
        const char* out;
    } cases[] = {
        {"\xD1\xF7\xB8\xF2\xF7\xE8\xEA 1", "Scetcik_1"},               // Счётчик 1
        {"1-\xE9 \xFD\xF2\xE0\xE6", "n_i_etag"},                       // 1-й этаж
        {"\xD2\xEE\xEA.\xF4\xE0\xE7\xE0(\xC0)", "Tok_faza_A_"},        // Ток.фаза(А)
        {"2 \xD9\xE8\xF2", "n_Sit"},                                   // 2 Щит
        {"\xC0\xC1\xC2\xC3\xC4\xC5\xA8\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF\xD0\xD1\xD2\xD3\xD4"
         "\xD5\xD6\xD7\xD8\xD9\xDA\xDB\xDC\xDD\xDE\xDF",
         "ABVGDEEGZIIKLMNOPRSTYFHCCSSIIIEUA"},
        {"\xE0\xE1\xE2\xE3\xE4\xE5\xB8\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF\xF0\xF1\xF2\xF3\xF4"
         "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF",
         "abvgdeegziiklmnoprstyfhccssiiieua"},
        {"x !@#$%^&*()-=+\\|/,.<>?:;'\"`", "x___________________________"},
        {"a1_~[]{}\xB9", "a1_~[]{}\xB9"},  // kept as they are, numero sign included
        {"", ""},
        {"9", "n"},
    };
    // Each case is checked on its own, and the input is streamed into the failure message so that
    // a mismatch shows which row failed.
    for (const auto& c : cases) {
        std::string out = translit_name(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // The length rule means one output byte for each input byte: "9" (one byte) gives "n" (one
        // byte), and no letter may expand to two.
        EXPECT_EQ(out.size(), std::string(c.in).size());
    }
}
