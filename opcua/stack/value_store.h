// Current values of the variables that other threads push (the daemon's tags). Writers
// call set_* from any thread; the server thread reads values and collects the indexes that
// changed since its last look. One mutex: every call is a few stores, so the lock is held
// for nanoseconds and tens of thousands of updates per second cost next to nothing.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "types.h"

namespace ua {

class ValueStore {
  public:
    explicit ValueStore(size_t slots = 0) { resize(slots); }
    void resize(size_t slots);
    size_t size() const { return slots_.size(); }

    // Fixes the built-in type of a slot (Boolean, Int32, UInt32, UInt64, Double, String).
    void set_type(size_t slot, Builtin type);
    Builtin type(size_t slot) const;

    // Numeric update: the value is converted to the slot's type.
    bool set_number(size_t slot, int64_t i, uint64_t u, double d, StatusCode status,
                    DateTime source_ts, DateTime server_ts);
    bool set_text(size_t slot, std::string_view text, StatusCode status, DateTime source_ts,
                  DateTime server_ts);
    // Status and time stamps only: the value is kept.
    bool set_status(size_t slot, StatusCode status, DateTime source_ts, DateTime server_ts);

    DataValue read(size_t slot) const;

    // Indexes changed since the previous call, with their values at the time of this call.
    void drain_changes(std::vector<std::pair<int32_t, DataValue>>& out);

  private:
    struct Slot {
        Builtin type = Builtin::Double;
        bool has_value = false;
        bool dirty = false;
        StatusCode status = status::BadWaitingForInitialData;
        DateTime source_ts = 0;
        DateTime server_ts = 0;
        int64_t i = 0;
        uint64_t u = 0;
        double d = 0;
        std::string text;
    };
    DataValue to_data_value(const Slot& s) const;
    void mark(size_t slot);

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<int32_t> dirty_;
};

}  // namespace ua
