// The server core: sessions, subscriptions, the address space, and the dispatch of
// service requests that arrive through connections. Single-threaded: everything here runs
// on the server thread; other threads only touch the ValueStore.
#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "address_space.h"
#include "binary.h"
#include "connection.h"
#include "history.h"
#include "messages.h"
#include "server_config.h"
#include "service_messages.h"
#include "subscription.h"
#include "value_store.h"

struct ServerCertificate;  // crypto.h

namespace ua {

class TrustStore;

struct PendingPublish {
    uint64_t connection = 0;
    uint32_t request_id = 0;
    uint32_t request_handle = 0;
    std::vector<std::pair<uint32_t, uint32_t>> acknowledgements;  // already applied
    std::vector<StatusCode> ack_results;
};

// A Write whose elements are answered later (on_write_async).
struct PendingWrite {
    uint64_t connection = 0;
    uint32_t request_id = 0;
    uint32_t request_handle = 0;
    std::vector<StatusCode> results;
    std::vector<bool> open;  // per element: its result is still to come
    size_t open_count = 0;
    std::chrono::steady_clock::time_point deadline;
};

// Results of deferred writes, handed in from other threads: (write, element, result).
struct WriteInbox {
    std::mutex mutex;
    std::vector<std::tuple<uint64_t, size_t, StatusCode>> results;
    std::function<void()> wake;  // wakes the server loop; empty once the core is gone
};

// Where a Browse stopped: the node and the client's filter, and the index in the node's
// references from which BrowseNext goes on. Each answer describes only the references it
// sends, so a continuation point costs a few bytes however many references remain.
struct BrowseContinuation {
    BrowseDescription description;
    size_t position = 0;
    uint32_t max_references = 0;
};

struct Session {
    NodeId id;
    NodeId authentication_token;
    std::string name;
    uint64_t connection = 0;  // bound connection, 0 when the channel is gone
    std::string peer;         // address of the client that created it
    bool activated = false;
    bool anonymous = true;
    double timeout_ms = 60000;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_activity;
    std::chrono::steady_clock::time_point orphaned_since;  // when connection became 0
    std::string server_nonce;
    std::string endpoint_url;
    std::map<uint32_t, std::unique_ptr<Subscription>> subscriptions;
    std::deque<PendingPublish> publish_queue;
    std::map<uint32_t, BrowseContinuation> continuations;
    uint32_t next_continuation = 1;
    std::map<uint32_t, HistoryContinuation> history_continuations;
    uint32_t next_history_continuation = 1;
};

struct RequestContext {
    Connection& connection;
    uint32_t request_id;
    RequestHeader header;
    Session* session = nullptr;
    bool deferred = false;  // the handler answers later (Publish)
};

// Thrown by a service to answer with a ServiceFault.
struct ServiceFault {
    StatusCode code;
};

// Figures for monitoring, written by the server thread and read from any thread.
struct ServerStats {
    std::atomic<uint64_t> sessions{0};
    std::atomic<uint64_t> subscriptions{0};
    std::atomic<uint64_t> monitored_items{0};
    std::atomic<uint64_t> notifications_sent{0};  // data changes delivered in Publish responses
    std::atomic<uint64_t> refused_logins{0};      // ActivateSession refused for its identity
};

class ServerCore {
  public:
    explicit ServerCore(ServerConfig config, ValueStore* store = nullptr);
    ~ServerCore();

    const ServerConfig& config() const { return config_; }
    void set_port(uint16_t port) { config_.port = port; }
    AddressSpace& address_space() { return space_; }
    ValueStore* value_store() { return store_; }
    void set_certificate(std::shared_ptr<::ServerCertificate> cert);
    const ::ServerCertificate* certificate() const { return certificate_.get(); }
    // Where HistoryRead finds stored values (not owned; set before serving). Without one,
    // HistoryRead answers BadHistoryOperationUnsupported.
    void set_history(HistorySource* source);
    HistorySource* history() const { return history_; }
    EndpointCredentials credentials() const { return certificate_; }

