/*
 * Converts OPC UA service messages and the structures inside them to and from the binary encoding,
 * one field at a time, through Encoder and Decoder. Each type's encode and decode must handle the
 * same fields in the same order. A change to one side without the other shifts every later field.
 * Requests begin with the request header from encode_request_header, and responses begin with
 * ResponseHeader. Diagnostic arrays and software certificates are always written empty. On reading
 * they are consumed and dropped, so that decoding carries on at the next field.
 */
#include "service_messages.h"

namespace ua {

namespace {
// Absent optional strings (index ranges, audit ids) go out as null, the form peers expect.
void optional_string(Encoder& e, const std::string& s) {
    // An empty string is written as a null String rather than a zero-length one. A caller
    // therefore cannot send a present but empty index range or audit entry id through this helper.
    if (s.empty())
        e.null_string();
    else
        e.string(s);
}
// The array length comes first, then each element. An empty vector writes only a length of 0.
void encode_strings(Encoder& e, const std::vector<std::string>& v) {
    e.array_length(v.size());
    for (const auto& s : v) e.string(s);
}
// Works like encode_strings, but each element is written as a ByteString. It is used for opaque
// data such as BrowseNext continuation points.
void encode_byte_strings(Encoder& e, const std::vector<std::string>& v) {
    e.array_length(v.size());
    for (const auto& s : v) e.byte_string(s);
}
// Reads the array that encode_strings writes. A ByteString has the same length-prefixed wire
// layout as a String, so this also reads the byte-string arrays written by encode_byte_strings.
std::vector<std::string> decode_strings(Decoder& d) {
    return d.array([&] { return d.string(); }, 4);
}
// A StatusCode is a UInt32 on the wire, so the result lists of Write, ActivateSession and the
// Delete services go through this helper too.
void encode_u32s(Encoder& e, const std::vector<uint32_t>& v) {
    e.array_length(v.size());
    for (uint32_t x : v) e.u32(x);
}
// Reads the array that encode_u32s writes.
std::vector<uint32_t> decode_u32s(Decoder& d) {
    return d.array([&] { return d.u32(); }, 4);
}
// Per-operation diagnostics are never returned, whatever the request header's return_diagnostics
// asks for. The array is always written with length 0.
void encode_diagnostics(Encoder& e) {
    e.array_length(0);
}
// A peer may send diagnostic infos. Each one is decoded and the whole array discarded, so the next
// field is read from the right place.
void skip_diagnostics(Decoder& d) {
    d.array([&] { return d.diagnostic_info(); }, 1);
}
// Software certificates: never used; encoded empty, decoded and dropped.
void skip_signed_software_certificates(Decoder& d) {
    // Each entry is two ByteStrings, the certificate data and then its signature. Both are read
    // and dropped to keep the decoder aligned with the fields that follow.
    size_t n = d.array_length(8);
    for (size_t i = 0; i < n; ++i) {
        d.byte_string();
        d.byte_string();
    }
}
}  // namespace

// The fields follow the wire order of a request header. The audit entry id goes through
// optional_string, so an empty one becomes null. The additional header is an extension object, so
// it carries its own type id and length.
void encode_request_header(Encoder& e, const RequestHeader& h) {
    e.node_id(h.authentication_token);
    e.datetime(h.timestamp);
    e.u32(h.request_handle);
    e.u32(h.return_diagnostics);
    optional_string(e, h.audit_entry_id);
    e.u32(h.timeout_hint);
    e.extension_object(h.additional_header);
}

// Unlike the per-operation diagnostic arrays, the response header carries a single DiagnosticInfo.
// The string table is the array that diagnostic infos index into.
void ResponseHeader::encode(Encoder& e) const {
    e.datetime(timestamp);
    e.u32(request_handle);
    e.status(service_result);
    e.diagnostic_info(diagnostics);
    encode_strings(e, string_table);
    e.extension_object(additional_header);
}
// Reads exactly the order that encode writes, with the string table read as a plain String array.
void ResponseHeader::decode(Decoder& d) {
    timestamp = d.datetime();
    request_handle = d.u32();
    service_result = d.status();
    diagnostics = d.diagnostic_info();
    string_table = decode_strings(d);
    additional_header = d.extension_object();
}

// ------------------------------------------------------------------ structures

void ApplicationDescription::encode(Encoder& e) const {
    // The gateway and discovery profile URIs are written with e.string, not optional_string. Empty
    // values therefore go out as zero-length strings, not null.
    e.string(application_uri);
    e.string(product_uri);
    e.localized_text(application_name);
    e.u32(application_type);
    e.string(gateway_server_uri);
    e.string(discovery_profile_uri);
    encode_strings(e, discovery_urls);
}
void ApplicationDescription::decode(Decoder& d) {
    application_uri = d.string();
    product_uri = d.string();
    application_name = d.localized_text();
    application_type = d.u32();
    gateway_server_uri = d.string();
    discovery_profile_uri = d.string();
    discovery_urls = decode_strings(d);
}

// The fields follow the wire order of a UserTokenPolicy. The token type is written as a UInt32.
void UserTokenPolicy::encode(Encoder& e) const {
    e.string(policy_id);
    e.u32(token_type);
    e.string(issued_token_type);
    e.string(issuer_endpoint_url);
    e.string(security_policy_uri);
}
void UserTokenPolicy::decode(Decoder& d) {
    policy_id = d.string();
    token_type = d.u32();
    issued_token_type = d.string();
    issuer_endpoint_url = d.string();
    security_policy_uri = d.string();
}

// The nested ApplicationDescription is encoded inline, not wrapped in an extension object. The
// security mode enum is widened to UInt32, and the security level is a single byte.
void EndpointDescription::encode(Encoder& e) const {
    e.string(endpoint_url);
    server.encode(e);
    e.byte_string(server_certificate);
    e.u32(static_cast<uint32_t>(security_mode));
    e.string(security_policy_uri);
    encode_array(e, user_identity_tokens);
    e.string(transport_profile_uri);
    e.byte(security_level);
}
// Mirrors encode. The UInt32 read from the wire is cast straight back to SecurityMode.
void EndpointDescription::decode(Decoder& d) {
    endpoint_url = d.string();
    server.decode(d);
    server_certificate = d.byte_string();
    security_mode = static_cast<SecurityMode>(d.u32());
    security_policy_uri = d.string();
    decode_array(d, user_identity_tokens, 20);
    transport_profile_uri = d.string();
    security_level = d.byte();
}

// The algorithm URI comes first, then the signature bytes. Both CreateSession and ActivateSession
// embed this structure inline.
void SignatureData::encode(Encoder& e) const {
    e.string(algorithm);
    e.byte_string(signature);
}
void SignatureData::decode(Decoder& d) {
    algorithm = d.string();
    signature = d.byte_string();
}

// The index range is written as null when empty. Decode reads it back with d.string().
void ReadValueId::encode(Encoder& e) const {
    e.node_id(node_id);
    e.u32(attribute_id);
    optional_string(e, index_range);
    e.qualified_name(data_encoding);
}
// Reads node id, attribute id, index range and data encoding in the order encode writes them.
void ReadValueId::decode(Decoder& d) {
    node_id = d.node_id();
    attribute_id = d.u32();
    index_range = d.string();
    data_encoding = d.qualified_name();
}

// Has the same layout as ReadValueId up to the index range, then the DataValue to write instead of
// a data encoding.
void WriteValue::encode(Encoder& e) const {
    e.node_id(node_id);
    e.u32(attribute_id);
    optional_string(e, index_range);
    e.data_value(value);
}
// Reads node id, attribute id, index range and DataValue in the order encode writes them.
void WriteValue::decode(Decoder& d) {
    node_id = d.node_id();
    attribute_id = d.u32();
    index_range = d.string();
    value = d.data_value();
}

// The browse direction and the masks are raw UInt32 values. Include_subtypes decides whether
// subtypes of reference_type_id also match.
void BrowseDescription::encode(Encoder& e) const {
    e.node_id(node_id);
    e.u32(browse_direction);
    e.node_id(reference_type_id);
    e.boolean(include_subtypes);
    e.u32(node_class_mask);
    e.u32(result_mask);
}
void BrowseDescription::decode(Decoder& d) {
    node_id = d.node_id();
    browse_direction = d.u32();
    reference_type_id = d.node_id();
    include_subtypes = d.boolean();
    node_class_mask = d.u32();
    result_mask = d.u32();
}

// The target node and its type definition are ExpandedNodeIds, because a reference may point into
// another server or namespace. The reference type itself is a plain NodeId.
void ReferenceDescription::encode(Encoder& e) const {
    e.node_id(reference_type_id);
    e.boolean(is_forward);
    e.expanded_node_id(node_id);
    e.qualified_name(browse_name);
    e.localized_text(display_name);
    e.u32(node_class);
    e.expanded_node_id(type_definition);
}
void ReferenceDescription::decode(Decoder& d) {
    reference_type_id = d.node_id();
    is_forward = d.boolean();
    node_id = d.expanded_node_id();
    browse_name = d.qualified_name();
    display_name = d.localized_text();
    node_class = d.u32();
    type_definition = d.expanded_node_id();
}

// The continuation point is an opaque ByteString, followed by the array of references.
void BrowseResult::encode(Encoder& e) const {
    e.status(status_code);
    e.byte_string(continuation_point);
    encode_array(e, references);
}
void BrowseResult::decode(Decoder& d) {
    status_code = d.status();
    continuation_point = d.byte_string();
    decode_array(d, references, 16);
}

// The filter is an extension object, so any filter type can be carried without this code knowing
// its layout.
void MonitoringParameters::encode(Encoder& e) const {
    e.u32(client_handle);
    e.f64(sampling_interval);
    e.extension_object(filter);
    e.u32(queue_size);
    e.boolean(discard_oldest);
}
void MonitoringParameters::decode(Decoder& d) {
    client_handle = d.u32();
    sampling_interval = d.f64();
    filter = d.extension_object();
    queue_size = d.u32();
    discard_oldest = d.boolean();
}

// Both nested structures are encoded inline around the monitoring mode, with no length prefix of
// their own.
void MonitoredItemCreateRequest::encode(Encoder& e) const {
    item_to_monitor.encode(e);
    e.u32(monitoring_mode);
    requested_parameters.encode(e);
}
void MonitoredItemCreateRequest::decode(Decoder& d) {
    item_to_monitor.decode(d);
    monitoring_mode = d.u32();
    requested_parameters.decode(d);
}

// The revised sampling interval and queue size are the server's answers to what was requested. The
// filter result travels as an extension object.
void MonitoredItemCreateResult::encode(Encoder& e) const {
    e.status(status_code);
    e.u32(monitored_item_id);
    e.f64(revised_sampling_interval);
    e.u32(revised_queue_size);
    e.extension_object(filter_result);
}
void MonitoredItemCreateResult::decode(Decoder& d) {
    status_code = d.status();
    monitored_item_id = d.u32();
    revised_sampling_interval = d.f64();
    revised_queue_size = d.u32();
    filter_result = d.extension_object();
}

// A PublishRequest acknowledges a subscription's sequence number with this pair.
void SubscriptionAcknowledgement::encode(Encoder& e) const {
    e.u32(subscription_id);
    e.u32(sequence_number);
}
void SubscriptionAcknowledgement::decode(Decoder& d) {
    subscription_id = d.u32();
    sequence_number = d.u32();
}

// The client handle lets the client match the value to the item it created.
void MonitoredItemNotification::encode(Encoder& e) const {
    e.u32(client_handle);
    e.data_value(value);
}
void MonitoredItemNotification::decode(Decoder& d) {
    client_handle = d.u32();
    value = d.data_value();
}

// An array of item notifications, followed by an empty diagnostics array.
void DataChangeNotification::encode(Encoder& e) const {
    encode_array(e, monitored_items);
    encode_diagnostics(e);
}
void DataChangeNotification::decode(Decoder& d) {
    decode_array(d, monitored_items, 5);
    skip_diagnostics(d);
}

// The length is written by hand, and each notification is then wrapped as an extension object. One
// message can therefore mix notification types, or hold none for a keep-alive.
void NotificationMessage::encode(Encoder& e) const {
    e.u32(sequence_number);
    e.datetime(publish_time);
    e.array_length(notification_data.size());
    for (const auto& x : notification_data) e.extension_object(x);
}
void NotificationMessage::decode(Decoder& d) {
    sequence_number = d.u32();
    publish_time = d.datetime();
    notification_data = d.array([&] { return d.extension_object(); }, 3);
}

// ------------------------------------------------------------------ services

void ServiceFaultMessage::encode(Encoder& e) const {
    // A ServiceFault body is only a response header. The failing status travels in its
    // service_result.
    header.encode(e);
}
void ServiceFaultMessage::decode(Decoder& d) {
    header.decode(d);
}

// The fields follow the wire order of an OpenSecureChannel request. The request type and the
// security mode go out as UInt32. The requested lifetime is in milliseconds.
void OpenSecureChannelRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.u32(client_protocol_version);
    e.u32(request_type);
    e.u32(static_cast<uint32_t>(security_mode));
    e.byte_string(client_nonce);
    e.u32(requested_lifetime);
}
void OpenSecureChannelRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    client_protocol_version = d.u32();
    request_type = d.u32();
    security_mode = static_cast<SecurityMode>(d.u32());
    client_nonce = d.byte_string();
    requested_lifetime = d.u32();
}
// Channel_id and token_id identify the channel and its current security token. The revised
// lifetime is the server's answer to the requested one.
void OpenSecureChannelResponse::encode(Encoder& e) const {
    header.encode(e);
    e.u32(server_protocol_version);
    e.u32(channel_id);
    e.u32(token_id);
    e.datetime(created_at);
    e.u32(revised_lifetime);
    e.byte_string(server_nonce);
}
void OpenSecureChannelResponse::decode(Decoder& d) {
    header.decode(d);
    server_protocol_version = d.u32();
    channel_id = d.u32();
    token_id = d.u32();
    created_at = d.datetime();
    revised_lifetime = d.u32();
    server_nonce = d.byte_string();
}
// Closing a secure channel carries nothing beyond the request header.
void CloseSecureChannelRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
}
void CloseSecureChannelRequest::decode(Decoder& d) {
    header = decode_request_header(d);
}

