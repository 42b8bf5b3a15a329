// MonitoredItem service set: Create/Modify/DeleteMonitoredItems and SetMonitoringMode,
// and the data-change filter applied to every new value.
#include <cmath>

#include "server.h"

namespace ua {

using Clock = std::chrono::steady_clock;

namespace {

// Ored into a queued value's status by encode_queued. It marks the entry that sits next to values
// lost from a full queue; zero means nothing was lost there.
constexpr StatusCode kOverflowBits = 0x00000480;  // InfoType DataValue + Overflow

// Accepts only a non-array Variant holding exactly one double, int64_t or uint64_t, and widens it
// to double. DateTime and StatusCode are refused even though out has already been written, so
// callers must go by the return value. A refusal makes offer fall back to the exact comparison in
// same_value.
bool numeric(const Variant& v, double& out) {
    if (v.is_array || v.values.size() != 1) return false;
    const Scalar& s = v.values.front();
    if (auto* p = std::get_if<double>(&s))
        out = *p;
    else if (auto* p = std::get_if<int64_t>(&s))
        out = static_cast<double>(*p);
    else if (auto* p = std::get_if<uint64_t>(&s))
        out = static_cast<double>(*p);
    else
        return false;
    return v.type != Builtin::DateTime && v.type != Builtin::StatusCode;
}

// Every part must match: type, arrayness, element list and dimensions. Element equality is the
// Scalar operator==, so a double NaN never equals itself and is seen as a change on every sample.
bool same_value(const Variant& a, const Variant& b) {
    return a.type == b.type && a.is_array == b.is_array && a.values == b.values &&
           a.dimensions == b.dimensions;
}

// The defaults are what an item gets when the client sends no filter: trigger 1 (status and value
// compared) and deadband type 0 (exact comparison).
struct FilterSettings {
    uint32_t trigger = 1;
    uint32_t deadband_type = 0;
    double deadband = 0;
};

// Checks a requested filter and decodes it into out. Only a binary-encoded, namespace-0
// DataChangeFilter on the Value attribute is accepted. A non-Good return leaves the caller to
// report the code and keep the item unchanged.
StatusCode parse_filter(const ExtensionObject& f, uint32_t attribute, const Node& node,
                        FilterSettings& out) {
    // An absent filter (no encoding and a null type id) is valid and leaves out at its defaults.
    if (f.encoding == ExtensionObject::Encoding::None && f.type_id.is_null()) return status::Good;
    if (f.type_id.ns != 0 || f.encoding != ExtensionObject::Encoding::Binary)
        return status::BadMonitoredItemFilterUnsupported;
    if (f.type_id.numeric != id::DataChangeFilter) return status::BadMonitoredItemFilterUnsupported;
    if (attribute != AttrValue) return status::BadFilterNotAllowed;
    Decoder d(f.body);
    out.trigger = d.u32();
    out.deadband_type = d.u32();
    out.deadband = d.f64();
    // The deadband is range-checked even when deadband_type is 0, so a negative or non-finite
    // value is refused whatever the type.
    if (out.trigger > 2 || out.deadband_type > 2 || !std::isfinite(out.deadband) ||
        out.deadband < 0)
        return status::BadMonitoredItemFilterInvalid;
    if (out.deadband_type == 2) return status::BadMonitoredItemFilterUnsupported;  // needs EURange
    // An absolute deadband is only allowed on nodes whose data type id falls in the namespace-0
    // numeric range from SByte to Double.
    if (out.deadband_type == 1) {
        const NodeId& dt = node.data_type;
        bool is_number = dt.ns == 0 && dt.kind == NodeId::Kind::Numeric &&
                         dt.numeric >= id::SByte && dt.numeric <= id::Double;
        if (!is_number) return status::BadFilterNotAllowed;
    }
    return status::Good;
}

}  // namespace

// Returns the queue entry the caller is to fill. It may be a fresh entry or a reused one whose old
// contents get overwritten, so offer sets every field it relies on. The overflow field is set
// here.
QueuedValue& MonitoredItem::enqueue() {
    // in_ready keeps the item from being listed twice in the subscription's ready list, however
    // many values arrive before it is drained.
    if (!in_ready) {
        in_ready = true;
        subscription->ready.push_back(this);
    }
    // queued_notifications grows only when an entry is added. Reusing an entry in a full queue
    // leaves the count as it is.
    if (queue.size() < queue_size) {
        subscription->queued_notifications++;
        QueuedValue& q = queue.emplace_back();
        return q;
    }
    // With room for one value, the single entry is overwritten and no overflow is flagged.
    if (queue_size <= 1) {
        queue.back().overflow = 0;  // a queue of one always holds the newest value
        return queue.back();
    }
    // Example with queue_size 3 holding [A,B,C] and a new value D. Rotation gives [B,C,A]; A's
    // entry is handed back to be overwritten with D, and B gets the overflow bits. Without
    // discard_oldest, C is overwritten by D and D is flagged.
    if (discard_oldest) {
        // The oldest goes (its entry is reused at the back); the value that is now the
        // oldest sits next to the gap.
        std::rotate(queue.begin(), queue.begin() + 1, queue.end());
        queue.front().overflow = kOverflowBits;
        queue.back().overflow = 0;
        return queue.back();
    }
    // The newest queued value is replaced; the new one sits next to the gap.
    queue.back().overflow = kOverflowBits;
    return queue.back();
}

// Filters a full DataValue (from a read or a poll) against the last accepted one. The comparison
// steps add checks as trigger rises: 0 compares status and presence of a value, 1 also the value,
// 2 also the source timestamp.
void MonitoredItem::offer(const DataValue& value, bool force) {
    if (mode == MonitoringMode::Disabled) return;
    // force, or no previous value, always counts as a change. This is how creation and re-enabling
    // report the current value at once.
    bool changed = force || !has_last || !last;
    if (!changed) {
        const DataValue& old = *last;
        if (value.status != old.status || value.has_value != old.has_value)
            changed = true;
        else if (trigger >= 1) {
            double a = 0, b = 0;
            // Absolute deadband example with deadband 0.5 and last value 10.0: a new value of 10.4
            // is dropped, because 0.4 is not more than 0.5, while 10.6 is reported.
            if (deadband_type == 1 && numeric(value.value, a) && numeric(old.value, b))
                changed = std::fabs(a - b) > deadband;
            else
                changed = !same_value(value.value, old.value);
        }
        if (!changed && trigger == 2)
            changed = value.source_timestamp != old.source_timestamp ||
                      value.has_source_timestamp != old.has_source_timestamp;
    }
    if (!changed) return;
    // last is only replaced on a change, so the deadband is measured from the last accepted value.
    // For example, 10.0, then 10.4 (dropped), then 10.8 compares 10.8 against 10.0 and is
    // reported.
    if (last)
        *last = value;
    else
        last = std::make_unique<DataValue>(value);
    has_last = true;
    // In Sampling mode the value still becomes the new reference, but nothing is queued for
    // publishing.
    if (mode != MonitoringMode::Reporting) return;
    QueuedValue& q = enqueue();
    q.pushed = false;
    if (q.sampled)
        *q.sampled = value;
    else
        q.sampled = std::make_unique<DataValue>(value);
}

namespace {

// Reads the numeric field that matches the stored type: Boolean and Int32 use i, the unsigned
// types use u, and every other type uses d.
double number_of(const ValueStore::Value& v) {
    switch (v.type) {
        case Builtin::Boolean:
        case Builtin::Int32:
            return static_cast<double>(v.i);
        case Builtin::UInt32:
        case Builtin::UInt64:
            return static_cast<double>(v.u);
        default:
            return v.d;
    }
}

// Values of different types never match. The same NaN rule as same_value applies to d.
bool same_pushed(const ValueStore::Value& a, const ValueStore::Value& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case Builtin::String:
            return a.text == b.text;
        case Builtin::Boolean:
        case Builtin::Int32:
            return a.i == b.i;
        case Builtin::UInt32:
        case Builtin::UInt64:
            return a.u == b.u;
        default:
            return a.d == b.d;
    }
}

}  // namespace

