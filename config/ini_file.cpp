/*
 * Parses INI text into one flat map whose key is the ASCII-lowercased section and key joined by a
 * newline, so lookups through find ignore case. read loads a whole file and parses it, and it
 * returns an empty IniFile when the file cannot be opened.
 */
#include "config/ini_file.h"

#include <fstream>
#include <sstream>

namespace velmord {

namespace {

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\f\v";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Only ASCII A-Z is lowercased; every other byte, including UTF-8, is left as it is.
std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A newline can never occur inside a parsed section or key because the text is split at newlines,
// so the joined key is unambiguous. For example, section "Net" with key "IP" gives "net\nip".
std::string entry_key(std::string_view section, std::string_view key) {
    return folded(section) + '\n' + folded(key);
}

}  // namespace

IniFile IniFile::parse(std::string_view text) {
    IniFile ini;
    // Without this step the byte order mark would stay in front of the first line, and a "["
    // header there would not be recognised.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte order mark
    bool in_section = false;
    std::string section;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only whole lines are comments. A ';' after a value is kept as part of that value.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header with no ']' clears in_section, so the keys that follow are dropped until
            // the next valid header.
            in_section = close != std::string_view::npos;
            if (in_section) section = std::string(trim(line.substr(1, close - 1)));
            continue;
        }
        // The first '=' or ':' splits the line. For example, "a: b=c" gives key "a" with value
        // "b=c".
        size_t sep = line.find_first_of("=:");
        // Key lines that come before any section header are ignored.
        if (sep == std::string_view::npos || !in_section) continue;
        std::string_view key = trim(line.substr(0, sep));
        if (key.empty()) continue;
        // A repeated section and key, in any letter case, overwrites the earlier value.
        ini.values_[entry_key(section, key)] = std::string(trim(line.substr(sep + 1)));
    }
    return ini;
}

IniFile IniFile::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

const std::string* IniFile::find(std::string_view section, std::string_view key) const {
    auto it = values_.find(entry_key(section, key));
    return it == values_.end() ? nullptr : &it->second;
}

}  // namespace velmord
