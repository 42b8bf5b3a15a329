/*
 * Builds and reads Sparkplug B protobuf payloads and writes the per-device JSON object.
 * encode_sparkplug lays out protobuf-c structs inside a Build. Every vector in it is sized before
 * any pointer into it is taken, so the raw pointers stay valid until pack copies everything into
 * the returned string. decode_sparkplug turns a received command into InMetric values and keeps
 * integer fields as raw bits for the caller to interpret. parse_host_state accepts both STATE
 * forms, and encode_json writes its text directly with its own escaping and number formatting.
 * Text values for both UTF-8 formats pass through utf8_text.
 */
#include "northbound/payload.h"

#include <rapidjson/document.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/cp1251.h"
#include "config/tags.h"
#include "northbound/sparkplug_b.pb-c.h"

namespace velmord::northbound {

namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
using PbPropertySet = Org__Eclipse__Tahu__Protobuf__Payload__PropertySet;
using PbPropertyValue = Org__Eclipse__Tahu__Protobuf__Payload__PropertyValue;

// Storage for one message being built: protobuf-c wants plain pointers that outlive the pack.
struct Build {
    std::vector<PbMetric> metrics;
    std::vector<PbMetric*> metric_ptrs;
    std::vector<PbPropertySet> sets;
    std::vector<PbPropertyValue> values;  // two per set at most
    std::vector<PbPropertyValue*> value_ptrs;
    std::vector<std::string> strings;
};

// Stores s in the build and returns its characters for a protobuf-c char* field. The pointer holds
// only while b.strings does not reallocate.
char* keep(Build& b, std::string s) {
    b.strings.push_back(std::move(s));
    return b.strings.back().data();
}

// Property keys shared by every message. The const_cast only satisfies protobuf-c's char* fields,
// and packing reads them without writing.
char* kQualityKey = const_cast<char*>("Quality");
char* kWriteStatusKey = const_cast<char*>("Write_status");

}  // namespace

std::string utf8_text(std::string_view text) {
    return utf8_for_display(text);
}

// Codes not listed, floating types and unknown codes alike, map to Double, so a tag is never
// announced here as Int64.
uint32_t sparkplug_type_of(int32_t ua_type) {
    switch (ua_type) {
        case kUaBoolean:
            return kSpBoolean;
        case kUaInt32:
            return kSpInt32;
        case kUaUInt32:
            return kSpUInt32;
        case kUaUInt64:
            return kSpUInt64;
        case kUaString:
            return kSpString;
        default:
            return kSpDouble;
    }
}

