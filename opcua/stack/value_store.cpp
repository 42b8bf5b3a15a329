#include "value_store.h"

namespace ua {

void ValueStore::resize(size_t slots) {
    std::lock_guard lock(mutex_);
    slots_.resize(slots);
}

void ValueStore::set_type(size_t slot, Builtin type) {
    std::lock_guard lock(mutex_);
    if (slot < slots_.size()) slots_[slot].type = type;
}

Builtin ValueStore::type(size_t slot) const {
    std::lock_guard lock(mutex_);
    return slot < slots_.size() ? slots_[slot].type : Builtin::Null;
}

void ValueStore::mark(size_t slot) {
    Slot& s = slots_[slot];
    if (!s.dirty) {
        s.dirty = true;
        dirty_.push_back(static_cast<int32_t>(slot));
    }
}

bool ValueStore::set_number(size_t slot, int64_t i, uint64_t u, double d, StatusCode status,
                            DateTime source_ts, DateTime server_ts) {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return false;
    Slot& s = slots_[slot];
    s.i = i;
    s.u = u;
    s.d = d;
    s.has_value = true;
    s.status = status;
    s.source_ts = source_ts;
    s.server_ts = server_ts;
    mark(slot);
    return true;
}

bool ValueStore::set_text(size_t slot, std::string_view text, StatusCode status, DateTime source_ts,
                          DateTime server_ts) {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return false;
    Slot& s = slots_[slot];
    s.text.assign(text.data(), text.size());
    s.has_value = true;
    s.status = status;
    s.source_ts = source_ts;
    s.server_ts = server_ts;
    mark(slot);
    return true;
}

bool ValueStore::set_status(size_t slot, StatusCode status, DateTime source_ts,
                            DateTime server_ts) {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return false;
    Slot& s = slots_[slot];
    s.status = status;
    s.source_ts = source_ts;
    s.server_ts = server_ts;
    mark(slot);
    return true;
}

DataValue ValueStore::to_data_value(const Slot& s) const {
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

DataValue ValueStore::read(size_t slot) const {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return DataValue::bad(status::BadNodeIdUnknown);
    return to_data_value(slots_[slot]);
}

void ValueStore::drain_changes(std::vector<std::pair<int32_t, DataValue>>& out) {
    out.clear();
    std::vector<int32_t> indexes;
    {
        std::lock_guard lock(mutex_);
        if (dirty_.empty()) return;
        indexes.swap(dirty_);
        out.reserve(indexes.size());
        for (int32_t i : indexes) {
            Slot& s = slots_[static_cast<size_t>(i)];
            s.dirty = false;
            out.emplace_back(i, to_data_value(s));
        }
    }
}

}  // namespace ua
