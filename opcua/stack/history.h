// History of variables for the HistoryRead service: where stored values come from, and the
// state a continuation point keeps between two HistoryRead calls of a session.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "types.h"

namespace ua {

// One stored value of a variable. Values keep the type they were recorded with, so a variable
// whose type changed answers each value in its own type.
struct HistoryValue {
    int64_t time_ms = 0;  // source time, milliseconds since 1970-01-01 UTC
    uint64_t seq = 0;     // order of values with equal times
    bool good = false;
    // Boolean, Int32, UInt32, UInt64, Double or String; Null: a bad value without any value.
    Builtin type = Builtin::Double;
    double number = 0;  // Boolean (0/1), Int32, UInt32, Double
    uint64_t u64 = 0;   // UInt64
    std::string text;   // String
};

// Where the server finds the stored values of its variables (by value-store slot). Called on the
// server thread.
class HistorySource {
  public:
    virtual ~HistorySource() = default;
    struct Range {
        int32_t slot = -1;
        int64_t from_ms = 0;  // inclusive
        int64_t to_ms = 0;    // inclusive, from_ms <= to_ms
        bool reverse = false;
        size_t max = 0;          // 0: no limit
        uint64_t after_seq = 0;  // continue after this value (0: from the start)
    };
    // The values of a range in (time, seq) order or its reverse; false when history cannot be
    // read at all (the store is not available).
    virtual bool read_range(const Range& range, std::vector<HistoryValue>& out) = 0;
    // The same values handed to `visit` one by one (each valid only during its call), for reads
    // that fold them; `visited` gets how many. By default they come from read_range.
    virtual bool scan_range(const Range& range, const std::function<void(const HistoryValue&)>& visit,
                            size_t& visited) {
        std::vector<HistoryValue> page;
        visited = 0;
        if (!read_range(range, page)) return false;
        for (const HistoryValue& v : page) visit(v);
        visited = page.size();
        return true;
    }
    // The last value at or before / the first at or after a time; false when there is none.
    virtual bool at_or_before(int32_t slot, int64_t time_ms, HistoryValue& out) = 0;
    virtual bool at_or_after(int32_t slot, int64_t time_ms, HistoryValue& out) = 0;
};

// OPC UA DateTime (100 ns since 1601) and milliseconds since 1970.
constexpr int64_t kUnixEpochMs = 11644473600000;
inline DateTime ms_to_datetime(int64_t ms) {
    return (ms + kUnixEpochMs) * 10000;
}
inline int64_t datetime_to_ms_floor(DateTime t) {
    int64_t q = t / 10000;
    if (t % 10000 < 0) --q;
    return q - kUnixEpochMs;
}
inline int64_t datetime_to_ms_ceil(DateTime t) {
    return -datetime_to_ms_floor(-t) - 2 * kUnixEpochMs;
}

// What a history continuation point remembers.
struct HistoryContinuation {
    enum class Kind : uint8_t { Raw, Processed, AtTime };
    Kind kind = Kind::Raw;
    NodeId node;
    uint64_t request = 0;  // the HistoryRead that made it (see the per-session bound)
    // Raw: the next step of [first bound] values [last bound], and the last value returned.
    uint8_t phase = 0;
    int64_t last_ms = 0;
    uint64_t last_seq = 0;
    // Processed and at-time: the next interval or requested time.
    uint64_t next = 0;
};

}  // namespace ua
