// The daemon's binding of the history readers to the change journal.
#include "history/history.h"

namespace velmord::history {

// Without a running journal the binding is removed, so available() turns false and readers report
// no history. Otherwise each Backend member forwards to the journal function with the same role.
// scan_range is set, so reduce and the OPC UA callback stream changes instead of collecting a
// vector per slice.
void bind_journal(int retention_days) {
    if (!journal::journal_running()) {
        set_backend(nullptr);
        return;
    }
    auto b = std::make_shared<Backend>();
    b->read_range = [](const journal::RangeQuery& q) { return journal::read_range(q); };
    b->scan_range = [](const journal::RangeQuery& q,
                       const std::function<void(const journal::Change&)>& visit) {
        return journal::scan_range(q, visit);
    };
    b->at_or_before = [](uint32_t id, int64_t t) { return journal::read_at_or_before(id, t); };
    b->at_or_after = [](uint32_t id, int64_t t) { return journal::read_at_or_after(id, t); };
    b->tag_id_of_tag_no = [](int32_t tag_no) { return journal::tag_id_of_tag_no(tag_no); };
    b->oldest_retained_ms = [] { return journal::oldest_retained_ms(); };
    b->retention_days = retention_days;
    set_backend(std::move(b));
}

}  // namespace velmord::history
