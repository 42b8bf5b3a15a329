// HistoryRead through the stack's client against the stack's server, with stored values from an
// in-memory history: raw reads in both directions with bounds, continuation points (walked,
// released, bounded, dropped with the session), aggregates over intervals, values at given times,
// and the errors of what the server does not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "client.h"
#include "loopback_server.h"

namespace ua {
namespace {

// Values per slot in (time, seq) order, read the way the daemon's journal answers.
class MemoryHistory : public HistorySource {
  public:
    // Each slot's values sorted by time; add inserts after any equal times, so values sharing a
    // time stay in the order added, which is seq order.
    std::map<int32_t, std::vector<HistoryValue>> values;
    // Read by the server while the test sets it, hence atomic; while set, read_range fails.
    std::atomic<bool> broken{false};  // set by the test while the server runs
    // Starts at 1 so that seq 0, which read_range takes as no resume point, never names a stored
    // value.
    uint64_t next_seq = 1;

    // upper_bound by time alone gives the place after the last equal time: adding at 5 s when 5 s
    // holds seq 3 puts the new seq 4 after it.
    void add(int32_t slot, int64_t ms, double v, bool good = true, Builtin type = Builtin::Double) {
        HistoryValue h;
        h.time_ms = ms;
        h.seq = next_seq++;
        h.good = good;
        h.type = type;
        h.number = v;
        auto& list = values[slot];
        list.insert(std::upper_bound(list.begin(), list.end(), h,
                                     [](const HistoryValue& a, const HistoryValue& b) {
                                         return a.time_ms < b.time_ms;
                                     }),
                    h);
    }
    // Stores a String-typed entry, then finds it again by its seq, next_seq - 1, to set its text.
    void add_text(int32_t slot, int64_t ms, std::string text) {
        add(slot, ms, 0, true, Builtin::String);
        for (auto& v : values[slot])
            if (v.seq == next_seq - 1) v.text = std::move(text);
    }

    // Answers one page: values with from_ms <= time <= to_ms, reversed for a backward read,
    // resuming after the value whose seq is after_seq, and at most max in out when max is not
    // zero.
    bool read_range(const Range& r, std::vector<HistoryValue>& out) override {
        if (broken) return false;
        std::vector<HistoryValue> all;
        for (const HistoryValue& v : values[r.slot])
            if (v.time_ms >= r.from_ms && v.time_ms <= r.to_ms) all.push_back(v);
        if (r.reverse) std::reverse(all.begin(), all.end());
        size_t i = 0;
        if (r.after_seq) {
            while (i < all.size() && all[i].seq != r.after_seq) ++i;
            // An after_seq not found in the range restarts from the first value.
            i = i < all.size() ? i + 1 : 0;
        }
        // The max check counts whatever out already held, not only this call's additions.
        for (; i < all.size() && (!r.max || out.size() < r.max); ++i) out.push_back(all[i]);
        // Counted only on success; a broken store returns before it.
        ++range_reads;
        return true;
    }
    // Scans in stored order and keeps the last match, so of several values at one time the last
    // added is returned.
    bool at_or_before(int32_t slot, int64_t t, HistoryValue& out) override {
        bool found = false;
        for (const HistoryValue& v : values[slot])
            if (v.time_ms <= t) {
                out = v;
                found = true;
            }
        return found;
    }
    // Returns the first stored value at or after t, so of equal times the first added.
    bool at_or_after(int32_t slot, int64_t t, HistoryValue& out) override {
        for (const HistoryValue& v : values[slot])
            if (v.time_ms >= t) {
                out = v;
                return true;
            }
        return false;
    }
    int range_reads = 0;
};

constexpr int64_t kT0 = 1'700'000'000'000;  // ms since 1970
constexpr int64_t kMinute = 60'000;
// DateTime counts 10 000 units per millisecond here: minute 1.5 is the base plus 1.5 x 60 000 x 10
// 000 = 900 000 000 units.
DateTime at_minute(double m) {
    return ms_to_datetime(kT0) + static_cast<DateTime>(m * kMinute * 10000);
}

class HistoryFixture : public test::LoopbackServer {
  protected:
    MemoryHistory history_;
    ServerConfig config_;

    // Called with the server core: history_ answers history reads, and the access level marks Tag1
    // and Tag2 as readable in history.
    void prepare(ServerCore& core) override {
        core.set_history(&history_);
        // Tag1 and Tag2 keep history; Tag3 does not.
        for (uint32_t i = 1; i <= 2; ++i)
            core.address_space().find(NodeId(1, i))->access_level |= kAccessHistoryRead;
    }
    // The server limits the tests rely on: 10 000 values per node in one answer and 3 continuation
    // points per session.
    void SetUp() override {
        config_.max_history_values_per_node = 10000;
        config_.max_history_continuation_points = 3;
    }
    // Tests fill history_ before calling this, so the map does not change while the server reads
    // it.
    void serve(Client& c) {
        start(config_, 3);
        c.connect(url());
        c.create_session("history");
        c.activate_session();
    }

