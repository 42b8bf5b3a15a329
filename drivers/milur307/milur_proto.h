#pragma once
// Frames and value decoding of the Milur 307 protocol. Pure functions over byte buffers.
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace velmord {

inline constexpr uint8_t kMilurCmdOpenSession = 0x08;
inline constexpr uint8_t kMilurCmdRead = 0x01;
inline constexpr uint8_t kMilurCmdWrite = 0x0A;
inline constexpr int32_t kMilurDataOffset = 4;  // data start at byte 4 of a read reply

using MilurPassword = std::array<uint8_t, 6>;

// Appends the two check bytes (CRC-16/MODBUS, low byte first) and adds 2 to length.
void milur_append_crc(uint8_t* buffer, int32_t& length);

// Frame builders; each writes into buffer (at least 16 bytes) and returns the length.
int32_t milur_session_frame(uint8_t* buffer, uint8_t address, uint8_t access,
                            const MilurPassword& password);
int32_t milur_read_frame(uint8_t* buffer, uint8_t address, uint8_t command, uint8_t parameter_id);
int32_t milur_read_clock_frame(uint8_t* buffer, uint8_t address);
// local: the host's time; day of week is sent as 1 (Sunday) to 7 (Saturday).
int32_t milur_set_clock_frame(uint8_t* buffer, uint8_t address, const std::tm& local);

// Session reply: at least 3 bytes and right check bytes.
bool milur_session_ok(const uint8_t* reply, int32_t length);
// True when the reply starts with the request's address byte and command byte: a late reply to
// an earlier request, or one from another meter, is no reply to this one.
bool milur_reply_to(const uint8_t* reply, int32_t length, const uint8_t* request);
// Parameter reply: right check bytes, command and parameter id as requested, and all value bytes
// present before the check bytes.
bool milur_read_reply_ok(const uint8_t* reply, int32_t length, const uint8_t* request,
                         int32_t value_length);
// Clock reply: command and id of the clock and at least 12 bytes (check bytes not examined).
bool milur_clock_reply_ok(const uint8_t* reply, int32_t length);

// The value of a reply; d points at the reply's byte 4 and holds at least value_length bytes.
double milur_decode_value(const uint8_t* d, uint8_t parameter_id, int32_t value_length, bool energy,
                          double energy_factor);
// The eight energy digits of four bytes as a decimal number, or nothing when a digit is above 9.
std::optional<uint32_t> milur_energy_digits(const uint8_t* d);

// The "password" parameter: fields separated by ";", the last one six hex pairs with one
// separator between them. Nothing when it does not give exactly six bytes.
std::optional<MilurPassword> milur_parse_password(const std::string& text);

// The meter's time from an accepted clock reply, or nothing when it is not a valid date and time.
std::optional<std::tm> milur_clock_of_reply(const uint8_t* reply, int32_t length);

}  // namespace velmord
