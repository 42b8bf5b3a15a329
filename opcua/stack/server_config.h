// Settings of the OPC UA server: identity, log-in, limits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "types.h"

namespace ua {

struct ServerConfig {
    uint16_t port = 4840;
    std::string application_uri = "urn:velmord:opcua-server";
    std::string product_uri = "urn:velmord";
    std::string application_name = "velmord OPC UA server";
    std::string manufacturer_name = "velmord";
    std::string product_name = "velmord";
    std::string software_version = "0.1.0";
    std::string build_number = "1";
    // Namespace 1 is the server's own (its ApplicationUri, as clients expect); these follow
    // as namespace 2, 3, ...
    std::vector<std::string> namespaces;

    // Log-in. Anonymous sessions are accepted unless allow_anonymous is false; a user-name
    // token is accepted when user is non-empty and the password matches.
    bool allow_anonymous = true;
    std::string user;
    std::string password;
    bool allow_plain_password = false;  // plain-text password on the None endpoint
    bool anonymous_write = true;        // anonymous sessions may write writable variables
    std::string pki_dir;                // application certificate and trust store; empty: none
    std::vector<std::string> host_names;

    // Security of the endpoints. The secure policies need the application certificate.
    std::vector<std::string> security_policies = {
        "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
        "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
        "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"};
    bool offer_sign = true;                      // each secure policy with Sign
    bool offer_sign_and_encrypt = true;          // and with SignAndEncrypt
    bool offer_none = true;                      // the unsecured endpoint
    bool accept_untrusted_certificates = false;  // client certificates not in trusted/

    // Transport
    uint32_t receive_buffer_size = 65535;
    uint32_t send_buffer_size = 65535;
    uint32_t max_message_size = 16 * 1024 * 1024;
    uint32_t max_chunk_count = 0;    // derived from max_message_size when 0
    uint32_t max_connections = 128;  // room for max_sessions clients and some set-up traffic
    uint32_t max_connections_per_address = 16;
    uint32_t min_channel_lifetime_ms = 10000;
    uint32_t max_channel_lifetime_ms = 600000;
    // A connection must open its secure channel within this time, and a secure channel that
    // carries no activated session is closed after it.
    uint32_t setup_timeout_ms = 10000;
    // Requests in several chunks: until a session is activated on the channel a request may
    // take at most this much (the negotiated limits apply after that); a request must be
    // complete within message_timeout_ms of its first chunk; all connections together hold at
    // most max_pending_input of unfinished requests.
    uint32_t unauthenticated_message_size = 1024 * 1024;
    uint32_t unauthenticated_chunk_count = 16;
    uint32_t message_timeout_ms = 10000;
    size_t max_pending_input = 32 * 1024 * 1024;
    // Answers a client has not taken yet: above output_pause a connection is no longer read
    // from; above output_drop it is closed; all connections together hold at most
    // max_pending_output (the connection with the most is closed first).
    size_t output_pause = 1024 * 1024;
    size_t output_drop = 32 * 1024 * 1024;
    size_t max_pending_output = 64 * 1024 * 1024;

    // Sessions and subscriptions
    uint32_t max_sessions = 100;  // a plant's SCADA, HMI and engineering clients
    // A session never activated is closed after this time. A session whose channel is gone
    // stays for its own time-out, but gives way to a new session when the table is full only
    // after orphan_grace_ms (a client back from a short network break re-activates it).
    double unactivated_session_timeout_ms = 10000;
    double orphan_grace_ms = 10000;
    double min_session_timeout_ms = 10000;
    double max_session_timeout_ms = 3600000;
    uint32_t max_subscriptions_per_session = 16;
    uint32_t max_monitored_items = 500000;  // in the whole server
    uint32_t max_publish_requests = 16;     // queued per session
    double min_publishing_interval_ms = 20;
    double max_publishing_interval_ms = 3600000;
    double min_sampling_interval_ms = 0;
    uint32_t max_queue_size = 1000;
    uint32_t max_lifetime_count = 1000000;
    uint32_t max_keep_alive_count = 100000;
    uint32_t retransmission_queue = 16;
    // Notifications beyond this size go out in further messages (moreNotifications), one per
    // loop round while the client has Publish requests queued: the client decodes the first
    // while the next is encoded, and no buffer grows with the size of a round.
    size_t notification_message_size = 256 * 1024;
    uint16_t max_browse_continuation_points = 16;
    // HistoryRead: continuation points a session may hold, and values per variable in one
    // answer (more come with a continuation point).
    uint16_t max_history_continuation_points = 100;
    uint32_t max_history_values_per_node = 10000;

    // Operation limits (also exposed under ServerCapabilities/OperationLimits).
    uint32_t max_nodes_per_read = 100000;
    uint32_t max_nodes_per_write = 10000;
    uint32_t max_nodes_per_browse = 10000;
    uint32_t max_nodes_per_register = 10000;
    uint32_t max_nodes_per_translate = 10000;
    uint32_t max_monitored_items_per_call = 100000;
    uint32_t max_references_per_browse = 1000;  // when the client asks for no limit

    // A write of a tag variable (slot = ValueStore index). Returns the operation result.
    std::function<StatusCode(int32_t slot, const Variant& value)> on_write;
    // The same, answered later: `done` brings the operation result, once, from any thread. The
    // Write is answered when every element has its result, or after write_timeout_ms (or the
    // request's smaller timeout hint) with BadTimeout for those still open; the server goes on
    // serving meanwhile. Used instead of on_write when set.
    using WriteDone = std::function<void(StatusCode)>;
    std::function<void(int32_t slot, const Variant& value, WriteDone done)> on_write_async;
    uint32_t write_timeout_ms = 10000;
    // Log sink (never receives passwords).
    std::function<void(const std::string&)> log;
};

}  // namespace ua
