/*
 * Forwards the opcua3 text conversion and UTF-8 check to the velmord helpers unchanged.
 */
#include "text.h"

#include "base/cp1251.h"

namespace opcua3 {

std::string cp1251_to_utf8(std::string_view in) {
    return velmord::utf8_from_cp1251(in);
}

bool is_valid_utf8(std::string_view in) {
    return velmord::is_valid_utf8(in);
}

}  // namespace opcua3
