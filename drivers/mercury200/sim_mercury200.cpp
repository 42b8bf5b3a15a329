// Simulated Mercury 200 meter: answers the link check, the value and energy requests and the
// clock exchanges with values from its configuration, which may drift over time.
//
// Meter object keys:
//   "address"        meter address (32-bit)
//   "values"         {"U": 230.4, "I": 5.12, "P": 1180, "Pmgnoven": 1175, "Q": 310, "F": 50.01,
//                     "Ubat": 3.05, "Serial": 1234567, "Psevdo_Serial": 7654321, "GroupADDR": 1,
//                     "Limit_power": 15000, "Limit_energ": 900, "displ": 2,
//                     "A_plus": [t1, t2, t3, t4], "R_plus": [t1, t2, t3, t4]}   (kWh, kvarh)
//   "vary"           relative swing of U, I, P, Q and F over a minute (0.02 = +-2 %); default 0
//   "energy_per_hour" kWh added to tariff 1 of both directions per hour; default 0
//   "clock_offset_s" the meter clock's offset from the host's at start; default 0
//   "clock_reply_bytes" cut the answer to the clock read to this many bytes (a faulty meter)
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include "drivers/meter_common/sim_common.h"
#include "sim/sim_meter.h"

namespace velmord::sim {

namespace {

// Writes v as 2*bytes decimal digits, filling the last byte first: bcd(1234, 2) gives 0x12 0x34.
// Digits beyond the width are dropped, so bcd(12345, 2) gives 0x23 0x45.
std::string bcd(uint64_t v, int bytes) {
    std::string out(static_cast<size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i) {
        uint8_t lo = static_cast<uint8_t>(v % 10);
        v /= 10;
        uint8_t hi = static_cast<uint8_t>(v % 10);
        v /= 10;
        out[static_cast<size_t>(i)] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

// Most significant byte first, the order merc200_address_bytes uses, so accepts can compare
// address bytes directly.
std::string be32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return out;
}

// Rounds to the nearest whole number; zero and negative values give 0.
uint64_t non_negative(double v) {
    return v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v));
}

// Reads a packed BCD byte, so 0x59 gives 59; nibbles above 9 are not checked.
int from_bcd(uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

class SimMercury200 final : public SimMeter {
  public:
    explicit SimMercury200(const rapidjson::Value& m) {
        // With -1 as the fallback, an address that number_of cannot supply fails the range check
        // and construction throws.
        double a = number_of(m, "address", -1);
        if (a < 0 || a > 4294967295.0) throw std::runtime_error("Mercury_200: bad \"address\"");
        address_ = static_cast<uint32_t>(a);
        vary_ = number_of(m, "vary", 0);
        energy_per_hour_ = number_of(m, "energy_per_hour", 0);
        clock_offset_s_ = number_of(m, "clock_offset_s", 0);
        clock_reply_bytes_ = static_cast<int>(number_of(m, "clock_reply_bytes", 0));
        static const char* kScalars[] = {
            "U",           "I",           "P",      "Pmgnoven",      "Q",
            "F",           "Ubat",        "Serial", "Psevdo_Serial", "GroupADDR",
            "Limit_power", "Limit_energ", "displ"};
        // Matched to kScalars by index; both hold 13 entries.
        static const double kDefaults[] = {230.0,   5.0,     1150, 1150,  300, 50.0, 3.1,
                                           1000001, 2000002, 1,    15000, 900, 1};
        // A default iterator stands in when m is not an object; has_values keeps it from being
        // used.
        auto values =
            m.IsObject() ? m.FindMember("values") : rapidjson::Value::ConstMemberIterator();
        const bool has_values = m.IsObject() && values != m.MemberEnd() && values->value.IsObject();
        for (size_t i = 0; i < sizeof(kScalars) / sizeof(kScalars[0]); ++i)
            scalars_[kScalars[i]] =
                has_values ? number_of(values->value, kScalars[i], kDefaults[i]) : kDefaults[i];
        for (int d = 0; d < 2; ++d) {
            const char* key = d == 0 ? "A_plus" : "R_plus";
            // The defaults are 100, 200, 300 and 400 kWh for A+ and double that for R+. Array
            // members past the fourth, non-numeric members and a missing array all leave these
            // defaults.
            for (int t = 0; t < 4; ++t) energy_[d][t] = 100.0 * (d + 1) * (t + 1);
            if (!has_values) continue;
            auto it = values->value.FindMember(key);
            if (it == values->value.MemberEnd() || !it->value.IsArray()) continue;
            for (rapidjson::SizeType t = 0; t < it->value.Size() && t < 4; ++t)
                if (it->value[t].IsNumber()) energy_[d][t] = it->value[t].GetDouble();
        }
    }

    bool accepts(const std::string& request) const override {
        // Seven bytes is the shortest request (address, command, CRC); only requests to this
        // meter's address are taken.
        return request.size() >= 7 && request.compare(0, 4, be32(address_)) == 0;
    }
    int command_of(const std::string& request) const override {
        return static_cast<uint8_t>(request[4]);
    }

    std::optional<std::string> reply(const std::string& request,
                                     std::chrono::system_clock::time_point now) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The time base for vary and energy_per_hour starts at the first request, not at
        // construction.
        if (!started_) {
            start_ = now;
            started_ = true;
        }
        const uint8_t cmd = static_cast<uint8_t>(request[4]);
        const std::string head = request.substr(0, 5);
        const double secs = std::chrono::duration<double>(now - start_).count();
        // A sine with a 60-second period: vary 0.02 and secs 15 give 230 * 1.02 = 234.6 for U.
        auto swing = [&](const char* key) {
            return scalars_[key] * (1.0 + vary_ * std::sin(secs * 2.0 * M_PI / 60.0));
        };
        std::string data;
        switch (cmd) {
            // Link check: any answer will do, but it must differ from the request, which the
            // driver removes as an echo; this one carries the meter's time of day.
            case 0x24:
                // substr(1, 3) skips the day-of-week byte and keeps hour, minute and second.
                data = clock_data(now).substr(1, 3);
                break;
            case 0x20:
                data = be32(static_cast<uint32_t>(non_negative(scalars_["GroupADDR"])));
                break;
            case 0x22:
                // Sent divided by 10 because decoding kind 11 multiplies by 10: 15000 goes out as
                // 0x15 0x00.
                data = bcd(non_negative(scalars_["Limit_power"] / 10.0), 2);
                break;
            case 0x23:
                data = bcd(non_negative(scalars_["Limit_energ"]), 2);
                break;
            case 0x26:
                data = bcd(non_negative(swing("P") / 10.0), 2);
                break;
            case 0x28:
                // The extra zero byte makes the reply 12 bytes, the minimum for kind 13.
                data = be32(static_cast<uint32_t>(non_negative(scalars_["Serial"]))) + '\0';
                break;
            case 0x29:
                // 3.1 goes out as 0x03 0x10, which kind 12 divides back by 100.
                data = bcd(non_negative(scalars_["Ubat"] * 100.0), 2);
                break;
            case 0x2F:
                data = be32(static_cast<uint32_t>(non_negative(scalars_["Psevdo_Serial"])));
                break;
            case 0x2A:
                data = std::string(1, static_cast<char>(non_negative(scalars_["displ"]) & 0xFF));
                break;
            case 0x63:
                data = bcd(non_negative(swing("U") * 10.0), 2) +
                       bcd(non_negative(swing("I") * 100.0), 2) +
                       bcd(non_negative(swing("Pmgnoven")), 3);
                break;
            case 0x86:
                // The leading zero puts Q in bytes 6 to 8, where kind 17 reads it.
                data = std::string(1, '\0') + bcd(non_negative(swing("Q")), 3);
                break;
            case 0x81:
                // Answered only for the 8-byte request whose parameter byte is 0x11; anything else
                // gets no reply.
                if (request.size() != 8 || static_cast<uint8_t>(request[5]) != 0x11)
                    return std::nullopt;
                data = bcd(non_negative(swing("F") * 100.0), 2);
                break;
            case 0x27:
                data = energy_data(0, 0, secs);
                break;
            case 0x85:
                data = energy_data(1, 0, secs);
                break;
            case 0x32:
            case 0x38: {
                if (request.size() != 8) return std::nullopt;
                // The parameter counts months from 0, so 0 is January and 11 is December; any byte
                // above 11 gets no reply.
                int month = static_cast<uint8_t>(request[5]) + 1;
                if (month > 12) return std::nullopt;
                data = energy_data(cmd == 0x32 ? 0 : 1, month, secs);
                break;
            }
            case 0x21: {
                std::string full = sim_with_crc(head + clock_data(now));
                // The CRC is added before the cut, so a shortened reply ends mid-frame without its
                // CRC.
                if (clock_reply_bytes_ > 0 && static_cast<size_t>(clock_reply_bytes_) < full.size())
                    full.resize(static_cast<size_t>(clock_reply_bytes_));
                return full;
            }
            case 0x02: {
                // A good set request gets a reply with empty data: address, command and CRC, 7
                // bytes.
                if (request.size() != 14 || !set_clock(request, now)) return std::nullopt;
                break;
            }
            default:
                return std::nullopt;  // a real meter stays silent on unknown commands
        }
        // The first five request bytes go back unchanged, so the reply carries the same address
        // and command.
        return sim_with_crc(head + data);
    }

  private:
    // Tariff energies in hundredths; month m (1..12) gives a fixed share of the running total.
    std::string energy_data(int dir, int month, double secs) {
        // Only tariff 1 grows with time. For example, 100 kWh with energy_per_hour 2, secs 1800
        // and month 6 gives 101 * 6 / 13 = 46.615, sent as 4662 hundredths in bytes 00 00 46 62.
        // The % 100000000 keeps the eight digits that four BCD bytes hold.
        std::string out;
        for (int t = 0; t < 4; ++t) {
            double kwh = energy_[dir][t];
            if (t == 0) kwh += energy_per_hour_ * secs / 3600.0;
            if (month > 0) kwh = kwh * month / 13.0;
            out += bcd(non_negative(kwh * 100.0) % 100000000ULL, 4);
        }
        return out;
    }

    std::string clock_data(std::chrono::system_clock::time_point now) const {
        const std::tm tm = meter_clock_time(now, clock_offset_s_);
        std::string out;
        // The day-of-week byte goes out raw. Hour, minute, second, day, month and two-digit year
        // follow as one BCD byte each, an order that differs from the set request's second,
        // minute, hour.
        out.push_back(static_cast<char>(tm.tm_wday));
        out += bcd(static_cast<uint64_t>(tm.tm_hour), 1) +
               bcd(static_cast<uint64_t>(tm.tm_min), 1) + bcd(static_cast<uint64_t>(tm.tm_sec), 1) +
               bcd(static_cast<uint64_t>(tm.tm_mday), 1) +
               bcd(static_cast<uint64_t>(tm.tm_mon + 1), 1) +
               bcd(static_cast<uint64_t>(tm.tm_year % 100), 1);
        return out;
    }

    // Request: address, 0x02, day of week, second, minute, hour, day, month, year (BCD), CRC.
    bool set_clock(const std::string& r, std::chrono::system_clock::time_point now) {
        std::tm tm{};
        // Byte 5, the day of week, is ignored; bytes 6 to 11 give the time and date.
        tm.tm_sec = from_bcd(static_cast<uint8_t>(r[6]));
        tm.tm_min = from_bcd(static_cast<uint8_t>(r[7]));
        tm.tm_hour = from_bcd(static_cast<uint8_t>(r[8]));
        tm.tm_mday = from_bcd(static_cast<uint8_t>(r[9]));
        tm.tm_mon = from_bcd(static_cast<uint8_t>(r[10])) - 1;
        // Adding 100 puts the two-digit year in 2000 to 2099, since tm_year counts from 1900.
        tm.tm_year = from_bcd(static_cast<uint8_t>(r[11])) + 100;
        // -1 marks daylight saving as not known.
        tm.tm_isdst = -1;
        auto offset = meter_clock_offset(tm, now);
        // With no offset the request is left unanswered, since a false here makes reply return
        // nothing.
        if (!offset) return false;
        clock_offset_s_ = *offset;
        return true;
    }

    uint32_t address_ = 0;
    double vary_ = 0;
    double energy_per_hour_ = 0;
    double clock_offset_s_ = 0;
    int clock_reply_bytes_ = 0;
    std::map<std::string, double> scalars_;
    double energy_[2][4] = {};
    std::mutex mutex_;
    bool started_ = false;
    std::chrono::system_clock::time_point start_{};
};

// Runs at static initialisation and registers this meter under "Mercury_200", the same name the
// driver table uses.
[[maybe_unused]] const bool registered = register_sim_meter_kind(
    "Mercury_200", [](const rapidjson::Value& m) -> std::unique_ptr<SimMeter> {
        return std::make_unique<SimMercury200>(m);
    });

}  // namespace

}  // namespace velmord::sim
