// Settings of the OPC UA server: identity, log-in, limits.
#pragma once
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
    std::vector<std::string> namespaces = {"urn:velmord:tags"};  // namespace 1, 2, ...

    // Log-in. Anonymous sessions are accepted unless allow_anonymous is false; a user-name
    // token is accepted when user is non-empty and the password matches.
    bool allow_anonymous = true;
    std::string user;
    std::string password;
    bool allow_plain_password = false;  // plain-text password on the None endpoint
    bool anonymous_write = true;        // anonymous sessions may write writable variables
    std::string pki_dir;                // application certificate; empty: none
    std::vector<std::string> host_names;

    // Transport
    uint32_t receive_buffer_size = 65535;
    uint32_t send_buffer_size = 65535;
    uint32_t max_message_size = 16 * 1024 * 1024;
    uint32_t max_chunk_count = 0;  // derived from max_message_size when 0
    uint32_t max_connections = 64;
    uint32_t min_channel_lifetime_ms = 10000;
    uint32_t max_channel_lifetime_ms = 3600000;

    // Sessions and subscriptions
    uint32_t max_sessions = 32;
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
    uint16_t max_browse_continuation_points = 16;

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
    // Log sink (never receives passwords).
    std::function<void(const std::string&)> log;
};

}  // namespace ua