std::string encode_sparkplug(const std::vector<OutMetric>& metrics, int64_t time_ms,
                             std::optional<uint64_t> seq) {
    Build b;
    const size_t n = metrics.size();
    b.metrics.resize(n);
    b.metric_ptrs.resize(n);
    // keep hands out data() of strings held in this vector. A reallocation would move short
    // strings stored inline and leave earlier pointers dangling, so room is reserved for every
    // name and every string value (at most two per metric).
    b.strings.reserve(2 * n + 1);
    size_t n_sets = 0;
    // Counts the metrics that will carry a property set, so that sets and values can be sized
    // once, before any pointer into them exists.
    for (const auto& m : metrics)
        if (!m.good || m.quality || m.write_status) ++n_sets;
    b.sets.resize(n_sets);
    b.values.resize(2 * n_sets);
    b.value_ptrs.resize(2 * n_sets);
    size_t set_i = 0;
    // Static key arrays matching the three possible property layouts. They outlive every call and
    // are only read by pack.
    static char* keys_q[] = {kQualityKey};
    static char* keys_w[] = {kWriteStatusKey};
    static char* keys_qw[] = {kQualityKey, kWriteStatusKey};
    for (size_t i = 0; i < n; ++i) {
        const OutMetric& m = metrics[i];
        PbMetric& pm = b.metrics[i];
        org__eclipse__tahu__protobuf__payload__metric__init(&pm);
        b.metric_ptrs[i] = &pm;
        if (!m.name.empty()) pm.name = keep(b, m.name);
        if (m.alias) {
            pm.has_alias = true;
            pm.alias = *m.alias;
        }
        pm.has_timestamp = true;
        pm.timestamp = static_cast<uint64_t>(m.time_ms);
        pm.has_datatype = true;
        pm.datatype = m.datatype;
        if (m.historical) {
            pm.has_is_historical = true;
            pm.is_historical = true;
        }
        if (m.is_null) {
            pm.has_is_null = true;
            pm.is_null = true;
        } else {
            const Value& v = m.value;
            switch (m.datatype) {
                case kSpBoolean:
                    pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
                    // Values of the UInt64 kind live in u64; all others carry their number, so the
                    // truth test reads the matching field.
                    pm.boolean_value = v.kind == journal::ValueKind::UInt64 ? v.u64 != 0
                                                                             : v.number != 0.0;
                    break;
                case kSpInt32:
                case kSpUInt32: {
                    pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
                    double d = v.kind == journal::ValueKind::UInt64 ? static_cast<double>(v.u64)
                                                                     : v.number;
                    // A NaN or infinite value is sent as 0 instead of hitting an undefined
                    // float-to-int conversion.
                    if (!std::isfinite(d)) d = 0;
                    // The value is clamped to the target range and then stored as 32-bit bits: 3e9
                    // as Int32 becomes 2147483647, -1 as Int32 becomes 0xFFFFFFFF, and -5 as
                    // UInt32 becomes 0.
                    if (m.datatype == kSpInt32)
                        pm.int_value = static_cast<uint32_t>(static_cast<int32_t>(
                            std::fmax(-2147483648.0, std::fmin(2147483647.0, d))));
                    else
                        pm.int_value =
                            static_cast<uint32_t>(std::fmax(0.0, std::fmin(4294967295.0, d)));
                    break;
                }
                case kSpInt64:
                case kSpUInt64:
                    pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
                    // Doubles that are negative, not finite or at least 2^64 become 0, so -3.0
                    // sent as Int64 goes out as 0. UInt64 values pass through exactly.
                    pm.long_value = v.kind == journal::ValueKind::UInt64
                                        ? v.u64
                                        : static_cast<uint64_t>(
                                              std::isfinite(v.number) && v.number >= 0 &&
                                                      v.number < 18446744073709551616.0
                                                  ? v.number
                                                  : 0.0);
                    break;
                case kSpString:
                    pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
                    // Sparkplug strings are UTF-8, so Windows-1251 text is converted here. The
                    // result is kept in the build so that the pointer lives until pack.
                    pm.string_value = keep(b, utf8_text(v.text));
                    break;
                default:
                    pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
                    pm.double_value = v.kind == journal::ValueKind::UInt64
                                          ? static_cast<double>(v.u64)
                                          : v.number;
                    break;
            }
        }
        // A property set is attached only to a bad metric, to one asked to carry quality (births),
        // or to a command answer.
        if (!m.good || m.quality || m.write_status) {
            PbPropertySet& set = b.sets[set_i];
            org__eclipse__tahu__protobuf__payload__property_set__init(&set);
            // Each set owns two consecutive slots in values and value_ptrs, indexed by its set
            // number, so no reallocation is needed.
            PbPropertyValue** vals = &b.value_ptrs[2 * set_i];
            size_t k = 0;
            if (!m.good || m.quality) {
                PbPropertyValue& q = b.values[2 * set_i + k];
                org__eclipse__tahu__protobuf__payload__property_value__init(&q);
                q.has_type = true;
                q.type = kSpInt32;
                q.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
                // The quality property carries 192 when good and 0 when bad.
                q.int_value = static_cast<uint32_t>(m.good ? kSpQualityGood : kSpQualityBad);
                vals[k++] = &q;
            }
            if (m.write_status) {
                PbPropertyValue& w = b.values[2 * set_i + k];
                org__eclipse__tahu__protobuf__payload__property_value__init(&w);
                w.has_type = true;
                // UInt64 in long_value: decoders disagree on where a UInt32 goes (int_value or
                // long_value), and a status read from the wrong field comes out empty.
                w.type = kSpUInt64;
                w.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE;
                w.long_value = *m.write_status;
                vals[k++] = &w;
            }
            set.n_keys = k;
            // The key array must list keys in the order the values were filled, quality first.
            // With k == 1 the only value is the write status exactly when write_status is set.
            set.keys = k == 2 ? keys_qw : (m.write_status ? keys_w : keys_q);
            set.n_values = k;
            set.values = vals;
            pm.properties = &set;
            ++set_i;
        }
    }
    // The payload struct lives on the stack. pack copies every field into out before b and its
    // storage go away.
    PbPayload p;
    org__eclipse__tahu__protobuf__payload__init(&p);
    p.has_timestamp = true;
    p.timestamp = static_cast<uint64_t>(time_ms);
    p.n_metrics = n;
    p.metrics = b.metric_ptrs.data();
    if (seq) {
        p.has_seq = true;
        p.seq = *seq;
    }
    // Sized exactly from get_packed_size, so pack fills the string with no slack.
    std::string out(org__eclipse__tahu__protobuf__payload__get_packed_size(&p), '\0');
    org__eclipse__tahu__protobuf__payload__pack(&p, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

bool decode_sparkplug(const void* data, size_t size, std::vector<InMetric>& out,
                      std::optional<uint64_t>* seq) {
    out.clear();
    // The unpacked tree is owned by protobuf-c and freed on every return path. Bytes that do not
    // parse give null, and the function then reports false.
    std::unique_ptr<PbPayload, void (*)(PbPayload*)> p(
        org__eclipse__tahu__protobuf__payload__unpack(nullptr, size,
                                                      static_cast<const uint8_t*>(data)),
        [](PbPayload* q) {
            if (q) org__eclipse__tahu__protobuf__payload__free_unpacked(q, nullptr);
        });
    if (!p) return false;
    // Without a seq field the caller sees nullopt, which is how NDEATH payloads are encoded.
    if (seq) *seq = p->has_seq ? std::optional<uint64_t>(p->seq) : std::nullopt;
    out.reserve(p->n_metrics);
    for (size_t i = 0; i < p->n_metrics; ++i) {
        const PbMetric* m = p->metrics[i];
        InMetric im;
        if (m->name) im.name = m->name;
        if (m->has_alias) im.alias = m->alias;
        im.datatype = m->has_datatype ? m->datatype : 0;
        // int_value arrives as raw 32-bit bits with no sign extension, and the caller decides by
        // datatype. Float is widened to double. Any other value field leaves Kind::none, which
        // on_message skips.
        switch (m->value_case) {
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE:
                im.kind = InMetric::Kind::uint32;
                im.u64 = m->int_value;
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE:
                im.kind = InMetric::Kind::uint64;
                im.u64 = m->long_value;
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
                im.kind = InMetric::Kind::floating;
                im.number = m->float_value;
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
                im.kind = InMetric::Kind::floating;
                im.number = m->double_value;
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
                im.kind = InMetric::Kind::boolean;
                im.boolean = m->boolean_value;
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE:
                im.kind = InMetric::Kind::text;
                if (m->string_value) im.text = m->string_value;
                break;
            default:
                break;
        }
        out.push_back(std::move(im));
    }
    return true;
}

// The plain texts and JSON are both accepted, and a timestamp is optional. For example
// {"online":true} yields online true with timestamp 0. A missing or non-boolean "online" rejects
// the message.
bool parse_host_state(std::string_view payload, bool& online, int64_t& timestamp) {
    if (payload == "ONLINE" || payload == "OFFLINE") {
        online = payload == "ONLINE";
        timestamp = 0;
        return true;
    }
    rapidjson::Document d;
    d.Parse(payload.data(), payload.size());
    if (d.HasParseError() || !d.IsObject()) return false;
    auto on = d.FindMember("online");
    if (on == d.MemberEnd() || !on->value.IsBool()) return false;
    online = on->value.GetBool();
    timestamp = 0;
    auto ts = d.FindMember("timestamp");
    if (ts != d.MemberEnd() && ts->value.IsInt64()) timestamp = ts->value.GetInt64();
    return true;
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// std::to_chars gives integers exactly and doubles in their shortest form that reads back to the
// same value, independent of locale.
template <class T>
void append_number(std::string& out, T v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

// The reserve is only an estimate of 64 bytes per entry. Entries are joined with commas in the
// order given, and the caller keeps tag names unique within one object.
std::string encode_json(const std::vector<JsonEntry>& entries) {
    std::string out;
    out.reserve(entries.size() * 64 + 2);
    out += '{';
    bool first = true;
    for (const auto& e : entries) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, e.name);
        out += ":{\"value\":";
        const Value& v = e.value;
        if (e.is_null) {
            out += "null";
        } else {
            switch (v.kind) {
                case journal::ValueKind::Boolean:
                    // A Boolean travels in number, so any non-zero value is true.
                    out += v.number != 0.0 ? "true" : "false";
                    break;
                case journal::ValueKind::Int32:
                case journal::ValueKind::UInt32:
                    // Integers of the tag table; anything else is not sent as one.
                    if (std::isfinite(v.number) && std::fabs(v.number) < 9007199254740992.0)
                        append_number(out, static_cast<int64_t>(v.number));
                    else
                        out += "null";
                    break;
                case journal::ValueKind::UInt64:
                    // UInt64 is written from u64 exactly, even above 2^53, where some JSON readers
                    // lose precision.
                    append_number(out, v.u64);
                    break;
                case journal::ValueKind::Text:
                    append_json_string(out, utf8_text(v.text));
                    break;
                case journal::ValueKind::Double:
                    if (std::isfinite(v.number))
                        append_number(out, v.number);
                    else
                        out += "null";  // JSON has no NaN or infinity
                    break;
            }
        }
        out += ",\"quality\":";
        // The timestamp is the change's own time in milliseconds, not the time of sending.
        out += e.good ? "\"good\"" : "\"bad\"";
        out += ",\"ts\":";
        append_number(out, e.time_ms);
        out += '}';
    }
    out += '}';
    return out;
}

}  // namespace velmord::northbound
