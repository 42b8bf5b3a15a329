// HistoryRead: raw values, processed values (aggregates over intervals) and values at given
// times, read from the server's HistorySource. Continuation points keep only a position, never
// values, so a session's open reads cost a few bytes each.
#include <algorithm>
#include <cmath>
#include <limits>

#include "server.h"

namespace ua {

namespace {

// A value as it goes into HistoryData.
struct OutValue {
    HistoryValue v;  // v.type Null: no value
    StatusCode status = status::Good;
    DateTime time = 0;
};

// A stored number in the range of an integer type (a damaged store gives no undefined cast).
template <typename T>
T integer_of(double x) {
    if (!(x >= static_cast<double>(std::numeric_limits<T>::min()) &&
          x <= static_cast<double>(std::numeric_limits<T>::max())))
        return 0;
    return static_cast<T>(x);
}

void put_value(Encoder& e, const OutValue& o, TimestampsToReturn ts) {
    const bool has_value = o.v.type != Builtin::Null;
    uint8_t mask = 0;
    if (has_value) mask |= 0x01;
    if (o.status != status::Good) mask |= 0x02;
    const bool source = ts == TimestampsToReturn::Source || ts == TimestampsToReturn::Both;
    const bool server = ts == TimestampsToReturn::Server || ts == TimestampsToReturn::Both;
    if (source) mask |= 0x04;
    if (server) mask |= 0x08;
    e.byte(mask);
    if (has_value) {
        e.byte(static_cast<uint8_t>(o.v.type));
        switch (o.v.type) {
            case Builtin::Boolean:
                e.boolean(o.v.number != 0);
                break;
            case Builtin::Int32:
                e.i32(integer_of<int32_t>(o.v.number));
                break;
            case Builtin::UInt32:
                e.u32(integer_of<uint32_t>(o.v.number));
                break;
            case Builtin::UInt64:
                e.u64(o.v.u64);
                break;
            case Builtin::String:
                e.string(o.v.text);
                break;
            default:
                e.f64(o.v.number);
                break;
        }
    }
    if (o.status != status::Good) e.status(o.status);
    if (source) e.datetime(o.time);
    if (server) e.datetime(o.time);
}

// A stored value as a raw history value: bad quality kept as a Bad status.
OutValue raw_value(const HistoryValue& v) {
    OutValue o;
    o.v = v;
    o.status = v.good ? status::Good : status::Bad;
    o.time = ms_to_datetime(v.time_ms);
    return o;
}

OutValue missing_bound(DateTime t) {
    OutValue o;
    o.v.type = Builtin::Null;
    o.status = status::BadBoundNotFound;
    o.time = t;
    return o;
}

bool numeric(const HistoryValue& v) {
    return v.type != Builtin::Null && v.type != Builtin::String;
}
double number_of(const HistoryValue& v) {
    return v.type == Builtin::UInt64 ? static_cast<double>(v.u64) : v.number;
}

ExtensionObject history_data(const std::vector<OutValue>& values, TimestampsToReturn ts) {
    Encoder b;
    b.array_length(values.size());
    for (const OutValue& v : values) put_value(b, v, ts);
    ExtensionObject eo;
    eo.type_id = ns0(id::HistoryData_Encoding);
    eo.encoding = ExtensionObject::Encoding::Binary;
    eo.body = b.take();
    return eo;
}

std::string continuation_bytes(uint32_t cp) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((cp >> (8 * i)) & 0xFF);
    return s;
}
bool continuation_number(const std::string& p, uint32_t& cp) {
    if (p.size() != 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i)
        cp |= static_cast<uint32_t>(static_cast<uint8_t>(p[static_cast<size_t>(i)])) << (8 * i);
    return true;
}

constexpr int64_t kFarFuture = std::numeric_limits<int64_t>::max() / 4;
constexpr int64_t kFarPast = std::numeric_limits<int64_t>::min() / 4;

// ------------------------------------------------------------------ raw

// The time domain of a raw read, in the order values are returned.
struct RawDomain {
    bool reverse = false;
    bool open_end = false;  // only one time given: read until numValuesPerNode
    int64_t from_ms = 0, to_ms = 0;  // stored values in range, inclusive, from <= to
    DateTime first = 0, last = 0;    // the request's times in reading order (bounds)
};

// Times a read may name: from 1601 up to about the year 14 000 (arithmetic on them stays far
// from overflow).
bool usable_time(DateTime t) {
    return t >= 0 && t < (int64_t{1} << 62);
}

StatusCode raw_domain(const ReadRawModifiedDetails& d, RawDomain& out) {
    const DateTime s = d.start_time, e = d.end_time;
    const uint32_t n = d.num_values_per_node;
    if (!usable_time(s) || !usable_time(e)) return status::BadInvalidTimestampArgument;
    if (s == 0 && e == 0) return status::BadInvalidTimestampArgument;
    if ((s == 0 || e == 0) && n == 0) return status::BadInvalidTimestampArgument;
    out.first = s;
    out.last = e;
    if (e == 0) {  // forward from start
        out.open_end = true;
        out.from_ms = datetime_to_ms_ceil(s);
        out.to_ms = kFarFuture;
    } else if (s == 0) {  // backward from end, end included
        out.reverse = true;
        out.open_end = true;
        out.first = e;
        out.last = 0;
        out.from_ms = kFarPast;
        out.to_ms = datetime_to_ms_floor(e);
    } else if (s < e) {  // start <= t < end
        out.from_ms = datetime_to_ms_ceil(s);
        out.to_ms = datetime_to_ms_ceil(e) - 1;
    } else if (s > e) {  // end < t <= start, newest first
        out.reverse = true;
        out.from_ms = datetime_to_ms_floor(e) + 1;
        out.to_ms = datetime_to_ms_floor(s);
    } else {  // the values at that very time
        out.from_ms = datetime_to_ms_ceil(s);
        out.to_ms = datetime_to_ms_floor(s);
    }
    return status::Good;
}

// Phases of a raw read with bounds: the first bound, the values, the last bound, done.
enum RawPhase : uint8_t { kFirstBound = 0, kValues = 1, kLastBound = 2, kDone = 3 };

// ------------------------------------------------------------------ aggregates

enum class Aggregate { Interpolative, Average, Minimum, Maximum, Count, Start, End };

bool aggregate_of(const NodeId& id, Aggregate& out) {
    if (id.ns != 0 || id.kind != NodeId::Kind::Numeric) return false;
    switch (id.numeric) {
        case id::AggregateFunction_Interpolative:
            out = Aggregate::Interpolative;
            return true;
        case id::AggregateFunction_Average:
            out = Aggregate::Average;
            return true;
        case id::AggregateFunction_Minimum:
            out = Aggregate::Minimum;
            return true;
        case id::AggregateFunction_Maximum:
            out = Aggregate::Maximum;
            return true;
        case id::AggregateFunction_Count:
            out = Aggregate::Count;
            return true;
        case id::AggregateFunction_Start:
            out = Aggregate::Start;
            return true;
        case id::AggregateFunction_End:
            out = Aggregate::End;
            return true;
        default:
            return false;
    }
}

// The value at time t from the stored values around it: the raw value when one is exactly at
// t, else sloped between two good numeric neighbours, else the earlier value held (stepped;
// uncertain when nothing follows). Bad when nothing good comes before t.
OutValue value_at(HistorySource& src, int32_t slot, DateTime t) {
    OutValue o;
    o.time = t;
    o.v.type = Builtin::Null;
    o.status = status::BadNoData;
    HistoryValue before, after;
    // The last good value at or before t (bad ones in between end the search: a gap).
    if (!src.at_or_before(slot, datetime_to_ms_floor(t), before)) return o;
    if (!before.good) {
        o.status = status::BadNoData;
        return o;
    }
    if (ms_to_datetime(before.time_ms) == t) {
        o = raw_value(before);
        o.time = t;
        return o;
    }
    const bool has_after = src.at_or_after(slot, datetime_to_ms_ceil(t), after);
    o.v = before;
    if (has_after && after.good && numeric(before) && numeric(after) &&
        before.type != Builtin::Boolean) {
        const double t0 = static_cast<double>(ms_to_datetime(before.time_ms));
        const double t1 = static_cast<double>(ms_to_datetime(after.time_ms));
        const double v0 = number_of(before), v1 = number_of(after);
        o.v.type = Builtin::Double;
        o.v.number = t1 > t0 ? v0 + (v1 - v0) * (static_cast<double>(t) - t0) / (t1 - t0) : v0;
        o.status = status::HistorianInterpolated;
    } else if (has_after && after.good) {
        o.status = status::HistorianInterpolated;  // stepped: a non-numeric value holds
    } else {
        o.status = status::UncertainDataSubNormal | status::HistorianInterpolated;
    }
    return o;
}

// Folds the stored values of one interval into an aggregate's result. Values are kept only for
// the aggregates that answer with one (first and last for Start and End, the extremes for
// Minimum and Maximum); the others need the counts and the sum alone.
struct IntervalFold {
    size_t good = 0, bad = 0, numeric_good = 0;
    double sum = 0;
    bool has_min = false, has_max = false, has_start = false;
    HistoryValue min, max, start, end;

