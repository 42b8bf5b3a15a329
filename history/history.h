#pragma once
// History for the readers that look back in time (the OPC UA server's HistoryRead, the web
// charts and /api/history): one access point to the stored changes of tags, by tag number of
// this run. The daemon binds it to the change journal when the journal runs; without a binding
// there is no history (and no link to charts).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "journal/journal.h"

namespace velmord::history {

// Where stored changes come from.
struct Backend {
    std::function<std::vector<journal::Change>(const journal::RangeQuery&)> read_range;
    // The same changes handed over one by one (journal::scan_range); optional: without it they
    // come from read_range.
    std::function<size_t(const journal::RangeQuery&, const std::function<void(const journal::Change&)>&)>
        scan_range;
    std::function<std::optional<journal::Change>(uint32_t tag_id, int64_t time_ms)> at_or_before;
    std::function<std::optional<journal::Change>(uint32_t tag_id, int64_t time_ms)> at_or_after;
    std::function<uint32_t(int32_t tag_no)> tag_id_of_tag_no;
    std::function<int64_t()> oldest_retained_ms;  // 0: nothing stored yet
    int retention_days = 0;
};

// Sets (or, with null, removes) the binding; set before the readers start serving.
void set_backend(std::shared_ptr<const Backend> backend);
std::shared_ptr<const Backend> backend();
bool available();

// Binds the change journal (journal_bind.cpp, linked into the daemon only).
void bind_journal(int retention_days);

// A stored change as a number for charts and aggregates (false for text).
bool number_of(const journal::Change& c, double& out);

// One pixel column of a chart: the range of good values that fall into it, and whether a bad
// change makes a gap there (or the value before it was bad).
struct Column {
    int64_t from_ms = 0;  // start of the column
    bool has_value = false;
    double min = 0, max = 0, first = 0, last = 0;
    bool gap = false;        // a bad change in the column
    bool ends_good = true;   // the column's last change was good
};
struct Reduced {
    std::vector<Column> columns;
    bool ok = false;   // false: no history for this tag
    uint64_t raw = 0;  // changes read
    bool text = false; // text values (not drawn)
    // The state before the first column: last change before from_ms.
    bool has_before = false, before_good = false;
    double before = 0;
};
// The changes of tag `tag_no` in [from_ms, to_ms) reduced to `columns` columns of equal width.
Reduced reduce(int32_t tag_no, int64_t from_ms, int64_t to_ms, int columns);

// The changes of tag `tag_no` in [from_ms, to_ms], oldest first, at most `max` (more: true when
// the range goes on, `after` then continues it).
struct RawPage {
    std::vector<journal::Change> changes;
    bool ok = false;
    bool more = false;
};
RawPage read_raw(int32_t tag_no, int64_t from_ms, int64_t to_ms, size_t max, uint64_t after = 0);

}  // namespace velmord::history

extern "C" {
// The history callback of the OPC UA server library (opcua3_history_callback).
struct opcua3_history_value;
typedef void (*velmord_history_sink)(void* sink_context, const struct opcua3_history_value* v);
int32_t velmord_history_for_opcua(int32_t mode, int32_t tag_no, int64_t from_ms, int64_t to_ms,
                                  int32_t reverse, uint64_t after_seq, int32_t max,
                                  void* sink_context, velmord_history_sink sink);
}
