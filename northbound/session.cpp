/*
 * Drives one northbound connection over a Transport. begin fixes three journal positions:
 * committed_ (durable), backlog_next_ (history before the births) and live_next_ (after them).
 * pump publishes history and then live changes in batches, up to a window of unacknowledged
 * messages. delivered matches each acknowledgment to its batch, and advance moves the durable
 * cursor only across a contiguous run of fully acknowledged batches. on_message handles Sparkplug
 * rebirth and write commands, whose statuses come back through the shared Answers list and go out
 * from publish_answers on the next pump. Expected order: begin after connecting, then pump
 * repeatedly, delivered for each acknowledged message id, and on_message for each received
 * message.
 */
#include "northbound/session.h"

#include <set>
#include <unordered_set>

#include "config/tags.h"

namespace velmord::northbound {

namespace {

constexpr const char* kNamespace = "spBv1.0";
constexpr const char* kRebirth = "Node Control/Rebirth";
constexpr uint64_t kRebirthAlias = 0;  // tag numbers, the other aliases, start at 1
// Status answered to every write command when no writer is wired.
constexpr uint32_t kBadNotWritable = 0x803B0000u;

// Wall-clock milliseconds since the epoch, the unit of every Sparkplug and JSON timestamp here.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Mirrors sparkplug_type_of, so a tag's journal kind and its Sparkplug type agree. Unknown codes
// fall back to Double.
journal::ValueKind kind_of(int32_t ua_type) {
    switch (ua_type) {
        case kUaBoolean:
            return journal::ValueKind::Boolean;
        case kUaInt32:
            return journal::ValueKind::Int32;
        case kUaUInt32:
            return journal::ValueKind::UInt32;
        case kUaUInt64:
            return journal::ValueKind::UInt64;
        case kUaString:
            return journal::ValueKind::Text;
        default:
            return journal::ValueKind::Double;
    }
}

Value value_of(const journal::Change& c) {
    Value v;
    v.kind = c.kind;
    v.number = c.number;
    v.u64 = c.u64;
    v.text = c.text;
    return v;
}

}  // namespace

// Tag numbers index l.tags directly, so slot 0 stays unused. Devices are created in order of their
// first tag. An empty id becomes "device<pos>" and a duplicate gets "_<pos>", so groups named Pump
// at positions 2 and 5 give "Pump" and "Pump_5". Tag names are made unique per device the same way
// with "_<tag number>". A tag whose Dev_pos is out of range (a negative one becomes huge after the
// cast) gets no device or name.
Layout layout_from_tag_table() {
    Layout l;
    auto& m = data_model();
    const int32_t n = m.count_tags;
    auto tags = snapshot_tags(1, n);
    l.tags.resize(static_cast<size_t>(n) + 1);
    std::vector<int32_t> device_of_pos(m.All_groups_OPC_UA.size(), -1);
    std::set<std::string> ids;
    std::vector<std::set<std::string>> names;
    for (int32_t no = 1; no <= n; ++no) {
        const auto& t = tags[static_cast<size_t>(no - 1)];
        Layout::Tag& lt = l.tags[static_cast<size_t>(no)];
        lt.ua_type = static_cast<int32_t>(t.UA_type);
        const size_t pos = static_cast<size_t>(t.Dev_pos);
        if (pos >= device_of_pos.size()) continue;
        if (device_of_pos[pos] < 0) {
            std::string id = topic_level(m.All_groups_OPC_UA[pos].Name);
            if (id.empty()) id = "device" + std::to_string(pos);
            if (ids.count(id)) id += "_" + std::to_string(pos);
            ids.insert(id);
            device_of_pos[pos] = static_cast<int32_t>(l.devices.size());
            l.devices.push_back({id, {}});
            names.emplace_back();
        }
        const int32_t d = device_of_pos[pos];
        lt.device = d;
        std::string name = utf8_text(t.Name);
        if (name.empty() || names[static_cast<size_t>(d)].count(name))
            name += "_" + std::to_string(no);
        names[static_cast<size_t>(d)].insert(name);
        lt.name = std::move(name);
        l.devices[static_cast<size_t>(d)].tags.push_back(no);
    }
    return l;
}

Session::Session(const ConnectionSettings& settings, const Layout& layout, ChangeSource& source,
                 Transport& transport, uint64_t bd_seq, TagWriter writer, SessionLimits limits)
    : s_(settings),
      layout_(layout),
      source_(source),
      transport_(transport),
      bd_seq_(bd_seq),
      writer_(std::move(writer)),
      limits_(limits),
      sparkplug_(settings.format == Format::sparkplug_b) {}

Session::~Session() = default;

// Group G, edge node E and type NBIRTH give "spBv1.0/G/NBIRTH/E".
std::string Session::node_topic(const ConnectionSettings& s, const char* type) {
    return std::string(kNamespace) + "/" + s.group_id + "/" + type + "/" + s.edge_node_id;
}

std::string Session::device_topic(const ConnectionSettings& s, const char* type,
                                  const std::string& device) {
    // JSON ignores the message type: the topic is "<prefix>/<edge node>/<device>".
    if (s.format == Format::json) return s.topic_prefix + "/" + s.edge_node_id + "/" + device;
    return node_topic(s, type) + "/" + device;
}

// Carries the same bdSeq metric as the NBIRTH, so a host can pair the death with that birth. It
// has no seq field.
std::string Session::ndeath_payload(uint64_t bd_seq) {
    OutMetric m;
    m.name = "bdSeq";
    m.datatype = kSpInt64;
    m.time_ms = now_ms();
    m.value.kind = journal::ValueKind::UInt64;
    m.value.u64 = bd_seq;
    return encode_sparkplug({m}, m.time_ms, std::nullopt);
}

std::vector<std::string> Session::subscriptions() const {
    // JSON connections take no commands. The "+" matches exactly one device level under DCMD.
    if (!sparkplug_) return {};
    return {node_topic(s_, "NCMD"), node_topic(s_, "DCMD") + "/+"};
}

// Returns the current number and wraps after 255 back to 0. births resets it to 0.
uint64_t Session::next_seq() {
    const uint64_t s = seq_;
    seq_ = (seq_ + 1) % 256;
    return s;
}

// A negative message id marks the session failed, and pump and publish_changes then stop sending.
// messages_ counts failed attempts too.
int Session::send(const std::string& topic, const std::string& payload) {
    const int mid = transport_.publish(topic, payload, s_.qos);
    if (mid < 0) failed_ = true;
    ++messages_;
    return mid;
}

// The metric carries only the alias (the tag number). Births add the name themselves.
OutMetric Session::metric_of(int32_t tag_no, const Value& v, bool good, bool is_null,
                             int64_t time_ms) const {
    OutMetric m;
    m.alias = static_cast<uint64_t>(tag_no);
    m.datatype = sparkplug_type_of(layout_.tags[static_cast<size_t>(tag_no)].ua_type);
    m.time_ms = time_ms;
    m.good = good;
    m.is_null = is_null;
    m.value = v;
    return m;
}

// NBIRTH goes out first with seq 0, followed by one DBIRTH per device. The values come from a
// fresh snapshot of the tag table, not from the journal. Every metric in a birth carries the
// quality property.
void Session::births() {
    seq_ = 0;
    const int64_t now = now_ms();
    OutMetric bd;
    bd.name = "bdSeq";
    bd.datatype = kSpInt64;
    bd.time_ms = now;
    bd.value.kind = journal::ValueKind::UInt64;
    bd.value.u64 = bd_seq_;
    OutMetric rebirth;
    rebirth.name = kRebirth;
    rebirth.alias = kRebirthAlias;
    rebirth.datatype = kSpBoolean;
    rebirth.time_ms = now;
    rebirth.value.kind = journal::ValueKind::Boolean;
    rebirth.value.number = 0;
    send(node_topic(s_, "NBIRTH"), encode_sparkplug({bd, rebirth}, now, next_seq()));

    const auto tags = snapshot_tags(1, static_cast<int32_t>(layout_.tags.size()) - 1);
    for (const auto& dev : layout_.devices) {
        std::vector<OutMetric> metrics;
        metrics.reserve(dev.tags.size());
        for (int32_t no : dev.tags) {
            // The snapshot starts at tag 1, so tag no sits at index no - 1.
            const auto& t = tags[static_cast<size_t>(no - 1)];
            Value v;
            v.kind = kind_of(static_cast<int32_t>(t.UA_type));
            v.number = t.Value;
            v.u64 = t.Value_u64;
            v.text = t.Str_value;
            const bool good = t.Quality == kQualityGood;
            const int64_t stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      t.Stamp.time_since_epoch())
                                      .count();
            // A tag that never had a value is announced without one.
            OutMetric m = metric_of(no, v, good, !good && stamp == 0, stamp != 0 ? stamp : now);
            // Births send name and alias together, so later DDATA can use the alias alone.
            m.name = layout_.tags[static_cast<size_t>(no)].name;
            m.quality = true;
            metrics.push_back(std::move(m));
        }
        send(device_topic(s_, "DBIRTH", dev.id), encode_sparkplug(metrics, now, next_seq()));
    }
}

