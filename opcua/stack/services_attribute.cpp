// Attribute service set: Read and Write, and reading one attribute of a node.
#include <cmath>
#include <cstdlib>

#include "server.h"

namespace ua {

using Clock = std::chrono::steady_clock;

namespace {

// Only these four type classes carry IsAbstract; read_attribute rejects that attribute for every
// other node class.
bool is_type_class(NodeClass c) {
    return c == NodeClass::ObjectType || c == NodeClass::VariableType ||
           c == NodeClass::ReferenceType || c == NodeClass::DataType;
}

// Parses "a" or "a:b" (one dimension). Returns false when the syntax is wrong.
bool parse_index_range(const std::string& s, size_t& first, size_t& last) {
    // Accepts only 1 to 9 decimal digits, so the parsed value stays below 10^9 and strtoul cannot
    // overflow even a 32-bit unsigned long. Signs, spaces and empty parts fail, and "0012" parses
    // as 12.
    auto number = [](const std::string& t, size_t& out) {
        if (t.empty() || t.size() > 9) return false;
        for (char ch : t)
            if (ch < '0' || ch > '9') return false;
        out = static_cast<size_t>(std::strtoul(t.c_str(), nullptr, 10));
        return true;
    };
    // With no colon the range names a single index, so "3" yields first = last = 3.
    size_t colon = s.find(':');
    if (colon == std::string::npos) {
        if (!number(s, first)) return false;
        last = first;
        return true;
    }
    // Both sides must be digit strings and first must be strictly below last. So "2:5" is
    // accepted, while "5:5", "5:2" and ":4" return false.
    if (!number(s.substr(0, colon), first) || !number(s.substr(colon + 1), last)) return false;
    return first < last;
}

// Narrows a Value in place to the inclusive index range. A range that cannot be parsed gives
// BadIndexRangeInvalid. A start past the end, or a value that cannot be sliced, gives
// BadIndexRangeNoData. On success the caller's DataValue keeps only the selected part.
StatusCode apply_index_range(Variant& v, const std::string& range) {
    size_t first = 0, last = 0;
    if (!parse_index_range(range, first, last)) return status::BadIndexRangeInvalid;
    if (v.is_array) {
        if (first >= v.values.size()) return status::BadIndexRangeNoData;
        // An end past the array is clipped rather than rejected: with 5 elements, "2:9" keeps
        // elements 2, 3 and 4.
        last = std::min(last, v.values.size() - 1);
        std::vector<Scalar> part(v.values.begin() + static_cast<long>(first),
                                 v.values.begin() + static_cast<long>(last) + 1);
        v.values = std::move(part);
        // The slice is returned as a flat array, so the old dimension list, which would no longer
        // match its length, is dropped.
        v.dimensions.clear();
        return status::Good;
    }
    // A scalar String or ByteString is cut by bytes: "1:3" on "abcdef" gives "bcd". An end beyond
    // the string just shortens the count that substr takes.
    if (v.type == Builtin::String || v.type == Builtin::ByteString) {
        auto* s = std::get_if<std::string>(&v.values.front());
        if (!s || first >= s->size()) return status::BadIndexRangeNoData;
        *s = s->substr(first, last - first + 1);
        return status::Good;
    }
    // Scalars of any other type cannot be sliced, so any range on them finds no data.
    return status::BadIndexRangeNoData;
}

}  // namespace

// Starts from the node's own access level. For store-backed nodes (slot >= 0) read by an anonymous
// session, the write bit is cleared unless anonymous_write is configured. A null session or a node
// without a slot keeps the full level.
uint8_t ServerCore::user_access_level(const Node& node, const Session* session) const {
    uint8_t level = node.access_level;
    if (node.slot >= 0 && session && session->anonymous && !config_.anonymous_write)
        level &= static_cast<uint8_t>(~kAccessWrite);
    return level;
}

DataValue ServerCore::read_attribute(const Node& node, uint32_t attribute, Session* session,
                                     TimestampsToReturn ts, const std::string& index_range) {
    const bool variable = node.node_class == NodeClass::Variable;
    const bool var_or_type = variable || node.node_class == NodeClass::VariableType;
    auto bad = [](StatusCode c) { return DataValue::bad(c); };
    // Index ranges are only meaningful on Value. A non-empty range on any other attribute fails
    // before the switch.
    if (attribute != AttrValue && !index_range.empty()) return bad(status::BadIndexRangeNoData);
    switch (attribute) {
        case AttrNodeId:
            return DataValue::of(Variant::node_id(node.id));
        case AttrNodeClass:
            return DataValue::of(Variant::int32(static_cast<int32_t>(node.node_class)));
        case AttrBrowseName:
            return DataValue::of(Variant::qualified(node.browse_name));
        case AttrDisplayName:
            return DataValue::of(Variant::localized(node.display_name()));
        case AttrDescription:
            return DataValue::of(Variant::localized(node.description()));
        // Both masks read as 0, which matches service_write refusing every attribute except Value.
        case AttrWriteMask:
        case AttrUserWriteMask:
            return DataValue::of(Variant::uint32(0));
        case AttrIsAbstract:
            if (!is_type_class(node.node_class)) return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::boolean(node.is_abstract));
        case AttrSymmetric:
            if (node.node_class != NodeClass::ReferenceType)
                return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::boolean(node.symmetric));
        case AttrInverseName:
            if (node.node_class != NodeClass::ReferenceType)
                return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::localized(node.inverse_name()));
        case AttrContainsNoLoops:
            if (node.node_class != NodeClass::View) return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::boolean(true));
        case AttrEventNotifier:
            if (node.node_class != NodeClass::Object && node.node_class != NodeClass::View)
                return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::byte(node.event_notifier));
        case AttrValue: {
            if (!var_or_type) return bad(status::BadAttributeIdInvalid);
            // Read permission is checked only for Variables. A VariableType's Value is readable
            // whatever its access level.
            if (variable && !(user_access_level(node, session) & kAccessRead))
                return bad(status::BadNotReadable);
            DataValue dv;
            DateTime now = now_datetime();
            // Store-backed values come with whatever timestamps the store recorded. Node-held
            // values get one shared "now" as both source and server timestamp, but only for
            // Variables.
            if (node.slot >= 0) {
                dv = store_->read(static_cast<size_t>(node.slot));
            } else {
                dv = DataValue::of(node.value());
                dv.has_source_timestamp = dv.has_server_timestamp = variable;
                dv.source_timestamp = dv.server_timestamp = now;
            }
            // The range is applied only when a value is present. If slicing fails, the whole
            // result becomes that bad status instead of a partial value.
            if (!index_range.empty() && dv.has_value) {
                StatusCode rc = apply_index_range(dv.value, index_range);
                if (rc != status::Good) return bad(rc);
            }
            apply_timestamps(dv, ts);
            return dv;
        }
        case AttrDataType:
            if (!var_or_type) return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::node_id(node.data_type));
        case AttrValueRank:
            if (!var_or_type) return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::int32(node.value_rank));
        case AttrArrayDimensions: {
            if (!var_or_type) return bad(status::BadAttributeIdInvalid);
            // Ranks of zero or below give an empty UInt32 array. A positive rank gives that many
            // zero lengths, so rank 2 yields {0, 0}.
            if (node.value_rank <= 0) return DataValue::of(Variant::array(Builtin::UInt32, {}));
            std::vector<Scalar> dims(static_cast<size_t>(node.value_rank), Scalar{uint64_t{0}});
            return DataValue::of(Variant::array(Builtin::UInt32, std::move(dims)));
        }
        case AttrAccessLevel:
            if (!variable) return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::byte(node.access_level));
        case AttrUserAccessLevel:
            if (!variable) return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::byte(user_access_level(node, session)));
        case AttrAccessLevelEx:
            if (!variable) return bad(status::BadAttributeIdInvalid);
            // AccessLevelEx carries the same bits as AccessLevel, widened to UInt32.
            return DataValue::of(Variant::uint32(node.access_level));
        case AttrMinimumSamplingInterval:
            if (!variable) return bad(status::BadAttributeIdInvalid);
            return DataValue::of(Variant::dbl(node.minimum_sampling_interval));
        case AttrHistorizing:
            if (!variable) return bad(status::BadAttributeIdInvalid);
            // Historizing is derived from the HistoryRead bit of the access level rather than
            // stored separately.
            return DataValue::of(Variant::boolean((node.access_level & kAccessHistoryRead) != 0));
        default:
            return bad(status::BadAttributeIdInvalid);
    }
}