    // Security of new channels: the channel part of an offered policy, whether a policy and
    // mode are offered, and the check of a client's certificate when a channel opens.
    std::unique_ptr<ChannelSecurity> channel_security(const std::string& policy_uri) const;
    bool offers(const std::string& policy_uri, SecurityMode mode) const;
    bool offers_none_endpoint() const { return offers(kSecurityPolicyNone, SecurityMode::None); }
    // Channels: the offered ones, and a None channel always (for discovery).
    bool allows_channel(const std::string& policy_uri, SecurityMode mode) const {
        return offers(policy_uri, mode) ||
               (policy_uri == kSecurityPolicyNone && mode == SecurityMode::None);
    }
    StatusCode check_client_certificate(const std::string& der, Connection& c);

    // Connections
    Connection& open_connection();
    Connection* connection(uint64_t id);
    void close_connection(uint64_t id);
    size_t connection_count() const { return connections_.size(); }
    // Bytes of unfinished requests held by all connections together.
    size_t* pending_input_counter() { return &pending_input_; }
    size_t pending_input() const { return pending_input_; }
    // The connection that gives way to a newcomer from address `newcomer` when the connection
    // table is full: of the address with the most connections, one that has never carried a
    // session, silent ones first, one that has sent something only when older than min_age;
    // 0 when there is none or when the newcomer's address would then hold as many.
    uint64_t connection_to_give_way(std::chrono::steady_clock::time_point now,
                                    std::chrono::milliseconds min_age,
                                    const std::string& newcomer) const;
    // The session that gives way to a new one from `newcomer` when the session table is full,
    // or nullptr when none may.
    Session* session_to_give_way(const Connection& newcomer,
                                 std::chrono::steady_clock::time_point now);
    template <typename F>
    void for_each_connection(F&& f) {
        for (auto& [id, c] : connections_) f(*c);
    }
    uint32_t next_channel_id() { return next_channel_id_++; }
    // Connections with new output or a close since the transport last took them (see
    // Connection::touched). `out` is swapped with the list; each connection is in it once.
    void connection_touched(Connection& c) {
        c.set_listed(true);
        touched_.push_back(&c);
    }
    void take_touched(std::vector<Connection*>& out) {
        out.clear();
        out.swap(touched_);
        for (Connection* c : out) c->set_listed(false);
    }
    void on_channel_closed(Connection& c);

    // A complete request message (type NodeId + body) arrived on a connection.
    void handle_request(Connection& c, uint32_t request_id, std::string_view message);

    // Timers: session time-outs, channel expiry, tag changes, publishing cycles. Each part
    // runs only when its earliest deadline has come: the time-outs in one pass over the
    // connections and sessions, the publishing cycles from a queue ordered by time, so a
    // round touches only what is due. Returns the time until the next deadline.
    std::chrono::microseconds tick(std::chrono::steady_clock::time_point now);

    // How the server loop is woken from another thread (a deferred write got its result).
    void set_wake(std::function<void()> wake);
    size_t pending_writes() const { return pending_writes_.size(); }

    size_t session_count() const { return sessions_.size(); }
    // Where the figures go; the server's own record unless set (before serving).
    void set_stats(ServerStats* stats) { stats_ = stats ? stats : &own_stats_; }
    const ServerStats& stats() const { return *stats_; }

    // Used by the services
    Session* find_session(const NodeId& token);
    DataValue read_attribute(const Node& node, uint32_t attribute, Session* session,
                             TimestampsToReturn ts, const std::string& index_range = {});
    uint8_t user_access_level(const Node& node, const Session* session) const;
    std::string endpoint_url_for(const Connection& c, const std::string& requested = {}) const;
    std::vector<EndpointDescription> endpoints(const std::string& url, bool with_filter,
                                               const std::vector<std::string>& profiles) const;
    ApplicationDescription application_description(const std::string& url) const;
    void log(const std::string& text) const {
        if (config_.log) config_.log(text);
    }