// Example for Sparkplug: a durable position of 100 and a journal at 150 give a historical backlog
// from 100 to 150 and live changes from 150. For JSON, birth_seq_ equals committed_, so there is
// no separate backlog.
void Session::begin() {
    begun_ = true;
    committed_ = source_.position();
    backlog_next_ = committed_;
    if (sparkplug_) {
        // Changes flushed before the births are history: the births carry the current values.
        birth_seq_ = std::max(source_.last_seq(), committed_);
        births();
    } else {
        birth_seq_ = committed_;  // one stream, in journal order
    }
    live_next_ = birth_seq_;
}

// With a limit (backlog), only changes up to it count. The batch ends at the limit when a change
// lies past it or the read came back short; otherwise it ends at the last change read. Example:
// read_batch 100, limit 150 and changes 101..200 give count 50 and end 150. An empty backlog read
// still registers a batch that ends at the limit, and it commits at once. Live reads with nothing
// new return false.
bool Session::publish_batch(uint64_t& next, uint64_t limit, bool historical) {
    const auto changes = source_.read(next, limits_.read_batch);
    size_t count = changes.size();
    uint64_t end = 0;
    if (limit != 0) {
        count = 0;
        while (count < changes.size() && changes[count].seq <= limit) ++count;
        end = (count < changes.size() || changes.size() < limits_.read_batch)
                  ? limit
                  : changes[count - 1].seq;
    } else {
        if (changes.empty()) return false;
        end = changes.back().seq;
    }
    const uint64_t key = next;
    // The batch is registered under its start position before sending, so flush can count each
    // message against it.
    batches_[key] = Batch{end, 0};
    publish_changes(key, changes, count, historical);
    next = end;
    // Called right away so a batch with no messages (every change skipped) commits without waiting
    // for an acknowledgment.
    advance();
    return true;
}

