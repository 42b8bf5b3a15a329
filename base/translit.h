#pragma once
#include <string>

namespace velmord {

// Maps a Windows-1251 name to the Latin form used for OPC UA names: a leading digit becomes 'n',
// Cyrillic letters become one Latin letter of the same case, punctuation becomes '_'.
// The length never changes.
std::string translit_name(const std::string& name);

}  // namespace velmord