// Problems with the request itself throw a ServiceFault and fail the whole call. The checks run in
// this order: maxAge NaN or negative, timestamps selector above 3, empty list, too many nodes.
// Problems with a single node instead become a bad DataValue at that node's position.
ReadResponse ServerCore::service_read(RequestContext& ctx, const ReadRequest& req) {
    const size_t n = req.nodes_to_read.size();
    if (std::isnan(req.max_age) || req.max_age < 0) throw ServiceFault{status::BadMaxAgeInvalid};
    if (req.timestamps_to_return > 3) throw ServiceFault{status::BadTimestampsToReturnInvalid};
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_read) throw ServiceFault{status::BadTooManyOperations};
    const auto ts = static_cast<TimestampsToReturn>(req.timestamps_to_return);
    ReadResponse response;
    response.results.reserve(n);
    for (const ReadValueId& r : req.nodes_to_read) {
        const Node* node = space_.find(r.node_id);
        const QualifiedName& encoding = r.data_encoding;
        // The result slot is created before any check, so results[i] always answers
        // nodes_to_read[i], even for unknown nodes.
        DataValue& dv = response.results.emplace_back();
        if (!node) {
            dv = DataValue::bad(status::BadNodeIdUnknown);
        } else if (!encoding.name.empty() && r.attribute_id != AttrValue) {
            dv = DataValue::bad(status::BadDataEncodingInvalid);
        } else {
            dv = read_attribute(*node, r.attribute_id, ctx.session, ts, r.index_range);
            // With an encoding requested, only ExtensionObject values qualify, and only "Default
            // Binary" in namespace 0 is supported. Results without a value keep their own bad
            // status.
            if (!encoding.name.empty() && dv.has_value) {
                if (dv.value.type != Builtin::ExtensionObject)
                    dv = DataValue::bad(status::BadDataEncodingInvalid);
                else if (encoding.ns != 0 || encoding.name != "Default Binary")
                    dv = DataValue::bad(status::BadDataEncodingUnsupported);
            }
        }
    }
    return response;
}

