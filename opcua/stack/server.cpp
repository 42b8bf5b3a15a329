/*
 * Runs the protocol core of an OPC UA server: it fills the standard server nodes from the
 * configuration, keeps connections, sessions and subscriptions, and turns each incoming request
 * into one response. handle_request decodes the type and header, finds the service in a fixed
 * table, checks the session that service needs and runs a typed handler that decodes the body
 * whole and encodes the reply, or sends a service fault. tick is the timer: it runs housekeeping
 * when due, feeds value changes pushed by the store to monitored items, settles writes and runs
 * the publishing cycles held in a heap by due time, returning how long the caller may sleep.
 * Channel security and client certificate checks follow the configured policies and modes.
 */
#include "server.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "crypto.h"
#include "trust_store.h"

namespace ua {

using Clock = std::chrono::steady_clock;

namespace {
// Encodes the BuildInfo fields in wire order; the body serves both as the BuildInfo node's value
// and, copied raw, inside each ServerStatus value.
ExtensionObject build_info_object(const ServerConfig& c, DateTime build_date) {
    Encoder b;
    b.string(c.product_uri);
    b.string(c.manufacturer_name);
    b.string(c.product_name);
    b.string(c.software_version);
    b.string(c.build_number);
    b.datetime(build_date);
    ExtensionObject eo;
    eo.type_id = ns0(id::BuildInfo_Encoding);
    eo.encoding = ExtensionObject::Encoding::Binary;
    eo.body = b.take();
    return eo;
}
}  // namespace

// Both keeps both timestamps; Server and Neither drop the source one, Source and Neither the
// server one, each with its picoseconds.
void apply_timestamps(DataValue& dv, TimestampsToReturn ts) {
    if (ts == TimestampsToReturn::Server || ts == TimestampsToReturn::Neither) {
        dv.has_source_timestamp = false;
        dv.source_picoseconds = 0;
    }
    if (ts == TimestampsToReturn::Source || ts == TimestampsToReturn::Neither) {
        dv.has_server_timestamp = false;
        dv.server_picoseconds = 0;
    }
}

// With no store given the server makes and owns one; store_ points at the store in use either way.
// The start time is taken before fill_server_nodes, which writes it into the status nodes, and
// namespace 0 must exist first because values are set only on nodes found.
ServerCore::ServerCore(ServerConfig config, ValueStore* store)
    : config_(std::move(config)), store_(store) {
    if (!store_) {
        own_store_ = std::make_unique<ValueStore>();
        store_ = own_store_.get();
    }
    start_time_ = now_datetime();
    space_.build_namespace0();
    fill_server_nodes();
}

// Defined here, where TrustStore is a complete type.
ServerCore::~ServerCore() {
    // Results that come after us find no loop to wake and no write to settle.
    set_wake({});
    // The store may outlive this server (a restart): its slots stop logging for our items.
    for (size_t slot = 0; slot < slot_watchers_.size(); ++slot)
        for (MonitoredItem* w = slot_watchers_[slot]; w != nullptr; w = w->next_watcher)
            store_->unwatch(slot);
}

// The callback is swapped under the write inbox's mutex, the one guarding the rest of that inbox;
// the destructor passes an empty function so nothing is woken afterwards.
void ServerCore::set_wake(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(write_inbox_->mutex);
    write_inbox_->wake = std::move(wake);
}

// The DER bytes are kept beside the certificate; a null certificate leaves them empty, and offers
// then refuses every policy but None.
void ServerCore::set_certificate(std::shared_ptr<::ServerCertificate> cert) {
    certificate_ = std::move(cert);
    certificate_der_ = certificate_ ? certificate_->der : std::string();
}

void ServerCore::fill_server_nodes() {
    // Ids of nodes not in the address space are skipped silently.
    auto set = [&](uint32_t nid, Variant v) {
        if (Node* n = space_.find(ns0(nid))) n->ext().value = std::move(v);
    };
    // Index 0 is the standard namespace and 1 the application URI, so the configured namespace at
    // position i gets index i + 2.
    std::vector<std::string> namespaces = {"http://opcfoundation.org/UA/", config_.application_uri};
    namespaces.insert(namespaces.end(), config_.namespaces.begin(), config_.namespaces.end());
    set(id::NamespaceArray, Variant::strings(namespaces));
    set(id::ServerArray, Variant::strings({config_.application_uri}));
    set(id::ServerProfileArray,
        Variant::strings({"http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017"}));
    set(id::ServerStatus_StartTime, Variant::datetime(start_time_));
    set(id::ServerStatus_State, Variant::int32(0));
    // The start time serves as build date, the same value in the BuildInfo structure and its
    // BuildDate child.
    DateTime build_date = start_time_;
    set(id::ServerStatus_BuildInfo, Variant::extension(build_info_object(config_, build_date)));
    set(id::BuildInfo_ProductUri, Variant::string(config_.product_uri));
    set(id::BuildInfo_ManufacturerName, Variant::string(config_.manufacturer_name));
    set(id::BuildInfo_ProductName, Variant::string(config_.product_name));
    set(id::BuildInfo_SoftwareVersion, Variant::string(config_.software_version));
    set(id::BuildInfo_BuildNumber, Variant::string(config_.build_number));
    set(id::BuildInfo_BuildDate, Variant::datetime(build_date));
    set(id::MaxBrowseContinuationPoints, Variant::uint16(config_.max_browse_continuation_points));
    set(id::MaxArrayLength, Variant::uint32(static_cast<uint32_t>(kMaxArrayElements)));
    set(id::MaxStringLength, Variant::uint32(static_cast<uint32_t>(kMaxStringLength)));
    set(id::MaxNodesPerRead, Variant::uint32(config_.max_nodes_per_read));
    set(id::MaxNodesPerWrite, Variant::uint32(config_.max_nodes_per_write));
    set(id::MaxNodesPerBrowse, Variant::uint32(config_.max_nodes_per_browse));
    set(id::MaxNodesPerRegisterNodes, Variant::uint32(config_.max_nodes_per_register));
    set(id::MaxNodesPerTranslateBrowsePathsToNodeIds,
        Variant::uint32(config_.max_nodes_per_translate));
    set(id::MaxMonitoredItemsPerCall, Variant::uint32(config_.max_monitored_items_per_call));
    if (Node* n = space_.find(ns0(id::ServerStatus_CurrentTime))) {
        // Evaluated on each read, so the node reports the clock of that moment; 100 ms is the
        // fastest sampling it advertises.
        n->ext().dynamic = [] { return Variant::datetime(now_datetime()); };
        n->minimum_sampling_interval = 100;
    }
    if (Node* n = space_.find(ns0(id::ServerStatus))) {
        DateTime start = start_time_;
        ExtensionObject build = build_info_object(config_, build_date);
        // Captures copies of the start time and build info rather than this. Fields follow
        // ServerStatusDataType order: start time, current time, state, build info, seconds till
        // shutdown, shutdown reason.
        n->ext().dynamic = [start, build] {
            Encoder b;
            b.datetime(start);
            b.datetime(now_datetime());
            b.i32(0);  // Running
            b.raw(build.body);
            b.u32(0);
            b.localized_text(LocalizedText());
            ExtensionObject eo;
            eo.type_id = ns0(id::ServerStatusDataType_Encoding);
            eo.encoding = ExtensionObject::Encoding::Binary;
            eo.body = b.take();
            return Variant::extension(std::move(eo));
        };
    }
}

// ---------------------------------------------------------------- connections

Connection& ServerCore::open_connection() {
    // Ids come from a counter and are not reused. The new connection's deadline may be earlier
    // than the planned housekeeping, so housekeeping_by pulls the pass forward to enforce it.
    uint64_t cid = next_connection_id_++;
    auto conn = std::make_unique<Connection>(*this, cid);
    Connection& ref = *conn;
    connections_.emplace(cid, std::move(conn));
    housekeeping_by(ref.next_deadline());
    return ref;
}

Connection* ServerCore::connection(uint64_t cid) {
    auto it = connections_.find(cid);
    return it == connections_.end() ? nullptr : it->second.get();
}

// Sessions on the closed channel survive, detached: connection 0 marks them as on no channel,
// orphaned_since records when, and their queued Publish requests are dropped since no channel is
// left to answer them on.
void ServerCore::on_channel_closed(Connection& c) {
    auto now = Clock::now();
    for (auto& [token, s] : sessions_) {
        if (s->connection != c.id()) continue;
        s->connection = 0;
        s->orphaned_since = now;
        s->publish_queue.clear();
    }
}

uint64_t ServerCore::connection_to_give_way(Clock::time_point now,
                                            std::chrono::milliseconds min_age,
                                            const std::string& newcomer) const {
    // The address that holds the most connections gives up one that has never carried a
    // session: many idle connections from a few addresses make room for others. Of that
    // address, a connection that has sent nothing yet goes first, whatever its age (a flood
    // of such sockets is always young); one that has started its set-up goes only once it is
    // older than min_age, the oldest first.
    std::map<std::string, size_t> per_peer;
    // Counts every connection per address, including those that carry sessions or are closing and
    // so cannot themselves be chosen.
    for (const auto& [cid, c] : connections_) per_peer[c->peer()]++;
    const Connection* victim = nullptr;
    size_t victim_count = 0;
    // Orders candidates of equal count: one not yet heard from comes before one that has, then the
    // earlier created.
    auto before = [](const Connection& a, const Connection& b) {
        if (a.heard_from() != b.heard_from()) return !a.heard_from();
        return a.created() < b.created();
    };
    for (const auto& [cid, c] : connections_) {
        if (c->had_session() || c->closing()) continue;
        // Heard-from connections younger than min_age are spared; silent ones qualify at any age.
        if (c->heard_from() && now - c->created() < min_age) continue;
        size_t count = per_peer[c->peer()];
        if (!victim || count > victim_count || (count == victim_count && before(*c, *victim))) {
            victim = c.get();
            victim_count = count;
        }
    }
    // Only for a newcomer whose address then still holds fewer: addresses with equal shares
    // cannot push each other out in turn.
    if (!victim || per_peer[newcomer] + 1 >= victim_count) return 0;
    return victim->id();
}

// An unknown id is ignored. Sessions are detached first, and the connection leaves touched_ before
// it is destroyed so no pointer to it stays there.
void ServerCore::close_connection(uint64_t cid) {
    auto it = connections_.find(cid);
    if (it == connections_.end()) return;
    on_channel_closed(*it->second);
    if (it->second->in_touched_list())
        touched_.erase(std::remove(touched_.begin(), touched_.end(), it->second.get()),
                       touched_.end());
    connections_.erase(it);
}

Session* ServerCore::find_session(const NodeId& token) {
    auto it = sessions_.find(token);
    return it == sessions_.end() ? nullptr : it->second.get();
}

// Subscriptions are deleted one at a time from the front; the loop ends only because each call
// removes its entry from the session.
void ServerCore::delete_session(Session& s) {
    // Answer the queued Publish requests so the client does not wait for them.
    answer_publish_error(s, status::BadSessionClosed);
    while (!s.subscriptions.empty()) delete_subscription(*s.subscriptions.begin()->second);
    // Copied because erase destroys the session whose key a reference would point into.
    NodeId token = s.authentication_token;
    sessions_.erase(token);
}

// ---------------------------------------------------------------- dispatch

namespace {
// What a service needs: nothing, a session bound to this channel, or such a session that is also
// activated.
enum class NeedsSession { No, Created, Activated };
using Handler = void (*)(ServerCore&, RequestContext&, Decoder&, Encoder&);
struct ServiceEntry {
    uint32_t request_type;
    NeedsSession session;
    Handler handler;
};

// The rest of a request after its header (which dispatch has read), decoded whole: a
// malformed element anywhere refuses the request before the service has done anything.
template <typename Request>
Request decode_request(RequestContext& ctx, Decoder& d) {
    // The header dispatch already decoded is copied in, then the fold reads the remaining fields
    // in declaration order; leftover bytes refuse the request.
    Request request;
    request.fields([&](RequestHeader& header, auto&&... rest) {
        header = ctx.header;
        (get(d, rest), ...);
    });
    if (!d.at_end()) throw DecodeError(status::BadDecodingError, "trailing bytes");
    return request;
}

// A service on typed messages: the request decoded whole, the response sent with the
// request's handle.
template <auto Service>
struct Typed;
template <typename Request, typename Response,
          Response (ServerCore::*Service)(RequestContext&, const Request&)>
struct Typed<Service> {
    // A deferred service writes nothing here. Otherwise the response type id goes first, then the
    // body with a fresh timestamp and the request's handle.
    static void run(ServerCore& core, RequestContext& ctx, Decoder& d, Encoder& e) {
        Request request = decode_request<Request>(ctx, d);
        Response response = (core.*Service)(ctx, request);
        if (ctx.deferred) return;  // answered when its results are in (Write)
        response.header.timestamp = now_datetime();
        response.header.request_handle = ctx.header.request_handle;
        e.node_id(NodeId(0, Response::kTypeId));
        response.encode(e);
    }
};

// Publish is answered later, by a publishing cycle.
void publish(ServerCore& core, RequestContext& ctx, Decoder& d, Encoder&) {
    // Deferred unconditionally, so dispatch sends nothing now.
    core.service_publish(ctx, decode_request<PublishRequest>(ctx, d));
    ctx.deferred = true;
}

// Request type → handler → whether it needs a session (and an activated one).
constexpr ServiceEntry kServices[] = {
    {id::FindServersRequest, NeedsSession::No, &Typed<&ServerCore::service_find_servers>::run},
    {id::GetEndpointsRequest, NeedsSession::No, &Typed<&ServerCore::service_get_endpoints>::run},
    {id::CreateSessionRequest, NeedsSession::No, &Typed<&ServerCore::service_create_session>::run},
    {id::ActivateSessionRequest, NeedsSession::No,
     &Typed<&ServerCore::service_activate_session>::run},
    {id::CloseSessionRequest, NeedsSession::Created,
     &Typed<&ServerCore::service_close_session>::run},
    {id::BrowseRequest, NeedsSession::Activated, &Typed<&ServerCore::service_browse>::run},
    {id::BrowseNextRequest, NeedsSession::Activated, &Typed<&ServerCore::service_browse_next>::run},
    {id::TranslateBrowsePathsRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_translate>::run},
    {id::RegisterNodesRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_register_nodes>::run},
    {id::UnregisterNodesRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_unregister_nodes>::run},
    {id::ReadRequest, NeedsSession::Activated, &Typed<&ServerCore::service_read>::run},
    {id::WriteRequest, NeedsSession::Activated, &Typed<&ServerCore::service_write>::run},
    {id::CreateSubscriptionRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_create_subscription>::run},
    {id::ModifySubscriptionRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_modify_subscription>::run},
    {id::SetPublishingModeRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_set_publishing_mode>::run},
    {id::DeleteSubscriptionsRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_delete_subscriptions>::run},
    {id::CreateMonitoredItemsRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_create_monitored_items>::run},
    {id::ModifyMonitoredItemsRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_modify_monitored_items>::run},
    {id::SetMonitoringModeRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_set_monitoring_mode>::run},
    {id::DeleteMonitoredItemsRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_delete_monitored_items>::run},
    {id::RepublishRequest, NeedsSession::Activated, &Typed<&ServerCore::service_republish>::run},
    {id::PublishRequest, NeedsSession::Activated, &publish},
    {id::HistoryReadRequest, NeedsSession::Activated,
     &Typed<&ServerCore::service_history_read>::run},
};

// Only numeric ids in namespace 0 can match; the table is searched linearly and an unknown type
// yields null.
const ServiceEntry* find_service(const NodeId& type) {
    if (type.ns != 0 || type.kind != NodeId::Kind::Numeric) return nullptr;
    for (const ServiceEntry& s : kServices)
        if (s.request_type == type.numeric) return &s;
    return nullptr;
}
}  // namespace

void ServerCore::handle_request(Connection& c, uint32_t request_id, std::string_view message) {
    Decoder d(message);
    RequestContext ctx{c, request_id, {}, nullptr};
    // Stays 0 until the header decodes, so a fault in the type or header is sent with handle 0.
    uint32_t handle = 0;
    try {
        NodeId type = d.node_id();
        ctx.header = decode_request_header(d);
        handle = ctx.header.request_handle;
        const ServiceEntry* service = find_service(type);
        if (!service) throw ServiceFault{status::BadServiceUnsupported};
        if (service->session != NeedsSession::No) {
            // Checked in order: the token must name a session, that session must be on this
            // channel, and if required it must be activated; each failure is its own fault.
            Session* s = find_session(ctx.header.authentication_token);
            if (!s) throw ServiceFault{status::BadSessionIdInvalid};
            if (s->connection != c.id()) throw ServiceFault{status::BadSecureChannelIdInvalid};
            if (service->session == NeedsSession::Activated && !s->activated)
                throw ServiceFault{status::BadSessionNotActivated};
            // Any request that passes these checks counts as activity for the session timeout, set
            // before the service runs.
            s->last_activity = Clock::now();
            ctx.session = s;
        }
        Encoder e;
        service->handler(*this, ctx, d, e);
        if (ctx.deferred) return;  // answered later
        c.send_response(request_id, handle, e.take());
    } catch (const ServiceFault& f) {
        c.send_response(request_id, handle, encode_service_fault(handle, f.code));
    } catch (const DecodeError& err) {
        c.send_response(request_id, handle, encode_service_fault(handle, status::BadDecodingError));
    } catch (const std::exception& err) {
        // A fault of our own (out of memory, the random source failing): this request fails,
        // the channel and the server go on.
        log(std::string("internal error in a request: ") + err.what());
        // Every path sends exactly one response, except a deferred request, which is answered
        // later.
        c.send_response(request_id, handle, encode_service_fault(handle, status::BadInternalError));
    }
}

// ---------------------------------------------------------------- timers

void ServerCore::housekeeping(Clock::time_point now) {
    // Atomic counters refreshed each pass; relaxed order suffices since each value stands alone.
    stats_->sessions.store(sessions_.size(), std::memory_order_relaxed);
    stats_->subscriptions.store(subscriptions_by_id_.size(), std::memory_order_relaxed);
    stats_->monitored_items.store(total_items_, std::memory_order_relaxed);
    // The next pass comes at the earliest time-out found here, and at least this often:
    // activity only moves time-outs later, and what starts a new one brings the pass forward
    // (housekeeping_by); the bound covers the rest (a request left unfinished).
    auto next = now + std::chrono::milliseconds(500);
    // Converts a millisecond count held as double to the clock's duration.
    auto ms = [](double v) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(v));
    };
    for (auto& [cid, c] : connections_) c->check_expiry(now);

    for (auto it = sessions_.begin(); it != sessions_.end();) {
        Session& s = *it->second;
        // The iterator moves on before the session may be deleted, since erasing invalidates it.
        ++it;
        auto idle = std::chrono::duration<double, std::milli>(now - s.last_activity).count();
        auto age = std::chrono::duration<double, std::milli>(now - s.created).count();
        // An unactivated session closes once its age passes the set-up limit; any session closes
        // once idle beyond its own timeout.
        if (!s.activated && age > config_.unactivated_session_timeout_ms) {
            log("session \"" + s.name + "\" closed: never activated");
            delete_session(s);
            continue;
        }
        if (idle > s.timeout_ms) {
            log("session \"" + s.name + "\" timed out");
            delete_session(s);
            continue;
        }
        // Wakes 1 ms after the limit because the checks are strict: with timeout 10000 ms and last
        // activity at t, the pass at t + 10001 ms finds idle 10001 > 10000.
        next = std::min(next, s.last_activity + ms(s.timeout_ms) + std::chrono::milliseconds(1));
        if (!s.activated)
            next = std::min(next, s.created + ms(config_.unactivated_session_timeout_ms) +
                                      std::chrono::milliseconds(1));
    }
    // Secure channels that carry no activated session are closed after the set-up time-out.
    active_connections_.clear();
    // Channels of activated sessions go into a reused vector, sorted so each connection's lookup
    // below is a binary search.
    for (auto& [token, s] : sessions_)
        if (s->activated && s->connection) active_connections_.push_back(s->connection);
    std::sort(active_connections_.begin(), active_connections_.end());
    for (auto& [cid, c] : connections_) {
        c->check_session(
            std::binary_search(active_connections_.begin(), active_connections_.end(), cid), now);
        next = std::min(next, c->next_deadline());
    }
    // Never less than 1 ms ahead, so a time-out already passed does not run housekeeping on every
    // tick.
    next_housekeeping_ = std::max(next, now + std::chrono::milliseconds(1));
}

