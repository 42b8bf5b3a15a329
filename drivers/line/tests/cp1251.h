#pragma once
// Windows-1251 bytes of a UTF-8 text, converted by the C library's iconv: an expectation written
// independently of the byte literals in the code under test.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace velmord::testing {

inline std::string windows1251(const std::string& utf8) {
    iconv_t cd = ::iconv_open("CP1251", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in = utf8, out(utf8.size(), '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(::iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << utf8;
    ::iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

}  // namespace velmord::testing
