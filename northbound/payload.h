#pragma once
// Payloads of the northbound formats: Sparkplug B (protobuf, the published schema compiled with
// protobuf-c) and the plain JSON object per device. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

namespace velmord::northbound {

// Sparkplug B data types used here (values of the schema's DataType enum).
enum SparkplugType : uint32_t {
    kSpInt32 = 3,
    kSpInt64 = 4,
    kSpUInt32 = 7,
    kSpUInt64 = 8,
    kSpDouble = 10,
    kSpBoolean = 11,
    kSpString = 12,
};

// The quality property of a metric (key "Quality", Int32): the values the Sparkplug B
// standard gives for bad and good.
inline constexpr int32_t kSpQualityBad = 0;
inline constexpr int32_t kSpQualityGood = 192;

// The Sparkplug type of a tag of the given type code (UA_type).
uint32_t sparkplug_type_of(int32_t ua_type);

// A value as the tag table and the journal carry it.
struct Value {
    journal::ValueKind kind = journal::ValueKind::Double;
    double number = 0.0;
    uint64_t u64 = 0;
    std::string text;  // String tags: the published bytes (UTF-8 or Windows-1251)
};

struct OutMetric {
    std::string name;  // empty: sent by alias alone
    std::optional<uint64_t> alias;
    uint32_t datatype = kSpDouble;
    int64_t time_ms = 0;
    bool historical = false;
    bool is_null = false;    // no value to send (a tag that never had one)
    bool good = true;
    bool quality = false;    // send the quality property even when good (births)
    Value value;
    std::optional<uint32_t> write_status;  // answer to a command: property "Write_status"
};

// One Sparkplug B payload. seq: absent for NDEATH.
std::string encode_sparkplug(const std::vector<OutMetric>& metrics, int64_t time_ms,
                             std::optional<uint64_t> seq);

// A metric of a received command (NCMD / DCMD).
struct InMetric {
    std::string name;
    std::optional<uint64_t> alias;
    uint32_t datatype = 0;
    enum class Kind { none, uint32, uint64, floating, boolean, text } kind = Kind::none;
    uint64_t u64 = 0;      // uint32 / uint64 fields (as sent: two's complement for signed)
    double number = 0.0;   // float / double fields
    bool boolean = false;
    std::string text;
};

// Decodes a received Sparkplug B payload; false when it is not one.
bool decode_sparkplug(const void* data, size_t size, std::vector<InMetric>& out,
                      std::optional<uint64_t>* seq = nullptr);

// The STATE message of a host application: {"online": bool, "timestamp": ms} (older hosts send
// the plain texts "ONLINE" / "OFFLINE", taken too). False when it is neither.
bool parse_host_state(std::string_view payload, bool& online, int64_t& timestamp);

// One tag of a JSON payload.
struct JsonEntry {
    std::string name;  // UTF-8
    bool good = true;
    bool is_null = false;
    int64_t time_ms = 0;
    Value value;
};
// {"<tag>": {"value": .., "quality": "good"|"bad", "ts": <ms>}, ...}
std::string encode_json(const std::vector<JsonEntry>& entries);

// Text for the UTF-8 formats: kept when valid UTF-8, converted from Windows-1251 otherwise.
std::string utf8_text(std::string_view text);

}  // namespace velmord::northbound
