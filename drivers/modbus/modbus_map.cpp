/*
 * Handles a Modbus device's tags in three steps: reading them from JSON, planning reads and
 * converting values. modbus_read_tag checks one JSON element field by field and stops at the first
 * problem. modbus_plan_reads groups accepted tags into read blocks, and modbus_split_block breaks
 * a block into one request per distinct span. To decode, words_to_u64 puts a reply's words most
 * significant first, then modbus_decode_words reinterprets the bits by type and applies scale and
 * offset; modbus_encode_words runs the reverse path. Every type lookup here reads its names and
 * word counts from the kTypes table.
 */
#include "drivers/modbus/modbus_map.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "config/settings.h"
#include "config/tags.h"

namespace velmord {

namespace {

// One row of the type table; words is how many 16-bit registers a value of that type spans.
struct TypeName {
    ModbusType type;
    const char* name;
    int32_t words;
};
// Rows must follow ModbusType's declaration order, because modbus_type_words indexes this array by
// the enumerator's value instead of searching it.
constexpr TypeName kTypes[] = {
    {ModbusType::Bool, "bool", 1},       {ModbusType::Int16, "int16", 1},
    {ModbusType::Uint16, "uint16", 1},   {ModbusType::Int32, "int32", 2},
    {ModbusType::Uint32, "uint32", 2},   {ModbusType::Float32, "float32", 2},
    {ModbusType::Int64, "int64", 4},     {ModbusType::Uint64, "uint64", 4},
    {ModbusType::Float64, "float64", 4},
};

// kTypes lists the types in their enumeration's order, so a type is its own index.
static_assert([] {
    // Runs at compile time, so reordering rows against the enumeration stops the build instead of
    // giving wrong word counts.
    for (size_t k = 0; k < std::size(kTypes); ++k)
        if (static_cast<size_t>(kTypes[k].type) != k) return false;
    return true;
}());

// Indexed by ModbusOrder's value in both directions: modbus_order_of turns a position back into
// the enumerator, so this order must match the enumeration's.
constexpr const char* kOrders[] = {"ABCD", "CDAB", "BADC", "DCBA"};

// A number given as a JSON number or as a decimal text ("." as separator).
std::optional<double> json_number(const rapidjson::Value* v) {
    // Accepts a JSON number or a text that strtod parses completely. Texts such as "inf" or "nan"
    // pass here, so callers check isfinite themselves.
    if (v == nullptr) return std::nullopt;
    if (v->IsNumber()) return v->GetDouble();
    if (v->IsString()) {
        const std::string s(v->GetString(), v->GetStringLength());
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        // errno is cleared first because strtod sets ERANGE on overflow but never resets it. A
        // stale value would otherwise refuse a good number.
        errno = 0;
        const double d = std::strtod(s.c_str(), &end);
        // Refuses a partial parse: for "12x", end stops at 'x' and the result is nullopt. An empty
        // text is refused before strtod.
        if (end == s.c_str() || *end != '\0' || errno != 0) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// An integer member: absent gives fallback, anything but a whole number gives nullopt.
std::optional<int64_t> whole_member(const rapidjson::Value& e, const char* key, int64_t fallback) {
    const rapidjson::Value* v = json_member(e, key);
    if (v == nullptr) return fallback;
    std::optional<double> d = json_number(v);
    // Refuses fractions, NaN, infinities and magnitudes above 1e15, which keeps the cast below
    // within int64. For example, 3.0 and "3" give 3, while "3.5" gives nullopt.
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d || std::fabs(*d) > 1e15)
        return std::nullopt;
    return static_cast<int64_t>(*d);
}

// The words of a value, most significant first, put in the device's order (one word: only its
// bytes can swap).
void to_device_order(ModbusOrder o, uint16_t* w, int32_t n) {
    // Reversing the words comes before swapping bytes within each word. For example, {0x1122,
    // 0x3344} in DCBA becomes {0x3344, 0x1122} and then {0x4433, 0x2211}. With one word, CDAB's
    // reverse does nothing and only BADC/DCBA swap its bytes.
    if (o == ModbusOrder::CDAB || o == ModbusOrder::DCBA) std::reverse(w, w + n);
    if (o == ModbusOrder::BADC || o == ModbusOrder::DCBA)
        for (int32_t i = 0; i < n; ++i) w[i] = static_cast<uint16_t>((w[i] >> 8) | (w[i] << 8));
}

// The inverse: device words back to most significant first (each step is its own inverse).
void from_device_order(ModbusOrder o, uint16_t* w, int32_t n) {
    // Both steps undo themselves and do not depend on each other's order, since the byte swap
    // works per word wherever the word sits. So applying to_device_order again restores the
    // original words.
    to_device_order(o, w, n);
}

uint64_t words_to_u64(const ModbusTag& t, const uint16_t* words) {
    const int32_t n = modbus_type_words(t.type);
    // The words are copied into a local buffer so reordering never writes into the caller's reply,
    // and only n words are read from it.
    uint16_t w[4] = {};
    std::memcpy(w, words, static_cast<size_t>(n) * sizeof(uint16_t));
    from_device_order(t.order, w, n);
    uint64_t u = 0;
    // The first word ends up most significant. For example, {0x0001, 0x0002} in ABCD packs to
    // 0x00010002.
    for (int32_t i = 0; i < n; ++i) u = (u << 16) | w[i];
    return u;
}

}  // namespace

int32_t modbus_type_words(ModbusType t) {
    const auto k = static_cast<size_t>(t);
    // A value outside the table counts as one register.
    return k < std::size(kTypes) ? kTypes[k].words : 1;
}

const char* modbus_type_name(ModbusType t) {
    for (const auto& k : kTypes)
        if (k.type == t) return k.name;
    // A value missing from the table gives an empty name, not null.
    return "";
}

const char* modbus_order_name(ModbusOrder o) {
    return kOrders[static_cast<int>(o)];
}

std::optional<ModbusType> modbus_type_of(const std::string& name) {
    for (const auto& k : kTypes)
        if (name == k.name) return k.type;
    return std::nullopt;
}

std::optional<ModbusOrder> modbus_order_of(const std::string& name) {
    // 4 is the number of entries in kOrders.
    for (int i = 0; i < 4; ++i)
        if (name == kOrders[i]) return static_cast<ModbusOrder>(i);
    return std::nullopt;
}

int32_t modbus_tag_span(const ModbusTag& t) {
    // Bit functions always span one bit, whatever the type. Register functions span the type's
    // words, so a bool with a Bit still spans one register.
    return modbus_bit_function(t.function) ? 1 : modbus_type_words(t.type);
}

// The checks run in a fixed order and the first failure returns with only problem set. The order
// decides which problem is reported when several fields are wrong.
ModbusTagRead modbus_read_tag(const rapidjson::Value& e) {
    ModbusTagRead out;
    if (!e.IsObject()) {
        out.problem = "not an object";
        return out;
    }
    ModbusTag t;
    t.name = json_as_text(json_member(e, "Name"));
    if (t.name.empty()) {
        out.problem = "no \"Name\"";
        return out;
    }
    // An absent Function means 3, and a text such as "4" is accepted through json_number.
    const std::optional<int64_t> function = whole_member(e, "Function", 3);
    if (!function || *function < 1 || *function > 4) {
        out.problem = "\"Function\" is none of 1, 2, 3, 4";
        return out;
    }
    t.function = static_cast<int32_t>(*function);
    // The fallback of -1 makes a missing Address fail the range check below.
    const std::optional<int64_t> address = whole_member(e, "Address", -1);
    if (!address || *address < 0 || *address > 65535) {
        out.problem = "\"Address\" is missing or outside 0..65535";
        return out;
    }
    t.address = static_cast<int32_t>(*address);
    const rapidjson::Value* type = json_member(e, "Type");
    // Without a Type, the tag is bool for bit functions and uint16 for register functions.
    const std::string type_text = type != nullptr
                                      ? json_as_text(type)
                                      : (modbus_bit_function(t.function) ? "bool" : "uint16");
    const std::optional<ModbusType> parsed_type = modbus_type_of(type_text);
    if (!parsed_type) {
        out.problem = "\"Type\" \"" + type_text + "\" is unknown";
        return out;
    }
    t.type = *parsed_type;
    // An explicit non-bool Type on function 1 or 2 is refused rather than overridden.
    if (modbus_bit_function(t.function) && t.type != ModbusType::Bool) {
        out.problem = "functions 1 and 2 read bits: \"Type\" must be \"bool\"";
        return out;
    }
    const rapidjson::Value* order = json_member(e, "Order");
    if (order != nullptr) {
        const std::optional<ModbusOrder> o = modbus_order_of(json_as_text(order));
        if (!o) {
            out.problem = "\"Order\" is none of ABCD, CDAB, BADC, DCBA";
            return out;
        }
        t.order = *o;
    }
    // Bit is checked only when present. whole_member's fallback of -1 is never reached here, so -1
    // in the tag still means no bit.
    if (json_member(e, "Bit") != nullptr) {
        const std::optional<int64_t> bit = whole_member(e, "Bit", -1);
        if (!bit || *bit < 0 || *bit > 15) {
            out.problem = "\"Bit\" is outside 0..15";
            return out;
        }
        if (t.type != ModbusType::Bool || modbus_bit_function(t.function)) {
            out.problem = "\"Bit\" needs \"Type\" \"bool\" and function 3 or 4";
            return out;
        }
        t.bit = static_cast<int32_t>(*bit);
    }
    // The span must end at or before 65536. An int32 at 65535 ends at 65537 and is refused; a
    // uint64 at 65532 ends exactly at 65536 and is accepted.
    if (modbus_tag_span(t) + t.address > 65536) {
        out.problem = "the value runs past register 65535";
        return out;
    }
    // Scale and Offset share one check, each key paired with a pointer to its field. field ==
    // &t.scale picks out Scale, whose zero is refused because modbus_encode_words divides by it.
    for (const auto& [key, field] :
         {std::pair{"Scale", &t.scale}, std::pair{"Offset", &t.offset}}) {
        const rapidjson::Value* v = json_member(e, key);
        if (v == nullptr) continue;
        const std::optional<double> d = json_number(v);
        if (!d || !std::isfinite(*d) || (field == &t.scale && *d == 0.0)) {
            out.problem = std::string("\"") + key + "\" is no number" +
                          (field == &t.scale ? " other than 0" : "");
            return out;
        }
        *field = *d;
    }
    // Only the exact text "True" makes a tag writable; "true", true or an absent member all leave
    // it read-only.
    t.writable = json_as_text(json_member(e, "Writable")) == "True";
    if (t.writable && (t.function == 2 || t.function == 4)) {
        out.problem = "functions 2 and 4 are read-only: \"Writable\" cannot be \"True\"";
        return out;
    }
    out.tag = std::move(t);
    return out;
}

int32_t modbus_ua_type(const ModbusTag& t) {
    // An exact comparison: any scale other than exactly 1.0 or any offset other than 0.0 makes the
    // value a Double.
    const bool plain = t.scale == 1.0 && t.offset == 0.0;
    switch (t.type) {
        case ModbusType::Bool:
            return kUaBoolean;
        case ModbusType::Int16:
        case ModbusType::Uint16:
        case ModbusType::Int32:
            // int16, uint16 and int32 all fit Int32 unchanged.
            return plain ? kUaInt32 : kUaDouble;
        case ModbusType::Uint32:
            return plain ? kUaUInt32 : kUaDouble;
        case ModbusType::Uint64:
            return plain ? kUaUInt64 : kUaDouble;
        default:
            // Float32, Float64 and Int64 reach this branch.
            return kUaDouble;
    }
}

std::vector<ModbusBlock> modbus_plan_reads(const std::vector<ModbusTag>& tags, int32_t max_gap) {
    // The code sorts positions instead of tags, so ModbusBlock::tags refers to the caller's list.
    // stable_sort keeps configuration order for tags with the same function and address.
    std::vector<size_t> order(tags.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (tags[a].function != tags[b].function) return tags[a].function < tags[b].function;
        return tags[a].address < tags[b].address;
    });
    // A negative max_gap counts as 0.
    const int64_t gap = std::max<int64_t>(max_gap, 0);
    std::vector<ModbusBlock> blocks;
    for (size_t i : order) {
        const ModbusTag& t = tags[i];
        // end is exclusive: a float32 at 7 ends at 9.
        const int32_t end = t.address + modbus_tag_span(t);
        const int32_t limit =
            modbus_bit_function(t.function) ? kModbusMaxReadBits : kModbusMaxReadRegisters;
        if (!blocks.empty()) {
            ModbusBlock& b = blocks.back();
            const int32_t b_end = b.start + b.count;
            const int32_t new_end = std::max(b_end, end);
            // The gap is measured from the block's current end, so an overlapping tag gives a
            // negative gap and always merges. For example, with block 0..4 and max_gap 2, a tag at
            // 6 has a gap of 2 and joins the block.
            if (b.function == t.function && static_cast<int64_t>(t.address) - b_end <= gap &&
                new_end - b.start <= limit) {
                // The block grows to the furthest end, so a tag wholly inside the block leaves
                // count as it is.
                b.count = new_end - b.start;
                b.tags.push_back(i);
                continue;
            }
        }
        // A new request starts at the tag's own address with the tag's span as its count.
        blocks.push_back({t.function, t.address, end - t.address, {i}});
    }
    return blocks;
}

std::vector<ModbusBlock> modbus_split_block(const ModbusBlock& block,
                                            const std::vector<ModbusTag>& tags) {
    // Tags with identical (start, count) share one request. Tags that only overlap get separate
    // ones. Output keeps the order in which each span first appears in block.tags.
    std::map<std::pair<int32_t, int32_t>, size_t> by_span;  // (start, count) -> block
    std::vector<ModbusBlock> out;
    for (size_t i : block.tags) {
        const ModbusTag& t = tags[i];
        const std::pair<int32_t, int32_t> span{t.address, modbus_tag_span(t)};
        auto it = by_span.find(span);
        if (it == by_span.end()) {
            by_span.emplace(span, out.size());
            out.push_back({block.function, span.first, span.second, {i}});
        } else {
            out[it->second].tags.push_back(i);
        }
    }
    return out;
}

ModbusValue modbus_decode_words(const ModbusTag& t, const uint16_t* words) {
    ModbusValue v;
    const uint64_t u = words_to_u64(t, words);
    double raw = 0.0;
    switch (t.type) {
        case ModbusType::Bool:
            // With a Bit, only that bit is tested; without one, any nonzero word is true. For
            // example, 0x8001 is true for Bit 15 and false for Bit 1.
            v.flag = t.bit >= 0 ? ((u >> t.bit) & 1u) != 0 : u != 0;
            v.number = v.flag ? 1.0 : 0.0;
            return v;
        case ModbusType::Int16:
            // The low 16 bits are reinterpreted as signed, so 0xFFFE gives -2.
            raw = static_cast<int16_t>(static_cast<uint16_t>(u));
            break;
        case ModbusType::Uint16:
        case ModbusType::Uint32:
            raw = static_cast<double>(u);
            break;
        case ModbusType::Int32:
            raw = static_cast<int32_t>(static_cast<uint32_t>(u));
            break;
        case ModbusType::Float32: {
            const uint32_t bits = static_cast<uint32_t>(u);
            float f = 0;
            // memcpy reinterprets the bits without breaking aliasing rules.
            std::memcpy(&f, &bits, sizeof f);
            raw = f;
            break;
        }
        case ModbusType::Int64:
            // Magnitudes beyond 2^53 are rounded to the nearest double.
            raw = static_cast<double>(static_cast<int64_t>(u));
            break;
        case ModbusType::Uint64:
            raw = static_cast<double>(u);
            // u64 holds the raw value before scale and offset. number alone carries the scaled and
            // rounded value.
            v.u64 = u;
            break;
        case ModbusType::Float64: {
            double d = 0;
            std::memcpy(&d, &u, sizeof d);
            raw = d;
            break;
        }
    }
    // Scale is applied before the offset. For example, raw 635 with scale 0.1 and offset -40 gives
    // 23.5.
    v.number = raw * t.scale + t.offset;
    return v;
}

// The tag is not consulted; any nonzero bit is true.
ModbusValue modbus_decode_bit(const ModbusTag&, uint8_t bit) {
    ModbusValue v;
    v.flag = bit != 0;
    v.number = v.flag ? 1.0 : 0.0;
    return v;
}

std::optional<std::vector<uint16_t>> modbus_encode_words(const ModbusTag& t, double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // This undoes decoding: (23.5 - -40) / 0.1 gives about 635.
    const double raw = (value - t.offset) / t.scale;
    // A large value over a tiny scale can overflow to infinity, which is refused here.
    if (!std::isfinite(raw)) return std::nullopt;
    // nearbyint uses the current rounding mode, round-half-to-even by default. The float cases
    // below use raw, so only integer types are rounded.
    const double r = std::nearbyint(raw);
    uint64_t u = 0;
    switch (t.type) {
        case ModbusType::Bool:
            return std::nullopt;  // bits of a register are written by read-modify-write
        case ModbusType::Int16:
            // The range is checked after rounding, so -32768.4 rounds to -32768 and is accepted.
            if (r < -32768.0 || r > 32767.0) return std::nullopt;
            u = static_cast<uint16_t>(static_cast<int16_t>(r));
            break;
        case ModbusType::Uint16:
            if (r < 0.0 || r > 65535.0) return std::nullopt;
            u = static_cast<uint16_t>(r);
            break;
        case ModbusType::Int32:
            if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
            u = static_cast<uint32_t>(static_cast<int32_t>(r));
            break;
        case ModbusType::Uint32:
            if (r < 0.0 || r > 4294967295.0) return std::nullopt;
            u = static_cast<uint32_t>(r);
            break;
        case ModbusType::Float32: {
            if (std::fabs(raw) > 3.4028234663852886e38) return std::nullopt;
            const float f = static_cast<float>(raw);
            uint32_t bits = 0;
            std::memcpy(&bits, &f, sizeof bits);
            u = bits;
            break;
        }
        case ModbusType::Int64:
            // The upper bound is exclusive because 2^63 itself does not fit int64. 9.3e18 is
            // refused here.
            if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
            u = static_cast<uint64_t>(static_cast<int64_t>(r));
            break;
        case ModbusType::Uint64:
            if (r < 0.0 || r >= 18446744073709551616.0) return std::nullopt;
            u = static_cast<uint64_t>(r);
            break;
        case ModbusType::Float64:
            // The bits are copied unchanged; the isfinite checks above are the only limits.
            std::memcpy(&u, &raw, sizeof u);
            break;
    }
    const int32_t n = modbus_type_words(t.type);
    std::vector<uint16_t> w(static_cast<size_t>(n));
    // Words are filled from the last one so w[0] is the most significant. For example, uint32
    // 0x00010002 gives {0x0001, 0x0002} before device ordering.
    for (int32_t i = n - 1; i >= 0; --i) {
        w[static_cast<size_t>(i)] = static_cast<uint16_t>(u & 0xFFFFu);
        u >>= 16;
    }
    to_device_order(t.order, w.data(), n);
    return w;
}

}  // namespace velmord
