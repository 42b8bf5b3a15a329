// OPC UA client on the stack's own pieces: the same secure channel as the server, the typed
// service messages, the security policies. Synchronous: every call sends its request and
// waits for its response on the caller's thread; Publish responses that arrive meanwhile are
// handed to the data-change handler. One Client is one connection; it is not thread-safe.
//
//   ua::Client c;                                   // or ClientConfig with a policy + key
//   c.connect("opc.tcp://127.0.0.1:4840");          // Hello, OpenSecureChannel
//   c.create_session();
//   c.activate_session(ua::UserIdentity::user_name("u", "p"));
//   ua::DataValue v = c.read_value(ua::NodeId(0, 2259));
//   uint32_t sub = c.create_subscription(500);
//   c.monitor(sub, {{node, 1}});                    // client handle 1
//   c.on_data_change([](uint32_t sub, uint32_t handle, const ua::DataValue& v) {...});
//   c.process_publish(1000);                        // publish loop for one second
//   c.close();
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "secure_channel.h"
#include "service_messages.h"

namespace ua {

struct ClientError : std::runtime_error {
    StatusCode code;
    ClientError(StatusCode c, const std::string& what) : std::runtime_error(what), code(c) {}
};

struct ClientConfig {
    std::string application_uri = "urn:velmord:opcua-client";
    std::string product_uri = "urn:velmord";
    std::string application_name = "velmord OPC UA client";
    std::string security_policy_uri = kSecurityPolicyNone;
    SecurityMode security_mode = SecurityMode::None;
    // Our certificate and key; needed for every policy but None.
    EndpointCredentials credentials;
    // The server's certificate when known; otherwise taken from GetEndpoints.
    std::string server_certificate;
    uint32_t channel_lifetime_ms = 600000;
    double session_timeout_ms = 60000;
    int request_timeout_ms = 10000;
    // How long a TCP connect may take (a host that drops packets would hold it for the
    // kernel's two minutes); sends are bounded by request_timeout_ms.
    int connect_timeout_ms = 5000;
    uint32_t buffer_size = 65535;
    uint32_t max_message_size = 16 * 1024 * 1024;
    uint32_t publish_requests = 2;  // kept outstanding by the publish loop
    // Local address to connect from (a host on several networks); empty: the system's choice.
    std::string source_address;
    // The server's endpoint URL as named in Hello, GetEndpoints and CreateSession, when it
    // differs from the address connected to (port forwarding, NAT); empty: the URL connected to.
    std::string endpoint_url;
    std::function<void(const std::string&)> log;
};

struct UserIdentity {
    bool anonymous = true;
    std::string user, password;
    static UserIdentity anonymous_user() { return {}; }
    static UserIdentity user_name(std::string u, std::string p) {
        return {false, std::move(u), std::move(p)};
    }
};

struct MonitorRequest {
    NodeId node;
    uint32_t client_handle = 0;
    double sampling_interval = -1;
    uint32_t queue_size = 1;
    bool discard_oldest = true;
    ExtensionObject filter{};  // a DataChangeFilter, or none
};

// The data changes a NotificationMessage carries, in order (empty for a keep-alive).
std::vector<MonitoredItemNotification> data_changes(const NotificationMessage& message);

class Client {
  public:
    using DataChangeHandler =
        std::function<void(uint32_t subscription_id, uint32_t client_handle, const DataValue&)>;