// The same filter as for a DataValue, on the store's compact form: no Variant is built.
void MonitoredItem::offer(const ValueStore::Value& value, bool force) {
    if (mode == MonitoringMode::Disabled) return;
    // The compact form keeps its reference in the last_pushed member, so there is no null check
    // here as there is for last.
    const ValueStore::Value& old = last_pushed;
    bool changed = force || !has_last;
    if (!changed) {
        if (value.status != old.status || value.has_value != old.has_value)
            changed = true;
        else if (trigger >= 1 && value.has_value) {
            // The deadband is only applied between values of the same non-string type. A type
            // change falls through to same_pushed, which always reports it.
            if (deadband_type == 1 && value.type != Builtin::String && value.type == old.type)
                changed = std::fabs(number_of(value) - number_of(old)) > deadband;
            else
                changed = !same_pushed(value, old);
        }
        if (!changed && trigger == 2) changed = value.source_ts != old.source_ts;
    }
    if (!changed) return;
    last_pushed = value;  // member-wise: a string keeps its buffer
    has_last = true;
    if (mode != MonitoringMode::Reporting) return;
    QueuedValue& q = enqueue();
    q.pushed = true;
    q.value = value;
}

// Writes one queued entry as a DataValue. A sampled entry goes through the DataValue path with the
// item's timestamp choice applied. A pushed entry is encoded field by field straight from the
// store's compact form.
void encode_queued(Encoder& e, const QueuedValue& q, TimestampsToReturn ts) {
    if (!q.pushed) {
        // An entry with no sampled value is encoded as a default DataValue.
        DataValue v = q.sampled ? *q.sampled : DataValue{};
        apply_timestamps(v, ts);
        if (q.overflow) {
            v.status |= q.overflow;
            v.has_status = true;
        }
        e.data_value(v);
        return;
    }
    // What ValueStore::to_data_value and Encoder::data_value make of it, written directly.
    const ValueStore::Value& v = q.value;
    // A non-zero overflow makes the status non-Good, so a flagged entry always carries a status
    // field.
    const StatusCode st = v.status | q.overflow;
    const bool source =
        v.source_ts && ts != TimestampsToReturn::Server && ts != TimestampsToReturn::Neither;
    const bool server =
        v.server_ts && ts != TimestampsToReturn::Source && ts != TimestampsToReturn::Neither;
    // Each mask bit is set under the same condition that later writes its field, and the fields
    // follow in mask order: value, status, source, server.
    uint8_t mask = 0;
    if (v.has_value) mask |= 0x01;
    if (st != status::Good) mask |= 0x02;
    if (source) mask |= 0x04;
    if (server) mask |= 0x08;
    e.byte(mask);
    // The value goes out as a type byte followed by the scalar of that type.
    if (v.has_value) {
        switch (v.type) {
            case Builtin::Boolean:
                e.byte(static_cast<uint8_t>(Builtin::Boolean));
                e.boolean(v.i != 0);
                break;
            case Builtin::Int32:
                e.byte(static_cast<uint8_t>(Builtin::Int32));
                e.i32(static_cast<int32_t>(v.i));
                break;
            case Builtin::UInt32:
                e.byte(static_cast<uint8_t>(Builtin::UInt32));
                e.u32(static_cast<uint32_t>(v.u));
                break;
            case Builtin::UInt64:
                e.byte(static_cast<uint8_t>(Builtin::UInt64));
                e.u64(v.u);
                break;
            case Builtin::String:
                e.byte(static_cast<uint8_t>(Builtin::String));
                e.string(v.text);
                break;
            // Every type not listed here is sent as a Double built from d.
            default:
                e.byte(static_cast<uint8_t>(Builtin::Double));
                e.f64(v.d);
                break;
        }
    }
    if (mask & 0x02) e.u32(st);
    if (source) e.i64(v.source_ts);
    if (server) e.i64(v.server_ts);
}