// Drains the store's changes into the reused changes_ buffer and offers each value to every item
// on its slot's watcher list; a slot outside the watched range is skipped.
void ServerCore::take_pushed_changes() {
    store_->take_changes(changes_);
    for (const ValueStore::Change& c : changes_) {
        if (c.slot < 0 || static_cast<size_t>(c.slot) >= slot_watchers_.size()) continue;
        for (MonitoredItem* item = slot_watchers_[static_cast<size_t>(c.slot)]; item != nullptr;
             item = item->next_watcher)
            item->offer(c.value);
    }
    // The buffer is kept between calls but released once a burst left it over four times the wake
    // threshold.
    if (changes_.capacity() > 4 * ValueStore::kWakeAfter)
        std::vector<ValueStore::Change>().swap(changes_);
}

namespace {
// Publishing cycles of equal intervals fall on one grid of multiples of the interval, so
// that the subscriptions of many clients are served in one round instead of one each.
Clock::time_point grid_at_or_after(Clock::time_point t, double interval_ms) {
    // Works in whole microseconds, at least 1: an interval of 250 ms gives step 250000, and t at
    // 1100000 µs rounds up to k = 5, 1250000 µs; a t on the grid stays, and a t at or before the
    // epoch maps to the epoch.
    const int64_t step = std::max<int64_t>(1, std::llround(interval_ms * 1000));
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const int64_t k = us <= 0 ? 0 : (us + step - 1) / step;
    return Clock::time_point(std::chrono::microseconds(k * step));
}
}  // namespace

