// Typed service messages: each request and response as a struct whose fields are listed once
// (UA_FIELDS); encoding, decoding and the least encoded size all follow from that list, so
// both directions (client and server) share one definition. A message on the wire is the
// NodeId of its DefaultBinary encoding followed by its fields; encode_message/decode_message
// add and check that NodeId.
#pragma once
#include <string>
#include <type_traits>
#include <vector>

#include "binary.h"
#include "messages.h"
#include "node_ids.h"
#include "security_policy.h"

namespace ua {

// ------------------------------------------------------------------ field forms
//
// A field is encoded by its C++ type; where one C++ type has several wire forms, the field
// list names the form with one of these wrappers.

template <typename S>
struct AsByteString {  // ByteString; empty goes out as null
    // The wrapper keeps a reference to the struct's own member, not a copy. Inside the const
    // fields() used by encode, S is deduced as const and put only reads through it. Inside the
    // non-const fields() used by decode, get assigns through it, so the decoded value lands in the
    // member.
    S& v;
};
template <typename S>
struct AsOptionalString {  // String that goes out as null when empty (index ranges, URIs)
    S& v;
};
template <typename S>
struct AsOptionalName {  // QualifiedName whose empty name goes out as null (data encodings)
    // S must have an ns and a name, because put writes the namespace index itself and chooses the
    // null or ordinary form only for the name.
    S& v;
};
template <typename S>
struct AsByteStrings {  // array of ByteString
    // S is iterated by put and assigned the result of d.array by get, so it must be a container of
    // strings such as std::vector<std::string>.
    S& v;
};
// DiagnosticInfo array of a response: sent empty, read and dropped.
struct NoDiagnostics {};
// SignedSoftwareCertificate array: never used; sent empty, read and dropped.
struct NoSoftwareCertificates {};

// These helpers take the member by reference and deduce S from it. The same field list, for
// example bytes(server_certificate), therefore works in both the const and the non-const fields()
// that UA_FIELDS generates.
template <typename S>
AsByteString<S> bytes(S& s) {
    return {s};
}
template <typename S>
AsOptionalString<S> nullable(S& s) {
    return {s};
}
template <typename S>
AsOptionalName<S> optional_name(S& s) {
    return {s};
}
template <typename S>
AsByteStrings<S> byte_strings(S& s) {
    return {s};
}

// Lists the fields of a struct in wire order and derives encode/decode from them.
#define UA_FIELDS(...)                                       \
    template <typename V>                                    \
    void fields(V&& visit) {                                 \
        visit(__VA_ARGS__);                                  \
    }                                                        \
    template <typename V>                                    \
    void fields(V&& visit) const {                           \
        visit(__VA_ARGS__);                                  \
    }                                                        \
    void encode(Encoder& e) const {                          \
        fields([&](const auto&... f) { (put(e, f), ...); }); \
    }                                                        \
    void decode(Decoder& d) {                                \
        fields([&](auto&&... f) { (get(d, f), ...); });      \
    }

// Any struct that uses UA_FIELDS satisfies this. The concept steers it to the generic put, get and
// least overloads, which forward to the struct's own encode, decode and least_size. A std::vector
// does not satisfy it and takes the array overloads instead.
template <typename T>
concept HasFields = requires(T& t) {
    t.fields([](auto&&...) {});
};

// This is declared ahead because get for vectors, further down, passes least_size<T>() as the
// per-element minimum before least_size is defined.
template <typename T>
size_t least_size();

// Encoding of one field by its type.
inline void put(Encoder& e, bool v) {
    e.boolean(v);
}
inline void put(Encoder& e, uint8_t v) {
    e.byte(v);
}
inline void put(Encoder& e, uint32_t v) {
    e.u32(v);
}
inline void put(Encoder& e, int64_t v) {
    // Every int64_t field is written with e.datetime. A field of this C++ type can therefore only
    // travel as a DateTime.
    e.datetime(v);
}
inline void put(Encoder& e, double v) {
    e.f64(v);
}
inline void put(Encoder& e, SecurityMode v) {
    // The enum travels as its underlying number in four bytes. get casts it back with no range
    // check in this file.
    e.u32(static_cast<uint32_t>(v));
}
inline void put(Encoder& e, const std::string& v) {
    // e.string keeps an empty value as an empty String. A field that must send null when empty has
    // to be listed through nullable() instead.
    e.string(v);
}
inline void put(Encoder& e, const NodeId& v) {
    e.node_id(v);
}
inline void put(Encoder& e, const ExpandedNodeId& v) {
    e.expanded_node_id(v);
}
inline void put(Encoder& e, const QualifiedName& v) {
    e.qualified_name(v);
}
inline void put(Encoder& e, const LocalizedText& v) {
    e.localized_text(v);
}
inline void put(Encoder& e, const ExtensionObject& v) {
    e.extension_object(v);
}
inline void put(Encoder& e, const DataValue& v) {
    e.data_value(v);
}
inline void put(Encoder& e, const DiagnosticInfo& v) {
    e.diagnostic_info(v);
}
inline void put(Encoder& e, const RequestHeader& h) {
    // RequestHeader is written field by field here rather than through UA_FIELDS. This writer,
    // decode_request_header and least(const RequestHeader&) must therefore be changed together, in
    // the same order.
    e.node_id(h.authentication_token);
    e.datetime(h.timestamp);
    e.u32(h.request_handle);
    e.u32(h.return_diagnostics);
    // An empty audit entry id goes out as a null String, not an empty one.
    if (h.audit_entry_id.empty())
        e.null_string();
    else
        e.string(h.audit_entry_id);
    e.u32(h.timeout_hint);
    e.extension_object(h.additional_header);
}
template <typename S>
void put(Encoder& e, AsByteString<S> f) {
    e.byte_string(f.v);
}
template <typename S>
void put(Encoder& e, AsOptionalString<S> f) {
    // Only writing differs from a plain String. get for this wrapper uses the same d.string() as
    // an ordinary field.
    if (f.v.empty())
        e.null_string();
    else
        e.string(f.v);
}
template <typename S>
void put(Encoder& e, AsOptionalName<S> f) {
    // The namespace index is always written. Only the name switches between the null and the
    // ordinary String form.
    e.u16(f.v.ns);
    if (f.v.name.empty())
        e.null_string();
    else
        e.string(f.v.name);
}
template <typename S>
void put(Encoder& e, AsByteStrings<S> f) {
    // An array of ByteString: the Int32 count first, then each element in the ByteString form
    // rather than as a String.
    e.array_length(f.v.size());
    for (const auto& s : f.v) e.byte_string(s);
}
inline void put(Encoder& e, NoDiagnostics) {
    // A zero-length array. No DiagnosticInfo is ever sent from here.
    e.array_length(0);
}
inline void put(Encoder& e, NoSoftwareCertificates) {
    e.array_length(0);
}
template <HasFields T>
void put(Encoder& e, const T& v) {
    // Non-template overloads that match exactly are preferred over this template. Only UA_FIELDS
    // structs reach it, and they recurse through their own field lists.
    v.encode(e);
}
template <typename T>
void put(Encoder& e, const std::vector<T>& v) {
    // The count comes first, then each element through the put overload for T. This makes
    // std::vector<std::string> an array of plain Strings and std::vector<uint32_t> an array of
    // UInt32.
    e.array_length(v.size());
    for (const T& x : v) put(e, x);
}

// Decoding of one field by its type.
inline void get(Decoder& d, bool& v) {
    v = d.boolean();
}
inline void get(Decoder& d, uint8_t& v) {
    v = d.byte();
}
inline void get(Decoder& d, uint32_t& v) {
    v = d.u32();
}
inline void get(Decoder& d, int64_t& v) {
    v = d.datetime();
}
inline void get(Decoder& d, double& v) {
    v = d.f64();
}
inline void get(Decoder& d, SecurityMode& v) {
    // The raw UInt32 is cast to the enum as read, with no check that it names a known mode.
    v = static_cast<SecurityMode>(d.u32());
}
inline void get(Decoder& d, std::string& v) {
    v = d.string();
}
inline void get(Decoder& d, NodeId& v) {
    v = d.node_id();
}
inline void get(Decoder& d, ExpandedNodeId& v) {
    v = d.expanded_node_id();
}
inline void get(Decoder& d, QualifiedName& v) {
    v = d.qualified_name();
}
inline void get(Decoder& d, LocalizedText& v) {
    v = d.localized_text();
}
inline void get(Decoder& d, ExtensionObject& v) {
    v = d.extension_object();
}
inline void get(Decoder& d, DataValue& v) {
    v = d.data_value();
}
inline void get(Decoder& d, DiagnosticInfo& v) {
    v = d.diagnostic_info();
}
inline void get(Decoder& d, RequestHeader& h) {
    // The reader lives in messages.h and must stay in step with put(Encoder&, const
    // RequestHeader&) above.
    h = decode_request_header(d);
}
template <typename S>
void get(Decoder& d, AsByteString<S> f) {
    // The wrapper is taken by value, but it holds a reference, so the assignment reaches the
    // struct's member.
    f.v = d.byte_string();
}
template <typename S>
void get(Decoder& d, AsOptionalString<S> f) {
    f.v = d.string();
}
template <typename S>
void get(Decoder& d, AsOptionalName<S> f) {
    f.v = d.qualified_name();
}
template <typename S>
void get(Decoder& d, AsByteStrings<S> f) {
    // 4 is the least size of one ByteString, its length prefix alone.
    f.v = d.array([&] { return d.byte_string(); }, 4);
}
inline void get(Decoder& d, NoDiagnostics) {
    // 1 is the smallest DiagnosticInfo, its mask byte. The decoded array is built and then
    // discarded.
    d.array([&] { return d.diagnostic_info(); }, 1);
}
inline void get(Decoder& d, NoSoftwareCertificates) {
    // 8 is the per-element minimum: each element is two ByteStrings of at least a 4-byte length
    // prefix each.
    size_t n = d.array_length(8);
    for (size_t i = 0; i < n; ++i) {
        // Both ByteStrings of each element are read only to move past them. Nothing is kept.
        d.byte_string();
        d.byte_string();
    }
}
template <HasFields T>
void get(Decoder& d, T& v) {
    v.decode(d);
}
template <typename T>
void get(Decoder& d, std::vector<T>& v) {
    // The element minimum comes from the element type. For ReadValueId it is 2 + 4 + 4 + 6 = 16
    // bytes (NodeId, UInt32, optional String, optional name).
    v = d.array(
        [&] {
            // Each element starts default-constructed and is then filled in by the matching get
            // overload.
            T x;
            get(d, x);
            return x;
        },
        least_size<T>());
}

// The fewest bytes a value of a field's type takes on the wire: what an array length is
// checked against before anything is allocated for it.
inline size_t least(bool) {
    // These overloads ignore their argument's value; only its type selects the number. The
    // overloads for built-in types are found only by ordinary lookup at least_size's definition,
    // so they must stay above it.
    return 1;
}
inline size_t least(uint8_t) {
    return 1;
}
inline size_t least(uint32_t) {
    return 4;
}
inline size_t least(int64_t) {
    return 8;
}
inline size_t least(double) {
    return 8;
}
inline size_t least(SecurityMode) {
    return 4;
}
inline size_t least(const std::string&) {
    // The Int32 length prefix alone, which is the whole encoding of an empty or null String.
    return 4;
}
inline size_t least(const NodeId&) {
    // 2 is the smallest NodeId encoding: an encoding byte plus a one-byte identifier.
    return 2;
}
inline size_t least(const ExpandedNodeId&) {
    return 2;
}
inline size_t least(const QualifiedName&) {
    // 2 bytes of namespace index plus the 4-byte length of the name.
    return 6;
}
inline size_t least(const LocalizedText&) {
    // LocalizedText, DataValue and DiagnosticInfo each need at least their leading mask byte.
    return 1;
}
inline size_t least(const ExtensionObject&) {
    // A minimal 2-byte type NodeId plus the encoding byte that says no body follows.
    return 3;
}
inline size_t least(const DataValue&) {
    return 1;
}
inline size_t least(const DiagnosticInfo&) {
    return 1;
}
inline size_t least(const RequestHeader&) {
    // Traced in the order put writes the header: token NodeId 2, timestamp 8, handle 4, return
    // diagnostics 4, audit id 4, timeout 4 and additional header 3. That sums to 29.
    return 2 + 8 + 4 + 4 + 4 + 4 + 3;
}
template <typename S>
size_t least(AsByteString<S>) {
    return 4;
}
template <typename S>
size_t least(AsOptionalString<S>) {
    return 4;
}
template <typename S>
size_t least(AsOptionalName<S>) {
    return 6;
}
template <typename S>
size_t least(AsByteStrings<S>) {
    return 4;
}
inline size_t least(NoDiagnostics) {
    // An array that is sent empty costs only its 4-byte count.
    return 4;
}
inline size_t least(NoSoftwareCertificates) {
    return 4;
}
template <typename T>
size_t least(const std::vector<T>&) {
    // Any array can be empty, so its minimum is its count alone, whatever T is.
    return 4;
}
template <HasFields T>
size_t least(const T&) {
    // Nested structures add their own sums. A ReadValueId inside MonitoredItemCreateRequest
    // contributes its 16 bytes.
    return least_size<T>();
}

template <typename T>
size_t least_size() {
    if constexpr (HasFields<T>) {
        // The sum is computed once per T on the first call and then cached in this function-local
        // static.
        static const size_t n = [] {
            // Default values play no part, since least reads only the types of the fields.
            T t{};
            size_t sum = 0;
            // The fold adds least() of every listed field, wrappers included.
            // SubscriptionAcknowledgement gives 4 + 4 = 8, and MonitoredItemNotification gives 4 +
            // 1 = 5.
            t.fields([&](const auto&... f) { sum = (size_t{0} + ... + least(f)); });
            return sum;
        }();
        return n;
    } else {
        // Plain types, such as the elements of std::vector<NodeId> or std::vector<std::string>, go
        // straight to their least overload. T must therefore be default-constructible.
        return least(T{});
    }
}

// ------------------------------------------------------------------ shared structures

struct ResponseHeader {
    DateTime timestamp = 0;
    uint32_t request_handle = 0;
    StatusCode service_result = status::Good;
    DiagnosticInfo diagnostics;
    // The string table is an array of ordinary Strings, so empty entries stay empty, not null.
    std::vector<std::string> string_table;
    ExtensionObject additional_header;
    UA_FIELDS(timestamp, request_handle, service_result, diagnostics, string_table,
              additional_header)
};

// Least size: three Strings at 4 each, LocalizedText 1, UInt32 4, and 4 for the URL array, giving
// 25. EndpointDescription builds on this figure.
struct ApplicationDescription {
    std::string application_uri, product_uri;
    LocalizedText application_name;
    uint32_t application_type = 0;  // 0 server, 1 client
    // These two go out as null when empty. application_uri and product_uri go out as empty
    // Strings.
    std::string gateway_server_uri, discovery_profile_uri;
    std::vector<std::string> discovery_urls;
    UA_FIELDS(application_uri, product_uri, application_name, application_type,
              nullable(gateway_server_uri), nullable(discovery_profile_uri), discovery_urls)
};

struct UserTokenPolicy {
    std::string policy_id;
    uint32_t token_type = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued
    // All three are optional on the wire and are sent as null when empty.
    std::string issued_token_type, issuer_endpoint_url, security_policy_uri;
    UA_FIELDS(policy_id, token_type, nullable(issued_token_type), nullable(issuer_endpoint_url),
              nullable(security_policy_uri))
};

// Least size: 4 + 25 (server) + 4 + 4 + 4 + 4 (token array) + 4 + 1 = 50. That is the per-element
// minimum checked for the endpoint arrays of GetEndpoints and CreateSession.
struct EndpointDescription {
    std::string endpoint_url;
    ApplicationDescription server;
    // The certificate is held in a std::string but travels as a ByteString through bytes().
    std::string server_certificate;
    SecurityMode security_mode = SecurityMode::None;
    std::string security_policy_uri;
    std::vector<UserTokenPolicy> user_identity_tokens;
    std::string transport_profile_uri;
    uint8_t security_level = 0;
    UA_FIELDS(endpoint_url, server, bytes(server_certificate), security_mode, security_policy_uri,
              user_identity_tokens, transport_profile_uri, security_level)
};

struct SignatureData {
    // The algorithm is a plain String, so an empty one goes out as empty, not null. The signature
    // is a ByteString.
    std::string algorithm, signature;
    UA_FIELDS(algorithm, bytes(signature))
};

struct ReadValueId {
    NodeId node_id;
    uint32_t attribute_id = 13;  // Value
    std::string index_range;
    QualifiedName data_encoding;
    // No data encoding goes as a null name: node-opcua refuses an empty one on any attribute but
    // Value (BadDataEncodingUnsupported).
    UA_FIELDS(node_id, attribute_id, nullable(index_range), optional_name(data_encoding))
};

// Least size: 2 + 4 + 4 + 1 = 11. The index range is null when empty, as it is in ReadValueId.
struct WriteValue {
    NodeId node_id;
    uint32_t attribute_id = 13;
    std::string index_range;
    DataValue value;
    UA_FIELDS(node_id, attribute_id, nullable(index_range), value)
};

struct BrowseDescription {
    NodeId node_id;
    uint32_t browse_direction = 0;             // forward
    NodeId reference_type_id = NodeId(0, 33);  // HierarchicalReferences
    bool include_subtypes = true;
    uint32_t node_class_mask = 0;
    uint32_t result_mask = 0x3F;
    UA_FIELDS(node_id, browse_direction, reference_type_id, include_subtypes, node_class_mask,
              result_mask)
};

// Least size: 2 + 1 + 2 + 6 + 1 + 4 + 2 = 18, the per-element minimum of the references array.
struct ReferenceDescription {
    NodeId reference_type_id;
    bool is_forward = true;
    ExpandedNodeId node_id;
    QualifiedName browse_name;
    LocalizedText display_name;
    uint32_t node_class = 0;
    ExpandedNodeId type_definition;
    UA_FIELDS(reference_type_id, is_forward, node_id, browse_name, display_name, node_class,
              type_definition)
};

struct BrowseResult {
    StatusCode status_code = status::Good;
    std::string continuation_point;
    std::vector<ReferenceDescription> references;
    // The continuation point is a ByteString held in a std::string.
    UA_FIELDS(status_code, bytes(continuation_point), references)
};

struct RelativePathElement {
    NodeId reference_type_id;
    bool is_inverse = false;
    bool include_subtypes = true;
    QualifiedName target_name;
    // target_name uses the ordinary QualifiedName form, so an empty name goes out as an empty
    // String.
    UA_FIELDS(reference_type_id, is_inverse, include_subtypes, target_name)
};

// A RelativePath is a structure of one array: on the wire it is that array.
struct BrowsePath {
    NodeId starting_node;
    std::vector<RelativePathElement> relative_path;
    UA_FIELDS(starting_node, relative_path)
};

struct BrowsePathTarget {
    ExpandedNodeId target_id;
    uint32_t remaining_path_index = 0xFFFFFFFFu;  // the whole path was followed
    UA_FIELDS(target_id, remaining_path_index)
};

struct BrowsePathResult {
    StatusCode status_code = status::Good;
    std::vector<BrowsePathTarget> targets;
    UA_FIELDS(status_code, targets)
};

// Least size: 4 + 8 + 3 + 4 + 1 = 20.
struct MonitoringParameters {
    uint32_t client_handle = 0;
    double sampling_interval = -1;  // the publishing interval
    ExtensionObject filter;
    uint32_t queue_size = 1;
    bool discard_oldest = true;
    UA_FIELDS(client_handle, sampling_interval, filter, queue_size, discard_oldest)
};

// Least size nests: ReadValueId 16 + UInt32 4 + MonitoringParameters 20 = 40 bytes per element of
// items_to_create.
struct MonitoredItemCreateRequest {
    ReadValueId item_to_monitor;
    uint32_t monitoring_mode = 2;  // Reporting
    MonitoringParameters requested_parameters;
    UA_FIELDS(item_to_monitor, monitoring_mode, requested_parameters)
};

struct MonitoredItemCreateResult {
    StatusCode status_code = status::Good;
    uint32_t monitored_item_id = 0;
    double revised_sampling_interval = 0;
    uint32_t revised_queue_size = 0;
    ExtensionObject filter_result;
    UA_FIELDS(status_code, monitored_item_id, revised_sampling_interval, revised_queue_size,
              filter_result)
};

struct MonitoredItemModifyRequest {
    uint32_t monitored_item_id = 0;
    MonitoringParameters requested_parameters;
    // The same MonitoringParameters layout as on creation, keyed by the server's item id instead
    // of an item to monitor.
    UA_FIELDS(monitored_item_id, requested_parameters)
};

struct MonitoredItemModifyResult {
    StatusCode status_code = status::Good;
    double revised_sampling_interval = 0;
    uint32_t revised_queue_size = 0;
    ExtensionObject filter_result;
    UA_FIELDS(status_code, revised_sampling_interval, revised_queue_size, filter_result)
};

struct SubscriptionAcknowledgement {
    uint32_t subscription_id = 0, sequence_number = 0;
    UA_FIELDS(subscription_id, sequence_number)
};

struct MonitoredItemNotification {
    uint32_t client_handle = 0;
    DataValue value;
    UA_FIELDS(client_handle, value)
};

// Body of the DataChangeNotification extension object.
struct DataChangeNotification {
    std::vector<MonitoredItemNotification> monitored_items;
    // The trailing DiagnosticInfo array is written empty and skipped when read, so only the item
    // notifications are kept.
    UA_FIELDS(monitored_items, NoDiagnostics{})
};

struct NotificationMessage {
    uint32_t sequence_number = 0;
    DateTime publish_time = 0;
    // Each entry is an ExtensionObject of at least 3 bytes. A DataChangeNotification travels as
    // the body of one of these.
    std::vector<ExtensionObject> notification_data;
    UA_FIELDS(sequence_number, publish_time, notification_data)
};

// ------------------------------------------------------------------ services

#define UA_MESSAGE(Name) static constexpr uint32_t kTypeId = id::Name

struct ServiceFaultMessage {
    // UA_MESSAGE gives each message the kTypeId that encode_message writes and decode_message
    // checks in front of the fields.
    UA_MESSAGE(ServiceFault);
    ResponseHeader header;
    UA_FIELDS(header)
};

struct OpenSecureChannelRequest {
    UA_MESSAGE(OpenSecureChannelRequest);
    RequestHeader header;
    uint32_t client_protocol_version = 0;
    uint32_t request_type = 0;  // 0 issue, 1 renew
    SecurityMode security_mode = SecurityMode::None;
    std::string client_nonce;
    uint32_t requested_lifetime = 600000;
    // The nonce goes out as a ByteString, and an empty one goes out as null.
    UA_FIELDS(header, client_protocol_version, request_type, security_mode, bytes(client_nonce),
              requested_lifetime)
};
struct OpenSecureChannelResponse {
    UA_MESSAGE(OpenSecureChannelResponse);
    ResponseHeader header;
    uint32_t server_protocol_version = 0;
    uint32_t channel_id = 0, token_id = 0;
    DateTime created_at = 0;
    uint32_t revised_lifetime = 0;
    std::string server_nonce;
    // created_at is a DateTime and is read and written through the int64_t overloads.
    UA_FIELDS(header, server_protocol_version, channel_id, token_id, created_at, revised_lifetime,
              bytes(server_nonce))
};
struct CloseSecureChannelRequest {
    UA_MESSAGE(CloseSecureChannelRequest);
    RequestHeader header;
    UA_FIELDS(header)
};

struct FindServersRequest {
    UA_MESSAGE(FindServersRequest);
    RequestHeader header;
    std::string endpoint_url;
    std::vector<std::string> locale_ids, server_uris;
    // The locale and server URI arrays carry ordinary Strings.
    UA_FIELDS(header, endpoint_url, locale_ids, server_uris)
};
struct FindServersResponse {
    UA_MESSAGE(FindServersResponse);
    ResponseHeader header;
    std::vector<ApplicationDescription> servers;
    UA_FIELDS(header, servers)
};

struct GetEndpointsRequest {
    UA_MESSAGE(GetEndpointsRequest);
    RequestHeader header;
    std::string endpoint_url;
    std::vector<std::string> locale_ids, profile_uris;
    UA_FIELDS(header, endpoint_url, locale_ids, profile_uris)
};
struct GetEndpointsResponse {
    UA_MESSAGE(GetEndpointsResponse);
    ResponseHeader header;
    std::vector<EndpointDescription> endpoints;
    UA_FIELDS(header, endpoints)
};

struct CreateSessionRequest {
    UA_MESSAGE(CreateSessionRequest);
    RequestHeader header;
    ApplicationDescription client_description;
    std::string server_uri, endpoint_url, session_name, client_nonce, client_certificate;
    double requested_session_timeout = 60000;
    uint32_t max_response_message_size = 0;
    // client_nonce and client_certificate are ByteStrings. The three URIs and the session name are
    // plain Strings, sent empty rather than null.
    UA_FIELDS(header, client_description, server_uri, endpoint_url, session_name,
              bytes(client_nonce), bytes(client_certificate), requested_session_timeout,
              max_response_message_size)
};
struct CreateSessionResponse {
    UA_MESSAGE(CreateSessionResponse);
    ResponseHeader header;
    NodeId session_id, authentication_token;
    double revised_session_timeout = 0;
    std::string server_nonce, server_certificate;
    std::vector<EndpointDescription> server_endpoints;
    SignatureData server_signature;
    uint32_t max_request_message_size = 0;
    // The software certificate array sits between the endpoints and the signature. It is written
    // empty and skipped on read, so decoding stays aligned with the fields that follow.
    UA_FIELDS(header, session_id, authentication_token, revised_session_timeout,
              bytes(server_nonce), bytes(server_certificate), server_endpoints,
              NoSoftwareCertificates{}, server_signature, max_request_message_size)
};

struct ActivateSessionRequest {
    UA_MESSAGE(ActivateSessionRequest);
    RequestHeader header;
    SignatureData client_signature;
    std::vector<std::string> locale_ids;
    ExtensionObject user_identity_token;
    SignatureData user_token_signature;
    // Here the discarded certificate array comes right after client_signature. This position is
    // fixed by the field order.
    UA_FIELDS(header, client_signature, NoSoftwareCertificates{}, locale_ids, user_identity_token,
              user_token_signature)
};
struct ActivateSessionResponse {
    UA_MESSAGE(ActivateSessionResponse);
    ResponseHeader header;
    std::string server_nonce;
    std::vector<StatusCode> results;
    // results is an array of StatusCode. Any diagnostics that follow it are read and dropped.
    UA_FIELDS(header, bytes(server_nonce), results, NoDiagnostics{})
};

struct CloseSessionRequest {
    UA_MESSAGE(CloseSessionRequest);
    RequestHeader header;
    bool delete_subscriptions = true;
    UA_FIELDS(header, delete_subscriptions)
};
struct CloseSessionResponse {
    UA_MESSAGE(CloseSessionResponse);
    ResponseHeader header;
    UA_FIELDS(header)
};

struct ReadRequest {
    UA_MESSAGE(ReadRequest);
    RequestHeader header;
    double max_age = 0;
    uint32_t timestamps_to_return = 2;  // both
    std::vector<ReadValueId> nodes_to_read;
    UA_FIELDS(header, max_age, timestamps_to_return, nodes_to_read)
};
struct ReadResponse {
    UA_MESSAGE(ReadResponse);
    ResponseHeader header;
    std::vector<DataValue> results;
    // Per-node results come first. The diagnostics array after them is consumed but not kept.
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct WriteRequest {
    UA_MESSAGE(WriteRequest);
    RequestHeader header;
    std::vector<WriteValue> nodes_to_write;
    UA_FIELDS(header, nodes_to_write)
};
struct WriteResponse {
    UA_MESSAGE(WriteResponse);
    ResponseHeader header;
    std::vector<StatusCode> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct BrowseRequest {
    UA_MESSAGE(BrowseRequest);
    RequestHeader header;
    NodeId view_id;
    DateTime view_timestamp = 0;
    uint32_t view_version = 0;
    uint32_t requested_max_references_per_node = 0;
    std::vector<BrowseDescription> nodes_to_browse;
    UA_FIELDS(header, view_id, view_timestamp, view_version, requested_max_references_per_node,
              nodes_to_browse)
};
struct BrowseResponse {
    UA_MESSAGE(BrowseResponse);
    ResponseHeader header;
    std::vector<BrowseResult> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};
struct BrowseNextRequest {
    UA_MESSAGE(BrowseNextRequest);
    RequestHeader header;
    bool release_continuation_points = false;
    std::vector<std::string> continuation_points;
    // byte_strings makes the continuation points an array of ByteString. Listed bare, the same
    // std::vector<std::string> would travel as an array of String.
    UA_FIELDS(header, release_continuation_points, byte_strings(continuation_points))
};
struct BrowseNextResponse {
    UA_MESSAGE(BrowseNextResponse);
    ResponseHeader header;
    std::vector<BrowseResult> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct TranslateBrowsePathsRequest {
    UA_MESSAGE(TranslateBrowsePathsRequest);
    RequestHeader header;
    std::vector<BrowsePath> browse_paths;
    UA_FIELDS(header, browse_paths)
};
struct TranslateBrowsePathsResponse {
    UA_MESSAGE(TranslateBrowsePathsResponse);
    ResponseHeader header;
    std::vector<BrowsePathResult> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct RegisterNodesRequest {
    UA_MESSAGE(RegisterNodesRequest);
    RequestHeader header;
    std::vector<NodeId> nodes_to_register;
    UA_FIELDS(header, nodes_to_register)
};
struct RegisterNodesResponse {
    UA_MESSAGE(RegisterNodesResponse);
    ResponseHeader header;
    std::vector<NodeId> registered_node_ids;
    UA_FIELDS(header, registered_node_ids)
};
struct UnregisterNodesRequest {
    UA_MESSAGE(UnregisterNodesRequest);
    RequestHeader header;
    std::vector<NodeId> nodes_to_unregister;
    UA_FIELDS(header, nodes_to_unregister)
};
struct UnregisterNodesResponse {
    UA_MESSAGE(UnregisterNodesResponse);
    ResponseHeader header;
    UA_FIELDS(header)
};

struct CreateSubscriptionRequest {
    UA_MESSAGE(CreateSubscriptionRequest);
    RequestHeader header;
    double requested_publishing_interval = 1000;
    uint32_t requested_lifetime_count = 60;
    uint32_t requested_max_keep_alive_count = 10;
    uint32_t max_notifications_per_publish = 0;
    bool publishing_enabled = true;
    uint8_t priority = 0;
    // publishing_enabled is one Boolean byte, and priority is a single Byte.
    UA_FIELDS(header, requested_publishing_interval, requested_lifetime_count,
              requested_max_keep_alive_count, max_notifications_per_publish, publishing_enabled,
              priority)
};
struct CreateSubscriptionResponse {
    UA_MESSAGE(CreateSubscriptionResponse);
    ResponseHeader header;
    uint32_t subscription_id = 0;
    double revised_publishing_interval = 0;
    uint32_t revised_lifetime_count = 0, revised_max_keep_alive_count = 0;
    UA_FIELDS(header, subscription_id, revised_publishing_interval, revised_lifetime_count,
              revised_max_keep_alive_count)
};

struct ModifySubscriptionRequest {
    UA_MESSAGE(ModifySubscriptionRequest);
    RequestHeader header;
    uint32_t subscription_id = 0;
    double requested_publishing_interval = 1000;
    uint32_t requested_lifetime_count = 60;
    uint32_t requested_max_keep_alive_count = 10;
    uint32_t max_notifications_per_publish = 0;
    uint8_t priority = 0;
    // This request has no publishing_enabled field; that is switched through
    // SetPublishingModeRequest.
    UA_FIELDS(header, subscription_id, requested_publishing_interval, requested_lifetime_count,
              requested_max_keep_alive_count, max_notifications_per_publish, priority)
};
struct ModifySubscriptionResponse {
    UA_MESSAGE(ModifySubscriptionResponse);
    ResponseHeader header;
    double revised_publishing_interval = 0;
    uint32_t revised_lifetime_count = 0, revised_max_keep_alive_count = 0;
    UA_FIELDS(header, revised_publishing_interval, revised_lifetime_count,
              revised_max_keep_alive_count)
};

struct SetPublishingModeRequest {
    UA_MESSAGE(SetPublishingModeRequest);
    RequestHeader header;
    bool publishing_enabled = true;
    std::vector<uint32_t> subscription_ids;
    // subscription_ids is an array of UInt32, sized at 4 bytes per element when read.
    UA_FIELDS(header, publishing_enabled, subscription_ids)
};
struct SetPublishingModeResponse {
    UA_MESSAGE(SetPublishingModeResponse);
    ResponseHeader header;
    std::vector<StatusCode> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct DeleteSubscriptionsRequest {
    UA_MESSAGE(DeleteSubscriptionsRequest);
    RequestHeader header;
    std::vector<uint32_t> subscription_ids;
    UA_FIELDS(header, subscription_ids)
};
struct DeleteSubscriptionsResponse {
    UA_MESSAGE(DeleteSubscriptionsResponse);
    ResponseHeader header;
    std::vector<StatusCode> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct CreateMonitoredItemsRequest {
    UA_MESSAGE(CreateMonitoredItemsRequest);
    RequestHeader header;
    uint32_t subscription_id = 0;
    uint32_t timestamps_to_return = 2;
    std::vector<MonitoredItemCreateRequest> items_to_create;
    UA_FIELDS(header, subscription_id, timestamps_to_return, items_to_create)
};
struct CreateMonitoredItemsResponse {
    UA_MESSAGE(CreateMonitoredItemsResponse);
    ResponseHeader header;
    std::vector<MonitoredItemCreateResult> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct ModifyMonitoredItemsRequest {
    UA_MESSAGE(ModifyMonitoredItemsRequest);
    RequestHeader header;
    uint32_t subscription_id = 0;
    uint32_t timestamps_to_return = 2;
    std::vector<MonitoredItemModifyRequest> items_to_modify;
    UA_FIELDS(header, subscription_id, timestamps_to_return, items_to_modify)
};
struct ModifyMonitoredItemsResponse {
    UA_MESSAGE(ModifyMonitoredItemsResponse);
    ResponseHeader header;
    std::vector<MonitoredItemModifyResult> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct SetMonitoringModeRequest {
    UA_MESSAGE(SetMonitoringModeRequest);
    RequestHeader header;
    uint32_t subscription_id = 0;
    uint32_t monitoring_mode = 2;  // Reporting
    std::vector<uint32_t> monitored_item_ids;
    UA_FIELDS(header, subscription_id, monitoring_mode, monitored_item_ids)
};
struct SetMonitoringModeResponse {
    UA_MESSAGE(SetMonitoringModeResponse);
    ResponseHeader header;
    std::vector<StatusCode> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct DeleteMonitoredItemsRequest {
    UA_MESSAGE(DeleteMonitoredItemsRequest);
    RequestHeader header;
    uint32_t subscription_id = 0;
    std::vector<uint32_t> monitored_item_ids;
    UA_FIELDS(header, subscription_id, monitored_item_ids)
};
struct DeleteMonitoredItemsResponse {
    UA_MESSAGE(DeleteMonitoredItemsResponse);
    ResponseHeader header;
    std::vector<StatusCode> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

struct PublishRequest {
    UA_MESSAGE(PublishRequest);
    RequestHeader header;
    std::vector<SubscriptionAcknowledgement> subscription_acknowledgements;
    UA_FIELDS(header, subscription_acknowledgements)
};
struct PublishResponse {
    UA_MESSAGE(PublishResponse);
    ResponseHeader header;
    uint32_t subscription_id = 0;
    std::vector<uint32_t> available_sequence_numbers;
    bool more_notifications = false;
    NotificationMessage notification_message;
    std::vector<StatusCode> results;
    // notification_message is decoded in place as a nested structure. The trailing diagnostics are
    // dropped.
    UA_FIELDS(header, subscription_id, available_sequence_numbers, more_notifications,
              notification_message, results, NoDiagnostics{})
};

struct RepublishRequest {
    UA_MESSAGE(RepublishRequest);
    RequestHeader header;
    uint32_t subscription_id = 0;
    uint32_t retransmit_sequence_number = 0;
    UA_FIELDS(header, subscription_id, retransmit_sequence_number)
};
struct RepublishResponse {
    UA_MESSAGE(RepublishResponse);
    ResponseHeader header;
    NotificationMessage notification_message;
    UA_FIELDS(header, notification_message)
};

struct HistoryReadValueId {
    NodeId node_id;
    std::string index_range;
    QualifiedName data_encoding;
    std::string continuation_point;
    // Least size: 2 + 4 + 6 + 4 = 16, with the same null forms as ReadValueId and a ByteString
    // continuation point.
    UA_FIELDS(node_id, nullable(index_range), optional_name(data_encoding),
              bytes(continuation_point))
};
struct HistoryReadResult {
    StatusCode status_code = status::Good;
    std::string continuation_point;
    ExtensionObject history_data;  // HistoryData
    // history_data is kept as a raw ExtensionObject. Its body has the HistoryData layout defined
    // below.
    UA_FIELDS(status_code, bytes(continuation_point), history_data)
};
struct HistoryReadRequest {
    UA_MESSAGE(HistoryReadRequest);
    RequestHeader header;
    ExtensionObject history_read_details;
    uint32_t timestamps_to_return = 0;  // source
    bool release_continuation_points = false;
    std::vector<HistoryReadValueId> nodes_to_read;
    // The details are passed as an ExtensionObject, whose body is one of the Details structs
    // below.
    UA_FIELDS(header, history_read_details, timestamps_to_return, release_continuation_points,
              nodes_to_read)
};
struct HistoryReadResponse {
    UA_MESSAGE(HistoryReadResponse);
    ResponseHeader header;
    std::vector<HistoryReadResult> results;
    UA_FIELDS(header, results, NoDiagnostics{})
};

// Bodies of the HistoryReadDetails extension objects.
struct ReadRawModifiedDetails {
    bool is_read_modified = false;
    DateTime start_time = 0;
    DateTime end_time = 0;
    uint32_t num_values_per_node = 0;
    bool return_bounds = false;
    UA_FIELDS(is_read_modified, start_time, end_time, num_values_per_node, return_bounds)
};
struct AggregateConfiguration {
    bool use_server_capabilities_defaults = true;
    bool treat_uncertain_as_bad = true;
    // Each percentage is a single Byte, so only values from 0 to 255 fit.
    uint8_t percent_data_bad = 100;
    uint8_t percent_data_good = 100;
    bool use_sloped_extrapolation = false;
    UA_FIELDS(use_server_capabilities_defaults, treat_uncertain_as_bad, percent_data_bad,
              percent_data_good, use_sloped_extrapolation)
};
struct ReadProcessedDetails {
    DateTime start_time = 0;
    DateTime end_time = 0;
    double processing_interval = 0;  // ms
    std::vector<NodeId> aggregate_type;
    AggregateConfiguration aggregate_configuration;
    UA_FIELDS(start_time, end_time, processing_interval, aggregate_type, aggregate_configuration)
};
struct ReadAtTimeDetails {
    // Each request time is one element of an array, read with the element minimum that
    // least_size<DateTime>() gives.
    std::vector<DateTime> req_times;
    bool use_simple_bounds = true;
    UA_FIELDS(req_times, use_simple_bounds)
};
struct HistoryData {
    std::vector<DataValue> data_values;
    UA_FIELDS(data_values)
};

#undef UA_MESSAGE

// The output is the DefaultBinary NodeId of M followed by M's fields, all in one buffer.
template <typename M>
std::string encode_message(const M& m) {
    Encoder e;
    // The type id is always written in namespace 0.
    e.node_id(NodeId(0, M::kTypeId));
    m.encode(e);
    return e.take();
}

// Decodes a whole message of type M; throws DecodeError when the type differs, a field is
// malformed or bytes are left over.
template <typename M>
M decode_message(std::string_view bytes) {
    Decoder d(bytes);
    // The type is checked before M is constructed, so bytes of another message type fail here
    // before any field is read.
    if (!d.node_id().is_ns0(M::kTypeId)) throw DecodeError(status::BadDecodingError, "type");
    M m;
    // A malformed field throws from inside the field readers and leaves m unfinished, but m is
    // never returned in that case.
    m.decode(d);
    // Every byte must be consumed. A message with fields appended beyond those listed is refused
    // rather than partly read.
    if (!d.at_end()) throw DecodeError(status::BadDecodingError, "trailing bytes");
    return m;
}

}  // namespace ua