// Detaches an item from every structure that points to it, then destroys it. It undoes the slot
// watch, the ready-list entry, and the queue, polled and total counters.
void ServerCore::remove_item(MonitoredItem& item) {
    Subscription& sub = *item.subscription;
    if (item.slot >= 0 && static_cast<size_t>(item.slot) < slot_watchers_.size()) {
        MonitoredItem*& head = slot_watchers_[static_cast<size_t>(item.slot)];
        // Only an item that is actually linked is unlinked: it has a predecessor or is the head.
        // That way unwatch is called exactly once for the one watch made at creation.
        if (item.prev_watcher != nullptr || head == &item) {
            if (item.prev_watcher != nullptr)
                item.prev_watcher->next_watcher = item.next_watcher;
            else
                head = item.next_watcher;
            if (item.next_watcher != nullptr) item.next_watcher->prev_watcher = item.prev_watcher;
            item.next_watcher = item.prev_watcher = nullptr;
            store_->unwatch(static_cast<size_t>(item.slot));
        }
    }
    if (item.in_ready) {
        auto it = std::find(sub.ready.begin(), sub.ready.end(), &item);
        if (it != sub.ready.end()) sub.ready.erase(it);
    }
    // The item's queued entries stop counting against the subscription.
    sub.queued_notifications -= item.queue.size();
    if (item.polled) sub.polled_items--;
    total_items_--;
    // Erasing releases the owning pointer and destroys the item. This must come last because item
    // is still used above.
    sub.items.erase(item.id);
}