// Changes are buffered per device. A Sparkplug device flushes when it reaches metrics_per_message.
// A JSON device also flushes before a tag repeats, since object keys must be unique: changes to
// tags 5, 6 and 5 give one message {5,6} and then one {5}.
void Session::publish_changes(uint64_t key, const std::vector<journal::Change>& changes,
                              size_t count, bool historical) {
    // One message per device (and per metrics_per_message), changes of a device in journal order.
    struct Pending {
        std::vector<OutMetric> metrics;
        std::vector<JsonEntry> entries;
        std::unordered_set<int32_t> in_json;  // a JSON object keeps one entry per tag
    };
    std::vector<Pending> pending(layout_.devices.size());
    Batch& batch = batches_[key];
    auto flush = [&](size_t d) {
        Pending& p = pending[d];
        std::string payload;
        const int64_t now = now_ms();
        if (sparkplug_) {
            if (p.metrics.empty()) return;
            payload = encode_sparkplug(p.metrics, now, next_seq());
            published_changes_ += p.metrics.size();
            p.metrics.clear();
        } else {
            if (p.entries.empty()) return;
            payload = encode_json(p.entries);
            published_changes_ += p.entries.size();
            p.entries.clear();
            p.in_json.clear();
        }
        const int mid = send(device_topic(s_, "DDATA", layout_.devices[d].id), payload);
        if (mid >= 0) {
            // Each accepted message id maps back to its batch, and delivered decrements that
            // batch's count.
            mids_[mid] = key;
            ++batch.pending;
        }
    };
    for (size_t i = 0; i < count && !failed_; ++i) {
        const journal::Change& c = changes[i];
        const int32_t no = source_.tag_no_of(c.tag_id);
        // Changes to tags outside the layout or without a device are dropped, but they are still
        // covered by the batch's end position.
        if (no <= 0 || static_cast<size_t>(no) >= layout_.tags.size()) continue;
        const int32_t dev = layout_.tags[static_cast<size_t>(no)].device;
        if (dev < 0) continue;
        const size_t d = static_cast<size_t>(dev);
        Pending& p = pending[d];
        if (sparkplug_) {
            OutMetric m = metric_of(no, value_of(c), c.good, false, c.time_ms);
            m.historical = historical;
            p.metrics.push_back(std::move(m));
            if (p.metrics.size() >= limits_.metrics_per_message) flush(d);
        } else {
            if (p.in_json.count(no) || p.entries.size() >= limits_.metrics_per_message) flush(d);
            JsonEntry e;
            e.name = layout_.tags[static_cast<size_t>(no)].name;
            e.good = c.good;
            e.time_ms = c.time_ms;
            e.value = value_of(c);
            p.entries.push_back(std::move(e));
            p.in_json.insert(no);
        }
    }
    for (size_t d = 0; d < pending.size() && !failed_; ++d) flush(d);
    // A batch not wholly handed over must never count as delivered.
    if (failed_) ++batch.pending;
}

