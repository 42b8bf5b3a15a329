// The history access point over a journal stand-in: chart columns (min/max per column, gaps
// from bad changes), raw pages, and the values handed to the OPC UA server library.
#include "history/history.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "history/memory_backend.h"
#include "opcua/server_lib/opcua3.h"

namespace velmord::history {
namespace {

// Changes of tag number 1 (journal id 7) in time order.
std::shared_ptr<Backend> memory_backend(std::vector<journal::Change> changes) {
    // Each lambda shares ownership of the changes, so they live as long as the backend. No
    // scan_range is set, so every read goes through read_range.
    auto b = std::make_shared<Backend>();
    auto all = std::make_shared<std::vector<journal::Change>>(std::move(changes));
    b->tag_id_of_tag_no = [](int32_t no) { return no == 1 ? 7u : 0u; };
    // Filters on an inclusive time range, then puts newest first when reversed. after_seq skips
    // every change up to and including the one with that seq, and max 0 means no cap.
    b->read_range = [all](const journal::RangeQuery& q) {
        std::vector<journal::Change> out;
        std::vector<journal::Change> in;
        for (const auto& c : *all)
            if (c.tag_id == q.tag_id && c.time_ms >= q.from_ms && c.time_ms <= q.to_ms)
                in.push_back(c);
        if (q.reverse) std::reverse(in.begin(), in.end());
        bool skipping = q.after_seq != 0;
        for (const auto& c : in) {
            if (skipping) {
                skipping = c.seq != q.after_seq;
                continue;
            }
            if (q.max && out.size() == q.max) break;
            out.push_back(c);
        }
        return out;
    };
    // Relies on time order: the last match in the vector is the latest change at or before t.
    b->at_or_before = [all](uint32_t id, int64_t t) -> std::optional<journal::Change> {
        std::optional<journal::Change> r;
        for (const auto& c : *all)
            if (c.tag_id == id && c.time_ms <= t) r = c;
        return r;
    };
    b->at_or_after = [all](uint32_t id, int64_t t) -> std::optional<journal::Change> {
        for (const auto& c : *all)
            if (c.tag_id == id && c.time_ms >= t) return c;
        return std::nullopt;
    };
    b->oldest_retained_ms = [all] { return all->empty() ? 0 : all->front().time_ms; };
    return b;
}

// Tag id 7 is the id memory_backend maps tag number 1 to.
journal::Change change(uint64_t seq, int64_t t, double v, bool good = true,
                       journal::ValueKind kind = journal::ValueKind::Double) {
    journal::Change c;
    c.seq = seq;
    c.tag_id = 7;
    c.time_ms = t;
    c.good = good;
    c.kind = kind;
    c.number = v;
    return c;
}

// The binding is global; clearing it after each test keeps one test's backend from answering the
// next.
class History : public ::testing::Test {
  protected:
    void TearDown() override { set_backend(nullptr); }
};

TEST_F(History, ColumnsKeepSpikesAndGaps) {
    // 1 000 values over 1 000 ms into 10 columns: a spike in column 3, a bad change in
    // column 7; the value before the range is bad.
    std::vector<journal::Change> cs;
    uint64_t seq = 1;
    cs.push_back(change(seq++, -5, 0, false));
    for (int t = 0; t < 1000; ++t) {
        double v = t == 333 ? 1e6 : t % 10;
        cs.push_back(change(seq++, t, v, t != 750));
    }
    set_backend(memory_backend(cs));
    // With width 100, t=333 falls in column 3 and t=750 in column 7. The bad change at t=-5 is
    // seen only as the value before, so raw counts the 1000 changes in [0, 1000).
    Reduced r = reduce(1, 0, 1000, 10);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.raw, 1000u);
    ASSERT_EQ(r.columns.size(), 10u);
    EXPECT_TRUE(r.has_before);
    EXPECT_FALSE(r.before_good);
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Column 7 still has values because only t=750 in it is bad.
        EXPECT_EQ(r.columns[i].from_ms, static_cast<int64_t>(i * 100));
        EXPECT_TRUE(r.columns[i].has_value);
        EXPECT_EQ(r.columns[i].min, 0);
        EXPECT_EQ(r.columns[i].max, i == 3 ? 1e6 : 9);
        EXPECT_EQ(r.columns[i].gap, i == 7);
    }
    // Column 0 holds t=0..99, so its first value is 0 and its last is 99 % 10 = 9.
    EXPECT_EQ(r.columns[0].first, 0);
    EXPECT_EQ(r.columns[0].last, 9);
    // Unknown tag: history exists but holds nothing; no binding: no history.
    Reduced none = reduce(2, 0, 1000, 10);
    EXPECT_TRUE(none.ok);
    EXPECT_FALSE(none.columns[0].has_value);
    set_backend(nullptr);
    EXPECT_FALSE(reduce(1, 0, 1000, 10).ok);
}