// Polls items that have no store slot but have a dynamic value. Each item is read whenever its
// next_sample time has passed. The read goes through the ordinary offer filter.
void ServerCore::sample_polled(Subscription& sub, Clock::time_point now) {
    if (sub.polled_items == 0) return;
    for (auto& [iid, item] : sub.items) {
        // Disabled items and items not yet due are skipped, without moving their next_sample.
        if (!item->polled || item->mode == MonitoringMode::Disabled || item->next_sample > now)
            continue;
        const Node* node = space_.find(item->node);
        if (!node) continue;
        item->offer(read_attribute(*node, item->attribute, sub.session, TimestampsToReturn::Both));
        // Milliseconds are turned into microseconds: an interval of 250 ms schedules the next
        // sample 250000 µs after now.
        item->next_sample =
            now + std::chrono::microseconds(static_cast<int64_t>(item->sampling_interval * 1000));
    }
}

namespace {

// The subscription a monitored-item request names, or the fault for an unknown id.
template <typename SessionT>
Subscription& subscription_of(SessionT& session, uint32_t sid) {
    auto it = session.subscriptions.find(sid);
    if (it == session.subscriptions.end()) throw ServiceFault{status::BadSubscriptionIdInvalid};
    return *it->second;
}

// These faults reject the whole request: an empty list gives BadNothingToDo, and more entries than
// the limit gives BadTooManyOperations.
void check_operation_count(size_t n, size_t limit) {
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > limit) throw ServiceFault{status::BadTooManyOperations};
}

}  // namespace

