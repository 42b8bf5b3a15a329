/*
 * Holds the one process-wide history backend behind a mutex and answers chart, raw-page and OPC UA
 * history reads through it. Each reader first takes its own shared_ptr copy of the backend, so a
 * concurrent set_backend cannot release it in the middle of a query. reduce streams a time range
 * in adaptive slices through scan and folds it into fixed-width columns. read_raw pages through
 * read_range with one extra change as a probe. velmord_history_for_opcua turns each change into
 * the server library's value struct and pushes it to a sink. Every reader maps the run's tag
 * number to a journal tag id first, and id 0 means the tag has no stored changes.
 */
#include "history/history.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "opcua/server_lib/opcua3.h"

namespace velmord::history {

namespace {
// Guards only the swap and copy of the pointer; the bound Backend itself is shared as const.
std::mutex g_mutex;
std::shared_ptr<const Backend> g_backend;
}  // namespace

void set_backend(std::shared_ptr<const Backend> b) {
    std::lock_guard lock(g_mutex);
    g_backend = std::move(b);
}

std::shared_ptr<const Backend> backend() {
    std::lock_guard lock(g_mutex);
    return g_backend;
}

bool available() {
    return backend() != nullptr;
}

namespace {
// The changes of a range handed to `visit` one by one, through the backend's scan when it has
// one; how many.
template <typename F>
size_t scan(const Backend& b, const journal::RangeQuery& q, F&& visit) {
    // Streaming avoids building a vector of the whole range. Without scan_range the range is read
    // into one vector first, and the returned count is that vector's size.
    if (b.scan_range) return b.scan_range(q, visit);
    const std::vector<journal::Change> page = b.read_range(q);
    for (const journal::Change& c : page) visit(c);
    return page.size();
}
}  // namespace

// UInt64 is read from u64 and every other non-text kind from number. NaN and infinities return
// false, so callers treat them like text.
bool number_of(const journal::Change& c, double& out) {
    switch (c.kind) {
        case journal::ValueKind::Text:
            return false;
        case journal::ValueKind::UInt64:
            out = static_cast<double>(c.u64);
            return true;
        default:
            out = c.number;
            return std::isfinite(out);
    }
}

Reduced reduce(int32_t tag_no, int64_t from_ms, int64_t to_ms, int columns) {
    Reduced r;
    auto b = backend();
    // An unbound history, zero or negative columns, or an empty or reversed range gives ok false
    // and no columns.
    if (!b || columns <= 0 || to_ms <= from_ms) return r;
    const uint32_t id = b->tag_id_of_tag_no(tag_no);
    r.ok = true;
    r.columns.resize(static_cast<size_t>(columns));
    // Column i starts at from_ms + floor(width * i). For 0..1000 in 10 columns the width is 100
    // and the starts are 0, 100, ..., 900; widths need not be whole milliseconds.
    const double width = static_cast<double>(to_ms - from_ms) / columns;
    for (int i = 0; i < columns; ++i)
        r.columns[static_cast<size_t>(i)].from_ms =
            from_ms + static_cast<int64_t>(std::floor(width * i));
    // An unknown tag still reports ok with its empty columns laid out, which callers can tell
    // apart from an unbound history (ok false).
    if (id == 0) return r;
    // from_ms - 1 asks for the last change strictly before the range, since times are whole
    // milliseconds.
    if (auto before = b->at_or_before(id, from_ms - 1)) {
        r.has_before = true;
        r.before_good = before->good && number_of(*before, r.before);
    }
    // Read in time slices rather than in pages of a count: a page continued after a seq makes
    // the store decode and sort the rest of the range again for every page, while a slice reads
    // only the blocks it overlaps. Slices start at a sixteenth of the range and adapt so that
    // each holds a few tens of thousands of changes.
    int64_t slice = std::max<int64_t>(1, (to_ms - from_ms) / 16);
    for (int64_t at = from_ms; at < to_ms;) {
        journal::RangeQuery q;
        q.tag_id = id;
        q.from_ms = at;
        // Slices are half-open but RangeQuery.to_ms is inclusive, hence the - 1, and the last
        // slice is clipped to to_ms - 1. For 0..1000 the slice starts at 62 and doubles after each
        // small read, giving queries 0-61, 62-185, 186-433, 434-929 and then 930-999.
        q.to_ms = (slice >= to_ms - at ? to_ms : at + slice) - 1;
        at = q.to_ms + 1;
        const size_t count = scan(*b, q, [&](const journal::Change& c) {
            ++r.raw;
            // A time maps to its column by division. The clamp keeps a result that rounding pushes
            // up to columns inside the last column; with width 100, t=999 lands in column 9.
            auto col = static_cast<size_t>(static_cast<double>(c.time_ms - from_ms) / width);
            if (col >= r.columns.size()) col = r.columns.size() - 1;
            Column& k = r.columns[col];
            double v = 0;
            // ends_good follows every change in time order, text ones included, so it ends up
            // describing the column's last change.
            k.ends_good = c.good;
            if (!c.good) {
                k.gap = true;
                return;
            }
            // Text and non-finite numbers flag the whole result and leave the column untouched.
            if (!number_of(c, v)) {
                r.text = true;
                return;
            }
            // The first good value of a column seeds min, max and first.
            if (!k.has_value) {
                k.has_value = true;
                k.min = k.max = k.first = v;
            }
            k.min = std::min(k.min, v);
            k.max = std::max(k.max, v);
            k.last = v;
        });
        // The 2^40 cap stops doubling from growing the slice without bound on sparse ranges.
        if (count > 65536 && slice > 1)
            slice /= 2;
        else if (count < 16384 && slice < (int64_t{1} << 40))
            slice *= 2;
    }
    return r;
}

// Asking the backend for max + 1 changes shows whether the range goes on without a second query.
// If 11 come back for max 10, more is true and the eleventh is dropped. to_ms equal to from_ms is
// accepted because the bound is inclusive.
RawPage read_raw(int32_t tag_no, int64_t from_ms, int64_t to_ms, size_t max, uint64_t after) {
    RawPage p;
    auto b = backend();
    if (!b || to_ms < from_ms) return p;
    p.ok = true;
    const uint32_t id = b->tag_id_of_tag_no(tag_no);
    if (id == 0) return p;
    journal::RangeQuery q;
    q.tag_id = id;
    q.from_ms = from_ms;
    q.to_ms = to_ms;
    q.max = max + 1;
    q.after_seq = after;
    p.changes = b->read_range(q);
    if (p.changes.size() > max) {
        p.changes.resize(max);
        p.more = true;
    }
    return p;
}

}  // namespace velmord::history

