// Typed service messages: each request and response as a struct that encodes and decodes
// itself (both directions, so client and server share them). A message on the wire is the
// NodeId of its DefaultBinary encoding followed by its fields; encode_message/decode_message
// add and check that NodeId.
#pragma once
#include <string>
#include <vector>

#include "binary.h"
#include "messages.h"
#include "node_ids.h"
#include "security_policy.h"

namespace ua {

void encode_request_header(Encoder& e, const RequestHeader& h);

struct ResponseHeader {
    DateTime timestamp = 0;
    uint32_t request_handle = 0;
    StatusCode service_result = status::Good;
    DiagnosticInfo diagnostics;
    std::vector<std::string> string_table;
    ExtensionObject additional_header;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

template <typename T>
void encode_array(Encoder& e, const std::vector<T>& v) {
    e.array_length(v.size());
    for (const T& x : v) x.encode(e);
}
template <typename T>
void decode_array(Decoder& d, std::vector<T>& v, size_t min_element_size) {
    v = d.array(
        [&] {
            T x;
            x.decode(d);
            return x;
        },
        min_element_size);
}

// ------------------------------------------------------------------ shared structures

struct ApplicationDescription {
    std::string application_uri, product_uri;
    LocalizedText application_name;
    uint32_t application_type = 0;  // 0 server, 1 client
    std::string gateway_server_uri, discovery_profile_uri;
    std::vector<std::string> discovery_urls;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct UserTokenPolicy {
    std::string policy_id;
    uint32_t token_type = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued
    std::string issued_token_type, issuer_endpoint_url, security_policy_uri;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct EndpointDescription {
    std::string endpoint_url;
    ApplicationDescription server;
    std::string server_certificate;
    SecurityMode security_mode = SecurityMode::None;
    std::string security_policy_uri;
    std::vector<UserTokenPolicy> user_identity_tokens;
    std::string transport_profile_uri;
    uint8_t security_level = 0;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct SignatureData {
    std::string algorithm, signature;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct ReadValueId {
    NodeId node_id;
    uint32_t attribute_id = 13;  // Value
    std::string index_range;
    QualifiedName data_encoding;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct WriteValue {
    NodeId node_id;
    uint32_t attribute_id = 13;
    std::string index_range;
    DataValue value;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct BrowseDescription {
    NodeId node_id;
    uint32_t browse_direction = 0;             // forward
    NodeId reference_type_id = NodeId(0, 33);  // HierarchicalReferences
    bool include_subtypes = true;
    uint32_t node_class_mask = 0;
    uint32_t result_mask = 0x3F;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct ReferenceDescription {
    NodeId reference_type_id;
    bool is_forward = true;
    ExpandedNodeId node_id;
    QualifiedName browse_name;
    LocalizedText display_name;
    uint32_t node_class = 0;
    ExpandedNodeId type_definition;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct BrowseResult {
    StatusCode status_code = status::Good;
    std::string continuation_point;
    std::vector<ReferenceDescription> references;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct MonitoringParameters {
    uint32_t client_handle = 0;
    double sampling_interval = -1;  // the publishing interval
    ExtensionObject filter;
    uint32_t queue_size = 1;
    bool discard_oldest = true;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct MonitoredItemCreateRequest {
    ReadValueId item_to_monitor;
    uint32_t monitoring_mode = 2;  // Reporting
    MonitoringParameters requested_parameters;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct MonitoredItemCreateResult {
    StatusCode status_code = status::Good;
    uint32_t monitored_item_id = 0;
    double revised_sampling_interval = 0;
    uint32_t revised_queue_size = 0;
    ExtensionObject filter_result;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct SubscriptionAcknowledgement {
    uint32_t subscription_id = 0, sequence_number = 0;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct MonitoredItemNotification {
    uint32_t client_handle = 0;
    DataValue value;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

// Body of the DataChangeNotification extension object.
struct DataChangeNotification {
    std::vector<MonitoredItemNotification> monitored_items;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

struct NotificationMessage {
    uint32_t sequence_number = 0;
    DateTime publish_time = 0;
    std::vector<ExtensionObject> notification_data;
    void encode(Encoder& e) const;
    void decode(Decoder& d);
};

// ------------------------------------------------------------------ services

#define UA_MESSAGE(Name, Kind)                    \
    static constexpr uint32_t kTypeId = id::Name; \
    Kind##Header header;                          \
    void encode(Encoder& e) const;                \
    void decode(Decoder& d)

struct ServiceFaultMessage {
    UA_MESSAGE(ServiceFault, Response);
};

struct OpenSecureChannelRequest {
    UA_MESSAGE(OpenSecureChannelRequest, Request);
    uint32_t client_protocol_version = 0;
    uint32_t request_type = 0;  // 0 issue, 1 renew
    SecurityMode security_mode = SecurityMode::None;
    std::string client_nonce;
    uint32_t requested_lifetime = 600000;
};
struct OpenSecureChannelResponse {
    UA_MESSAGE(OpenSecureChannelResponse, Response);
    uint32_t server_protocol_version = 0;
    uint32_t channel_id = 0, token_id = 0;
    DateTime created_at = 0;
    uint32_t revised_lifetime = 0;
    std::string server_nonce;
};
struct CloseSecureChannelRequest {
    UA_MESSAGE(CloseSecureChannelRequest, Request);
};

struct GetEndpointsRequest {
    UA_MESSAGE(GetEndpointsRequest, Request);
    std::string endpoint_url;
    std::vector<std::string> locale_ids, profile_uris;
};
struct GetEndpointsResponse {
    UA_MESSAGE(GetEndpointsResponse, Response);
    std::vector<EndpointDescription> endpoints;
};

struct CreateSessionRequest {
    UA_MESSAGE(CreateSessionRequest, Request);
    ApplicationDescription client_description;
    std::string server_uri, endpoint_url, session_name, client_nonce, client_certificate;
    double requested_session_timeout = 60000;
    uint32_t max_response_message_size = 0;
};
struct CreateSessionResponse {
    UA_MESSAGE(CreateSessionResponse, Response);
    NodeId session_id, authentication_token;
    double revised_session_timeout = 0;
    std::string server_nonce, server_certificate;
    std::vector<EndpointDescription> server_endpoints;
    SignatureData server_signature;
    uint32_t max_request_message_size = 0;
};

struct ActivateSessionRequest {
    UA_MESSAGE(ActivateSessionRequest, Request);
    SignatureData client_signature;
    std::vector<std::string> locale_ids;
    ExtensionObject user_identity_token;
    SignatureData user_token_signature;
};
struct ActivateSessionResponse {
    UA_MESSAGE(ActivateSessionResponse, Response);
    std::string server_nonce;
    std::vector<StatusCode> results;
};

struct CloseSessionRequest {
    UA_MESSAGE(CloseSessionRequest, Request);
    bool delete_subscriptions = true;
};
struct CloseSessionResponse {
    UA_MESSAGE(CloseSessionResponse, Response);
};

struct ReadRequest {
    UA_MESSAGE(ReadRequest, Request);
    double max_age = 0;
    uint32_t timestamps_to_return = 2;  // both
    std::vector<ReadValueId> nodes_to_read;
};
struct ReadResponse {
    UA_MESSAGE(ReadResponse, Response);
    std::vector<DataValue> results;
};

struct WriteRequest {
    UA_MESSAGE(WriteRequest, Request);
    std::vector<WriteValue> nodes_to_write;
};
struct WriteResponse {
    UA_MESSAGE(WriteResponse, Response);
    std::vector<StatusCode> results;
};

struct BrowseRequest {
    UA_MESSAGE(BrowseRequest, Request);
    NodeId view_id;
    DateTime view_timestamp = 0;
    uint32_t view_version = 0;
    uint32_t requested_max_references_per_node = 0;
    std::vector<BrowseDescription> nodes_to_browse;
};
struct BrowseResponse {
    UA_MESSAGE(BrowseResponse, Response);
    std::vector<BrowseResult> results;
};
struct BrowseNextRequest {
    UA_MESSAGE(BrowseNextRequest, Request);
    bool release_continuation_points = false;
    std::vector<std::string> continuation_points;
};
struct BrowseNextResponse {
    UA_MESSAGE(BrowseNextResponse, Response);
    std::vector<BrowseResult> results;
};

struct CreateSubscriptionRequest {
    UA_MESSAGE(CreateSubscriptionRequest, Request);
    double requested_publishing_interval = 1000;
    uint32_t requested_lifetime_count = 60;
    uint32_t requested_max_keep_alive_count = 10;
    uint32_t max_notifications_per_publish = 0;
    bool publishing_enabled = true;
    uint8_t priority = 0;
};
struct CreateSubscriptionResponse {
    UA_MESSAGE(CreateSubscriptionResponse, Response);
    uint32_t subscription_id = 0;
    double revised_publishing_interval = 0;
    uint32_t revised_lifetime_count = 0, revised_max_keep_alive_count = 0;
};

struct DeleteSubscriptionsRequest {
    UA_MESSAGE(DeleteSubscriptionsRequest, Request);
    std::vector<uint32_t> subscription_ids;
};
struct DeleteSubscriptionsResponse {
    UA_MESSAGE(DeleteSubscriptionsResponse, Response);
    std::vector<StatusCode> results;
};

struct CreateMonitoredItemsRequest {
    UA_MESSAGE(CreateMonitoredItemsRequest, Request);
    uint32_t subscription_id = 0;
    uint32_t timestamps_to_return = 2;
    std::vector<MonitoredItemCreateRequest> items_to_create;
};
struct CreateMonitoredItemsResponse {
    UA_MESSAGE(CreateMonitoredItemsResponse, Response);
    std::vector<MonitoredItemCreateResult> results;
};

struct DeleteMonitoredItemsRequest {
    UA_MESSAGE(DeleteMonitoredItemsRequest, Request);
    uint32_t subscription_id = 0;
    std::vector<uint32_t> monitored_item_ids;
};
struct DeleteMonitoredItemsResponse {
    UA_MESSAGE(DeleteMonitoredItemsResponse, Response);
    std::vector<StatusCode> results;
};

struct PublishRequest {
    UA_MESSAGE(PublishRequest, Request);
    std::vector<SubscriptionAcknowledgement> subscription_acknowledgements;
};
struct PublishResponse {
    UA_MESSAGE(PublishResponse, Response);
    uint32_t subscription_id = 0;
    std::vector<uint32_t> available_sequence_numbers;
    bool more_notifications = false;
    NotificationMessage notification_message;
    std::vector<StatusCode> results;
};

#undef UA_MESSAGE

template <typename M>
std::string encode_message(const M& m) {
    Encoder e;
    e.node_id(NodeId(0, M::kTypeId));
    m.encode(e);
    return e.take();
}

// Decodes a whole message of type M; throws DecodeError when the type differs, a field is
// malformed or bytes are left over.
template <typename M>
M decode_message(std::string_view bytes) {
    Decoder d(bytes);
    if (!d.node_id().is_ns0(M::kTypeId)) throw DecodeError(status::BadDecodingError, "type");
    M m;
    m.decode(d);
    if (!d.at_end()) throw DecodeError(status::BadDecodingError, "trailing bytes");
    return m;
}

}  // namespace ua