// The whole request is decoded before the first item is made (see dispatch): a fault in a
// later element must not leave items behind whose ids the client never learns.
CreateMonitoredItemsResponse ServerCore::service_create_monitored_items(
    RequestContext& ctx, const CreateMonitoredItemsRequest& req) {
    Subscription& sub = subscription_of(*ctx.session, req.subscription_id);
    const uint32_t ts = req.timestamps_to_return;
    // An invalid timestamps choice or an unknown subscription fails the whole call. Faults in a
    // single item only set that item's status_code.
    if (ts > 3) throw ServiceFault{status::BadTimestampsToReturnInvalid};
    check_operation_count(req.items_to_create.size(), config_.max_monitored_items_per_call);
    auto now = Clock::now();

    CreateMonitoredItemsResponse response;
    response.results.reserve(req.items_to_create.size());
    for (const MonitoredItemCreateRequest& r : req.items_to_create) {
        const NodeId& node_id = r.item_to_monitor.node_id;
        const uint32_t attribute = r.item_to_monitor.attribute_id;
        const std::string& range = r.item_to_monitor.index_range;
        const QualifiedName& encoding = r.item_to_monitor.data_encoding;
        const uint32_t mode = r.monitoring_mode;
        const MonitoringParameters& params = r.requested_parameters;
        const uint32_t client_handle = params.client_handle;
        const double sampling = params.sampling_interval;
        const ExtensionObject& filter = params.filter;
        const uint32_t queue_size = params.queue_size;
        const bool discard_oldest = params.discard_oldest;

        // One result is made per request entry, in the same order. A failed entry keeps its
        // default id and revised values.
        MonitoredItemCreateResult& result = response.results.emplace_back();
        auto fail = [&](StatusCode rc) { result.status_code = rc; };
        const Node* node = space_.find(node_id);
        // The checks run in a fixed order, so the first failing one decides the code. Node, mode,
        // encoding, readability, filter and the server-wide item limit are checked before anything
        // is created.
        if (!node) {
            fail(status::BadNodeIdUnknown);
            continue;
        }
        if (mode > 2) {
            fail(status::BadMonitoringModeInvalid);
            continue;
        }
        if (!encoding.name.empty() && attribute != AttrValue) {
            fail(status::BadDataEncodingInvalid);
            continue;
        }
        DataValue first = read_attribute(*node, attribute, ctx.session,
                                         static_cast<TimestampsToReturn>(ts), range);
        // Only these read failures refuse the item. Any other bad status in the first read still
        // creates it, and that status is then reported as the first value.
        if (first.status == status::BadAttributeIdInvalid ||
            first.status == status::BadNotReadable ||
            first.status == status::BadIndexRangeInvalid) {
            fail(first.status);
            continue;
        }
        FilterSettings fs;
        StatusCode frc = parse_filter(filter, attribute, *node, fs);
        if (frc != status::Good) {
            fail(frc);
            continue;
        }
        if (total_items_ >= config_.max_monitored_items) {
            fail(status::BadTooManyMonitoredItems);
            continue;
        }

        auto item = std::make_unique<MonitoredItem>();
        item->id = next_item_id_++;
        item->client_handle = client_handle;
        item->node = node_id;
        item->attribute = attribute;
        item->mode = static_cast<MonitoringMode>(mode);
        item->timestamps = static_cast<TimestampsToReturn>(ts);
        item->trigger = fs.trigger;
        item->deadband_type = fs.deadband_type;
        item->deadband = fs.deadband;
        item->subscription = &sub;
        // The queue size is clamped: 0 becomes 1, and a request above max_queue_size becomes
        // max_queue_size.
        item->queue_size = std::clamp<uint32_t>(queue_size, 1, config_.max_queue_size);
        item->discard_oldest = discard_oldest;
        // A negative or non-finite request takes the subscription's publishing interval. For
        // example, -1 with a 500 ms publishing interval gives 500.
        double revised =
            (sampling < 0 || !std::isfinite(sampling)) ? sub.publishing_interval : sampling;
        // Value attributes backed by a store slot are watched and fed by the store. Other dynamic
        // values are polled. Anything else keeps only the first value offered below.
        if (attribute == AttrValue && node->slot >= 0) {
            item->slot = node->slot;
            revised = std::max(revised, config_.min_sampling_interval_ms);
            // The table grows to cover both the whole store and this slot.
            if (slot_watchers_.size() <= static_cast<size_t>(node->slot))
                slot_watchers_.resize(
                    std::max(store_->size(), static_cast<size_t>(node->slot) + 1));
            // Appended: the watchers of a slot are offered its changes in creation order.
            MonitoredItem*& head = slot_watchers_[static_cast<size_t>(node->slot)];
            if (head == nullptr) {
                head = item.get();
            } else {
                // The list is walked to its tail so that creation order is kept. Each new watcher
                // costs one pass over the slot's current watchers.
                MonitoredItem* tail = head;
                while (tail->next_watcher != nullptr) tail = tail->next_watcher;
                tail->next_watcher = item.get();
                item->prev_watcher = tail;
            }
            // Watch first, then read: a change in between is logged, none is missed.
            store_->watch(static_cast<size_t>(node->slot));
            // The earlier read was only for validation. This re-read follows the watch, so no
            // change is lost between them.
            first = read_attribute(*node, attribute, ctx.session,
                                   static_cast<TimestampsToReturn>(ts), range);
        } else if (attribute == AttrValue && node->has_dynamic_value()) {
            item->polled = true;
            // Polled items sample no faster than the node's own minimum or 100 ms. A request of 20
            // ms on a node with minimum 0 becomes 100.
            revised = std::max({revised, node->minimum_sampling_interval, 100.0});
            item->next_sample =
                now + std::chrono::microseconds(static_cast<int64_t>(revised * 1000));
            sub.polled_items++;
        }
        // Every item is capped at 3600000 ms.
        item->sampling_interval = std::min(revised, 3600000.0);
        // The reference is taken before the move, because item is empty afterwards.
        MonitoredItem& ref = *item;
        sub.items.emplace(item->id, std::move(item));
        total_items_++;
        // The forced offer gives the client the current value as its first notification. It uses
        // the store's compact value when the slot can be read.
        if (ref.mode != MonitoringMode::Disabled) {
            ValueStore::Value pushed;
            if (ref.slot >= 0 && store_->read_value(static_cast<size_t>(ref.slot), pushed))
                ref.offer(pushed, true);
            else
                ref.offer(first, true);
        }

        result.monitored_item_id = ref.id;
        result.revised_sampling_interval = ref.sampling_interval;
        result.revised_queue_size = ref.queue_size;
    }
    return response;
}