void ServerCore::schedule_cycle(Subscription& sub) {
    // cycles_ is a min-heap on due time through greater<>; a rescheduled subscription leaves its
    // old entry behind.
    cycles_.push_back({sub.next_cycle, sub.id});
    std::push_heap(cycles_.begin(), cycles_.end(), std::greater<>());
    // Entries of deleted or rescheduled subscriptions wait for their time; rebuild when they
    // outnumber the live ones.
    if (cycles_.size() > 2 * subscriptions_by_id_.size() + 64) {
        cycles_.clear();
        for (auto& [sid, s] : subscriptions_by_id_) cycles_.push_back({s->next_cycle, sid});
        std::make_heap(cycles_.begin(), cycles_.end(), std::greater<>());
    }
}

// The first cycle of a subscription: about one interval from now, on the grid.
Clock::time_point first_cycle(Clock::time_point now, double interval_ms) {
    // Rounds up from half an interval ahead: with 1000 ms and now at 10.3 s, 10.8 s rounds up to
    // 11 s, so the first cycle falls between half and one and a half intervals away.
    return grid_at_or_after(now + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double, std::milli>(interval_ms / 2)),
                            interval_ms);
}

std::chrono::microseconds ServerCore::tick(Clock::time_point now) {
    // Housekeeping comes first, then pushed changes, so the cycles below publish values received
    // up to this call.
    if (now >= next_housekeeping_) housekeeping(now);
    take_pushed_changes();
    // settle_writes runs only with writes pending and returns the time by which it needs another
    // call.
    const Clock::time_point write_deadline =
        pending_writes_.empty() ? Clock::time_point::max() : settle_writes(now);

    // The next message of a subscription that had more than one could take, sent last round.
    continuing_now_.clear();
    // Subscriptions marked last round move to continuing_now_; continuing_ starts empty to collect
    // those that again have more to send, which makes tick return 0.
    continuing_now_.swap(continuing_);
    for (uint32_t sid : continuing_now_) {
        auto it = subscriptions_by_id_.find(sid);
        if (it == subscriptions_by_id_.end()) continue;
        Subscription& sub = *it->second;
        sub.continuing = false;
        if (sub.late && answer_publish(sub, false)) continue_later(sub);
    }

    due_.clear();
    // Due entries are popped first and run afterwards; one whose time no longer matches its
    // subscription's next_cycle is stale from a reschedule and is dropped.
    while (!cycles_.empty() && cycles_.front().due <= now) {
        Cycle c = cycles_.front();
        std::pop_heap(cycles_.begin(), cycles_.end(), std::greater<>());
        cycles_.pop_back();
        auto it = subscriptions_by_id_.find(c.subscription);
        if (it == subscriptions_by_id_.end() || it->second->next_cycle != c.due) continue;
        due_.push_back(c.subscription);
    }
    for (uint32_t sid : due_) {
        auto it = subscriptions_by_id_.find(sid);
        if (it == subscriptions_by_id_.end()) continue;  // deleted by an earlier one's cycle
        Subscription* sub = it->second;
        sample_polled(*sub, now);
        publish_cycle(*sub, now);
        if (!subscriptions_by_id_.count(sid)) continue;  // expired in the cycle
        // The next grid point strictly after the last cycle; if ticks fell behind it may already
        // be past, so the first one after now is taken: with 100 ms, last cycle at 1.0 s and now
        // 1.35 s, 1.1 s is past and 1.4 s is used.
        sub->next_cycle = grid_at_or_after(sub->next_cycle + std::chrono::microseconds(1),
                                           sub->publishing_interval);
        if (sub->next_cycle <= now)
            sub->next_cycle =
                grid_at_or_after(now + std::chrono::microseconds(1), sub->publishing_interval);
        schedule_cycle(*sub);
    }
    // Pending continuations ask for an immediate call; otherwise the sleep lasts until the
    // earliest of housekeeping, write deadline and next cycle, rounded up to whole microseconds.
    if (!continuing_.empty()) return std::chrono::microseconds(0);
    auto next = std::min(next_housekeeping_, write_deadline);
    if (!cycles_.empty()) next = std::min(next, cycles_.front().due);
    if (next <= now) return std::chrono::microseconds(0);
    return std::chrono::ceil<std::chrono::microseconds>(next - now);
}

}  // namespace ua

