#pragma once
// Frames and reply decoding of the Mercury 200 protocol. Pure functions over byte strings.
#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "drivers/mercury200/merc200_tags_list.h"

namespace velmord {

inline constexpr uint8_t kMercCmdLinkCheck = 0x24;
inline constexpr uint8_t kMercCmdReadClock = 0x21;
inline constexpr uint8_t kMercCmdSetClock = 0x02;
inline constexpr int32_t kMercEnergyKind = 18;

// The four address bytes (bits 31..0 of the address, most significant first).
std::string merc200_address_bytes(int64_t address);
// Address bytes + body + CRC-16/MODBUS (low byte first).
std::string merc200_frame(int64_t address, const std::string& body);

std::string merc200_link_check_frame(int64_t address);
std::string merc200_tag_read_frame(int64_t address, const TMerc200Params& def);
std::string merc200_read_clock_frame(int64_t address);
// Set-clock request: day of week as the meter gave it, then the local time and date as BCD.
std::string merc200_set_clock_frame(int64_t address, uint8_t day_of_week, const std::tm& local);

// Removes an echoed request from the front of the reply; true when one was removed.
bool strip_echo(const std::string& request, std::string& reply);
// True when the reply (echo removed) carries the request's address bytes and command byte. A
// request to address 0 takes a reply from any address.
bool merc200_reply_matches(const std::string& request, const std::string& reply);

// Packed BCD of 0..99 (35 gives 0x35); any other number gives 0.
uint8_t bcd_byte(int32_t n);

// Bytes first..last (inclusive) as hexadecimal digits read as one decimal number; 0 when a digit
// is A to F. The caller guarantees last < reply.size().
double merc200_bcd(const std::string& reply, size_t first, size_t last);

// Minimum reply length for a reply kind (0 for kinds that have no decoding).
size_t merc200_min_reply(int32_t kind);

// Result of decoding one reply.
struct Merc200Decoded {
    double value = 0.0;
    bool error = false;  // CRC wrong, reply too short for its kind
};

// Decodes a reply by reply kind. For kind 18 the five group values (sum, tariffs 1..4) are written
// to group; tariffs are cleared first for every reply, the sum keeps its old value unless a
// complete energy reply replaces it.
Merc200Decoded merc200_decode(const std::string& reply, int32_t kind, std::array<double, 5>& group);

}  // namespace velmord
