#pragma once
#include <map>
#include <string>
#include <string_view>

namespace velmord {

// Values of an INI text by section and key, both folded to lower case ASCII, so that "[PWD]" and
// "pwd" name the same setting. A value is the whole text after the first "=" or ":" of its line,
// trimmed of blanks at both ends: there are no inline comments, so a password may hold " ;" or
// " #". Whole lines starting with ";" or "#" are comments. Lines may be of any length; a later
// duplicate key wins; a line without a separator, a key before any section and an unclosed
// section header are ignored.
class IniFile {
  public:
    static IniFile parse(std::string_view text);
    static IniFile read(const std::string& path);  // a missing or unreadable file has no values

    // The value, or nullptr when the key is absent.
    const std::string* find(std::string_view section, std::string_view key) const;

  private:
    std::map<std::string, std::string> values_;  // "section" + '\n' + "key" -> value
};

}  // namespace velmord
