#pragma once
// Values of SNMP variable bindings as the tags need them. Numbers come from the binding's typed
// value (never from a printed text with units); a value that the agent sends as an OCTET STRING is
// read as decimal text ("21.75" gives 21.75).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmord {

struct SnmpReading {
    // The agent has no value for the OID: noSuchObject, noSuchInstance, endOfMibView or NULL.
    bool missing = true;
    double number = 0.0;  // 0 when the value is no number
    uint64_t u64 = 0;     // snmp_counter64_value of the binding
    std::string text;     // the value as text: the bytes of a string, decimal of a number
};

SnmpReading snmp_reading_of(const netsnmp_variable_list& v);

// The 64-bit value of a binding: Counter64 and every integer type from the typed value (a negative
// INTEGER gives 0), a string from its decimal text; 0 otherwise.
uint64_t snmp_counter64_value(const netsnmp_variable_list& v);

// Decimal text with "." as decimal point, surrounding blanks allowed; 0 when the whole text is no
// finite number.
double snmp_text_number(std::string_view text);
// Unsigned decimal text: digits exactly, or a number rounded to the nearest integer; 0 when the
// text is no number or out of range.
uint64_t snmp_text_uint64(std::string_view text);

// Nearest integer, halves to even, held to the int32 range; 0 for NaN.
int32_t snmp_round_int32(double v);

}  // namespace velmord