    // Service sets
    // Each takes its whole request decoded and returns its response; a ServiceFault thrown
    // answers the request with that status instead.
    FindServersResponse service_find_servers(RequestContext& ctx, const FindServersRequest& req);
    GetEndpointsResponse service_get_endpoints(RequestContext& ctx, const GetEndpointsRequest& req);
    CreateSessionResponse service_create_session(RequestContext& ctx,
                                                 const CreateSessionRequest& req);
    ActivateSessionResponse service_activate_session(RequestContext& ctx,
                                                     const ActivateSessionRequest& req);
    CloseSessionResponse service_close_session(RequestContext& ctx, const CloseSessionRequest& req);
    BrowseResponse service_browse(RequestContext& ctx, const BrowseRequest& req);
    BrowseNextResponse service_browse_next(RequestContext& ctx, const BrowseNextRequest& req);
    TranslateBrowsePathsResponse service_translate(RequestContext& ctx,
                                                   const TranslateBrowsePathsRequest& req);
    RegisterNodesResponse service_register_nodes(RequestContext& ctx,
                                                 const RegisterNodesRequest& req);
    UnregisterNodesResponse service_unregister_nodes(RequestContext& ctx,
                                                     const UnregisterNodesRequest& req);
    ReadResponse service_read(RequestContext& ctx, const ReadRequest& req);
    WriteResponse service_write(RequestContext& ctx, const WriteRequest& req);
    CreateSubscriptionResponse service_create_subscription(RequestContext& ctx,
                                                           const CreateSubscriptionRequest& req);
    ModifySubscriptionResponse service_modify_subscription(RequestContext& ctx,
                                                           const ModifySubscriptionRequest& req);
    SetPublishingModeResponse service_set_publishing_mode(RequestContext& ctx,
                                                          const SetPublishingModeRequest& req);
    DeleteSubscriptionsResponse service_delete_subscriptions(RequestContext& ctx,
                                                             const DeleteSubscriptionsRequest& req);
    CreateMonitoredItemsResponse service_create_monitored_items(
        RequestContext& ctx, const CreateMonitoredItemsRequest& req);
    ModifyMonitoredItemsResponse service_modify_monitored_items(
        RequestContext& ctx, const ModifyMonitoredItemsRequest& req);
    SetMonitoringModeResponse service_set_monitoring_mode(RequestContext& ctx,
                                                          const SetMonitoringModeRequest& req);
    DeleteMonitoredItemsResponse service_delete_monitored_items(
        RequestContext& ctx, const DeleteMonitoredItemsRequest& req);
    // Queues the request to be answered by a publishing cycle (or at once by a late
    // subscription); throws ServiceFault when the session has no subscription.
    void service_publish(RequestContext& ctx, const PublishRequest& req);
    RepublishResponse service_republish(RequestContext& ctx, const RepublishRequest& req);
    HistoryReadResponse service_history_read(RequestContext& ctx, const HistoryReadRequest& req);