ModifyMonitoredItemsResponse ServerCore::service_modify_monitored_items(
    RequestContext& ctx, const ModifyMonitoredItemsRequest& req) {
    Subscription& sub = subscription_of(*ctx.session, req.subscription_id);
    const uint32_t ts = req.timestamps_to_return;
    if (ts > 3) throw ServiceFault{status::BadTimestampsToReturnInvalid};
    check_operation_count(req.items_to_modify.size(), config_.max_monitored_items_per_call);
    ModifyMonitoredItemsResponse response;
    response.results.reserve(req.items_to_modify.size());
    for (const MonitoredItemModifyRequest& c : req.items_to_modify) {
        const uint32_t iid = c.monitored_item_id;
        const MonitoringParameters& params = c.requested_parameters;
        const uint32_t client_handle = params.client_handle;
        const double sampling = params.sampling_interval;
        const ExtensionObject& filter = params.filter;
        const uint32_t queue_size = params.queue_size;
        const bool discard_oldest = params.discard_oldest;
        MonitoredItemModifyResult& result = response.results.emplace_back();
        auto it = sub.items.find(iid);
        StatusCode rc = status::Good;
        // The node is looked up again so the new filter can be checked against the node's current
        // data type.
        const Node* node = it == sub.items.end() ? nullptr : space_.find(it->second->node);
        FilterSettings fs;
        if (it == sub.items.end())
            rc = status::BadMonitoredItemIdInvalid;
        else if (!node)
            rc = status::BadNodeIdUnknown;
        else
            rc = parse_filter(filter, it->second->attribute, *node, fs);
        if (rc != status::Good) {
            result.status_code = rc;
            continue;
        }
        // Every setting is overwritten. An omitted filter resets the trigger and deadband to the
        // defaults. The mode, node and attribute stay as they were.
        MonitoredItem& item = *it->second;
        item.client_handle = client_handle;
        item.timestamps = static_cast<TimestampsToReturn>(ts);
        item.trigger = fs.trigger;
        item.deadband_type = fs.deadband_type;
        item.deadband = fs.deadband;
        item.discard_oldest = discard_oldest;
        item.queue_size = std::clamp<uint32_t>(queue_size, 1, config_.max_queue_size);
        bool dropped = false;
        // Shrinking drops the oldest entries. Example: 5 queued and a new size of 3 removes two
        // from the front and flags the new front as overflow, unless the size is 1.
        while (item.queue.size() > item.queue_size) {
            item.queue.erase(item.queue.begin());
            sub.queued_notifications--;
            dropped = true;
        }
        if (dropped && item.queue_size > 1) item.queue.front().overflow = kOverflowBits;
        double revised =
            (sampling < 0 || !std::isfinite(sampling)) ? sub.publishing_interval : sampling;
        if (item.polled) revised = std::max({revised, node->minimum_sampling_interval, 100.0});
        // Unlike creation, the minimum sampling interval applies here to every item, polled or
        // not, and the 3600000 ms cap applies too.
        item.sampling_interval =
            std::min(std::max(revised, config_.min_sampling_interval_ms), 3600000.0);
        result.revised_sampling_interval = item.sampling_interval;
        result.revised_queue_size = item.queue_size;
    }
    return response;
}