// Locale ids and profile URIs are plain String arrays. An empty profile list writes only a zero
// length.
void GetEndpointsRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.string(endpoint_url);
    encode_strings(e, locale_ids);
    encode_strings(e, profile_uris);
}
void GetEndpointsRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    endpoint_url = d.string();
    locale_ids = decode_strings(d);
    profile_uris = decode_strings(d);
}
void GetEndpointsResponse::encode(Encoder& e) const {
    header.encode(e);
    encode_array(e, endpoints);
}
void GetEndpointsResponse::decode(Decoder& d) {
    header.decode(d);
    decode_array(d, endpoints, 40);
}

// The client description is encoded inline, then the strings, nonce, certificate and the requested
// session timeout as a Double.
void CreateSessionRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    client_description.encode(e);
    e.string(server_uri);
    e.string(endpoint_url);
    e.string(session_name);
    e.byte_string(client_nonce);
    e.byte_string(client_certificate);
    e.f64(requested_session_timeout);
    e.u32(max_response_message_size);
}
void CreateSessionRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    client_description.decode(d);
    server_uri = d.string();
    endpoint_url = d.string();
    session_name = d.string();
    client_nonce = d.byte_string();
    client_certificate = d.byte_string();
    requested_session_timeout = d.f64();
    max_response_message_size = d.u32();
}
// The server software certificates are always an empty array. On reading,
// skip_signed_software_certificates consumes them so server_signature starts at the right place.
void CreateSessionResponse::encode(Encoder& e) const {
    header.encode(e);
    e.node_id(session_id);
    e.node_id(authentication_token);
    e.f64(revised_session_timeout);
    e.byte_string(server_nonce);
    e.byte_string(server_certificate);
    encode_array(e, server_endpoints);
    e.array_length(0);  // server software certificates
    server_signature.encode(e);
    e.u32(max_request_message_size);
}
void CreateSessionResponse::decode(Decoder& d) {
    header.decode(d);
    session_id = d.node_id();
    authentication_token = d.node_id();
    revised_session_timeout = d.f64();
    server_nonce = d.byte_string();
    server_certificate = d.byte_string();
    decode_array(d, server_endpoints, 40);
    skip_signed_software_certificates(d);
    server_signature.decode(d);
    max_request_message_size = d.u32();
}