TEST_F(History, DenseRangesReduceEveryChangeOnce) {
    // Ranges dense enough that the reduction reads them in several time slices of changing
    // width: every change must land in its column exactly once, those on slice edges too.
    // Two changes every millisecond, some bad, values in a pseudo-random walk.
    struct Case {
        int64_t from, to;
        int columns;
    };
    // The 0..17 case over 700 columns has columns narrower than a millisecond, most of them empty.
    // Its slice starts at 1 ms, so early milliseconds each sit on a slice edge.
    for (const Case& k : {Case{0, 100'000, 700}, Case{12'345, 87'654, 333}, Case{0, 17, 700}}) {
        SCOPED_TRACE(k.to);
        MemoryHistory h;
        uint64_t x = 88172645463325252ull;
        // Changes also lie 10 ms on either side of the range, so raw shows that slices neither
        // reach outside the range nor drop changes on their edges.
        for (int64_t t = k.from - 10; t < k.to + 10; ++t)
            for (int i = 0; i < 2; ++i) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                h.add(1, t, x % 97 != 0, static_cast<double>(x % 100'000));
            }
        // The backend points into h, so it is unbound at the end of each pass before h goes out of
        // scope.
        set_backend(h.backend());
        const Reduced r = reduce(1, k.from, k.to, k.columns);
        ASSERT_TRUE(r.ok);
        // Two changes for each millisecond of the half-open range.
        EXPECT_EQ(r.raw, static_cast<uint64_t>(2 * (k.to - k.from)));
        // The same columns by brute force over the same changes.
        std::vector<Column> want(static_cast<size_t>(k.columns));
        const double width = static_cast<double>(k.to - k.from) / k.columns;
        journal::RangeQuery all;
        all.tag_id = 1;
        all.from_ms = k.from;
        // read_range bounds are inclusive, so the half-open range ends at k.to - 1.
        all.to_ms = k.to - 1;
        for (const journal::Change& c : backend()->read_range(all)) {
            auto col = static_cast<size_t>(static_cast<double>(c.time_ms - k.from) / width);
            Column& w = want[std::min(col, want.size() - 1)];
            w.ends_good = c.good;
            if (!c.good) {
                w.gap = true;
                continue;
            }
            // Every change here is a Double, so number is the value number_of would give.
            if (!w.has_value) w.first = w.min = w.max = c.number;
            w.has_value = true;
            w.min = std::min(w.min, c.number);
            w.max = std::max(w.max, c.number);
            w.last = c.number;
        }
        ASSERT_EQ(r.columns.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const Column& a = r.columns[i];
            const Column& w = want[i];
            EXPECT_EQ(a.has_value, w.has_value);
            EXPECT_EQ(a.gap, w.gap);
            EXPECT_EQ(a.ends_good, w.ends_good);
            EXPECT_EQ(a.min, w.min);
            EXPECT_EQ(a.max, w.max);
            EXPECT_EQ(a.first, w.first);
            EXPECT_EQ(a.last, w.last);
        }
        set_backend(nullptr);
    }
}

TEST_F(History, RawPagesContinueWhereTheyStopped) {
    std::vector<journal::Change> cs;
    // Times of i / 2 put two changes in most milliseconds, so pages must continue by seq rather
    // than by time. The 25 changes come back as pages of 10, 10 and 5.
    for (uint64_t i = 1; i <= 25; ++i) cs.push_back(change(i, static_cast<int64_t>(i / 2), i));
    set_backend(memory_backend(cs));
    std::vector<double> seen;
    uint64_t after = 0;
    // The page bound keeps a backend that always reports more from looping forever.
    for (int pages = 0; pages < 10; ++pages) {
        RawPage p = read_raw(1, 0, 100, 10, after);
        ASSERT_TRUE(p.ok);
        for (const auto& c : p.changes) seen.push_back(c.number);
        if (!p.more) break;
        after = p.changes.back().seq;
    }
    ASSERT_EQ(seen.size(), 25u);
    for (size_t i = 0; i < 25; ++i) EXPECT_EQ(seen[i], static_cast<double>(i + 1));
}

TEST_F(History, ValuesReachTheServerLibraryWithTheirTypes) {
    std::vector<journal::Change> cs = {change(1, 10, 1, true, journal::ValueKind::Boolean),
                                       change(2, 20, -3, true, journal::ValueKind::Int32),
                                       change(3, 30, 0, false, journal::ValueKind::Double)};
    journal::Change text = change(4, 40, 0, true, journal::ValueKind::Text);
    text.text = "\xd0\xb2\xd0\xba\xd0\xbb";
    journal::Change big = change(5, 50, 0, true, journal::ValueKind::UInt64);
    big.u64 = 1ull << 60;
    cs.push_back(text);
    cs.push_back(big);
    struct Got {
        int64_t t;
        int32_t type, good;
        double number;
        uint64_t u64;
        std::string text;
    };
    std::vector<Got> got;
    // The sink copies the text out, since v->text only points into the change.
    auto sink = [](void* ctx, const opcua3_history_value* v) {
        static_cast<std::vector<Got>*>(ctx)->push_back(
            {v->time_ms, v->type, v->good, v->number, v->u64,
             std::string(v->text, static_cast<size_t>(v->text_len))});
    };
    EXPECT_EQ(velmord_history_for_opcua(0, 1, 0, 100, 0, 0, 0, &got, sink), -1);  // unbound
    set_backend(memory_backend(cs));
    // reverse 1 hands the values over newest first, from seq 5 (UInt64) down to seq 1 (Boolean).
    EXPECT_EQ(velmord_history_for_opcua(0, 1, 0, 100, 1, 0, 0, &got, sink), 5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, 9);  // newest first
    EXPECT_EQ(got[0].u64, 1ull << 60);
    EXPECT_EQ(got[1].type, 12);
    EXPECT_EQ(got[1].text, text.text);
    EXPECT_EQ(got[2].good, 0);
    EXPECT_EQ(got[3].type, 6);
    EXPECT_EQ(got[3].number, -3);
    EXPECT_EQ(got[4].type, 1);
    got.clear();
    // After seq 2 with max 2, the sink gets seq 3 at t=30 and seq 4 at t=40.
    EXPECT_EQ(velmord_history_for_opcua(0, 1, 0, 100, 0, 2, 2, &got, sink), 2);  // after seq 2
    EXPECT_EQ(got.at(0).t, 30);
    got.clear();
    // Mode 1 at 35 finds t=30 and mode 2 finds t=40; mode 2 at 51 finds nothing past t=50.
    EXPECT_EQ(velmord_history_for_opcua(1, 1, 35, 35, 0, 0, 1, &got, sink), 1);
    EXPECT_EQ(velmord_history_for_opcua(2, 1, 35, 35, 0, 0, 1, &got, sink), 1);
    EXPECT_EQ(velmord_history_for_opcua(2, 1, 51, 51, 0, 0, 1, &got, sink), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].t, 30);
    EXPECT_EQ(got[1].t, 40);
    // Tag number 2 has no journal id, so the call returns 0 and appends nothing.
    EXPECT_EQ(velmord_history_for_opcua(0, 2, 0, 100, 0, 0, 0, &got, sink), 0);  // unknown tag
}

}  // namespace
}  // namespace velmord::history
