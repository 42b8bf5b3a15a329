#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <string>

using velmord::IniFile;

namespace {

const std::string kLongValue(5000, 'x');

TEST(IniFile, OddLines) {
    struct Case {
        std::string text;
        const char* section;
        const char* key;
        const char* expected;  // nullptr = absent
    } cases[] = {
        // Values are whole: no inline comments.
        {"[pwd]\npwd=abc ;def\n", "pwd", "pwd", "abc ;def"},
        {"[pwd]\npwd = abc #def \n", "pwd", "pwd", "abc #def"},
        {"[pwd]\npwd=;#=:\n", "pwd", "pwd", ";#=:"},
        {"[pwd]\npwd=a=b\n", "pwd", "pwd", "a=b"},
        {"[pwd]\npwd: colon\n", "pwd", "pwd", "colon"},
        // Names in any case.
        {"[PWD]\nPwD=x\n", "pwd", "pwd", "x"},
        {"[UseWebServer]\nusewebserver=1\n", "USEWEBSERVER", "UseWebServer", "1"},
        {"[ pwd ]\n  pwd  =  x\n", "pwd", "pwd", "x"},
        // Line ends, byte order mark, comments, blank lines.
        {"[pwd]\r\npwd=crlf\r\n", "pwd", "pwd", "crlf"},
        {"\xEF\xBB\xBF[pwd]\npwd=bom", "pwd", "pwd", "bom"},
        {"; comment\n# comment\n\n[pwd]\n;pwd=no\npwd=yes\n", "pwd", "pwd", "yes"},
        {"[pwd]\n#pwd=no\n", "pwd", "pwd", nullptr},
        // Long lines are read whole.
        {"[pwd]\npwd=" + kLongValue + "\n", "pwd", "pwd", kLongValue.c_str()},
        {"[" + kLongValue + "]\nk=v\n", kLongValue.c_str(), "k", "v"},
        // A later duplicate wins; empty values are values.
        {"[pwd]\npwd=1\n[other]\n[PWD]\npwd=2\n", "pwd", "pwd", "2"},
        {"[pwd]\npwd=\n", "pwd", "pwd", ""},
        // Not entries: no section, no separator, unclosed header, empty key.
        {"pwd=x\n", "", "pwd", nullptr},
        {"[pwd]\npwd\n", "pwd", "pwd", nullptr},
        {"[pwd]\npwd=x\n[broken\npwd=y\n", "pwd", "pwd", "x"},
        {"[pwd]\n=x\n", "pwd", "", nullptr},
        {"", "pwd", "pwd", nullptr},
    };
    for (const auto& c : cases) {
        const IniFile ini = IniFile::parse(c.text);  // the value points into it
        const std::string* v = ini.find(c.section, c.key);
        std::string shown = c.text.substr(0, 60);
        if (c.expected == nullptr) {
            EXPECT_EQ(v, nullptr) << shown;
        } else {
            ASSERT_NE(v, nullptr) << shown;
            EXPECT_EQ(*v, c.expected) << shown;
        }
    }
}

TEST(IniFile, MissingFileHasNoValues) {
    EXPECT_EQ(IniFile::read("/nonexistent/dir/cnf.ini").find("pwd", "pwd"), nullptr);
}

}  // namespace