namespace ua {

// ---------------------------------------------------------------- channel security

std::unique_ptr<ChannelSecurity> ServerCore::channel_security(const std::string& policy_uri) const {
    // A policy gets channel security if any of the three modes is offered for it; otherwise the
    // result is null.
    bool offered = false;
    for (SecurityMode m : {SecurityMode::None, SecurityMode::Sign, SecurityMode::SignAndEncrypt})
        offered = offered || allows_channel(policy_uri, m);
    if (!offered) return nullptr;
    return make_channel_security(policy_uri, certificate_);
}

bool ServerCore::offers(const std::string& policy_uri, SecurityMode mode) const {
    // The None policy is offered only in mode None and only when configured, and needs no
    // certificate.
    if (policy_uri == kSecurityPolicyNone) return config_.offer_none && mode == SecurityMode::None;
    if (!certificate_) return false;
    // Mode None with any other policy fails this test; Sign needs offer_sign and SignAndEncrypt
    // needs offer_sign_and_encrypt.
    if (!(mode == SecurityMode::Sign
              ? config_.offer_sign
              : mode == SecurityMode::SignAndEncrypt && config_.offer_sign_and_encrypt))
        return false;
    // The policy must be both configured and known to the security layer.
    return std::find(config_.security_policies.begin(), config_.security_policies.end(),
                     policy_uri) != config_.security_policies.end() &&
           is_known_security_policy(policy_uri);
}

StatusCode ServerCore::check_client_certificate(const std::string& der, Connection& c) {
    // A None channel gets no client certificate check.
    if (c.channel().security()->is_none()) return status::Good;
    // Without a PKI directory the accept-untrusted setting alone decides; with one, the trust
    // store does.
    StatusCode rc = status::BadCertificateUntrusted;
    if (!config_.pki_dir.empty()) {
        // The trust store is built on the first check that needs it and reused after.
        if (!trust_store_)
            trust_store_ = std::make_unique<TrustStore>(config_.pki_dir,
                                                        config_.accept_untrusted_certificates);
        rc = trust_store_->check(der, {});
    } else if (config_.accept_untrusted_certificates) {
        rc = status::Good;
    }
    if (rc != status::Good)
        log("client certificate refused (status 0x" +
            [rc] {
                char buf[16];
                // The status is logged as eight hex digits.
                snprintf(buf, sizeof buf, "%08X", rc);
                return std::string(buf);
            }() +
            ")");
    return rc;
}

}  // namespace ua