// The whole request is decoded before the first value goes anywhere (see dispatch): a fault
// in a later element leaves the earlier ones unwritten.
//
// With on_write_async the values go to their owner without waiting for it: the Write is answered
// once every result is in (at once when they all came during the call), or at its deadline, from
// tick(); meanwhile the server serves everyone else.
WriteResponse ServerCore::service_write(RequestContext& ctx, const WriteRequest& req) {
    const size_t n = req.nodes_to_write.size();
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_write) throw ServiceFault{status::BadTooManyOperations};
    WriteResponse response;
    response.results.reserve(n);
    // When on_write_async is set it takes precedence over on_write for every element of this
    // request.
    const bool deferrable = static_cast<bool>(config_.on_write_async);
    // An id is taken for every Write, even one answered synchronously. It keys pending_writes_ and
    // tags each queued inbox result.
    const uint64_t write_id = next_write_++;
    PendingWrite* pending = nullptr;
    for (size_t k = 0; k < n; ++k) {
        const WriteValue& w = req.nodes_to_write[k];
        const uint32_t attribute = w.attribute_id;
        const DataValue& value = w.value;
        const Node* node = space_.find(w.node_id);
        StatusCode rc = status::Good;
        // The first failing check decides the status. Only the Value of a Variable is writable.
        // The node's own write bit is checked before the session-adjusted one, so an anonymous
        // denial reports BadUserAccessDenied. A DataType of ns=0;i=N accepts only a scalar whose
        // builtin type code is N.
        if (!node)
            rc = status::BadNodeIdUnknown;
        else if (attribute == 0 || attribute > AttrAccessLevelEx)
            rc = status::BadAttributeIdInvalid;
        else if (attribute != AttrValue || node->node_class != NodeClass::Variable)
            rc = status::BadNotWritable;
        else if (!(node->access_level & kAccessWrite))
            rc = status::BadNotWritable;
        else if (!(user_access_level(*node, ctx.session) & kAccessWrite))
            rc = status::BadUserAccessDenied;
        else if (!w.index_range.empty())
            rc = status::BadWriteNotSupported;
        else if (!value.has_value || value.value.is_array || node->data_type.ns != 0 ||
                 node->data_type.kind != NodeId::Kind::Numeric ||
                 static_cast<uint32_t>(value.value.type) != node->data_type.numeric)
            rc = status::BadTypeMismatch;
        else if (node->slot < 0 || (!deferrable && !config_.on_write))
            rc = status::BadNotWritable;
        else if (deferrable) {
            // The pending record is created lazily by the first element that goes asynchronous,
            // with one open flag per request element. Its deadline is the shorter of
            // write_timeout_ms and a non-zero timeout hint: 5000 configured with a hint of 2000
            // gives 2000 ms, and a hint of 0 gives 5000.
            if (!pending) {
                pending = &pending_writes_[write_id];
                pending->connection = ctx.connection.id();
                pending->request_id = ctx.request_id;
                pending->request_handle = ctx.header.request_handle;
                pending->open.assign(n, false);
                uint32_t limit = config_.write_timeout_ms;
                if (ctx.header.timeout_hint > 0) limit = std::min(limit, ctx.header.timeout_hint);
                pending->deadline = Clock::now() + std::chrono::milliseconds(limit);
            }
            // The element's placeholder result is BadTimeout. settle_writes overwrites it when the
            // owner reports.
            pending->open[k] = true;
            pending->open_count += 1;
            rc = status::BadTimeout;  // unless its result comes in time
            response.results.push_back(rc);
            // The callback holds only a weak pointer, so a result arriving after the inbox is gone
            // is dropped. Otherwise it just queues (write_id, k, result) under the inbox mutex;
            // pending_writes_ is touched only by settle_writes.
            std::weak_ptr<WriteInbox> inbox = write_inbox_;
            try {
                config_.on_write_async(node->slot, value.value,
                                       [inbox, write_id, k](StatusCode result) {
                                           auto box = inbox.lock();
                                           if (!box) return;
                                           std::lock_guard<std::mutex> g(box->mutex);
                                           box->results.emplace_back(write_id, k, result);
                                           if (box->wake) box->wake();
                                       });
            } catch (...) {
                std::lock_guard<std::mutex> g(write_inbox_->mutex);
                write_inbox_->results.emplace_back(write_id, k, status::BadInternalError);
            }
            // The result was already pushed above, so the common push below is skipped.
            continue;
        } else
            rc = config_.on_write(node->slot, value.value);
        response.results.push_back(rc);
    }
    // If no element went asynchronous the response goes back normally. Otherwise every result,
    // synchronous ones included, moves into the pending record, and answer_write builds the real
    // reply from it.
    if (!pending) return response;
    pending->results = std::move(response.results);
    // Results given during the call answer at once; the others when they come.
    // (settle_writes answers it, now or later.)
    ctx.deferred = true;
    // Settling at once answers the Write now when every callback already fired during the call.
    settle_writes(Clock::now());
    return {};
}