    // Wraps already-encoded bytes with a namespace 0 type id as a Binary ExtensionObject; the
    // template below encodes a details struct first and passes its bytes here.
    static ExtensionObject details(uint32_t type, std::string body) {
        ExtensionObject eo;
        eo.type_id = NodeId(0, type);
        eo.encoding = ExtensionObject::Encoding::Binary;
        eo.body = std::move(body);
        return eo;
    }
    template <typename D>
    static ExtensionObject details(uint32_t type, const D& d) {
        Encoder e;
        d.encode(e);
        return details(type, e.take());
    }
    // One entry per node, all in namespace 1; cps are given by position, and nodes past the end of
    // cps get none.
    static HistoryReadRequest request(ExtensionObject d, std::vector<uint32_t> nodes,
                                      std::vector<std::string> cps = {}, bool release = false) {
        HistoryReadRequest r;
        r.history_read_details = std::move(d);
        r.timestamps_to_return = 0;
        r.release_continuation_points = release;
        for (size_t i = 0; i < nodes.size(); ++i) {
            HistoryReadValueId v;
            v.node_id = NodeId(1, nodes[i]);
            if (i < cps.size()) v.continuation_point = cps[i];
            r.nodes_to_read.push_back(v);
        }
        return r;
    }
    // n 0 sets no per-node count; bounds asks for the values just outside the range as well.
    static ReadRawModifiedDetails raw(DateTime s, DateTime e, uint32_t n = 0, bool bounds = false) {
        ReadRawModifiedDetails d;
        d.start_time = s;
        d.end_time = e;
        d.num_values_per_node = n;
        d.return_bounds = bounds;
        return d;
    }
    // Checks that the result holds HistoryData and that decoding used its whole body before
    // returning the values.
    static std::vector<DataValue> values_of(const HistoryReadResult& r) {
        EXPECT_TRUE(r.history_data.type_id.is_ns0(id::HistoryData_Encoding));
        Decoder d(r.history_data.body);
        HistoryData h;
        h.decode(d);
        EXPECT_TRUE(d.at_end());
        return h.data_values;
    }
    // A failing service throws from the client; per-node failures come back in results instead.
    static HistoryReadResponse call(Client& c, HistoryReadRequest r) {
        return c.call<HistoryReadResponse>(r);
    }
};

// The stored values of the raw-read examples: 5:00, 5:02, 5:03, 5:05, 5:06 (minutes here).
void example_values(MemoryHistory& h) {
    // Slot 1 gets value m x 10 at minute m for 0, 2, 3, 5 and 6.
    for (int m : {0, 2, 3, 5, 6}) h.add(1, kT0 + m * kMinute, m * 10.0);
}

TEST_F(HistoryFixture, RawReadsInBothDirectionsWithBounds) {
    example_values(history_);
    Client c;
    serve(c);
    // Minutes returned (value m*10 at minute m); -1 stands for a bound not found at the
    // request's first time, -2 at its last.
    struct Case {
        double start, end;
        uint32_t n;
        bool bounds;
        std::vector<int> expect;
    };
    // kNone maps to DateTime 0, the form used for a time not given.
    const double kNone = -1000;  // no time given
    // With bounds, 1 to 4 adds the nearest values outside it, minutes 0 and 5; 4 to 1 reads
    // backward; from -1 no value lies before, giving a -1 entry; start 0, no end and n 3 stops
    // after three of five values; only an end of 6 with n 3 reads backward from it; 3.5 to 4.5
    // holds nothing and answers GoodNoData.
    const std::vector<Case> cases = {
        {0, 5, 0, true, {0, 2, 3, 5}},
        {0, 5, 0, false, {0, 2, 3}},
        {1, 4, 0, true, {0, 2, 3, 5}},
        {1, 4, 0, false, {2, 3}},
        {5, 0, 0, true, {5, 3, 2, 0}},
        {5, 0, 0, false, {5, 3, 2}},
        {4, 1, 0, true, {5, 3, 2, 0}},
        {4, 1, 0, false, {3, 2}},
        {-1, 5, 0, true, {-1, 0, 2, 3, 5}},
        {-1, 5, 0, false, {0, 2, 3}},
        {1, 7, 0, true, {0, 2, 3, 5, 6, -2}},
        {1, 7, 0, false, {2, 3, 5, 6}},
        {0, kNone, 3, true, {0, 2, 3}},  // and a continuation point
        {0, kNone, 6, true, {0, 2, 3, 5, 6, -2}},
        {1, kNone, 6, false, {2, 3, 5, 6}},
        {kNone, 6, 3, false, {6, 5, 3}},
        {3, 3, 0, false, {3}},
        {3.5, 4.5, 0, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "start " << k.start << " end " << k.end << " n " << k.n
                                        << " bounds " << k.bounds);
        DateTime s = k.start == kNone ? 0 : at_minute(k.start);
        DateTime e = k.end == kNone ? 0 : at_minute(k.end);
        auto r = call(c, request(details(id::ReadRawModifiedDetails_Encoding,
                                         raw(s, e, k.n, k.bounds)),
                                 {1}));
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_EQ(r.results[0].status_code, k.expect.empty() ? status::GoodNoData : status::Good);
        // Only the n 3 case leaves values unread, so only it may return a continuation point.
        EXPECT_EQ(r.results[0].continuation_point.empty(), k.n != 3);
        std::vector<int> got;
        for (const DataValue& v : values_of(r.results[0])) {
            if (v.status == status::BadBoundNotFound) {
                EXPECT_FALSE(v.has_value);
                // A bound not found carries no value and a requested time, so its timestamp shows
                // which end it stands for.
                got.push_back(v.source_timestamp == s ? -1 : -2);
                continue;
            }
            EXPECT_EQ(v.status, status::Good);
            double value = std::get<double>(v.value.values.at(0));
            // Turns the timestamp back into a whole minute; the value must be ten times it, so
            // each value is checked against its own time.
            int minute = static_cast<int>((v.source_timestamp - at_minute(0)) / (kMinute * 10000));
            EXPECT_EQ(value, minute * 10.0);
            got.push_back(minute);
        }
        EXPECT_EQ(got, k.expect);
    }
}

TEST_F(HistoryFixture, ContinuationPointsWalkEveryValueOnce) {
    // 25 000 values, with equal times in places: pages of at most 10 000 (the server's
    // limit) or of numValuesPerNode, forwards and backwards, bounds on the outer pages.
    for (int i = 0; i < 25000; ++i) history_.add(1, kT0 + (i / 3) * 1000, i);
    Client c;
    serve(c);
    struct Case {
        bool reverse;
        uint32_t n;
        bool bounds;
        size_t pages;
    };
    // Page counts: 25 000 at 10 000 a page is 3; with two bounds, 25 002 at 7 000 a page is 4; n
    // 25 001 is still capped by the server's 10 000, so 3.
    for (const Case& k : {Case{false, 0, false, 3}, Case{true, 0, true, 3},
                          Case{false, 7000, true, 4}, Case{true, 25001, false, 3}}) {
        SCOPED_TRACE(testing::Message() << "reverse " << k.reverse << " n " << k.n);
        // Starts 500 ms before the first value and ends after the last, so neither bound is found;
        // backward reads swap the two.
        DateTime s = ms_to_datetime(kT0 - 500), e = ms_to_datetime(kT0 + 9000 * 1000);
        if (k.reverse) std::swap(s, e);
        auto d = details(id::ReadRawModifiedDetails_Encoding, raw(s, e, k.n, k.bounds));
        std::vector<double> seen;
        std::string cp;
        size_t pages = 0;
        do {
            auto r = call(c, request(d, {1}, {cp}));
            ASSERT_EQ(r.results[0].status_code, status::Good);
            for (const DataValue& v : values_of(r.results[0]))
                seen.push_back(v.has_value ? std::get<double>(v.value.values.at(0)) : -1);
            cp = r.results[0].continuation_point;
            // A server that kept returning continuation points would loop forever; ten pages is
            // more than any case needs.
            ASSERT_LT(++pages, 10u);
        } while (!cp.empty());
        EXPECT_EQ(pages, k.pages);
        // Bounds: none before the first value (not found), none after the last.
        if (k.bounds) {
            ASSERT_EQ(seen.size(), 25002u);
            EXPECT_EQ(seen.front(), -1);
            EXPECT_EQ(seen.back(), -1);
            seen.erase(seen.begin());
            seen.pop_back();
        }
        ASSERT_EQ(seen.size(), 25000u);
        // Reversing a backward read must give the stored order exactly, equal times included, so
        // value i sits at position i.
        if (k.reverse) std::reverse(seen.begin(), seen.end());
        // Values of equal times come in their stored order, reversed when reading backwards.
        for (int i = 0; i < 25000; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i) << i;
    }
}

TEST_F(HistoryFixture, ContinuationPointsReleasedBoundedAndDroppedWithTheSession) {
    // Slot 1 holds 0 to 99 and slot 2 holds 0 to -99, one a second; with n 10 the first page
    // leaves 90 and returns a continuation point.
    for (int i = 0; i < 100; ++i) {
        history_.add(1, kT0 + i * 1000, i);
        history_.add(2, kT0 + i * 1000, -i);
    }
    Client c;
    serve(c);
    auto d = details(id::ReadRawModifiedDetails_Encoding,
                     raw(ms_to_datetime(kT0), ms_to_datetime(kT0 + 200'000), 10));
    auto first = call(c, request(d, {1}));
    std::string cp = first.results[0].continuation_point;
    ASSERT_FALSE(cp.empty());

    // Released: answered Good without values; used again afterwards: invalid.
    auto released = call(c, request(d, {1}, {cp}, true));
    EXPECT_EQ(released.results[0].status_code, status::Good);
    EXPECT_EQ(call(c, request(d, {1}, {cp})).results[0].status_code,
              status::BadContinuationPointInvalid);
    // Another node's continuation point, or made-up bytes: invalid.
    auto other = call(c, request(d, {2}));
    // A continuation point is tied to its node: slot 2's point is refused for slot 1.
    EXPECT_EQ(call(c, request(d, {1}, {other.results[0].continuation_point})).results[0].status_code,
              status::BadContinuationPointInvalid);
    EXPECT_EQ(call(c, request(d, {1}, {std::string("\x7f\x7f\x7f\x7f", 4)})).results[0].status_code,
              status::BadContinuationPointInvalid);
    // A used one is gone too.
    auto page2 = call(c, request(d, {2}, {other.results[0].continuation_point}));
    EXPECT_EQ(page2.results[0].status_code, status::Good);
    EXPECT_EQ(values_of(page2.results[0]).size(), 10u);
    // Each point serves once: after page 2 was read with it, it is invalid.
    EXPECT_EQ(call(c, request(d, {2}, {other.results[0].continuation_point})).results[0].status_code,
              status::BadContinuationPointInvalid);

    // At most 3 per session (this server's setting): of one request's nodes the fourth gets
    // none; a later request's make the older ones give way.
    auto four = call(c, request(d, {1, 2, 1, 2}));
    std::vector<std::string> held;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(four.results[i].status_code, status::Good);
        held.push_back(four.results[i].continuation_point);
    }
    EXPECT_EQ(four.results[3].status_code, status::BadNoContinuationPoints);
    // This new point needs room, so the oldest held one, held[0], is dropped while held[1] still
    // works.
    auto newer = call(c, request(d, {1}));
    EXPECT_FALSE(newer.results[0].continuation_point.empty());
    EXPECT_EQ(call(c, request(d, {1}, {held[0]})).results[0].status_code,
              status::BadContinuationPointInvalid);
    EXPECT_EQ(call(c, request(d, {2}, {held[1]})).results[0].status_code, status::Good);

    // Closing the session drops its continuation points: a new session cannot use them.
    std::string open_cp = newer.results[0].continuation_point;
    c.close_session();
    c.create_session("again");
    c.activate_session();
    EXPECT_EQ(call(c, request(d, {1}, {open_cp})).results[0].status_code,
              status::BadContinuationPointInvalid);
}

TEST_F(HistoryFixture, AggregatesOverIntervals) {
    // Two 20 s intervals: 1 at 0 s, 3 at 10 s | bad at 20 s, 5 at 30 s; then nothing until
    // the partial third interval [40 s, 50 s).
    history_.add(1, kT0, 1);
    history_.add(1, kT0 + 10'000, 3);
    history_.add(1, kT0 + 20'000, 0, false);
    history_.add(1, kT0 + 30'000, 5);
    Client c;
    serve(c);
    const DateTime s = ms_to_datetime(kT0), e = ms_to_datetime(kT0 + 50'000);
    const DateTime i1 = ms_to_datetime(kT0 + 20'000), i2 = ms_to_datetime(kT0 + 40'000);
    struct Expect {
        StatusCode status;
        double value;  // NaN: none
        DateTime time;
    };
    const double none = std::nan("");
    const StatusCode calc = status::HistorianCalculated, unc = status::UncertainDataSubNormal;
    const StatusCode partial = status::HistorianPartial;
    struct Case {
        uint32_t aggregate;
        std::vector<Expect> expect;
    };
    // Average of 1 and 3 is 2 at the interval start; in the second interval the bad value makes
    // the 5 uncertain; Count counts good values, 2, 1 and 0; Minimum and Maximum carry the raw
    // value's own time; Start of the second interval returns the bad raw value itself, status Bad
    // and value 0.
    const std::vector<Case> cases = {
        {id::AggregateFunction_Average,
         {{calc, 2, s}, {unc | calc, 5, i1}, {status::BadNoData, none, i2}}},
        {id::AggregateFunction_Minimum,
         {{status::Good, 1, s}, {unc, 5, ms_to_datetime(kT0 + 30'000)}, {status::BadNoData, none, i2}}},
        {id::AggregateFunction_Maximum,
         {{status::Good, 3, ms_to_datetime(kT0 + 10'000)}, {unc, 5, ms_to_datetime(kT0 + 30'000)},
          {status::BadNoData, none, i2}}},
        {id::AggregateFunction_Count, {{calc, 2, s}, {unc | calc, 1, i1}, {calc | partial, 0, i2}}},
        {id::AggregateFunction_Start,
         {{status::Good, 1, s}, {status::Bad, 0, i1}, {status::BadNoData, none, i2}}},
        {id::AggregateFunction_End,
         {{status::Good, 3, ms_to_datetime(kT0 + 10'000)}, {status::Good, 5, ms_to_datetime(kT0 + 30'000)},
          {status::BadNoData, none, i2}}},
        // At each interval's start: raw at 0 s; at 20 s the stored value is bad (a gap); at
        // 40 s the last value holds with nothing after it.
        {id::AggregateFunction_Interpolative,
         {{status::Good, 1, s},
          {status::BadNoData, none, i1},
          {unc | status::HistorianInterpolated, 5, i2}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.aggregate);
        ReadProcessedDetails d;
        d.start_time = s;
        d.end_time = e;
        d.processing_interval = 20'000;
        d.aggregate_type = {NodeId(0, k.aggregate)};
        auto r = call(c, request(details(id::ReadProcessedDetails_Encoding, d), {1}));
        ASSERT_EQ(r.results[0].status_code, status::Good);
        auto values = values_of(r.results[0]);
        // One value per interval, three here.
        ASSERT_EQ(values.size(), k.expect.size());
        for (size_t i = 0; i < values.size(); ++i) {
            SCOPED_TRACE(i);
            // Partial is only expected where given; Good answers carry no status field.
            const StatusCode partial_bit = partial & 0x4u;
            // Bits of partial that fall in 0x4 are cleared from the answer before comparing,
            // except for Count, whose expected statuses name partial where it applies.
            EXPECT_EQ(values[i].status &
                          ~(k.aggregate == id::AggregateFunction_Count ? 0u : partial_bit),
                      k.expect[i].status);
            EXPECT_EQ(values[i].source_timestamp, k.expect[i].time);
            if (std::isnan(k.expect[i].value)) {
                EXPECT_FALSE(values[i].has_value);
            } else if (k.aggregate == id::AggregateFunction_Count) {
                EXPECT_EQ(values[i].value.type, Builtin::Int32);
                // Count arrives as an Int32, held as int64_t.
                EXPECT_EQ(std::get<int64_t>(values[i].value.values.at(0)), k.expect[i].value);
            } else {
                EXPECT_EQ(std::get<double>(values[i].value.values.at(0)), k.expect[i].value);
            }
        }
    }

    // Interpolation between two good values; backwards intervals end at the start time.
    ReadProcessedDetails d;
    // From 5 s to 15 s in 2.5 s steps, intervals start at 5, 7.5, 10 and 12.5 s; the line from 1
    // at 0 s to 3 at 10 s gives 2.0 at 5 s and 2.5 at 7.5 s, and 10 s hits the raw value.
    d.start_time = ms_to_datetime(kT0 + 5'000);
    d.end_time = ms_to_datetime(kT0 + 15'000);
    d.processing_interval = 2'500;
    d.aggregate_type = {NodeId(0, id::AggregateFunction_Interpolative)};
    auto r = call(c, request(details(id::ReadProcessedDetails_Encoding, d), {1}));
    auto v = values_of(r.results[0]);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_DOUBLE_EQ(std::get<double>(v[0].value.values.at(0)), 2.0);
    EXPECT_EQ(v[0].status, status::HistorianInterpolated);
    EXPECT_DOUBLE_EQ(std::get<double>(v[1].value.values.at(0)), 2.5);
    EXPECT_EQ(std::get<double>(v[2].value.values.at(0)), 3.0);  // raw at 10 s
    // With the ends swapped the read runs backward: the first interval is stamped 15 s and reaches
    // down to 12.5 s, holding nothing, and the second reaches the value at 10 s.
    std::swap(d.start_time, d.end_time);
    d.aggregate_type = {NodeId(0, id::AggregateFunction_Count)};
    v = values_of(call(c, request(details(id::ReadProcessedDetails_Encoding, d), {1})).results[0]);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].source_timestamp, ms_to_datetime(kT0 + 15'000));
    EXPECT_EQ(std::get<int64_t>(v[1].value.values.at(0)), 1);  // [10 s, 12.5 s)
    EXPECT_EQ(std::get<int64_t>(v[0].value.values.at(0)), 0);

    // Many intervals: pages of the server's limit with continuation points.
    d.start_time = s;
    d.end_time = ms_to_datetime(kT0 + 25'000);
    // One-millisecond intervals over 25 s make 25 000 values, so at 10 000 a page the loop uses 3
    // of its 5 rounds.
    d.processing_interval = 1;
    std::string cp;
    size_t total = 0, good_count = 0;
    for (int page = 0; page < 5; ++page) {
        auto pr = call(c, request(details(id::ReadProcessedDetails_Encoding, d), {1}, {cp}));
        for (const DataValue& x : values_of(pr.results[0]))
            good_count += static_cast<size_t>(std::get<int64_t>(x.value.values.at(0)));
        total += values_of(pr.results[0]).size();
        cp = pr.results[0].continuation_point;
        if (cp.empty()) break;
    }
    EXPECT_TRUE(cp.empty());
    EXPECT_EQ(total, 25'000u);
    // Only the good values at 0 s and 10 s lie in [0, 25 s); the 20 s one is bad, so the counts
    // add up to 2.
    EXPECT_EQ(good_count, 2u);
}

// A DataValue as text, doubles to the bit, for comparing answers.
std::string shown(const DataValue& v) {
    // buf first holds the value's text and then the header; value copies it into a std::string in
    // between, so the second snprintf does not overwrite it.
    char buf[160];
    std::string value = "none";
    if (v.has_value && !v.value.values.empty()) {
        const Scalar& x = v.value.values[0];
        // %a prints the double in hexadecimal floating point, so two values compare equal only
        // when every bit matches.
        if (auto d = std::get_if<double>(&x))
            std::snprintf(buf, sizeof buf, "%a", *d), value = buf;
        else if (auto i = std::get_if<int64_t>(&x))
            value = std::to_string(*i);
        else if (auto u = std::get_if<uint64_t>(&x))
            value = std::to_string(*u) + "u";
        else if (auto b = std::get_if<bool>(&x))
            value = *b ? "true" : "false";
        else if (auto t = std::get_if<std::string>(&x))
            value = "'" + *t + "'";
    }
    // Type, status and source timestamp come first, so two answers match only if all of them and
    // the value agree.
    std::snprintf(buf, sizeof buf, "type %d status %08x at %lld: ", static_cast<int>(v.value.type),
                  static_cast<unsigned>(v.status), static_cast<long long>(v.source_timestamp));
    return buf + value;
}

TEST_F(HistoryFixture, LongProcessedReadsMatchIntervalByInterval) {
    // Three days of mixed values: every 7 s a Double, with Int32, Boolean, UInt64 and text
    // among them, a bad hour, and a burst of 70 000 values in 7 ms (10 000 at each), more than
    // one read of the store takes at once, so that a read stops among values of one time.
    // Node 2 is sparse.
    const int64_t day = 86'400'000;
    uint64_t n = 0;
    // Every 7 s for three days, 37 029 samples; n % 11 picks the kind, so most are Doubles and
    // remainders 3, 5, 7 and 9 give Int32, Boolean, UInt64 and text.
    for (int64_t t = 0; t < 3 * day; t += 7'000, ++n) {
        // The bad hour runs from one to two hours into the second day; text samples are added good
        // even there.
        const bool bad = t >= day + 3'600'000 && t < day + 7'200'000;
        switch (n % 11) {
            case 3:
                history_.add(1, kT0 + t, static_cast<double>(n % 1000) - 500, !bad, Builtin::Int32);
                break;
            case 5:
                history_.add(1, kT0 + t, static_cast<double>(n % 2), !bad, Builtin::Boolean);
                break;
            case 7:
                history_.add(1, kT0 + t, 0, !bad, Builtin::UInt64);
                // The value just added is last in the list because every sample and burst value is
                // later than any stored before it, so back() reaches it to set u64 above 2^40.
                history_.values[1].back().u64 = (uint64_t{1} << 40) + n;
                break;
            case 9:
                history_.add_text(1, kT0 + t, "s" + std::to_string(n));
                break;
            default:
                history_.add(1, kT0 + t, std::sin(static_cast<double>(n)) * 1e3 + 0.1, !bad);
        }
        // At the step that crosses two days: 70 000 values 1 to 7 ms after it, 10 000 at each
        // millisecond, every thousandth bad, so 70 bad and 69 930 good.
        if (t < 2 * day && t + 7'000 >= 2 * day)
            for (int i = 0; i < 70'000; ++i)
                history_.add(1, kT0 + t + 1 + i / 10'000, i % 97 * 0.37, i % 1000 != 999);
        // Node 2 gets one value for every 500th sample.
        if (n % 500 == 0) history_.add(2, kT0 + t, static_cast<double>(n) / 3);
    }
    Client c;
    serve(c);
    const uint32_t aggregates[] = {id::AggregateFunction_Average, id::AggregateFunction_Minimum,
                                   id::AggregateFunction_Maximum, id::AggregateFunction_Count,
                                   id::AggregateFunction_Start, id::AggregateFunction_End};
    // Intervals of 37 minutes that start 13 s into the data, so that their edges fall inside
    // the store's reads and between the values.
    const int64_t step = 37 * kMinute;
    // Three days over 37 minutes is 116.8, so 116 whole steps, and one fewer makes 115 intervals.
    const int intervals = static_cast<int>(3 * day / step) - 1;
    const DateTime first = ms_to_datetime(kT0 + 13'000);
    const DateTime last = first + static_cast<DateTime>(intervals) * step * 10000;
    // One request for both nodes with all six aggregates, twelve entries, node i paired with
    // aggregate i; node 1's come first, so entry 3 is node 1's Count. Each entry must be Good with
    // no continuation point.
    auto read = [&](DateTime s, DateTime e) {
        ReadProcessedDetails d;
        d.start_time = s;
        d.end_time = e;
        d.processing_interval = static_cast<double>(step);
        std::vector<uint32_t> nodes;
        for (uint32_t node : {1u, 2u})
            for (uint32_t a : aggregates) {
                nodes.push_back(node);
                d.aggregate_type.push_back(NodeId(0, a));
            }
        auto r = call(c, request(details(id::ReadProcessedDetails_Encoding, d), nodes));
        std::vector<std::vector<std::string>> out;
        for (const auto& res : r.results) {
            EXPECT_EQ(res.status_code, status::Good);
            EXPECT_TRUE(res.continuation_point.empty());
            out.emplace_back();
            for (const DataValue& v : values_of(res)) out.back().push_back(shown(v));
        }
        return out;
    };
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "backward" : "forward");
        const DateTime s0 = reverse ? last : first, e0 = reverse ? first : last;
        // The whole span in one read; each interval read alone must then give the same text as its
        // place in the whole answer, forward and backward.
        const auto whole = read(s0, e0);
        ASSERT_EQ(whole.size(), 12u);
        const DateTime dir = reverse ? -1 : 1;
        for (int j = 0; j < intervals; ++j) {
            // Backward, dir is -1: interval j starts j steps before s0 and ends one step earlier
            // still.
            const DateTime a = s0 + dir * j * step * 10000, b = a + dir * step * 10000;
            const auto one = read(a, b);
            for (size_t k = 0; k < whole.size(); ++k) {
                ASSERT_EQ(whole[k].size(), static_cast<size_t>(intervals));
                ASSERT_EQ(one[k].size(), 1u);
                ASSERT_EQ(whole[k][static_cast<size_t>(j)], one[k][0])
                    << "interval " << j << ", node entry " << k;
            }
        }
    }
    // The burst, read in pages, is counted whole: its 69 930 good values and the 317 of every
    // 7 s in the 37 minutes from its start.
    const int64_t burst_at = 2 * day / 7'000 * 7'000 + 1;
    const auto burst = read(ms_to_datetime(kT0 + burst_at), ms_to_datetime(kT0 + burst_at + step));
    // In the 37 minutes from there the regular samples at 7 s, 14 s, ... up to 317 x 7 s fall
    // inside, so with the burst's good values Count must be 69 930 + 317; the text after ": " is
    // that count.
    EXPECT_EQ(burst[3][0].substr(burst[3][0].find(": ") + 2), std::to_string(69'930 + 317));
}

TEST_F(HistoryFixture, ValuesAtTimesAndTypesAsStored) {
    // A tag whose type changed: Double values, then text, then UInt32, each as recorded.
    history_.add(2, kT0, 1.5);
    history_.add_text(2, kT0 + 1000, "on");
    history_.add(2, kT0 + 2000, 7, true, Builtin::UInt32);
    history_.add(2, kT0 + 3000, 9, true, Builtin::UInt32);
    Client c;
    serve(c);
    auto r = call(c, request(details(id::ReadRawModifiedDetails_Encoding,
                                     raw(ms_to_datetime(kT0), ms_to_datetime(kT0 + 10'000))),
                             {2}));
    auto v = values_of(r.results[0]);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].value.type, Builtin::Double);
    EXPECT_EQ(v[1].value.type, Builtin::String);
    EXPECT_EQ(std::get<std::string>(v[1].value.values.at(0)), "on");
    EXPECT_EQ(v[2].value.type, Builtin::UInt32);
    EXPECT_EQ(std::get<uint64_t>(v[2].value.values.at(0)), 7u);

    ReadAtTimeDetails at;
    // Requested times: 1 s before the first value, exactly at the text, halfway between 7 and 9,
    // and between the Double and the text.
    at.req_times = {ms_to_datetime(kT0 - 1000), ms_to_datetime(kT0 + 1000),
                    ms_to_datetime(kT0 + 2500), ms_to_datetime(kT0 + 500)};
    v = values_of(call(c, request(details(id::ReadAtTimeDetails_Encoding, at), {2})).results[0]);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].status, status::BadNoData);                     // before the first value
    EXPECT_EQ(std::get<std::string>(v[1].value.values.at(0)), "on");  // raw
    // 2.5 s lies halfway between 7 at 2 s and 9 at 3 s: 7 + 0.5 x 2 = 8, stamped with the
    // requested time.
    EXPECT_DOUBLE_EQ(std::get<double>(v[2].value.values.at(0)), 8.0);  // sloped
    EXPECT_EQ(v[2].source_timestamp, ms_to_datetime(kT0 + 2500));
    EXPECT_EQ(v[3].value.type, Builtin::Double);  // Double then text: the Double holds
    EXPECT_EQ(v[3].status, status::HistorianInterpolated);
    // With simple bounds turned off the halfway time gets no value (BadNoData), while the exact
    // hit stays Good.
    at.use_simple_bounds = false;
    v = values_of(call(c, request(details(id::ReadAtTimeDetails_Encoding, at), {2})).results[0]);
    EXPECT_EQ(v[2].status, status::BadNoData);
    EXPECT_EQ(v[1].status, status::Good);

    // Average of text only: invalid inputs.
    ReadProcessedDetails d;
    // The interval from 1 s to 2 s holds only the text value, so Average has no numeric input.
    d.start_time = ms_to_datetime(kT0 + 1000);
    d.end_time = ms_to_datetime(kT0 + 2000);
    d.aggregate_type = {NodeId(0, id::AggregateFunction_Average)};
    v = values_of(call(c, request(details(id::ReadProcessedDetails_Encoding, d), {2})).results[0]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].status, status::BadAggregateInvalidInputs);
}

TEST_F(HistoryFixture, WhatTheServerDoesNotDoAnswersBad) {
    history_.add(1, kT0, 1);
    Client c;
    serve(c);
    const auto s = ms_to_datetime(kT0), e = ms_to_datetime(kT0 + 1000);
    auto raw_details = details(id::ReadRawModifiedDetails_Encoding, raw(s, e));

    // Service results
    auto modified = raw(s, e);
    // Reading modified values is refused for the whole service, not per node.
    modified.is_read_modified = true;
    struct Fault {
        ExtensionObject details;
        uint32_t timestamps;
        StatusCode expect;
    };
    ReadProcessedDetails two;
    two.start_time = s;
    two.end_time = e;
    two.aggregate_type = {NodeId(0, id::AggregateFunction_Average),
                          NodeId(0, id::AggregateFunction_Count)};
    // Each case fails the whole call, so status_of catches the thrown status: modified reads and
    // event reads are unsupported, 12345 is not a known details type, timestamps 3 is refused, and
    // two aggregates for one node do not match.
    for (const Fault& f :
         {Fault{details(id::ReadRawModifiedDetails_Encoding, modified), 0,
                status::BadHistoryOperationUnsupported},
          Fault{details(id::ReadEventDetails_Encoding, std::string(20, '\0')), 0,
                status::BadHistoryOperationUnsupported},
          Fault{details(12345, std::string()), 0, status::BadHistoryOperationInvalid},
          Fault{raw_details, 3, status::BadTimestampsToReturnInvalid},
          Fault{details(id::ReadProcessedDetails_Encoding, two), 0,
                status::BadAggregateListMismatch}}) {
        auto req = request(f.details, {1});
        req.timestamps_to_return = f.timestamps;
        EXPECT_EQ(test::status_of([&] { call(c, req); }), f.expect);
    }

    // Results per node
    EXPECT_EQ(call(c, request(raw_details, {3})).results[0].status_code,
              status::BadHistoryOperationUnsupported);  // not historized
    // Node 3 exists but keeps no history while node 99 does not exist, and each gets its own
    // per-node code.
    EXPECT_EQ(call(c, request(raw_details, {99})).results[0].status_code, status::BadNodeIdUnknown);
    // A start of 0 means no start given; with only an end and n 0 the request is refused.
    EXPECT_EQ(call(c, request(details(id::ReadRawModifiedDetails_Encoding, raw(0, e)), {1}))
                  .results[0]
                  .status_code,
              status::BadInvalidTimestampArgument);
    // Times far outside any history: refused, whatever the client sends.
    EXPECT_EQ(call(c, request(details(id::ReadRawModifiedDetails_Encoding,
                                      raw(-5, std::numeric_limits<int64_t>::max())),
                              {1}))
                  .results[0]
                  .status_code,
              status::BadInvalidTimestampArgument);
    // An interval of 1e300 ms over the whole int64 range is refused as a timestamp argument too.
    ReadProcessedDetails p;
    p.start_time = 1;
    p.end_time = std::numeric_limits<int64_t>::max();
    p.processing_interval = 1e300;
    p.aggregate_type = {NodeId(0, id::AggregateFunction_Count)};
    EXPECT_EQ(call(c, request(details(id::ReadProcessedDetails_Encoding, p), {1})).results[0].status_code,
              status::BadInvalidTimestampArgument);
    p.start_time = s;
    p.end_time = e;
    p.aggregate_type = {NodeId(0, 2343)};  // TimeAverage
    EXPECT_EQ(call(c, request(details(id::ReadProcessedDetails_Encoding, p), {1})).results[0].status_code,
              status::BadAggregateNotSupported);
    // From here read_range fails, which the server answers per node with BadDataUnavailable.
    history_.broken = true;
    EXPECT_EQ(call(c, request(raw_details, {1})).results[0].status_code, status::BadDataUnavailable);

    // Historizing and the access level say which variables keep history; the capabilities
    // say what is supported.
    EXPECT_TRUE(std::get<bool>(c.read({{NodeId(1, 1), AttrHistorizing}})[0].value.values.at(0)));
    EXPECT_FALSE(std::get<bool>(c.read({{NodeId(1, 3), AttrHistorizing}})[0].value.values.at(0)));
    EXPECT_EQ(std::get<uint64_t>(c.read({{NodeId(1, 1), AttrAccessLevel}})[0].value.values.at(0)) &
                  kAccessHistoryRead,
              kAccessHistoryRead);
    EXPECT_TRUE(std::get<bool>(
        c.read_value(NodeId(0, id::AccessHistoryDataCapability)).value.values.at(0)));
    EXPECT_FALSE(std::get<bool>(
        c.read_value(NodeId(0, id::AccessHistoryEventsCapability)).value.values.at(0)));
    // The advertised limit must match config_'s 3.
    EXPECT_EQ(std::get<uint64_t>(
                  c.read_value(NodeId(0, id::MaxHistoryContinuationPoints)).value.values.at(0)),
              3u);
}

}  // namespace
}  // namespace ua