SetMonitoringModeResponse ServerCore::service_set_monitoring_mode(
    RequestContext& ctx, const SetMonitoringModeRequest& req) {
    Subscription& sub = subscription_of(*ctx.session, req.subscription_id);
    const uint32_t mode = req.monitoring_mode;
    // An invalid mode fails the whole call before any item is touched.
    if (mode > 2) throw ServiceFault{status::BadMonitoringModeInvalid};
    check_operation_count(req.monitored_item_ids.size(), config_.max_monitored_items_per_call);
    SetMonitoringModeResponse response;
    response.results.reserve(req.monitored_item_ids.size());
    for (uint32_t iid : req.monitored_item_ids) {
        auto it = sub.items.find(iid);
        if (it == sub.items.end()) {
            response.results.push_back(status::BadMonitoredItemIdInvalid);
            continue;
        }
        MonitoredItem& item = *it->second;
        auto old = item.mode;
        item.mode = static_cast<MonitoringMode>(mode);
        // Disabling drops the queue and the reference value, so the item starts afresh when it is
        // enabled again.
        if (item.mode == MonitoringMode::Disabled) {
            sub.queued_notifications -= item.queue.size();
            item.queue.clear();
            item.has_last = false;
        } else if (old == MonitoringMode::Disabled) {
            ValueStore::Value pushed;
            if (item.slot >= 0 && store_->read_value(static_cast<size_t>(item.slot), pushed))
                item.offer(pushed, true);
            else if (const Node* node = space_.find(item.node))
                item.offer(read_attribute(*node, item.attribute, sub.session, item.timestamps),
                           true);
        }
        response.results.push_back(status::Good);
    }
    return response;
}

DeleteMonitoredItemsResponse ServerCore::service_delete_monitored_items(
    RequestContext& ctx, const DeleteMonitoredItemsRequest& req) {
    Subscription& sub = subscription_of(*ctx.session, req.subscription_id);
    check_operation_count(req.monitored_item_ids.size(), config_.max_monitored_items_per_call);
    DeleteMonitoredItemsResponse response;
    response.results.reserve(req.monitored_item_ids.size());
    // Results follow the request order. An id listed twice is deleted the first time and reported
    // as BadMonitoredItemIdInvalid the second.
    for (uint32_t iid : req.monitored_item_ids) {
        auto it = sub.items.find(iid);
        if (it == sub.items.end()) {
            response.results.push_back(status::BadMonitoredItemIdInvalid);
            continue;
        }
        remove_item(*it->second);
        response.results.push_back(status::Good);
    }
    return response;
}

}  // namespace ua