// The client software certificates are always sent empty. The user identity token is an extension
// object, because its type depends on the log-in kind.
void ActivateSessionRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    client_signature.encode(e);
    e.array_length(0);  // client software certificates
    encode_strings(e, locale_ids);
    e.extension_object(user_identity_token);
    user_token_signature.encode(e);
}
void ActivateSessionRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    client_signature.decode(d);
    skip_signed_software_certificates(d);
    locale_ids = decode_strings(d);
    user_identity_token = d.extension_object();
    user_token_signature.decode(d);
}
// The results hold one status per software certificate. They use the UInt32 array form.
void ActivateSessionResponse::encode(Encoder& e) const {
    header.encode(e);
    e.byte_string(server_nonce);
    encode_u32s(e, results);
    encode_diagnostics(e);
}
void ActivateSessionResponse::decode(Decoder& d) {
    header.decode(d);
    server_nonce = d.byte_string();
    results = decode_u32s(d);
    skip_diagnostics(d);
}

// A single Boolean tells whether the session's subscriptions are deleted with it.
void CloseSessionRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.boolean(delete_subscriptions);
}
void CloseSessionRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    delete_subscriptions = d.boolean();
}
void CloseSessionResponse::encode(Encoder& e) const {
    header.encode(e);
}
void CloseSessionResponse::decode(Decoder& d) {
    header.decode(d);
}