  private:
    void fill_server_nodes();
    // Applies the deferred write results that arrived, and answers the writes that are complete
    // or past their deadline; returns the earliest deadline still open (max() when none).
    std::chrono::steady_clock::time_point settle_writes(std::chrono::steady_clock::time_point now);
    void answer_write(PendingWrite& w);
    // Hands the changes pushed since the last call to their monitored items.
    void take_pushed_changes();
    // Connection and session time-outs, and the figures for monitoring.
    void housekeeping(std::chrono::steady_clock::time_point now);
    void delete_session(Session& s);
    void delete_subscription(Subscription& sub);
    void remove_item(MonitoredItem& item);
    void publish_cycle(Subscription& sub, std::chrono::steady_clock::time_point now);
    // Sends a NotificationMessage (data or keep-alive) on the oldest queued Publish request.
    bool answer_publish(Subscription& sub, bool keep_alive_only);
    // Lists the subscription for its next message when it has more and a request is queued.
    void continue_later(Subscription& sub);
    void answer_publish_error(Session& s, StatusCode code);
    void revise_subscription(Subscription& sub, double interval, uint32_t lifetime,
                             uint32_t keep_alive, uint32_t max_notifications);
    void sample_polled(Subscription& sub, std::chrono::steady_clock::time_point now);
    // Puts the subscription's next publishing cycle into the timer queue.
    void schedule_cycle(Subscription& sub);
    // Brings the next housekeeping pass forward to `when` (a new time-out to watch).
    void housekeeping_by(std::chrono::steady_clock::time_point when) {
        next_housekeeping_ = std::min(next_housekeeping_, when);
    }

    ServerConfig config_;
    ValueStore* store_;
    std::unique_ptr<ValueStore> own_store_;
    AddressSpace space_;
    std::shared_ptr<::ServerCertificate> certificate_;
    std::unique_ptr<TrustStore> trust_store_;
    std::string certificate_der_;
    DateTime start_time_;

    size_t pending_input_ = 0;  // declared before connections_: they release into it
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    uint64_t next_connection_id_ = 1;
    uint32_t next_channel_id_ = 1;

    std::unordered_map<NodeId, std::unique_ptr<Session>, NodeIdHash> sessions_;  // by token
    uint32_t next_session_number_ = 1;
    uint32_t next_subscription_id_ = 1;
    uint32_t next_item_id_ = 1;
    size_t total_items_ = 0;
    std::unordered_map<uint32_t, Subscription*> subscriptions_by_id_;
    // Per ValueStore slot: the first of the items watching it (listed through the items).
    std::vector<MonitoredItem*> slot_watchers_;
    std::vector<ValueStore::Change> changes_;                 // scratch for tick()
    Encoder publish_encoder_;                                 // reused by answer_publish
    std::vector<uint64_t> active_connections_;                // scratch for tick()
    std::vector<uint32_t> due_;                               // scratch for tick()
    // Subscriptions with more notifications than one message took and Publish requests still
    // queued: each sends its next message in the next round.
    std::vector<uint32_t> continuing_, continuing_now_;
    std::vector<Connection*> touched_;  // see connection_touched
    // Publishing cycles by time: (due, subscription id). An entry whose subscription is gone
    // or whose time no longer matches its next cycle is skipped when it comes up.
    struct Cycle {
        std::chrono::steady_clock::time_point due;
        uint32_t subscription;
        bool operator>(const Cycle& o) const { return due > o.due; }
    };
    std::vector<Cycle> cycles_;  // a min-heap on due
    // The next pass over the time-outs: the earliest of them (early, never late).
    std::chrono::steady_clock::time_point next_housekeeping_{};
    std::shared_ptr<WriteInbox> write_inbox_ = std::make_shared<WriteInbox>();
    std::map<uint64_t, PendingWrite> pending_writes_;
    uint64_t next_write_ = 1;
    ServerStats own_stats_;
    ServerStats* stats_ = &own_stats_;
    HistorySource* history_ = nullptr;
    uint64_t history_requests_ = 0;

    friend struct ServerTestAccess;
};

// The first publishing cycle of a subscription created at `now`: about one interval later,
// on the grid that cycles of the same interval share.
std::chrono::steady_clock::time_point first_cycle(std::chrono::steady_clock::time_point now,
                                                  double interval_ms);

// Applies TimestampsToReturn to a value.
void apply_timestamps(DataValue& dv, TimestampsToReturn ts);
// Writes a queued notification's DataValue, with the item's TimestampsToReturn applied.
void encode_queued(Encoder& e, const QueuedValue& q, TimestampsToReturn ts);

}  // namespace ua
