/*
 * Builds and checks Milur 307 frames. Every request starts with the address and command and ends
 * with CRC-16/MODBUS, low byte first. Replies are checked in layers: milur_reply_to matches
 * address and command against the request, then the read and clock checks add the id and length,
 * and the read check adds the CRC. Decoding picks a format from the value length and energy flag.
 * Password text and clock replies are parsed into fixed forms, giving nothing on bad input.
 */
#include "drivers/milur307/milur_proto.h"

#include "drivers/line/transport.h"

namespace velmord {

// buffer needs room for two bytes past length.
void milur_append_crc(uint8_t* buffer, int32_t& length) {
    uint16_t crc = crc16_modbus(buffer, static_cast<size_t>(length));
    buffer[length] = static_cast<uint8_t>(crc & 0xFF);
    buffer[length + 1] = static_cast<uint8_t>(crc >> 8);
    length += 2;
}

int32_t milur_session_frame(uint8_t* buffer, uint8_t address, uint8_t access,
                            const MilurPassword& password) {
    int32_t n = 0;
    buffer[n++] = address;
    buffer[n++] = kMilurCmdOpenSession;
    buffer[n++] = access;
    for (uint8_t b : password) buffer[n++] = b;
    // Session frame: address, command, access, six password bytes and CRC, 11 bytes in all.
    milur_append_crc(buffer, n);
    return n;
}

int32_t milur_read_frame(uint8_t* buffer, uint8_t address, uint8_t command, uint8_t parameter_id) {
    int32_t n = 0;
    buffer[n++] = address;
    buffer[n++] = command;
    buffer[n++] = parameter_id;
    milur_append_crc(buffer, n);
    // Read frame: address, command, id and CRC, 5 bytes.
    return n;
}

int32_t milur_read_clock_frame(uint8_t* buffer, uint8_t address) {
    return milur_read_frame(buffer, address, kMilurCmdRead, 0x0E);
}

int32_t milur_set_clock_frame(uint8_t* buffer, uint8_t address, const std::tm& local) {
    int32_t n = 0;
    buffer[n++] = address;
    buffer[n++] = kMilurCmdWrite;
    buffer[n++] = 0x0E;
    buffer[n++] = static_cast<uint8_t>(local.tm_sec);
    buffer[n++] = static_cast<uint8_t>(local.tm_min);
    buffer[n++] = static_cast<uint8_t>(local.tm_hour);
    // tm_wday counts 0 for Sunday, so Sunday goes out as 1.
    buffer[n++] = static_cast<uint8_t>(local.tm_wday + 1);
    buffer[n++] = static_cast<uint8_t>(local.tm_mday);
    buffer[n++] = static_cast<uint8_t>(local.tm_mon + 1);
    // Two-digit year: tm_year 124 (2024) gives 24.
    buffer[n++] = static_cast<uint8_t>(local.tm_year + 1900 - 2000);
    milur_append_crc(buffer, n);
    return n;
}

bool milur_session_ok(const uint8_t* reply, int32_t length) {
    return length >= 3 && buffer_crc_ok(reply, length);
}

bool milur_reply_to(const uint8_t* reply, int32_t length, const uint8_t* request) {
    // The length test comes first so that bytes 0 and 1 are read only when present.
    return length >= 2 && reply[0] == request[0] && reply[1] == request[1];
}

bool milur_read_reply_ok(const uint8_t* reply, int32_t length, const uint8_t* request,
                         int32_t value_length) {
    if (length < 3 || !buffer_crc_ok(reply, length)) return false;
    // Beyond address and command, a parameter reply must also echo the requested id.
    if (!milur_reply_to(reply, length, request) || reply[2] != request[2]) return false;
    // A reply that carries fewer value bytes than the tag needs would otherwise be decoded from
    // its check bytes or from beyond its end.
    return length >= kMilurDataOffset + value_length + 2;
}

bool milur_clock_reply_ok(const uint8_t* reply, int32_t length) {
    // reply[10] is the last clock byte read, so 12 bytes cover it.
    return length >= 12 && reply[1] == kMilurCmdRead && reply[2] == 0x0E;
}

std::optional<uint32_t> milur_energy_digits(const uint8_t* d) {
    uint32_t v = 0;
    // Digits run from d[3] down to d[0], and each byte's low nibble is the higher digit: {0x43,
    // 0x21, 0x00, 0x00} gives 0, 0, 12, 34, so 1234.
    for (int i = 3; i >= 0; --i) {
        uint8_t lo = d[i] & 0x0F, hi = d[i] >> 4;
        if (lo > 9 || hi > 9) return std::nullopt;
        v = v * 100 + lo * 10 + hi;
    }
    return v;
}

double milur_decode_value(const uint8_t* d, uint8_t parameter_id, int32_t value_length, bool energy,
                          double energy_factor) {
    switch (value_length) {
        case 1:
            return d[0];
        case 2:
            // Two-byte values are big-endian, unlike the three- and four-byte ones.
            return d[0] * 256.0 + d[1];
        case 3: {
            int32_t v = d[0] | (d[1] << 8) | (d[2] << 16);
            // Sign-extends 24 bits: FF FF FF becomes -1, decoded as -0.001.
            if (v & 0x800000) v -= 0x1000000;
            return v * 0.001;
        }
        case 4: {
            if (energy) {
                auto digits = milur_energy_digits(d);
                // A counter with a non-decimal digit decodes as 0.0.
                return digits ? *digits * energy_factor : 0.0;
            }
            uint32_t u = static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
                         (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24);
            int32_t v = static_cast<int32_t>(u);
            // Four-byte little-endian signed value, in thousandths for id 40 and hundredths for
            // every other id.
            return v * (parameter_id == 40 ? 0.001 : 0.01);
        }
        default:
            return 0.0;
    }
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;  // any other character counts as 0
}

std::string skip_blanks(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

}  // namespace

std::optional<MilurPassword> milur_parse_password(const std::string& text) {
    std::string last;
    std::string rest = text;
    // Takes up to seven ";" fields and keeps the last one taken. A remainder shorter than 5
    // characters after a ";" ends the loop, so "01 02 03 04 05 06;" uses the field before the
    // trailing ";".
    for (int taken = 0; taken < 7; ++taken) {
        size_t semi = rest.find(';');
        last = skip_blanks(semi == std::string::npos ? rest : rest.substr(0, semi));
        if (semi == std::string::npos) break;
        rest = rest.substr(semi + 1);
        if (rest.size() < 5) break;
    }
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.pop_back();
    // Six pairs with one separator between each make 17 characters. The separator characters are
    // not examined, and non-hex digits count as 0.
    if (last.size() != 17) return std::nullopt;
    MilurPassword pw{};
    for (size_t k = 0; k < 6; ++k)
        pw[k] = static_cast<uint8_t>(hex_digit(last[3 * k]) * 16 + hex_digit(last[3 * k + 1]));
    return pw;
}

std::optional<std::tm> milur_clock_of_reply(const uint8_t* reply, int32_t length) {
    if (!milur_clock_reply_ok(reply, length)) return std::nullopt;
    int sec = reply[4], min = reply[5], hour = reply[6];
    // reply[7], the day of week, is not examined.
    int day = reply[8], month = reply[9], year = 2000 + reply[10];
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || sec > 59 || min > 59 || hour > 23 || day < 1)
        return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // Leap years follow the Gregorian rule, so 29 February passes for 2024 and fails for 2023.
    if (day > dim) return std::nullopt;
    std::tm tm{};
    tm.tm_sec = sec;
    tm.tm_min = min;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_isdst = -1;
    return tm;
}

}  // namespace velmord