// Example: committed 100 with batches {100 ending at 150, pending 0} and {150 ending at 200,
// pending 2} moves the cursor to 150 and stops. A batch not starting at committed_ also stops the
// chain, so backlog and live batches can finish in any order without leaving a gap. The journal is
// committed only when the position moved.
void Session::advance() {
    const uint64_t before = committed_;
    while (!batches_.empty()) {
        auto it = batches_.begin();
        if (it->first != committed_ || it->second.pending != 0) break;
        committed_ = it->second.last;
        batches_.erase(it);
    }
    if (committed_ != before) source_.commit(committed_);
}

void Session::delivered(int mid) {
    auto it = mids_.find(mid);
    // Ids not tracked here, such as births and command answers, never affect the cursor.
    if (it == mids_.end()) return;  // births, answers
    auto b = batches_.find(it->second);
    mids_.erase(it);
    if (b == batches_.end()) return;
    if (b->second.pending > 0) --b->second.pending;
    advance();
}

// Pending command answers go out first. The loop then alternates between a backlog batch and a
// live batch until the window of unacknowledged messages is full, sending fails, or neither has
// anything to send. Returns whether any batch was published.
bool Session::pump() {
    if (!begun_ || failed_) return false;
    publish_answers();
    bool progressed = false;
    while (!failed_ && mids_.size() < limits_.window) {
        bool any = false;
        if (backlog_next_ < birth_seq_) any = publish_batch(backlog_next_, birth_seq_, true);
        if (!failed_ && mids_.size() < limits_.window && live_due())
            any = publish_batch(live_next_, 0, false) || any;
        if (!any) break;
        progressed = true;
    }
    return progressed;
}

// Gathers live changes: they go out once read_batch of them are waiting, or once live_gather has
// passed since waiting changes were first seen. With read_batch 100, ten waiting changes are sent
// after live_gather and a hundred at once.
bool Session::live_due() {
    const uint64_t last = source_.last_seq();
    if (last <= live_next_) {
        live_since_.reset();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!live_since_) live_since_ = now;
    if (last - live_next_ < limits_.read_batch && now - *live_since_ < limits_.live_gather)
        return false;
    live_since_.reset();
    return true;
}

// Time until gathered live changes become due, or nullopt when none are waiting. Rounded up so a
// caller sleeping this long does not wake just before they are due.
std::optional<std::chrono::milliseconds> Session::live_due_in() const {
    if (!live_since_) return std::nullopt;
    const auto left = *live_since_ + limits_.live_gather - std::chrono::steady_clock::now();
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(left));
}

// True once the backlog is fully handed over and the window still has room.
bool Session::idle() const {
    return begun_ && backlog_next_ >= birth_seq_ && mids_.size() < limits_.window;
}