// Max age is a Double in milliseconds, and timestamps_to_return is the enum as UInt32, both ahead
// of the nodes to read.
void ReadRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.f64(max_age);
    e.u32(timestamps_to_return);
    encode_array(e, nodes_to_read);
}
void ReadRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    max_age = d.f64();
    timestamps_to_return = d.u32();
    decode_array(d, nodes_to_read, 12);
}
// Each result is a DataValue written directly by the encoder, so the array length is written first
// by hand.
void ReadResponse::encode(Encoder& e) const {
    header.encode(e);
    e.array_length(results.size());
    for (const auto& v : results) e.data_value(v);
    encode_diagnostics(e);
}
void ReadResponse::decode(Decoder& d) {
    header.decode(d);
    results = d.array([&] { return d.data_value(); }, 1);
    skip_diagnostics(d);
}

// Carries only the header and the array of WriteValues. The results come back in the same order as
// those values.
void WriteRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    encode_array(e, nodes_to_write);
}
void WriteRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    decode_array(d, nodes_to_write, 13);
}
void WriteResponse::encode(Encoder& e) const {
    header.encode(e);
    encode_u32s(e, results);
    encode_diagnostics(e);
}
void WriteResponse::decode(Decoder& d) {
    header.decode(d);
    results = decode_u32s(d);
    skip_diagnostics(d);
}