    void add(const HistoryValue& v, bool keep_ends, bool keep_extremes) {
        if (!has_start) {
            if (keep_ends) start = v;
            has_start = true;
        }
        if (keep_ends) end = v;
        if (!v.good) {
            ++bad;
            return;
        }
        ++good;
        if (!numeric(v)) return;
        ++numeric_good;
        const double x = number_of(v);
        sum += x;
        if (!keep_extremes) return;
        if (!has_min || x < number_of(min)) {
            min = v;
            has_min = true;
        }
        if (!has_max || x > number_of(max)) {
            max = v;
            has_max = true;
        }
    }
};

// The stored values of [from_ms, to_ms] in (time, seq) order, handed to `visit`, read in time
// slices rather than pages of a count: a page continued after a value makes the store decode
// the rest of the range again, a slice decodes only the blocks it overlaps. `slice` is the
// length to start with; it adapts so that a slice holds some tens of thousands of values (a
// denser one is read in pages) and is left as it ended, for the next node of the request.
constexpr size_t kSlicePage = 65536;
constexpr int64_t kSliceLongest = 7 * 86'400'000LL;

template <typename F>
bool scan_in_slices(HistorySource& src, int32_t slot, int64_t from_ms, int64_t to_ms,
                    int64_t& slice, F&& visit) {
    size_t got = 0;
    int64_t last_ms = 0;
    uint64_t last_seq = 0;
    const std::function<void(const HistoryValue&)> each = [&](const HistoryValue& v) {
        last_ms = v.time_ms;
        last_seq = v.seq;
        visit(v);
    };
    slice = std::clamp<int64_t>(slice, 1, kSliceLongest);
    for (int64_t at = from_ms; at <= to_ms;) {
        HistorySource::Range r;
        r.slot = slot;
        r.from_ms = at;
        r.to_ms = slice > to_ms - at ? to_ms : at + slice - 1;
        r.max = kSlicePage;
        size_t in_slice = 0;
        for (;;) {
            if (!src.scan_range(r, each, got)) return false;
            in_slice += got;
            if (got < r.max) break;
            r.from_ms = last_ms;  // more than a page: go on after its last value
            r.after_seq = last_seq;
        }
        if (r.to_ms == to_ms) break;
        at = r.to_ms + 1;
        if (in_slice > kSlicePage && slice > 1)
            slice /= 2;
        else if (in_slice < kSlicePage / 4)
            slice = std::min(slice * 4, kSliceLongest);
    }
    return true;
}

OutValue aggregate_result(Aggregate a, const IntervalFold& f, DateTime interval_start,
                          bool partial) {
    OutValue o;
    o.time = interval_start;
    o.v.type = Builtin::Null;
    const StatusCode part = partial ? status::HistorianPartial : 0;
    // Quality from the share of bad values: all good → Good, some bad → Uncertain.
    const StatusCode quality = f.bad == 0 ? status::Good : status::UncertainDataSubNormal;
    switch (a) {
        case Aggregate::Count:
            o.v.type = Builtin::Int32;
            o.v.number = static_cast<double>(f.good);
            o.status = quality | status::HistorianCalculated | part;
            return o;
        case Aggregate::Start:
        case Aggregate::End: {
            if (!f.has_start) {
                o.status = status::BadNoData;
                return o;
            }
            const HistoryValue& v = a == Aggregate::Start ? f.start : f.end;
            o = raw_value(v);
            o.status |= part;
            return o;
        }
        default:
            break;
    }
    if (f.numeric_good == 0) {
        o.status = f.good > 0 ? status::BadAggregateInvalidInputs : status::BadNoData;
        return o;
    }
    if (a == Aggregate::Average) {
        o.v.type = Builtin::Double;
        o.v.number = f.sum / static_cast<double>(f.numeric_good);
        o.status = quality | status::HistorianCalculated | part;
        return o;
    }
    const HistoryValue& v = a == Aggregate::Minimum ? f.min : f.max;
    o.v = v;
    o.time = ms_to_datetime(v.time_ms);
    o.status = quality | part;
    return o;
}

}  // namespace

