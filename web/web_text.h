#pragma once
#include <string>
#include <string_view>

namespace velmord::web {

// Converts UTF-8 text (our source literals) to Windows-1251, the code page of every page we send.
// Characters without a Windows-1251 form become '?'.
std::string cp1251(std::string_view utf8);

// Appends text with the characters that carry HTML markup (& < > " ') escaped. Bytes are kept
// as they are otherwise, so Windows-1251 names stay single-byte.
void append_html_escaped(std::string& out, std::string_view text);
std::string html_escaped(std::string_view text);

// Decodes %XX escapes; with plus_is_space also '+' as a space (query strings). An invalid escape
// is kept as it stands.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Compares two secrets in time that does not depend on where they first differ.
bool secret_equals(std::string_view given, std::string_view expected);

// Splits text into lines at LF, CR LF or a lone CR and joins them again, each ended by LF.
std::string normalize_lines(std::string_view text);

}  // namespace velmord::web
