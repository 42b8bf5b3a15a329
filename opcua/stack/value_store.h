// Current values of the variables that other threads push (the daemon's tags). Writers
// call set_* from any thread; the server thread reads values and takes the changes.
// Every change of a slot that a monitored item watches is appended, in order, to a change
// log on the writer's thread, so a burst between two server rounds loses nothing; the
// monitored items' queues decide what is kept. Slots nobody watches cost a few stores.
// One mutex: every call is a few stores, so the lock is held for nanoseconds.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "types.h"

namespace ua {

class ValueStore {
  public:
    // One value of a slot, as pushed by a writer.
    struct Value {
        Builtin type = Builtin::Double;
        bool has_value = false;
        StatusCode status = status::BadWaitingForInitialData;
        DateTime source_ts = 0;
        DateTime server_ts = 0;
        int64_t i = 0;
        uint64_t u = 0;
        double d = 0;
        std::string text;
    };
    struct Change {
        int32_t slot = -1;
        Value value;
    };
    // The log wakes the reader once it holds this many changes, so that it stays short
    // even when the reader would otherwise sleep until its next deadline.
    static constexpr size_t kWakeAfter = 4096;
    // Past this many untaken changes (a stalled reader) further changes are not logged.
    static constexpr size_t kMaxLog = size_t{1} << 20;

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
    // The slot's current value in the compact form; false for a slot out of range.
    bool read_value(size_t slot, Value& out) const;
    static DataValue to_data_value(const Value& v);

    // Counts the monitored items on a slot; only watched slots log their changes.
    void watch(size_t slot);
    void unwatch(size_t slot);

    // Every change of a watched slot since the previous call, oldest first. `out` is
    // swapped with the log, so both vectors keep their capacity from round to round.
    void take_changes(std::vector<Change>& out);

    // Called (under the store's lock, so it must be quick and must not call back) when the
    // log reaches kWakeAfter changes; an empty function clears it.
    void set_wake(std::function<void()> wake);

  private:
    struct Slot {
        Value value;
        uint32_t watchers = 0;
    };
    void log(size_t slot);

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<Change> log_;
    size_t log_used_ = 0;  // entries of log_ in use; the rest are kept for their strings
    std::function<void()> wake_;
};

}  // namespace ua
