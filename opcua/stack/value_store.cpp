/*
 * Keeps the latest value of each slot and, under one mutex, appends a copy to a change log
 * whenever a slot with at least one watcher is written. Each setter updates the slot and then
 * calls log() while still holding the lock, so the order of log entries matches the order of
 * writes. The reader calls take_changes to swap the filled log out for its own vector, and read or
 * to_data_value turns the compact Value into a DataValue according to the slot's type. Because
 * only watched slots are logged, watch must come before the writes that a monitored item should
 * see.
 */
#include "value_store.h"

namespace ua {

// Growing adds default Values (type Double, has_value false, status BadWaitingForInitialData, zero
// time stamps); shrinking drops the last slots along with their watcher counts.
void ValueStore::resize(size_t slots) {
    std::lock_guard lock(mutex_);
    slots_.resize(slots);
}

// A slot out of range is ignored without a report. Only the type changes; the stored numbers and
// text are kept and are read under the new type.
void ValueStore::set_type(size_t slot, Builtin type) {
    std::lock_guard lock(mutex_);
    if (slot < slots_.size()) slots_[slot].value.type = type;
}

// Null stands for a slot out of range, since no slot's default Value has that type.
Builtin ValueStore::type(size_t slot) const {
    std::lock_guard lock(mutex_);
    return slot < slots_.size() ? slots_[slot].value.type : Builtin::Null;
}

void ValueStore::watch(size_t slot) {
    std::lock_guard lock(mutex_);
    if (slot < slots_.size()) slots_[slot].watchers++;
}

// Stays at zero, so an unwatch without a matching watch cannot wrap the unsigned count round to
// about four billion.
void ValueStore::unwatch(size_t slot) {
    std::lock_guard lock(mutex_);
    if (slot < slots_.size() && slots_[slot].watchers > 0) slots_[slot].watchers--;
}

void ValueStore::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

// Takes no lock itself: every caller already holds mutex_. Entries of log_ past log_used_ are
// reused before any new one is added; for example, after take_changes hands back a vector of three
// entries, the next three changes overwrite those three.
void ValueStore::log(size_t slot) {
    const Slot& s = slots_[slot];
    // A reader that stopped taking changes must not make the log grow without bound.
    if (s.watchers == 0 || log_used_ >= kMaxLog) return;
    // A new entry is added only when every existing entry is in use.
    if (log_used_ == log_.size()) log_.emplace_back();
    Change& c = log_[log_used_++];
    c.slot = static_cast<int32_t>(slot);
    // Field by field, so that a reused entry keeps its string's buffer.
    c.value.type = s.value.type;
    c.value.has_value = s.value.has_value;
    c.value.status = s.value.status;
    c.value.source_ts = s.value.source_ts;
    c.value.server_ts = s.value.server_ts;
    c.value.i = s.value.i;
    c.value.u = s.value.u;
    c.value.d = s.value.d;
    // Only String slots carry text; any other type clears it, so a reused entry never shows the
    // text of an earlier change.
    if (s.value.type == Builtin::String)
        c.value.text.assign(s.value.text);
    else
        c.value.text.clear();
    // Fires only when the count reaches exactly kWakeAfter, so a round wakes the reader at most
    // once; take_changes resets log_used_ to zero, which allows the next wake.
    if (log_used_ == kWakeAfter && wake_) wake_();
}

// Stores all three forms of the number and leaves the slot's type alone; to_data_value later picks
// i, u or d by that type. Returns false only for a slot out of range, and then nothing is logged.
bool ValueStore::set_number(size_t slot, int64_t i, uint64_t u, double d, StatusCode status,
                            DateTime source_ts, DateTime server_ts) {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return false;
    Value& v = slots_[slot].value;
    v.i = i;
    v.u = u;
    v.d = d;
    v.has_value = true;
    v.status = status;
    v.source_ts = source_ts;
    v.server_ts = server_ts;
    log(slot);
    return true;
}

// Leaves i, u and d untouched, so a String slot's numbers keep whatever they held before.
bool ValueStore::set_text(size_t slot, std::string_view text, StatusCode status, DateTime source_ts,
                          DateTime server_ts) {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return false;
    Value& v = slots_[slot].value;
    v.text.assign(text.data(), text.size());
    v.has_value = true;
    v.status = status;
    v.source_ts = source_ts;
    v.server_ts = server_ts;
    log(slot);
    return true;
}

// has_value is not set, so a slot that has never had a value still reads without one and shows
// only the status.
bool ValueStore::set_status(size_t slot, StatusCode status, DateTime source_ts,
                            DateTime server_ts) {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return false;
    Value& v = slots_[slot].value;
    v.status = status;
    v.source_ts = source_ts;
    v.server_ts = server_ts;
    log(slot);
    return true;
}

// The slot type picks the field: Boolean is i != 0, Int32 and UInt32 are cast down from i and u,
// UInt64 uses u, String uses text, and every other type becomes a Double from d. For example, type
// Int32 with i = 7 gives an Int32 7. Zero time stamps count as absent, while the status is always
// marked present.
DataValue ValueStore::to_data_value(const Value& s) {
    DataValue dv;
    if (s.has_value) {
        dv.has_value = true;
        switch (s.type) {
            case Builtin::Boolean:
                dv.value = Variant::boolean(s.i != 0);
                break;
            case Builtin::Int32:
                dv.value = Variant::int32(static_cast<int32_t>(s.i));
                break;
            case Builtin::UInt32:
                dv.value = Variant::uint32(static_cast<uint32_t>(s.u));
                break;
            case Builtin::UInt64:
                dv.value = Variant::uint64(s.u);
                break;
            case Builtin::String:
                dv.value = Variant::string(s.text);
                break;
            default:
                dv.value = Variant::dbl(s.d);
                break;
        }
    }
    dv.has_status = true;
    dv.status = s.status;
    if (s.source_ts) {
        dv.has_source_timestamp = true;
        dv.source_timestamp = s.source_ts;
    }
    if (s.server_ts) {
        dv.has_server_timestamp = true;
        dv.server_timestamp = s.server_ts;
    }
    return dv;
}

// A slot out of range reads as a DataValue with no value and status BadNodeIdUnknown.
DataValue ValueStore::read(size_t slot) const {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return DataValue::bad(status::BadNodeIdUnknown);
    return to_data_value(slots_[slot].value);
}

// Copies the whole Value, text included, while holding the lock.
bool ValueStore::read_value(size_t slot, Value& out) const {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return false;
    out = slots_[slot].value;
    return true;
}

void ValueStore::take_changes(std::vector<Change>& out) {
    std::lock_guard lock(mutex_);
    // `out` holds the entries of the previous round: it becomes the next log, reused.
    log_.swap(out);
    out.resize(log_used_);  // only shrinks: entries past log_used_ are spare capacity
    log_used_ = 0;
    // Drop a log that one large round grew far beyond its usual size.
    if (log_.capacity() > 4 * kWakeAfter) std::vector<Change>().swap(log_);
}

}  // namespace ua
