/*
 * Builds Mercury 200 request frames and decodes replies, all as byte strings with no I/O. Each
 * request is four address bytes, a command byte, optional data bytes and a CRC from frame_crc16.
 * strip_echo removes an echoed request and merc200_reply_matches tests address and command.
 * merc200_decode then reads a value by reply kind, with merc200_min_reply bounding the bytes it
 * may read. merc200_bcd and binary32 turn BCD and big-endian fields into numbers.
 */
#include "drivers/mercury200/merc200_proto.h"

#include "drivers/line/transport.h"

namespace velmord {

// Bits above 31 are dropped by the mask: 0x12345678 gives bytes 12 34 56 78, and 0x100000005 gives
// 00 00 00 05.
std::string merc200_address_bytes(int64_t address) {
    uint32_t a = static_cast<uint32_t>(address & 0xFFFFFFFF);
    std::string out(4, '\0');
    out[0] = static_cast<char>((a >> 24) & 0xFF);
    out[1] = static_cast<char>((a >> 16) & 0xFF);
    out[2] = static_cast<char>((a >> 8) & 0xFF);
    out[3] = static_cast<char>(a & 0xFF);
    return out;
}

// The CRC covers the address bytes as well as the body, so a change in either changes the last two
// bytes.
std::string merc200_frame(int64_t address, const std::string& body) {
    std::string f = merc200_address_bytes(address) + body;
    return f + frame_crc16(f);
}

// Four address bytes, the command and two CRC bytes make this a 7-byte frame, the shortest
// request.
std::string merc200_link_check_frame(int64_t address) {
    return merc200_frame(address, std::string(1, static_cast<char>(kMercCmdLinkCheck)));
}

// The parameter byte is added only when has_parameter is set, giving 7- or 8-byte read requests.
std::string merc200_tag_read_frame(int64_t address, const TMerc200Params& def) {
    std::string body(1, static_cast<char>(def.command));
    if (def.has_parameter) body.push_back(static_cast<char>(def.parameter));
    return merc200_frame(address, body);
}

std::string merc200_read_clock_frame(int64_t address) {
    return merc200_frame(address, std::string(1, static_cast<char>(kMercCmdReadClock)));
}

// tm_mon counts from 0, hence the +1. tm_year counts from 1900, so adding 1900 and taking % 100
// keeps the two-digit year. With address, command and CRC the frame is 14 bytes.
std::string merc200_set_clock_frame(int64_t address, uint8_t day_of_week, const std::tm& local) {
    std::string body;
    body.push_back(static_cast<char>(kMercCmdSetClock));
    body.push_back(static_cast<char>(day_of_week));
    body.push_back(static_cast<char>(bcd_byte(local.tm_sec)));
    body.push_back(static_cast<char>(bcd_byte(local.tm_min)));
    body.push_back(static_cast<char>(bcd_byte(local.tm_hour)));
    body.push_back(static_cast<char>(bcd_byte(local.tm_mday)));
    body.push_back(static_cast<char>(bcd_byte(local.tm_mon + 1)));
    body.push_back(static_cast<char>(bcd_byte((local.tm_year + 1900) % 100)));
    return merc200_frame(address, body);
}

// Only an exact copy of the whole request at the front counts; an empty request or a shorter reply
// leaves the reply untouched and gives false.
bool strip_echo(const std::string& request, std::string& reply) {
    if (request.empty() || reply.size() < request.size()) return false;
    if (reply.compare(0, request.size(), request) != 0) return false;
    reply.erase(0, request.size());
    return true;
}

bool merc200_reply_matches(const std::string& request, const std::string& reply) {
    if (request.size() < 5 || reply.size() < 5) return false;
    // Byte 4 is the command byte in both frames.
    if (reply[4] != request[4]) return false;
    return request.compare(0, 4, std::string(4, '\0')) == 0 ||
           reply.compare(0, 4, request, 0, 4) == 0;
}

// Values outside 0..99, such as 100 or -1, give 0; 7 gives 0x07.
uint8_t bcd_byte(int32_t n) {
    if (n < 0 || n > 99) return 0;
    return static_cast<uint8_t>(((n / 10) << 4) | (n % 10));
}

// Each byte adds two decimal digits: bytes 0x12 0x34 give 12*100+34 = 1234. One non-decimal nibble
// anywhere makes the whole result 0, and first > last gives 0.
double merc200_bcd(const std::string& reply, size_t first, size_t last) {
    double v = 0.0;
    for (size_t i = first; i <= last; ++i) {
        uint8_t b = static_cast<uint8_t>(reply[i]);
        uint8_t hi = b >> 4, lo = b & 0x0F;
        if (hi > 9 || lo > 9) return 0.0;
        v = v * 100.0 + hi * 10 + lo;
    }
    return v;
}

// Each minimum is at least one past the last byte merc200_decode reads for that kind. For example,
// kind 14 reads bytes 9 to 11 and needs 13, which keeps every read inside the reply.
size_t merc200_min_reply(int32_t kind) {
    switch (kind) {
        case 6:
            return 8;
        case 10:
            return 10;
        case 11:
            return 8;
        case 12:
            return 8;
        case 13:
            return 12;
        case 14:
            return 13;
        case 15:
            return 8;
        case 17:
            return 10;
        // The fourth tariff field ends at byte 20, so an energy reply needs 21 bytes before its
        // value can be read at all.
        case 18:
            return 21;
        case 19:
            return 8;
        case 20:
            return 10;
        default:
            return 0;
    }
}

namespace {

// Four bytes, most significant first: 00 12 D6 87 gives 0x12D687 = 1234567.
double binary32(const std::string& r, size_t from) {
    auto b = [&](size_t i) { return static_cast<double>(static_cast<uint8_t>(r[i])); };
    return b(from) * 16777216.0 + b(from + 1) * 65536.0 + b(from + 2) * 256.0 + b(from + 3);
}

}  // namespace

Merc200Decoded merc200_decode(const std::string& reply, int32_t kind,
                              std::array<double, 5>& group) {
    Merc200Decoded d;
    // A CRC failure only marks the result; decoding still goes on and fills value.
    d.error = !frame_crc_ok(reply);
    // Tariffs 1 to 4 are cleared before any length check, so even a rejected or non-energy reply
    // leaves zeros in them.
    for (size_t g = 1; g < 5; ++g) group[g] = 0.0;
    if (reply.size() < 5) {
        d.error = true;
        return d;
    }
    size_t need = merc200_min_reply(kind);
    // d.error may already be true here from the CRC check.
    if (need == 0) return d;  // kinds without a decoding give 0
    if (reply.size() < need) {
        d.error = true;
        return d;
    }
    switch (kind) {
        case 6:
            // Kind 6 is the raw byte after the command, 0 to 255.
            d.value = static_cast<uint8_t>(reply[5]);
            break;
        case 10:
        case 13:
            d.value = binary32(reply, 5);
            break;
        case 11:
            // Two BCD bytes scaled by 10: 0x15 0x00 gives 1500 * 10 = 15000.
            d.value = merc200_bcd(reply, 5, 6) * 10.0;
            break;
        case 12:
            // 0x03 0x10 gives 310 / 100 = 3.1.
            d.value = merc200_bcd(reply, 5, 6) / 100.0;
            break;
        case 14:
            // Kind 14 skips bytes 5 to 8, which hold the fields that kinds 15 and 20 read from the
            // same reply.
            d.value = merc200_bcd(reply, 9, 11);
            break;
        case 15:
            d.value = merc200_bcd(reply, 5, 6) / 10.0;
            break;
        case 17:
            // Byte 5 is skipped; the value is the three BCD bytes 6 to 8.
            d.value = merc200_bcd(reply, 6, 8);
            break;
        case 19:
            d.value = merc200_bcd(reply, 5, 6);
            break;
        case 20:
            // 0x05 0x12 at bytes 7 and 8 give 512 / 100 = 5.12.
            d.value = merc200_bcd(reply, 7, 8) / 100.0;
            break;
        case 18: {
            // Summed in hundredths so that the total is exactly the sum the meter shows.
            double sum = 0.0;
            for (size_t t = 0; t < 4; ++t) {
                // Tariff t sits in bytes 5+4t to 8+4t, in hundredths: 00 01 23 45 gives 12345, so
                // the tariff reads 123.45.
                double hundredths = merc200_bcd(reply, 5 + 4 * t, 8 + 4 * t);
                group[t + 1] = hundredths / 100.0;
                sum += hundredths;
            }
            group[0] = sum / 100.0;
            break;
        }
        default:
            break;
    }
    return d;
}

}  // namespace velmord