void ServerCore::set_history(HistorySource* source) {
    history_ = source;
    if (!source || space_.find(ns0(id::HistoryServerCapabilities))) return;
    // What the server can do with history, under ServerCapabilities.
    const NodeId caps = ns0(id::ServerCapabilities);
    const NodeId comp = ns0(id::HasComponent), prop = ns0(id::HasProperty);
    const NodeId prop_type = ns0(id::PropertyType);
    auto qn0 = [](const char* n) { return QualifiedName{0, n}; };
    if (!space_.find(ns0(id::HistoryServerCapabilitiesType))) {
        auto t = std::make_unique<Node>();
        t->id = ns0(id::HistoryServerCapabilitiesType);
        t->node_class = NodeClass::ObjectType;
        t->browse_name = qn0("HistoryServerCapabilitiesType");
        space_.add(std::move(t));
        space_.add_reference(ns0(id::BaseObjectType), ns0(id::HasSubtype),
                             ns0(id::HistoryServerCapabilitiesType));
        auto f = std::make_unique<Node>();
        f->id = ns0(id::AggregateFunctionType);
        f->node_class = NodeClass::ObjectType;
        f->browse_name = qn0("AggregateFunctionType");
        space_.add(std::move(f));
        space_.add_reference(ns0(id::BaseObjectType), ns0(id::HasSubtype),
                             ns0(id::AggregateFunctionType));
    }
    const NodeId hist = ns0(id::HistoryServerCapabilities);
    space_.add_object(hist, qn0("HistoryCapabilities"), caps, comp,
                      ns0(id::HistoryServerCapabilitiesType));
    struct Flag {
        uint32_t id;
        const char* name;
        bool value;
    };
    for (const Flag& f : {Flag{id::AccessHistoryDataCapability, "AccessHistoryDataCapability", true},
                          Flag{id::AccessHistoryEventsCapability, "AccessHistoryEventsCapability",
                               false},
                          Flag{id::InsertDataCapability, "InsertDataCapability", false},
                          Flag{id::ReplaceDataCapability, "ReplaceDataCapability", false},
                          Flag{id::UpdateDataCapability, "UpdateDataCapability", false},
                          Flag{id::DeleteRawCapability, "DeleteRawCapability", false},
                          Flag{id::DeleteAtTimeCapability, "DeleteAtTimeCapability", false},
                          Flag{id::InsertEventCapability, "InsertEventCapability", false},
                          Flag{id::ReplaceEventCapability, "ReplaceEventCapability", false},
                          Flag{id::UpdateEventCapability, "UpdateEventCapability", false},
                          Flag{id::DeleteEventCapability, "DeleteEventCapability", false},
                          Flag{id::InsertAnnotationCapability, "InsertAnnotationCapability", false},
                          Flag{id::ServerTimestampSupported, "ServerTimestampSupported", true}})
        space_.add_variable(ns0(f.id), qn0(f.name), hist, prop, prop_type, ns0(id::Boolean), -1,
                            Variant::boolean(f.value));
    space_.add_variable(ns0(id::MaxReturnDataValues), qn0("MaxReturnDataValues"), hist, prop,
                        prop_type, ns0(id::UInt32), -1,
                        Variant::uint32(config_.max_history_values_per_node));
    space_.add_variable(ns0(id::MaxReturnEventValues), qn0("MaxReturnEventValues"), hist, prop,
                        prop_type, ns0(id::UInt32), -1, Variant::uint32(0));
    const NodeId hist_aggregates = ns0(id::HistoryAggregateFunctions);
    space_.add_object(hist_aggregates, qn0("AggregateFunctions"), hist, comp, ns0(id::FolderType));
    for (auto [nid, name] : {std::pair{id::AggregateFunction_Interpolative, "Interpolative"},
                             std::pair{id::AggregateFunction_Average, "Average"},
                             std::pair{id::AggregateFunction_Minimum, "Minimum"},
                             std::pair{id::AggregateFunction_Maximum, "Maximum"},
                             std::pair{id::AggregateFunction_Count, "Count"},
                             std::pair{id::AggregateFunction_Start, "Start"},
                             std::pair{id::AggregateFunction_End, "End"}}) {
        space_.add_object(ns0(nid), qn0(name), ns0(id::AggregateFunctions), ns0(id::Organizes),
                          ns0(id::AggregateFunctionType));
        space_.add_reference(hist_aggregates, ns0(id::Organizes), ns0(nid));
    }
    if (Node* n = space_.find(ns0(id::MaxHistoryContinuationPoints)))
        n->ext().value = Variant::uint16(config_.max_history_continuation_points);
}