void Session::on_message(const std::string& topic, const void* payload, size_t size) {
    if (!sparkplug_ || !begun_) return;
    std::vector<InMetric> metrics;
    if (topic == node_topic(s_, "NCMD")) {
        if (!decode_sparkplug(payload, size, metrics)) return;
        for (const auto& m : metrics) {
            // A rebirth request matches by name, or by alias 0 when sent without a name. Only a
            // boolean true triggers births, and births restart seq at 0.
            const bool is_rebirth = m.name == kRebirth || (m.name.empty() && m.alias &&
                                                            *m.alias == kRebirthAlias);
            if (is_rebirth && m.kind == InMetric::Kind::boolean && m.boolean) {
                births();
                return;
            }
        }
        return;
    }
    const std::string prefix = node_topic(s_, "DCMD") + "/";
    if (topic.compare(0, prefix.size(), prefix) != 0) return;
    const std::string device = topic.substr(prefix.size());
    int32_t dev = -1;
    for (size_t d = 0; d < layout_.devices.size(); ++d)
        if (layout_.devices[d].id == device) dev = static_cast<int32_t>(d);
    if (dev < 0 || !decode_sparkplug(payload, size, metrics)) return;
    for (const auto& m : metrics) {
        int32_t no = 0;
        // The alias is preferred when it is in range and belongs to this device. Otherwise the
        // name is looked up among the device's tags. A metric matching neither is ignored.
        if (m.alias && *m.alias >= 1 && *m.alias < layout_.tags.size() &&
            layout_.tags[static_cast<size_t>(*m.alias)].device == dev) {
            no = static_cast<int32_t>(*m.alias);
        } else if (!m.name.empty()) {
            for (int32_t t : layout_.devices[static_cast<size_t>(dev)].tags)
                if (layout_.tags[static_cast<size_t>(t)].name == m.name) no = t;
        }
        if (no == 0) continue;  // no such metric on this device
        WrittenValue w;
        std::string text;
        switch (m.kind) {
            case InMetric::Kind::boolean:
                w.bool_value = m.boolean;
                w.int_value = m.boolean ? 1 : 0;
                w.double_value = m.boolean ? 1 : 0;
                break;
            case InMetric::Kind::uint32: {
                // Datatypes 1 to 4, which include kSpInt32 and kSpInt64, are read as signed
                // 32-bit. So bits 0xFFFFFFFF give -1.0 with datatype 3 and 4294967295.0 with
                // datatype 7.
                const bool is_signed = m.datatype >= 1 && m.datatype <= 4;
                const double d = is_signed ? static_cast<double>(static_cast<int32_t>(m.u64))
                                           : static_cast<double>(static_cast<uint32_t>(m.u64));
                w.int_value = static_cast<int32_t>(m.u64);
                w.bool_value = m.u64 != 0;
                w.double_value = d;
                break;
            }
            case InMetric::Kind::uint64: {
                const bool is_signed = m.datatype == kSpInt64;
                const double d = is_signed ? static_cast<double>(static_cast<int64_t>(m.u64))
                                           : static_cast<double>(m.u64);
                w.int_value = static_cast<int32_t>(m.u64);
                w.bool_value = m.u64 != 0;
                w.double_value = d;
                break;
            }
            case InMetric::Kind::floating:
                w.double_value = m.number;
                w.bool_value = m.number != 0;
                // Out of range and NaN both fail the test and give int_value 0, which avoids an
                // undefined conversion.
                w.int_value = m.number >= -2147483648.0 && m.number <= 2147483647.0
                                  ? static_cast<int32_t>(m.number)
                                  : 0;
                break;
            case InMetric::Kind::text:
                text = m.text;
                // text lives only for this loop iteration, so w.text points at valid memory only
                // while writer_ runs.
                w.text = &text;
                break;
            case InMetric::Kind::none:
                continue;
        }
        // The callback holds only a weak reference and locks the list's mutex. A status arriving
        // after this Session and its Answers are gone is dropped.
        std::weak_ptr<Answers> answers = answers_;
        WriteDone done = [answers, no](uint32_t status) {
            if (auto a = answers.lock()) {
                std::lock_guard<std::mutex> g(a->mutex);
                a->list.push_back({no, status});
            }
        };
        if (writer_)
            writer_(no, w, std::move(done));
        else
            done(kBadNotWritable);
    }
}

// The list is swapped out under the lock, so the mutex is held only briefly. Each answer rereads
// the tag's current value and carries the status as Write_status. Answers go out as one DDATA per
// device, and their message ids are not tracked for commits.
void Session::publish_answers() {
    std::vector<Answer> list;
    {
        std::lock_guard<std::mutex> g(answers_->mutex);
        list.swap(answers_->list);
    }
    if (list.empty()) return;
    const int64_t now = now_ms();
    std::vector<std::vector<OutMetric>> by_device(layout_.devices.size());
    for (const Answer& a : list) {
        const auto t = snapshot_tag(a.tag_no);
        Value v;
        v.kind = kind_of(static_cast<int32_t>(t.UA_type));
        v.number = t.Value;
        v.u64 = t.Value_u64;
        v.text = t.Str_value;
        OutMetric m = metric_of(a.tag_no, v, t.Quality == kQualityGood, false, now);
        m.write_status = a.status;
        // The device index is non-negative because on_message accepted the tag only after finding
        // it on a device.
        by_device[static_cast<size_t>(layout_.tags[static_cast<size_t>(a.tag_no)].device)]
            .push_back(std::move(m));
    }
    for (size_t d = 0; d < by_device.size(); ++d)
        if (!by_device[d].empty())
            send(device_topic(s_, "DDATA", layout_.devices[d].id),
                 encode_sparkplug(by_device[d], now, next_seq()));
}

}  // namespace velmord::northbound