// The inbox is swapped out under its lock so callbacks are blocked only briefly. Results for ids
// no longer pending, for out-of-range indexes, or for elements already closed are discarded. The
// last rule keeps a duplicate from decrementing open_count twice.
Clock::time_point ServerCore::settle_writes(Clock::time_point now) {
    std::vector<std::tuple<uint64_t, size_t, StatusCode>> results;
    {
        std::lock_guard<std::mutex> g(write_inbox_->mutex);
        results.swap(write_inbox_->results);
    }
    for (const auto& [id, k, result] : results) {
        auto it = pending_writes_.find(id);
        if (it == pending_writes_.end()) continue;  // answered at its deadline already
        PendingWrite& w = it->second;
        if (k >= w.open.size() || !w.open[k]) continue;
        w.open[k] = false;
        w.open_count -= 1;
        w.results[k] = result;
    }
    Clock::time_point earliest = Clock::time_point::max();
    for (auto it = pending_writes_.begin(); it != pending_writes_.end();) {
        PendingWrite& w = it->second;
        // At the deadline every still-open element becomes BadTimeout and the write is answered in
        // this same pass. Late results then find no entry and are dropped.
        if (w.open_count > 0 && now >= w.deadline) {
            for (size_t k = 0; k < w.open.size(); ++k)
                if (w.open[k]) w.results[k] = status::BadTimeout;
            w.open_count = 0;
        }
        if (w.open_count == 0) {
            answer_write(w);
            it = pending_writes_.erase(it);
            continue;
        }
        // Returns the earliest deadline still waiting, or time_point::max when none are. With
        // deadlines at t+2s and t+5s it returns t+2s.
        earliest = std::min(earliest, w.deadline);
        ++it;
    }
    return earliest;
}

void ServerCore::answer_write(PendingWrite& w) {
    Connection* c = connection(w.connection);
    // The pending entry is erased by the caller either way, so results for a closed connection are
    // simply discarded.
    if (!c) return;  // the client has gone
    WriteResponse response;
    response.results = std::move(w.results);
    response.header.timestamp = now_datetime();
    response.header.request_handle = w.request_handle;
    Encoder e;
    // The body is preceded by the WriteResponse type id in namespace 0. It is then sent under the
    // request id and handle saved when the Write arrived.
    e.node_id(NodeId(0, WriteResponse::kTypeId));
    response.encode(e);
    c->send_response(w.request_id, w.request_handle, e.take());
}

}  // namespace ua