// The view fields come before the per-node limit and the descriptions, matching the wire order of
// BrowseRequest.
void BrowseRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.node_id(view_id);
    e.datetime(view_timestamp);
    e.u32(view_version);
    e.u32(requested_max_references_per_node);
    encode_array(e, nodes_to_browse);
}
void BrowseRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    view_id = d.node_id();
    view_timestamp = d.datetime();
    view_version = d.u32();
    requested_max_references_per_node = d.u32();
    decode_array(d, nodes_to_browse, 16);
}
void BrowseResponse::encode(Encoder& e) const {
    header.encode(e);
    encode_array(e, results);
    encode_diagnostics(e);
}
void BrowseResponse::decode(Decoder& d) {
    header.decode(d);
    decode_array(d, results, 12);
    skip_diagnostics(d);
}
// Continuation points are written as ByteStrings. Decode reads them back with decode_strings,
// which the shared wire layout allows.
void BrowseNextRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.boolean(release_continuation_points);
    encode_byte_strings(e, continuation_points);
}
void BrowseNextRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    release_continuation_points = d.boolean();
    continuation_points = decode_strings(d);
}
void BrowseNextResponse::encode(Encoder& e) const {
    header.encode(e);
    encode_array(e, results);
    encode_diagnostics(e);
}
void BrowseNextResponse::decode(Decoder& d) {
    header.decode(d);
    decode_array(d, results, 12);
    skip_diagnostics(d);
}

