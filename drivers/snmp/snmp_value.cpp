/*
 * Converts a net-snmp variable binding into the number, 64-bit value and text that a tag stores.
 * snmp_reading_of switches on the ASN type, fills number and text for each kind, and takes u64
 * from snmp_counter64_value for every type except the no-value cases. String kinds are parsed by
 * snmp_text_number and snmp_text_uint64. Each read from the library's value union is first checked
 * against a null pointer and val_len, so a short or absent value gives 0 or empty text.
 */
#include "drivers/snmp/snmp_value.h"

#include <net-snmp/library/asn1.h>
#include <net-snmp/library/snmp.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace velmord {

namespace {

// Only space, tab, CR and LF count as blanks.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Yields val_len bytes with no terminator; embedded zero bytes are kept.
std::string_view bytes_of(const netsnmp_variable_list& v) {
    if (v.val.string == nullptr) return {};
    return {reinterpret_cast<const char*>(v.val.string), v.val_len};
}

bool has_long(const netsnmp_variable_list& v) {
    return v.val.integer != nullptr && v.val_len >= sizeof(long);
}

bool has_counter64(const netsnmp_variable_list& v) {
    return v.val.counter64 != nullptr && v.val_len >= sizeof(struct counter64);
}

// Each half is masked to 32 bits because the high and low fields are unsigned long, which may be
// wider. For example, high 1 and low 2 give 4294967298.
uint64_t u64_of(const struct counter64& c) {
    return (static_cast<uint64_t>(c.high & 0xFFFFFFFFu) << 32) | (c.low & 0xFFFFFFFFu);
}

std::string oid_text(const netsnmp_variable_list& v) {
    std::string s;
    if (v.val.objid == nullptr) return s;
    // val_len counts bytes, so dividing by sizeof(oid) gives the arc count.
    size_t n = v.val_len / sizeof(oid);
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += '.';
        s += std::to_string(v.val.objid[i]);
    }
    return s;
}

}  // namespace

double snmp_text_number(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0.0;
    // from_chars also takes "inf", "nan" and hex-free exponents; only finite decimals count.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) {
            return 0.0;
        }
    }
    double d = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must be consumed and the result finite; "1e999" is out of range and gives 0.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return 0.0;
    return d;
}

