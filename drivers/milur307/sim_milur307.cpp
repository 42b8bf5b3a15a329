// Simulated Milur 307 meter: opens sessions, answers parameter reads with configured values (which
// may drift over time) and reads and sets its clock.
//
// Meter object keys:
//   "address"          meter address (0..255)
//   "password"         six hex pairs, such as "01 02 03 04 05 06"; when given, a session request
//                      with another password gets no answer
//   "values"           {"PHASE1_VOLTAGE": 230.1, "ENERGY_ACTIVE_SUM_IMPORT": 1234.56, ...} by tag
//                      name; unlisted parameters answer a value derived from their id
//   "energy_factor"    kWh per counter step, as the driver is configured (0.01 or 0.001)
//   "vary"             relative swing of voltages, currents and powers over a minute; default 0
//   "energy_per_hour"  kWh added to every energy counter per hour; default 0
//   "clock_offset_s"   the meter clock's offset from the host's at start; default 0
//   "clock_month"      answer the clock read with this month number (13: a broken clock)
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include "drivers/meter_common/sim_common.h"
#include "drivers/milur307/milur_proto.h"
#include "drivers/milur307/milur_tags_list.h"
#include "sim/sim_meter.h"

namespace velmord::sim {

namespace {

class SimMilur307 final : public SimMeter {
  public:
    // A missing or non-numeric "address" reads as -1 and is rejected; a fraction is truncated, so
    // 3.7 gives 3.
    explicit SimMilur307(const rapidjson::Value& m) {
        double a = number_of(m, "address", -1);
        if (a < 0 || a > 255) throw std::runtime_error("Milur_307: bad \"address\"");
        address_ = static_cast<uint8_t>(a);
        energy_factor_ = number_of(m, "energy_factor", 0.01);
        // !(x > 0) also catches NaN, so zero, negative and NaN factors all fall back to 0.01.
        if (!(energy_factor_ > 0)) energy_factor_ = 0.01;
        vary_ = number_of(m, "vary", 0);
        energy_per_hour_ = number_of(m, "energy_per_hour", 0);
        clock_offset_s_ = number_of(m, "clock_offset_s", 0);
        clock_month_ = static_cast<int>(number_of(m, "clock_month", 0));
        if (m.IsObject()) {
            auto pw = m.FindMember("password");
            if (pw != m.MemberEnd() && pw->value.IsString()) {
                // With no "password" key the meter opens a session for any password; a present one
                // must parse to six bytes or construction fails.
                password_ = milur_parse_password(pw->value.GetString());
                if (!password_) throw std::runtime_error("Milur_307: bad \"password\"");
            }
        }
        const auto& cat = milur_catalogue();
        for (size_t id = 1; id < cat.size(); ++id) {
            if (cat[id].Name.empty()) continue;
            // Every named catalogue id gets a start value: an energy id 5 would get 1005.25, a
            // non-energy id 120 would get 20.5, and a one-byte id 12 would get 4.
            double def = cat[id].energy ? 1000.0 + static_cast<double>(id) + 0.25
                                        : static_cast<double>(id % 50) + 0.5;
            if (cat[id].length == 1) def = static_cast<double>(id % 8);
            values_[static_cast<uint8_t>(id)] = def;
        }
        // The default iterator is never compared, because the test below checks IsObject first.
        auto vals = m.IsObject() ? m.FindMember("values") : rapidjson::Value::ConstMemberIterator();
        if (m.IsObject() && vals != m.MemberEnd() && vals->value.IsObject()) {
            for (size_t id = 1; id < cat.size(); ++id) {
                if (cat[id].Name.empty()) continue;
                // Only catalogue names are looked up; other keys in "values" are ignored, and a
                // non-number keeps the default.
                values_[static_cast<uint8_t>(id)] =
                    number_of(vals->value, cat[id].Name.c_str(), values_[static_cast<uint8_t>(id)]);
            }
        }
    }

    bool accepts(const std::string& request) const override {
        // Five bytes is the shortest frame, so request[1] and request[2], read by command_of and
        // reply, are inside the request.
        return request.size() >= 5 && static_cast<uint8_t>(request[0]) == address_;
    }
    int command_of(const std::string& request) const override {
        return static_cast<uint8_t>(request[1]);
    }

    std::optional<std::string> reply(const std::string& request,
                                     std::chrono::system_clock::time_point now) override {
        // reply may run on several threads; the lock covers start_ and the clock offset that
        // set_clock changes.
        std::lock_guard<std::mutex> lock(mutex_);
        // Drift and swing are timed from the first request answered, not from construction.
        if (!started_) {
            start_ = now;
            started_ = true;
        }
        const uint8_t cmd = static_cast<uint8_t>(request[1]);
        const uint8_t id = static_cast<uint8_t>(request[2]);
        std::string head = request.substr(0, 3);
        switch (cmd) {
            case kMilurCmdOpenSession: {
                // Access and password bytes sit at 2..8; the access byte is not examined.
                if (request.size() != 11) return std::nullopt;
                if (password_) {
                    for (size_t k = 0; k < 6; ++k)
                        if (static_cast<uint8_t>(request[3 + k]) != (*password_)[k])
                            return std::nullopt;
                }
                // Address, command and one zero byte, then CRC: three bytes before the CRC, which
                // milur_session_ok accepts.
                return sim_with_crc(request.substr(0, 2) + std::string(1, '\0'));
            }
            case kMilurCmdRead: {
                if (request.size() != 5) return std::nullopt;
                // Byte 3 is the data length, 7, so the clock fields land at bytes 4..10, where
                // milur_clock_of_reply reads them.
                if (id == kMilurClockParam) return sim_with_crc(head + '\x07' + clock_data(now));
                auto it = values_.find(id);
                // Ids with no named catalogue entry get no answer.
                if (it == values_.end()) return std::nullopt;
                std::string data = encode(id, it->second, now);
                // Byte 3 holds the data length, and the value starts at byte 4 (kMilurDataOffset).
                return sim_with_crc(head + static_cast<char>(data.size()) + data);
            }
            case kMilurCmdWrite: {
                // 12 bytes: the frame that milur_set_clock_frame builds.
                if (id != kMilurClockParam || request.size() != 12) return std::nullopt;
                if (!set_clock(request, now)) return std::nullopt;
                // The acknowledgement echoes address, command and id.
                return sim_with_crc(head);
            }
            default:
                return std::nullopt;
        }
    }