HistoryReadResponse ServerCore::service_history_read(RequestContext& ctx,
                                                     const HistoryReadRequest& req) {
    const size_t n = req.nodes_to_read.size();
    if (req.timestamps_to_return > 2) throw ServiceFault{status::BadTimestampsToReturnInvalid};
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_read) throw ServiceFault{status::BadTooManyOperations};
    const ExtensionObject& details = req.history_read_details;
    if (details.encoding != ExtensionObject::Encoding::Binary || details.type_id.ns != 0)
        throw ServiceFault{status::BadHistoryOperationInvalid};
    const uint32_t kind = details.type_id.numeric;
    ReadRawModifiedDetails raw;
    ReadProcessedDetails processed;
    ReadAtTimeDetails at_time;
    auto decode_details = [&](auto& out) {
        Decoder d(details.body);
        out.decode(d);
    };
    if (kind == id::ReadRawModifiedDetails_Encoding)
        decode_details(raw);
    else if (kind == id::ReadProcessedDetails_Encoding)
        decode_details(processed);
    else if (kind == id::ReadAtTimeDetails_Encoding)
        decode_details(at_time);
    else if (kind == id::ReadEventDetails_Encoding || kind == id::ReadAnnotationDataDetails_Encoding)
        throw ServiceFault{status::BadHistoryOperationUnsupported};
    else
        throw ServiceFault{status::BadHistoryOperationInvalid};
    if (kind == id::ReadRawModifiedDetails_Encoding && raw.is_read_modified)
        throw ServiceFault{status::BadHistoryOperationUnsupported};
    if (kind == id::ReadProcessedDetails_Encoding && processed.aggregate_type.size() != n)
        throw ServiceFault{status::BadAggregateListMismatch};

    const auto ts = static_cast<TimestampsToReturn>(req.timestamps_to_return);
    Session& s = *ctx.session;
    const uint64_t request = ++history_requests_;
    const size_t cap = std::max<uint32_t>(1, config_.max_history_values_per_node);
    HistoryReadResponse response;
    response.results.resize(n);
    std::vector<HistoryValue> page;
    std::vector<OutValue> out;
    int64_t slice = 0;  // processed reads: the time slice the last node ended with

    for (size_t i = 0; i < n; ++i) {
        const HistoryReadValueId& item = req.nodes_to_read[i];
        HistoryReadResult& result = response.results[i];
        // A continuation point given: it must be this session's, for this node and this kind
        // of read; it is used up (or released) either way.
        HistoryContinuation cont;
        bool continuing = false;
        if (!item.continuation_point.empty()) {
            uint32_t cp = 0;
            auto it = continuation_number(item.continuation_point, cp)
                          ? s.history_continuations.find(cp)
                          : s.history_continuations.end();
            if (it == s.history_continuations.end() || !(it->second.node == item.node_id)) {
                result.status_code = status::BadContinuationPointInvalid;
                continue;
            }
            cont = it->second;
            s.history_continuations.erase(it);
            const auto want = kind == id::ReadRawModifiedDetails_Encoding
                                  ? HistoryContinuation::Kind::Raw
                              : kind == id::ReadProcessedDetails_Encoding
                                  ? HistoryContinuation::Kind::Processed
                                  : HistoryContinuation::Kind::AtTime;
            if (cont.kind != want && !req.release_continuation_points) {
                result.status_code = status::BadContinuationPointInvalid;
                continue;
            }
            continuing = true;
        }
        if (req.release_continuation_points) {
            result.status_code = status::Good;
            continue;
        }
        const Node* node = space_.find(item.node_id);
        if (!node) {
            result.status_code = status::BadNodeIdUnknown;
            continue;
        }
        if (node->node_class != NodeClass::Variable || node->slot < 0 || !history_ ||
            !(node->access_level & kAccessHistoryRead)) {
            result.status_code = status::BadHistoryOperationUnsupported;
            continue;
        }
        if (!item.index_range.empty()) {
            result.status_code = status::BadIndexRangeNoData;
            continue;
        }
        if (!item.data_encoding.name.empty()) {
            result.status_code = status::BadDataEncodingUnsupported;
            continue;
        }
        const int32_t slot = node->slot;
        out.clear();
        bool more = false;
        StatusCode rc = status::Good;

        if (kind == id::ReadRawModifiedDetails_Encoding) {
            RawDomain dom;
            rc = raw_domain(raw, dom);
            if (rc == status::Good) {
                const size_t limit =
                    raw.num_values_per_node ? std::min<size_t>(raw.num_values_per_node, cap) : cap;
                uint8_t phase = continuing ? cont.phase : uint8_t{kFirstBound};
                uint64_t last_seq = continuing ? cont.last_seq : 0;
                int64_t last_ms = continuing ? cont.last_ms : 0;
                const bool bounds = raw.return_bounds;
                while (phase != kDone && out.size() < limit) {
                    if (phase == kFirstBound) {
                        phase = kValues;
                        if (!bounds) continue;
                        HistoryValue b;
                        // A value exactly at the first time is in range: it is that bound.
                        const bool found =
                            dom.reverse
                                ? history_->at_or_after(slot, datetime_to_ms_ceil(dom.first), b)
                                : history_->at_or_before(slot, datetime_to_ms_floor(dom.first), b);
                        if (found && ms_to_datetime(b.time_ms) == dom.first) continue;
                        out.push_back(found ? raw_value(b) : missing_bound(dom.first));
                    } else if (phase == kValues) {
                        HistorySource::Range r;
                        r.slot = slot;
                        r.reverse = dom.reverse;
                        r.from_ms = dom.from_ms;
                        r.to_ms = dom.to_ms;
                        if (last_seq) {  // continue after the last value returned
                            if (dom.reverse)
                                r.to_ms = std::min(r.to_ms, last_ms);
                            else
                                r.from_ms = std::max(r.from_ms, last_ms);
                            r.after_seq = last_seq;
                        }
                        const size_t room = limit - out.size();
                        r.max = room + 1;  // one more tells whether the range goes on
                        page.clear();
                        if (r.from_ms <= r.to_ms && !history_->read_range(r, page)) {
                            rc = status::BadDataUnavailable;
                            break;
                        }
                        const size_t take = std::min(room, page.size());
                        for (size_t k = 0; k < take; ++k) out.push_back(raw_value(page[k]));
                        if (take) {
                            last_ms = page[take - 1].time_ms;
                            last_seq = page[take - 1].seq;
                        }
                        if (page.size() <= room) phase = kLastBound;
                    } else {
                        phase = kDone;
                        if (!bounds) continue;
                        HistoryValue b;
                        bool found = false;
                        if (!dom.open_end)
                            found = dom.reverse ? history_->at_or_before(
                                                      slot, datetime_to_ms_floor(dom.last), b)
                                                : history_->at_or_after(
                                                      slot, datetime_to_ms_ceil(dom.last), b);
                        out.push_back(found ? raw_value(b) : missing_bound(dom.last));
                    }
                }
                if (rc == status::Good && phase == kLastBound && !bounds) phase = kDone;
                more = rc == status::Good && phase != kDone;
                cont.kind = HistoryContinuation::Kind::Raw;
                cont.phase = phase;
                cont.last_ms = last_ms;
                cont.last_seq = last_seq;
            }
        } else if (kind == id::ReadProcessedDetails_Encoding) {
            Aggregate agg;
            const DateTime s0 = processed.start_time, e0 = processed.end_time;
            const double interval_ms = processed.processing_interval;
            if (!aggregate_of(processed.aggregate_type[i], agg)) {
                rc = status::BadAggregateNotSupported;
            } else if (s0 == 0 || e0 == 0 || s0 == e0 || !usable_time(s0) || !usable_time(e0)) {
                rc = status::BadInvalidTimestampArgument;
            } else if (!std::isfinite(interval_ms) || interval_ms < 0) {
                rc = status::BadAggregateInvalidInputs;
            } else {
                const bool reverse = s0 > e0;
                const DateTime span = reverse ? s0 - e0 : e0 - s0;
                const double ticks = interval_ms * 10000.0;
                DateTime step = ticks >= 1 && ticks < static_cast<double>(span)
                                    ? static_cast<DateTime>(std::llround(ticks))
                                    : span;
                const uint64_t intervals = static_cast<uint64_t>((span + step - 1) / step);
                uint64_t k = continuing ? cont.next : 0;
                const uint64_t stop = std::min<uint64_t>(intervals, k + cap);
                // The intervals of this answer, each [lo, hi) in time: forward ones start at
                // startTime, backward ones end at it; each is stamped with its own start in
                // reading order.
                auto edges = [&](uint64_t j, DateTime& lo, DateTime& hi) {
                    const DateTime a = static_cast<DateTime>(j) * step;
                    const DateTime b = std::min<DateTime>(a + step, span);
                    lo = reverse ? s0 - b : s0 + a;
                    hi = reverse ? s0 - a : s0 + b;
                };
                if (agg == Aggregate::Interpolative) {
                    for (; k < stop; ++k) {
                        DateTime lo, hi;
                        edges(k, lo, hi);
                        out.push_back(value_at(*history_, slot, reverse ? hi : lo));
                    }
                } else if (k < stop) {
                    // One pass over the stored values of the whole stretch, in time order.
                    DateTime lo_all, hi_all, lo, hi;
                    edges(reverse ? stop - 1 : k, lo_all, hi);
                    edges(reverse ? k : stop - 1, lo, hi_all);
                    const uint64_t count = stop - k;
                    std::vector<IntervalFold> folds(count);
                    const bool keep_ends = agg == Aggregate::Start || agg == Aggregate::End;
                    const bool keep_extremes =
                        agg == Aggregate::Minimum || agg == Aggregate::Maximum;
                    if (slice == 0) slice = 86'400'000;  // a day to start with
                    // The interval of the last value, [at_lo, at_hi) in time: values come in
                    // time order, so most fall into it or the next without a division.
                    uint64_t at = 0;
                    DateTime at_lo = 1, at_hi = 0;
                    const bool ok = scan_in_slices(
                        *history_, slot, datetime_to_ms_ceil(lo_all),
                        datetime_to_ms_ceil(hi_all) - 1, slice, [&](const HistoryValue& v) {
                            const DateTime t = ms_to_datetime(v.time_ms);
                            if (t < at_lo || t >= at_hi) {
                                // Index in reading order of the interval holding t.
                                at = static_cast<uint64_t>(reverse ? (s0 - t - 1) / step
                                                                   : (t - s0) / step);
                                const DateTime a = static_cast<DateTime>(at) * step;
                                at_lo = reverse ? s0 - a - step : s0 + a;
                                at_hi = reverse ? s0 - a : s0 + a + step;
                            }
                            if (at < k || at >= stop) return;
                            folds[at - k].add(v, keep_ends, keep_extremes);
                        });
                    if (!ok) {
                        rc = status::BadDataUnavailable;
                    } else {
                        for (uint64_t j = 0; j < count; ++j) {
                            edges(k + j, lo, hi);
                            const bool partial = hi - lo < step;
                            out.push_back(aggregate_result(agg, folds[j], reverse ? hi : lo, partial));
                        }
                    }
                    k = stop;
                }
                more = rc == status::Good && k < intervals;
                cont.kind = HistoryContinuation::Kind::Processed;
                cont.next = k;
            }
        } else {  // at time
            uint64_t k = continuing ? cont.next : 0;
            const uint64_t total = at_time.req_times.size();
            const uint64_t stop = std::min<uint64_t>(total, k + cap);
            if (total == 0) rc = status::BadNothingToDo;
            for (; k < stop; ++k) {
                const DateTime t = at_time.req_times[k];
                OutValue v = value_at(*history_, slot, t);
                if (!at_time.use_simple_bounds && v.status != status::Good &&
                    !is_bad(v.status)) {
                    // Only values stored exactly at the time when simple bounds are off.
                    v.v.type = Builtin::Null;
                    v.status = status::BadNoData;
                }
                out.push_back(std::move(v));
            }
            more = rc == status::Good && k < total;
            cont.kind = HistoryContinuation::Kind::AtTime;
            cont.next = k;
        }

        if (rc != status::Good) {
            result.status_code = rc;
            continue;
        }
        if (more) {
            // A session holds a bounded number of continuation points: the oldest made by an
            // earlier request gives way; when all are from this request, this node gets none.
            while (s.history_continuations.size() >= config_.max_history_continuation_points) {
                auto oldest = s.history_continuations.begin();
                if (oldest == s.history_continuations.end() || oldest->second.request == request)
                    break;
                s.history_continuations.erase(oldest);
            }
            if (s.history_continuations.size() >= config_.max_history_continuation_points) {
                result.status_code = status::BadNoContinuationPoints;
                continue;
            }
            const uint32_t cp = s.next_history_continuation++;
            cont.node = item.node_id;
            cont.request = request;
            s.history_continuations[cp] = cont;
            result.continuation_point = continuation_bytes(cp);
        }
        result.status_code = out.empty() && !more ? status::GoodNoData : status::Good;
        result.history_data = history_data(out, ts);
    }
    return response;
}

}  // namespace ua