using namespace velmord;

// Returns -1 when unbound, when there is no sink or on any exception, 0 for an unknown tag, and
// otherwise the number of values handed to the sink. Modes 1 and 2 hand over the single change at
// or before, or at or after, from_ms. Any other mode streams the range with reverse, after_seq and
// max, where a max of 0 or less means no limit.
extern "C" int32_t velmord_history_for_opcua(int32_t mode, int32_t tag_no, int64_t from_ms,
                                             int64_t to_ms, int32_t reverse, uint64_t after_seq,
                                             int32_t max, void* sink_context,
                                             velmord_history_sink sink) {
    try {
        auto b = history::backend();
        if (!b || !sink) return -1;
        const uint32_t id = b->tag_id_of_tag_no(tag_no);
        if (id == 0) return 0;  // a tag the journal has not seen: no values
        auto hand_over = [&](const journal::Change& c) {
            // Value-initialised, so fields that a kind does not use stay zero. v.text points into
            // the change's own string rather than a copy, so the sink must copy what it keeps.
            opcua3_history_value v{};
            v.time_ms = c.time_ms;
            v.seq = c.seq;
            v.good = c.good ? 1 : 0;
            // Each value kind gets its own fixed type code in v.type; number and u64 are passed
            // for every kind.
            switch (c.kind) {
                case journal::ValueKind::Boolean:
                    v.type = 1;
                    break;
                case journal::ValueKind::Int32:
                    v.type = 6;
                    break;
                case journal::ValueKind::UInt32:
                    v.type = 7;
                    break;
                case journal::ValueKind::UInt64:
                    v.type = 9;
                    break;
                case journal::ValueKind::Double:
                    v.type = 11;
                    break;
                case journal::ValueKind::Text:
                    v.type = 12;
                    break;
            }
            v.number = c.number;
            v.u64 = c.u64;
            v.text = c.text.data();
            v.text_len = static_cast<int32_t>(c.text.size());
            sink(sink_context, &v);
        };
        if (mode == 1 || mode == 2) {
            auto c = mode == 1 ? b->at_or_before(id, from_ms) : b->at_or_after(id, from_ms);
            if (!c) return 0;
            hand_over(*c);
            return 1;
        }
        journal::RangeQuery q;
        q.tag_id = id;
        q.from_ms = from_ms;
        q.to_ms = to_ms;
        q.reverse = reverse != 0;
        q.max = max > 0 ? static_cast<size_t>(max) : 0;
        q.after_seq = after_seq;
        return static_cast<int32_t>(history::scan(*b, q, hand_over));
    } catch (...) {
        return -1;  // nothing thrown crosses into the library
    }
}