  private:
    std::string encode(uint8_t id, double v, std::chrono::system_clock::time_point now) const {
        const auto& e = milur_catalogue()[id];
        const double secs = std::chrono::duration<double>(now - start_).count();
        std::string out;
        if (e.energy) {
            // The counter grows linearly with time and wraps at eight digits. Example, factor
            // 0.01: 12.34 becomes 1234, which is sent as {0x43, 0x21, 0x00, 0x00}, the form
            // milur_energy_digits reads back as 1234.
            v += energy_per_hour_ * secs / 3600.0;
            uint64_t n = v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v / energy_factor_));
            n %= 100000000ULL;
            int digit[8];  // most significant first
            for (int i = 7; i >= 0; --i) {
                digit[i] = static_cast<int>(n % 10);
                n /= 10;
            }
            // d0 holds the two least significant digits (high nibble last), d3 the most.
            for (int k = 0; k < 4; ++k) {
                int lo_idx = 6 - 2 * k, hi_idx = 7 - 2 * k;
                out.push_back(static_cast<char>((digit[hi_idx] << 4) | digit[lo_idx]));
            }
            return out;
        }
        // Only values of three or more bytes with ids of 100 and up swing, on a 60 s sine, so vary
        // 0.02 moves them within ±2%.
        if (e.length >= 3 && id >= 100) v *= 1.0 + vary_ * std::sin(secs * 2.0 * M_PI / 60.0);
        switch (e.length) {
            case 1:
                out.push_back(static_cast<char>(static_cast<int>(std::llround(v)) & 0xFF));
                break;
            case 2: {
                // Big-endian, wrapping at 16 bits, as milur_decode_value reads two-byte values.
                int n = static_cast<int>(std::llround(v)) & 0xFFFF;
                out.push_back(static_cast<char>(n >> 8));
                out.push_back(static_cast<char>(n & 0xFF));
                break;
            }
            case 3: {
                // Thousandths in 24-bit little-endian; a negative value keeps its sign in the top
                // bit.
                int32_t n = static_cast<int32_t>(std::llround(v * 1000.0));
                for (int k = 0; k < 3; ++k) out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
                break;
            }
            case 4: {
                // Id 40 is scaled by 1000 and every other id by 100, mirroring the decoder.
                int32_t n = static_cast<int32_t>(std::llround(v * (id == 40 ? 1000.0 : 100.0)));
                uint32_t u = static_cast<uint32_t>(n);
                for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
                break;
            }
            default:
                break;
        }
        return out;
    }

    // Second, minute, hour, day of week (1 Sunday), day, month, year - 2000.
    std::string clock_data(std::chrono::system_clock::time_point now) const {
        const std::tm tm = meter_clock_time(now, clock_offset_s_);
        std::string out;
        for (int v : {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_wday + 1, tm.tm_mday,
                      clock_month_ > 0 ? clock_month_ : tm.tm_mon + 1, tm.tm_year + 1900 - 2000})
            out.push_back(static_cast<char>(v & 0xFF));
        return out;
    }

    bool set_clock(const std::string& r, std::chrono::system_clock::time_point now) {
        std::tm tm{};
        tm.tm_sec = static_cast<uint8_t>(r[3]);
        tm.tm_min = static_cast<uint8_t>(r[4]);
        tm.tm_hour = static_cast<uint8_t>(r[5]);
        // r[6], the day of week, is ignored.
        tm.tm_mday = static_cast<uint8_t>(r[7]);
        tm.tm_mon = static_cast<uint8_t>(r[8]) - 1;
        // The year byte counts from 2000, so 24 gives tm_year 124.
        tm.tm_year = static_cast<uint8_t>(r[9]) + 100;
        tm.tm_isdst = -1;
        // Invalid fields give no acknowledgement. The new offset is taken against the host's local
        // time, so later clock reads advance from the time that was set.
        auto offset = meter_clock_offset(tm, now);
        if (!offset) return false;
        clock_offset_s_ = *offset;
        return true;
    }

    uint8_t address_ = 0;
    std::optional<MilurPassword> password_;
    double energy_factor_ = 0.01;
    double vary_ = 0;
    double energy_per_hour_ = 0;
    double clock_offset_s_ = 0;
    int clock_month_ = 0;
    std::map<uint8_t, double> values_;
    std::mutex mutex_;
    bool started_ = false;
    std::chrono::system_clock::time_point start_{};
};

// Runs during static initialisation and registers the kind under the same name as the driver table
// uses, "Milur_307".
[[maybe_unused]] const bool registered = register_sim_meter_kind(
    "Milur_307", [](const rapidjson::Value& m) -> std::unique_ptr<SimMeter> {
        return std::make_unique<SimMilur307>(m);
    });

}  // namespace

}  // namespace velmord::sim
