#pragma once
// The register map of a Modbus device: its tags as configured, the read requests that cover them
// (merged blocks), and the conversion between register words or bits and tag values in both
// directions. Nothing here talks to a device, so the tests and the fuzz target use it directly.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmord {

// Most registers / bits one read request may ask for (the protocol's limits for functions 3/4 and
// 1/2).
inline constexpr int32_t kModbusMaxReadRegisters = 125;
inline constexpr int32_t kModbusMaxReadBits = 2000;

enum class ModbusType { Bool, Int16, Uint16, Int32, Uint32, Float32, Int64, Uint64, Float64 };

// Byte order of a value over its registers, named for a 32-bit value whose most significant byte
// is A: ABCD big-endian (the protocol's own), CDAB word-swapped, BADC byte-swapped, DCBA
// little-endian. 64-bit values follow the same rule over four words (CDAB: the last register
// holds the most significant word).
enum class ModbusOrder { ABCD, CDAB, BADC, DCBA };

// What a read pass uses comes first; the name, needed only at set-up and in log lines, last.
struct ModbusTag {
    int32_t function = 3;  // 1 coils, 2 discrete inputs, 3 holding registers, 4 input registers
    int32_t address = 0;   // 0-based
    ModbusType type = ModbusType::Uint16;
    ModbusOrder order = ModbusOrder::ABCD;
    int32_t bit = -1;  // 0..15: a bool taken from that bit of a register; -1: none
    double scale = 1.0;
    double offset = 0.0;
    bool writable = false;
    std::string name;
};

// Registers a type spans (1 for bits and bool).
int32_t modbus_type_words(ModbusType t);
const char* modbus_type_name(ModbusType t);
const char* modbus_order_name(ModbusOrder o);
std::optional<ModbusType> modbus_type_of(const std::string& name);
std::optional<ModbusOrder> modbus_order_of(const std::string& name);

// True for functions 1 and 2 (bits), false for 3 and 4 (registers).
inline bool modbus_bit_function(int32_t function) {
    return function == 1 || function == 2;
}
// Registers (or bits) the tag covers, from its address.
int32_t modbus_tag_span(const ModbusTag& t);

// One element of "tags", read into a tag; nullopt and why when it cannot be used.
struct ModbusTagRead {
    std::optional<ModbusTag> tag;
    std::string problem;  // set when tag is empty
};
ModbusTagRead modbus_read_tag(const rapidjson::Value& element);

// The OPC UA type code a tag is published with: Boolean for bool; Int32 for int16, uint16 and
// int32, UInt32 for uint32, UInt64 for uint64 (each while Scale is 1 and Offset 0); Double for
// floats, for int64 (the tag table has no signed 64-bit type) and for every scaled value.
int32_t modbus_ua_type(const ModbusTag& t);

// One read request: count registers (or bits) of one function from start, covering the tags
// listed (indexes into the device's tag list).
struct ModbusBlock {
    int32_t function = 3;
    int32_t start = 0;
    int32_t count = 0;
    std::vector<size_t> tags;
};

// The read requests for a tag list: tags of one function, ordered by address, share a request
// while the gap between the end of what it covers and the next tag is at most max_gap registers
// (bits for functions 1 and 2) and the request stays within the protocol's limit. Tags that
// overlap share a request whatever max_gap is.
std::vector<ModbusBlock> modbus_plan_reads(const std::vector<ModbusTag>& tags, int32_t max_gap);

// The same tags, one request per distinct span (what a merged block falls back to when the device
// answers it with an exception).
std::vector<ModbusBlock> modbus_split_block(const ModbusBlock& block,
                                            const std::vector<ModbusTag>& tags);

// A decoded tag value: `number` scaled (bool 0/1), and for unscaled 64-bit unsigned tags the exact
// value in `u64`.
struct ModbusValue {
    double number = 0.0;
    uint64_t u64 = 0;
    bool flag = false;
};

// Decodes a register tag from its words (modbus_type_words of them, as the device sent them).
ModbusValue modbus_decode_words(const ModbusTag& t, const uint16_t* words);
// Decodes a bit tag (functions 1/2).
ModbusValue modbus_decode_bit(const ModbusTag& t, uint8_t bit);

// The words to write for a value given to a register tag (scale and offset undone, rounded to the
// nearest integer for integer types); nullopt when the value does not fit the type (or is NaN).
std::optional<std::vector<uint16_t>> modbus_encode_words(const ModbusTag& t, double value);

}  // namespace velmord