    explicit Client(ClientConfig config = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // TCP, Hello/Acknowledge, OpenSecureChannel with the configured policy and mode. For a
    // secure policy without a known server certificate, a None channel asks GetEndpoints
    // for it first. Throws ClientError.
    void connect(const std::string& endpoint_url);
    // The two steps of connect: TCP with Hello/Acknowledge, then OpenSecureChannel.
    void connect_transport(const std::string& endpoint_url);
    void open_secure_channel();
    // A new token for the channel now, rather than at 75 % of its lifetime.
    void renew_secure_channel();
    // After a network break: a new connection and channel to the same server, on which the
    // current session is activated again (its subscriptions go on). Throws ClientError.
    void reconnect(const UserIdentity& identity = {});
    bool connected() const { return fd_ >= 0 && channel_.is_open(); }
    // The socket, for socket options and readiness polling; -1 when not connected.
    int native_handle() const { return fd_; }
    std::vector<EndpointDescription> get_endpoints();

    void create_session(const std::string& name = "velmord client");
    // The user token goes out protected as the server's token policy asks: RSA-OAEP with
    // the server certificate when the policy names an encrypting security policy.
    void activate_session(const UserIdentity& identity = {});
    void close_session();
    // Closes session (when there is one) and channel, then the socket. Never throws.
    void close();
    // Drops the socket without a word to the server (after a lost connection, where a polite
    // close could wait for a peer that no longer answers); the session is kept for
    // reconnect(). Never throws.
    void abort();

    std::vector<DataValue> read(const std::vector<ReadValueId>& nodes,
                                uint32_t timestamps_to_return = 2);
    DataValue read_value(const NodeId& node);
    std::vector<StatusCode> write(const std::vector<WriteValue>& values);
    StatusCode write_value(const NodeId& node, const Variant& value);
    std::vector<BrowseResult> browse(const std::vector<BrowseDescription>& nodes,
                                     uint32_t max_references = 0);
    std::vector<BrowseResult> browse_next(const std::vector<std::string>& continuation_points,
                                          bool release = false);

    uint32_t create_subscription(double publishing_interval_ms, uint32_t lifetime_count = 60,
                                 uint32_t max_keep_alive_count = 10);
    std::vector<MonitoredItemCreateResult> monitor(uint32_t subscription_id,
                                                   const std::vector<MonitorRequest>& items);
    std::vector<StatusCode> delete_monitored_items(uint32_t subscription_id,
                                                   const std::vector<uint32_t>& item_ids);
    std::vector<StatusCode> delete_subscriptions(const std::vector<uint32_t>& ids);
    std::vector<StatusCode> set_publishing_mode(bool enabled, const std::vector<uint32_t>& ids);

    void on_data_change(DataChangeHandler h) { data_change_ = std::move(h); }
    // The publish loop: keeps publish_requests Publish requests outstanding, hands every
    // data change to the handler and acknowledges what arrived. Runs for timeout_ms; returns
    // the number of data changes delivered.
    size_t process_publish(int timeout_ms);
    // The server refused a Publish request (no subscription left, for example): the publish
    // loop has stopped asking until the next create_subscription.
    bool publish_refused() const { return publish_refused_; }
    // When the last Publish response (data or keep-alive) arrived; the epoch before the first.
    std::chrono::steady_clock::time_point last_publish_response() const {
        return last_publish_response_;
    }

    // Any service: sends the request and returns its typed response. A ServiceFault or a bad
    // ServiceResult throws ClientError with its status.
    template <typename Response, typename Request>
    Response call(Request& request) {
        return receive<Response>(send(request));
    }
    // The same in two steps, for several requests under way at once: send returns the
    // request id that receive waits for (Publish responses that arrive meanwhile go to the
    // publish loop's handler only when sent by it).
    template <typename Request>
    uint32_t send(Request& request) {
        prepare_header(request.header);
        renew_if_due();
        return send_message(encode_message(request));
    }
    template <typename Response>
    Response receive(uint32_t request_id) {
        Response r = decode_message<Response>(wait_response(request_id));
        if (is_bad(r.header.service_result))
            throw ClientError(r.header.service_result, "service result");
        return r;
    }
    // A request given as its fields after the request header, already encoded (a service
    // without a typed message here); returns the response from its type NodeId on.
    std::string call_encoded(uint32_t request_type, std::string_view fields);

    const SecureChannel& channel() const { return channel_; }
    // Chunks encoded on the channel and written to native_handle() go out in sequence with
    // the client's own: how a peer's checks are tried with chunks a correct client never sends.
    SecureChannel& channel() { return channel_; }
    const NodeId& authentication_token() const { return authentication_token_; }
    const std::vector<EndpointDescription>& server_endpoints() const { return endpoints_; }

  private:
    void open_socket(const std::string& url);
    bool bind_source(int fd, int family) const;
    void hello(const std::string& url);
    void open_channel(uint32_t request_type);
    void renew_if_due();
    void prepare_header(RequestHeader& h);
    uint32_t send_message(const std::string& message);
    // Waits for the response to a request id; the body returned starts with the response's
    // type NodeId. A ServiceFault throws.
    std::string wait_response(uint32_t request_id);
    // Reads and handles chunks until `done` or the deadline; throws on a closed connection,
    // ERR or a channel fault.
    void pump(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
              bool throw_on_timeout);
    std::optional<std::string> read_chunk(std::chrono::steady_clock::time_point deadline);
    void handle_chunk(std::string chunk);
    void send_publish();
    void handle_publish(const std::string& body);
    void publish_failed(StatusCode code);
    void fail(StatusCode code, const std::string& what);
    void log(const std::string& text) const {
        if (config_.log) config_.log(text);
    }

    ClientConfig config_;
    int fd_ = -1;
    std::string in_;
    std::string address_url_;   // where we connect to
    std::string endpoint_url_;  // the server's endpoint URL we name
    uint32_t send_buffer_ = 65535;
    uint32_t server_max_message_ = 0;
    uint32_t server_max_chunks_ = 0;
    SecureChannel channel_{SecureChannel::Role::Client};
    std::string client_nonce_;
    std::optional<std::string> open_response_;  // OPN body while waiting for it
    uint32_t open_request_id_ = 0;
    std::chrono::steady_clock::time_point token_renew_at_;
    uint32_t next_request_id_ = 1;
    uint32_t next_handle_ = 1;
    std::map<uint32_t, std::string> partial_;    // chunks of messages not yet complete
    std::map<uint32_t, std::string> responses_;  // complete responses by request id

    std::vector<EndpointDescription> endpoints_;
    NodeId authentication_token_;
    std::string server_nonce_;
    std::string server_certificate_;
    std::string session_client_nonce_;

    DataChangeHandler data_change_;
    std::set<uint32_t> publish_ids_;  // request ids of outstanding Publish requests
    std::vector<SubscriptionAcknowledgement> acks_;
    size_t delivered_ = 0;
    bool publish_refused_ = false;
    bool closing_ = false;  // our CloseSession is on its way
    uint32_t publish_outstanding_ = 0;  // lowered when the server queues fewer
    std::chrono::steady_clock::time_point last_publish_response_{};
};

}  // namespace ua