// The publishing interval is a Double. The counts are UInt32, and the priority is a single byte.
void CreateSubscriptionRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.f64(requested_publishing_interval);
    e.u32(requested_lifetime_count);
    e.u32(requested_max_keep_alive_count);
    e.u32(max_notifications_per_publish);
    e.boolean(publishing_enabled);
    e.byte(priority);
}
void CreateSubscriptionRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    requested_publishing_interval = d.f64();
    requested_lifetime_count = d.u32();
    requested_max_keep_alive_count = d.u32();
    max_notifications_per_publish = d.u32();
    publishing_enabled = d.boolean();
    priority = d.byte();
}
// Returns the new id with the revised interval, lifetime and keep-alive counts, in that order.
void CreateSubscriptionResponse::encode(Encoder& e) const {
    header.encode(e);
    e.u32(subscription_id);
    e.f64(revised_publishing_interval);
    e.u32(revised_lifetime_count);
    e.u32(revised_max_keep_alive_count);
}
void CreateSubscriptionResponse::decode(Decoder& d) {
    header.decode(d);
    subscription_id = d.u32();
    revised_publishing_interval = d.f64();
    revised_lifetime_count = d.u32();
    revised_max_keep_alive_count = d.u32();
}

// Subscription ids use the same UInt32 array helper as the results.
void DeleteSubscriptionsRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    encode_u32s(e, subscription_ids);
}
void DeleteSubscriptionsRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    subscription_ids = decode_u32s(d);
}
void DeleteSubscriptionsResponse::encode(Encoder& e) const {
    header.encode(e);
    encode_u32s(e, results);
    encode_diagnostics(e);
}
void DeleteSubscriptionsResponse::decode(Decoder& d) {
    header.decode(d);
    results = decode_u32s(d);
    skip_diagnostics(d);
}

// The timestamps_to_return applies to every item in the request. Each item's create request is
// encoded inline.
void CreateMonitoredItemsRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.u32(subscription_id);
    e.u32(timestamps_to_return);
    encode_array(e, items_to_create);
}
void CreateMonitoredItemsRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    subscription_id = d.u32();
    timestamps_to_return = d.u32();
    decode_array(d, items_to_create, 38);
}
void CreateMonitoredItemsResponse::encode(Encoder& e) const {
    header.encode(e);
    encode_array(e, results);
    encode_diagnostics(e);
}
void CreateMonitoredItemsResponse::decode(Decoder& d) {
    header.decode(d);
    decode_array(d, results, 23);
    skip_diagnostics(d);
}

// Names the subscription once, then the ids of its items to delete.
void DeleteMonitoredItemsRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    e.u32(subscription_id);
    encode_u32s(e, monitored_item_ids);
}
void DeleteMonitoredItemsRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    subscription_id = d.u32();
    monitored_item_ids = decode_u32s(d);
}
void DeleteMonitoredItemsResponse::encode(Encoder& e) const {
    header.encode(e);
    encode_u32s(e, results);
    encode_diagnostics(e);
}
void DeleteMonitoredItemsResponse::decode(Decoder& d) {
    header.decode(d);
    results = decode_u32s(d);
    skip_diagnostics(d);
}

// The acknowledgements ride along with each Publish request.
void PublishRequest::encode(Encoder& e) const {
    encode_request_header(e, header);
    encode_array(e, subscription_acknowledgements);
}
void PublishRequest::decode(Decoder& d) {
    header = decode_request_header(d);
    decode_array(d, subscription_acknowledgements, 8);
}
// The order on the wire is subscription id, available sequence numbers, more_notifications, the
// message, then the per-acknowledgement results and empty diagnostics.
void PublishResponse::encode(Encoder& e) const {
    header.encode(e);
    e.u32(subscription_id);
    encode_u32s(e, available_sequence_numbers);
    e.boolean(more_notifications);
    notification_message.encode(e);
    encode_u32s(e, results);
    encode_diagnostics(e);
}
void PublishResponse::decode(Decoder& d) {
    header.decode(d);
    subscription_id = d.u32();
    available_sequence_numbers = decode_u32s(d);
    more_notifications = d.boolean();
    notification_message.decode(d);
    results = decode_u32s(d);
    skip_diagnostics(d);
}

}  // namespace ua