uint64_t snmp_text_uint64(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
    // Plain digits are returned directly, so values above 2^53 keep every bit:
    // "18446744073709551000" comes back exact.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return u;
    // This is the fallback for decimals and exponents: "21.75" rounds to 22, and "2.5" to 2
    // (halves to even). Zero, negatives and anything at or above 2^64 give 0.
    double d = std::nearbyint(snmp_text_number(text));
    if (!(d > 0.0) || d >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(d);
}

int32_t snmp_round_int32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::nearbyint(v);  // the default rounding mode: halves to even
    // Rounding comes first, then saturation. For example, 3e9 gives INT32_MAX, -3e9 gives
    // INT32_MIN, 2.5 gives 2 and 3.5 gives 4.
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

uint64_t snmp_counter64_value(const netsnmp_variable_list& v) {
    switch (v.type) {
        // INTEGER and Opaque Int64 share this case and are told apart by v.type. Both are signed,
        // so negatives give 0.
        case ASN_INTEGER:
        case ASN_OPAQUE_I64:
            if (v.type == ASN_OPAQUE_I64) {
                if (!has_counter64(v)) return 0;
                // The 64-bit pattern is read as signed. For example, high and low both 0xFFFFFFFF
                // is -1, which returns 0.
                auto s = static_cast<int64_t>(u64_of(*v.val.counter64));
                return s < 0 ? 0 : static_cast<uint64_t>(s);
            }
            if (!has_long(v)) return 0;
            return *v.val.integer < 0 ? 0 : static_cast<uint64_t>(*v.val.integer);
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
        case ASN_UINTEGER:
            // Masking keeps the unsigned 32-bit value whatever the width of long, so 4000000000
            // stays 4000000000.
            return has_long(v) ? static_cast<uint64_t>(*v.val.integer) & 0xFFFFFFFFu : 0;
        case ASN_COUNTER64:
        case ASN_OPAQUE_COUNTER64:
        case ASN_OPAQUE_U64:
            return has_counter64(v) ? u64_of(*v.val.counter64) : 0;
        case ASN_OPAQUE_FLOAT:
        case ASN_OPAQUE_DOUBLE: {
            double d =
                v.type == ASN_OPAQUE_FLOAT
                    ? (v.val.floatVal && v.val_len >= sizeof(float) ? *v.val.floatVal : 0.0)
                    : (v.val.doubleVal && v.val_len >= sizeof(double) ? *v.val.doubleVal : 0.0);
            d = std::nearbyint(d);
            // As in snmp_text_uint64, zero, negatives, NaN and values at or above 2^64 give 0. A
            // float 41.6 gives 42.
            if (!(d > 0.0) || d >= 18446744073709551616.0) return 0;
            return static_cast<uint64_t>(d);
        }
        case ASN_OCTET_STR:
        case ASN_OPAQUE:
            return snmp_text_uint64(bytes_of(v));
        default:
            return 0;
    }
}

SnmpReading snmp_reading_of(const netsnmp_variable_list& v) {
    SnmpReading r;
    // The field defaults to missing; it is cleared here so that only the no-value cases below set
    // it back.
    r.missing = false;
    switch (v.type) {
        case SNMP_NOSUCHOBJECT:
        case SNMP_NOSUCHINSTANCE:
        // These exception types and NULL carry no value. The reading returns with number 0, empty
        // text and u64 0, without calling snmp_counter64_value.
        case SNMP_ENDOFMIBVIEW:
        case ASN_NULL:
            r.missing = true;
            return r;
        case ASN_INTEGER:
            if (has_long(v)) {
                r.number = static_cast<double>(*v.val.integer);
                // A value shorter than a long leaves number at 0 and the text empty.
                r.text = std::to_string(*v.val.integer);
            }
            break;
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
        case ASN_UINTEGER: {
            // The text is the plain unsigned decimal with no units: TimeTicks 12345 gives "12345".
            uint64_t u = snmp_counter64_value(v);
            r.number = static_cast<double>(u);
            r.text = std::to_string(u);
            break;
        }
        case ASN_COUNTER64:
        case ASN_OPAQUE_COUNTER64:
        case ASN_OPAQUE_U64: {
            uint64_t u = snmp_counter64_value(v);
            // Above 2^53, number loses low bits, while text and u64 keep all of them, as with
            // 18446744073709551000.
            r.number = static_cast<double>(u);
            r.text = std::to_string(u);
            break;
        }
        case ASN_OPAQUE_I64:
            if (has_counter64(v)) {
                // Here the sign is kept, unlike in u64, which gives 0 for a negative Int64.
                auto s = static_cast<int64_t>(u64_of(*v.val.counter64));
                r.number = static_cast<double>(s);
                r.text = std::to_string(s);
            }
            break;
        case ASN_OPAQUE_FLOAT:
        case ASN_OPAQUE_DOUBLE: {
            double d = 0.0;
            if (v.type == ASN_OPAQUE_FLOAT && v.val.floatVal && v.val_len >= sizeof(float)) {
                d = *v.val.floatVal;
            } else if (v.type == ASN_OPAQUE_DOUBLE && v.val.doubleVal &&
                       v.val_len >= sizeof(double)) {
                d = *v.val.doubleVal;
            }
            // Infinity and NaN become 0, so number is always finite.
            if (!std::isfinite(d)) d = 0.0;
            r.number = d;
            char buf[32];
            // Writes the shortest round-trip form, and 32 characters fit any double. On an error,
            // the text stays empty.
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
            r.text.assign(buf, ec == std::errc() ? end : buf);
            break;
        }
        case ASN_IPADDRESS: {
            std::string_view b = bytes_of(v);
            // Any length other than 4 leaves the text empty; number stays 0.
            if (b.size() == 4) {
                for (size_t i = 0; i < 4; ++i) {
                    if (i != 0) r.text += '.';
                    r.text += std::to_string(static_cast<uint8_t>(b[i]));
                }
            }
            break;
        }
        case ASN_OBJECT_ID:
            // Gives dotted arcs with no leading dot; number stays 0.
            r.text = oid_text(v);
            break;
        default:  // OCTET STRING, Opaque, BITS and whatever else comes as bytes
            r.text = std::string(bytes_of(v));
            // Text that is a decimal number also gets a numeric value: "21.75" gives 21.75, and
            // any other text gives 0.
            r.number = snmp_text_number(r.text);
            break;
    }
    // For the IP address and OID cases, u64 comes out 0, since snmp_counter64_value has no case
    // for them.
    r.u64 = snmp_counter64_value(v);
    return r;
}

}  // namespace velmord
