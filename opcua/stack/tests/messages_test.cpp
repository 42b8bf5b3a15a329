// Every typed service message survives encode → decode → encode unchanged, and a message cut
// short or carrying bytes after its end is refused whole.
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

#include "service_messages.h"

namespace ua {
namespace {

// Checks one message type three ways. The decoded copy must re-encode to the same bytes. Every
// proper prefix of the encoding, from the empty string up to one byte short, must throw
// DecodeError. One extra trailing byte must throw too. For a 20-byte encoding that is 20 cut
// decodes, of lengths 0 through 19, plus the one with a trailing byte.
template <typename M>
void round_trip(const M& m) {
    std::string bytes = encode_message(m);
    M back = decode_message<M>(bytes);
    // Comparing re-encoded bytes checks the decoder against the encoder without needing any
    // equality on M; the type name tells which case failed.
    EXPECT_EQ(encode_message(back), bytes) << typeid(M).name();
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_THROW(decode_message<M>(std::string_view(bytes).substr(0, cut)), DecodeError)
            << typeid(M).name() << " cut at " << cut;
    // A message that decodes cleanly must also end exactly where the input ends, so leftover bytes
    // are an error rather than being ignored.
    EXPECT_THROW(decode_message<M>(bytes + "x"), DecodeError);
}

// Several header fields are set away from their defaults, so a field lost in decoding changes the
// re-encoded bytes.
RequestHeader request_header() {
    RequestHeader h;
    h.authentication_token = NodeId::string_id(0, "tok");
    h.timestamp = 1234567;
    h.request_handle = 42;
    h.timeout_hint = 5000;
    return h;
}

// The service result is a parameter so that ServiceFaultMessage can be round-tripped carrying a
// Bad code.
ResponseHeader response_header(StatusCode rc = status::Good) {
    ResponseHeader h;
    h.timestamp = 7654321;
    h.request_handle = 42;
    h.service_result = rc;
    return h;
}

// The endpoint nests a server description, a 300-byte certificate, two identity token policies and
// a security level. It is reused in the endpoint and session responses.
EndpointDescription endpoint() {
    EndpointDescription ep;
    ep.endpoint_url = "opc.tcp://host:4840";
    ep.server.application_uri = "urn:x";
    ep.server.application_name = LocalizedText("X");
    ep.server.discovery_urls = {"opc.tcp://host:4840"};
    // 300 is above 255, so the certificate's length prefix has a nonzero second byte.
    ep.server_certificate = std::string(300, '\x30');
    ep.security_mode = SecurityMode::SignAndEncrypt;
    ep.security_policy_uri = kSecurityPolicyBasic256Sha256;
    // The second policy names a security policy and the first leaves it empty, so both the empty
    // and the set form are encoded.
    ep.user_identity_tokens = {{"anonymous", 0, "", "", ""},
                               {"user", 1, "", "", kSecurityPolicyBasic256Sha256}};
    ep.transport_profile_uri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
    ep.security_level = 3;
    return ep;
}

// Hand-written values for each service's request and response. Arrays often hold two elements, so
// per-element code runs more than once.
TEST(ServiceMessages, RoundTrips) {
    {
        OpenSecureChannelRequest m;
        m.header = request_header();
        m.request_type = 1;
        m.security_mode = SecurityMode::Sign;
        m.client_nonce = std::string(32, 'n');
        round_trip(m);
        OpenSecureChannelResponse r;
        r.header = response_header();
        r.channel_id = 5;
        r.token_id = 2;
        r.revised_lifetime = 60000;
        r.server_nonce = std::string(32, 's');
        round_trip(r);
    }
    {
        GetEndpointsRequest m;
        m.header = request_header();
        m.endpoint_url = "opc.tcp://h:1";
        m.profile_uris = {"p"};
        round_trip(m);
        GetEndpointsResponse r;
        r.endpoints = {endpoint(), endpoint()};
        round_trip(r);
    }
    {
        CreateSessionRequest m;
        m.header = request_header();
        m.client_description.application_uri = "urn:c";
        m.client_description.application_type = 1;
        m.session_name = "s";
        m.client_nonce = std::string(32, 'c');
        m.client_certificate = "cert";
        round_trip(m);
        CreateSessionResponse r;
        r.header = response_header();
        r.session_id = NodeId(1, 9);
        r.authentication_token = NodeId::string_id(0, "t");
        r.revised_session_timeout = 30000;
        r.server_nonce = std::string(32, 's');
        r.server_endpoints = {endpoint()};
        r.server_signature = {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "sig"};
        round_trip(r);
    }
    {
        ActivateSessionRequest m;
        m.header = request_header();
        m.client_signature = {"alg", "sig"};
        m.locale_ids = {"en"};
        m.user_identity_token.type_id = NodeId(0, id::UserNameIdentityToken);
        m.user_identity_token.encoding = ExtensionObject::Encoding::Binary;
        m.user_identity_token.body = "body";
        round_trip(m);
        ActivateSessionResponse r;
        r.server_nonce = "n";
        r.results = {status::Good};
        round_trip(r);
        CloseSessionRequest c;
        // Default-constructed messages check that all-default fields also encode and decode to the
        // same bytes.
        round_trip(c);
        round_trip(CloseSessionResponse{});
    }
    {
        ReadRequest m;
        m.header = request_header();
        ReadValueId r1;
        r1.node_id = NodeId(2, 7);
        r1.index_range = "1:2";
        m.nodes_to_read = {r1, r1};
        round_trip(m);
        ReadResponse r;
        // A good value and a Bad status in one array cover both forms a DataValue can take.
        r.results = {DataValue::of(Variant::dbl(1.5)), DataValue::bad(status::BadNodeIdUnknown)};
        round_trip(r);
    }
    {
        WriteRequest m;
        WriteValue w;
        w.node_id = NodeId::string_id(1, "x");
        w.value = DataValue::of(Variant::string("v"));
        m.nodes_to_write = {w};
        round_trip(m);
        WriteResponse r;
        r.results = {status::Good, status::BadTypeMismatch};
        round_trip(r);
    }
    {
        BrowseRequest m;
        BrowseDescription b;
        b.node_id = NodeId(0, 85);
        m.nodes_to_browse = {b};
        m.requested_max_references_per_node = 10;
        round_trip(m);
        BrowseResponse r;
        BrowseResult br;
        br.continuation_point = "cp";
        ReferenceDescription ref;
        ref.reference_type_id = NodeId(0, 35);
        ref.node_id.node = NodeId(1, 1);
        ref.browse_name = {1, "Tag"};
        ref.display_name = LocalizedText("Tag");
        ref.node_class = 2;
        br.references = {ref, ref};
        r.results = {br};
        round_trip(r);
        BrowseNextRequest n;
        n.continuation_points = {"cp"};
        round_trip(n);
        BrowseNextResponse nr;
        nr.results = {br};
        round_trip(nr);
    }
    {
        CreateSubscriptionRequest m;
        m.requested_publishing_interval = 250;
        round_trip(m);
        CreateSubscriptionResponse r;
        r.subscription_id = 3;
        round_trip(r);
        ModifySubscriptionRequest ms;
        ms.subscription_id = 3;
        ms.requested_publishing_interval = 100;
        ms.priority = 9;
        round_trip(ms);
        ModifySubscriptionResponse msr;
        msr.revised_publishing_interval = 100;
        msr.revised_max_keep_alive_count = 10;
        round_trip(msr);
        SetPublishingModeRequest pm;
        pm.publishing_enabled = false;
        pm.subscription_ids = {3};
        round_trip(pm);
        SetPublishingModeResponse pmr;
        pmr.results = {status::BadSubscriptionIdInvalid};
        round_trip(pmr);
        DeleteSubscriptionsRequest d;
        d.subscription_ids = {3, 4};
        round_trip(d);
        DeleteSubscriptionsResponse dr;
        dr.results = {status::Good};
        round_trip(dr);
    }
    {
        CreateMonitoredItemsRequest m;
        m.subscription_id = 3;
        MonitoredItemCreateRequest item;
        item.item_to_monitor.node_id = NodeId(1, 1);
        item.requested_parameters.client_handle = 7;
        m.items_to_create = {item, item};
        round_trip(m);
        CreateMonitoredItemsResponse r;
        MonitoredItemCreateResult res;
        res.monitored_item_id = 12;
        r.results = {res};
        round_trip(r);
        ModifyMonitoredItemsRequest mm;
        mm.subscription_id = 3;
        MonitoredItemModifyRequest change;
        change.monitored_item_id = 12;
        change.requested_parameters.queue_size = 5;
        mm.items_to_modify = {change};
        round_trip(mm);
        ModifyMonitoredItemsResponse mmr;
        MonitoredItemModifyResult mres;
        mres.revised_queue_size = 5;
        // The aggregate gives a result with a Bad status next to a default one.
        mmr.results = {mres, {status::BadMonitoredItemIdInvalid, 0, 0, {}}};
        round_trip(mmr);
        SetMonitoringModeRequest mode;
        mode.subscription_id = 3;
        mode.monitoring_mode = 0;
        mode.monitored_item_ids = {12, 13};
        round_trip(mode);
        SetMonitoringModeResponse moder;
        moder.results = {status::Good, status::BadMonitoredItemIdInvalid};
        round_trip(moder);
        DeleteMonitoredItemsRequest d;
        d.monitored_item_ids = {12};
        round_trip(d);
        DeleteMonitoredItemsResponse dr;
        dr.results = {status::Good};
        round_trip(dr);
    }
    {
        PublishRequest m;
        m.subscription_acknowledgements = {{3, 1}, {3, 2}};
        round_trip(m);
        // The notification is encoded on its own, and its bytes become the opaque binary body of
        // an ExtensionObject inside the PublishResponse.
        DataChangeNotification dcn;
        dcn.monitored_items = {{7, DataValue::of(Variant::int32(5))}};
        Encoder body;
        dcn.encode(body);
        PublishResponse r;
        r.subscription_id = 3;
        r.available_sequence_numbers = {1, 2};
        r.notification_message.sequence_number = 2;
        r.notification_message.notification_data = {ExtensionObject{
            NodeId(0, id::DataChangeNotification), ExtensionObject::Encoding::Binary, body.take()}};
        r.results = {status::Good};
        round_trip(r);
        RepublishRequest rp;
        rp.subscription_id = 3;
        rp.retransmit_sequence_number = 2;
        round_trip(rp);
        RepublishResponse rpr;
        // The notification message is copied from the publish response, so the same nested
        // structure is round-tripped inside a second message type.
        rpr.notification_message = r.notification_message;
        round_trip(rpr);
        // A service fault carries only a header, so the Bad service result is what it round-trips.
        ServiceFaultMessage f;
        f.header = response_header(status::BadSessionIdInvalid);
        round_trip(f);
    }
}

// Every field of every type set to a value of its own, by walking the type's field list: the
// encoder, decoder and least size of each field form are then checked for all types at once.
struct Filler {
    // The counter behind most values. Each field filled from it gets a different value, in the
    // order the fields are visited.
    int seed = 1;
    int next() { return seed++; }
    // fields() calls this with its field references; the comma fold visits them left to right.
    void operator()(auto&&... f) { (one(f), ...); }

    // Parity of the counter: with seed 1 the first bool filled gets false and the next one gets
    // true.
    void one(bool& v) { v = next() % 2 == 0; }
    void one(uint8_t& v) { v = static_cast<uint8_t>(next()); }
    // Offsetting by 1000 keeps the value away from zero and above one byte.
    void one(uint32_t& v) { v = 1000u + static_cast<uint32_t>(next()); }
    // A large constant plus the counter puts nonzero bytes in the upper half of the 64-bit
    // encoding.
    void one(int64_t& v) { v = 132000000000000000 + next(); }
    void one(double& v) { v = 0.5 + next(); }
    void one(SecurityMode& v) { v = SecurityMode::SignAndEncrypt; }
    void one(std::string& v) { v = "s" + std::to_string(next()); }
    void one(NodeId& v) { v = NodeId(1, static_cast<uint32_t>(next())); }
    // A fixed string id in namespace 2; the other two members stay empty and zero.
    void one(ExpandedNodeId& v) { v = ExpandedNodeId{NodeId::string_id(2, "e"), {}, 0}; }
    void one(QualifiedName& v) { v = {1, "q" + std::to_string(next())}; }
    void one(LocalizedText& v) { v = LocalizedText("t" + std::to_string(next())); }
    void one(ExtensionObject& v) {
        v = {NodeId(0, id::UserNameIdentityToken), ExtensionObject::Encoding::Binary,
             "body" + std::to_string(next())};
    }
    void one(DataValue& v) { v = DataValue::of(Variant::int32(next())); }
    void one(DiagnosticInfo&) {}
    // An exact non-template overload is preferred over the HasFields template, so RequestHeader
    // gets these values. Its timestamp and request handle still come from the counter.
    void one(RequestHeader& h) {
        h.authentication_token = NodeId::string_id(0, "tok");
        h.timestamp = next();
        h.request_handle = static_cast<uint32_t>(next());
        h.audit_entry_id = "audit";
        h.timeout_hint = 5000;
    }
    // The wrapper is taken by value; assigning through f.v is what fills the field it wraps. Three
    // copies of one counter byte keep the byte string non-empty.
    template <typename S>
    void one(AsByteString<S> f) {
        f.v = std::string(3, static_cast<char>(next()));
    }
    template <typename S>
    void one(AsOptionalString<S> f) {
        f.v = "o" + std::to_string(next());
    }
    template <typename S>
    void one(AsOptionalName<S> f) {
        f.v = {1, "n" + std::to_string(next())};
    }
    template <typename S>
    void one(AsByteStrings<S> f) {
        // A fixed two-element list whose elements have different lengths.
        f.v = {"a", "bc"};
    }
    void one(NoDiagnostics) {}
    void one(NoSoftwareCertificates) {}
    // Any nested type with a field list is filled recursively through the same counter.
    template <HasFields T>
    void one(T& v) {
        v.fields(*this);
    }
    // Arrays get two elements, each filled in turn, so element decoding must continue past the
    // first item.
    template <typename T>
    void one(std::vector<T>& v) {
        v.resize(2);
        for (T& x : v) one(x);
    }
};

// Encodes just the type's fields, without whatever encode_message puts around a message. This lets
// nested structures that are not messages be checked too.
template <typename T>
std::string encode_plain(const T& v) {
    Encoder e;
    v.encode(e);
    return e.take();
}

// Fills every field of T through Filler, then decodes it back. The decoder must consume exactly
// the encoded bytes and the copy must re-encode identically. The filled form must differ from a
// default object's, and least_size must not exceed the default encoding's size.
template <typename T>
void check_generated() {
    T filled{};
    Filler fill;
    filled.fields(fill);
    std::string bytes = encode_plain(filled);
    Decoder d(bytes);
    T back{};
    back.decode(d);
    // at_end catches a decoder that reads fewer bytes than the encoder wrote, which re-encoding
    // alone would not show.
    EXPECT_TRUE(d.at_end()) << typeid(T).name();
    EXPECT_EQ(encode_plain(back), bytes) << typeid(T).name();
    // A type whose fields() reached nothing would pass the checks above without testing anything;
    // this catches that.
    EXPECT_NE(encode_plain(T{}), bytes) << typeid(T).name() << ": filling changed nothing";
    // An array length is checked against the least size: it must never exceed what an
    // element really takes, or valid arrays are refused.
    EXPECT_LE(least_size<T>(), encode_plain(T{}).size()) << typeid(T).name();
    // Only types with a kTypeId are put through encode_message and decode_message as whole
    // messages.
    if constexpr (requires { T::kTypeId; }) round_trip(filled);
}

template <typename... T>
void check_all() {
    (check_generated<T>(), ...);
}

// The first call covers nested structures and the second covers service messages. A type missing
// from these lists is not checked by this test.
TEST(ServiceMessages, EveryFieldOfEveryTypeRoundTrips) {
    check_all<ResponseHeader, ApplicationDescription, UserTokenPolicy, EndpointDescription,
              SignatureData, ReadValueId, WriteValue, BrowseDescription, ReferenceDescription,
              BrowseResult, RelativePathElement, BrowsePath, BrowsePathTarget, BrowsePathResult,
              MonitoringParameters, MonitoredItemCreateRequest, MonitoredItemCreateResult,
              MonitoredItemModifyRequest, MonitoredItemModifyResult, SubscriptionAcknowledgement,
              MonitoredItemNotification, DataChangeNotification, NotificationMessage>();
    check_all<ServiceFaultMessage, OpenSecureChannelRequest, OpenSecureChannelResponse,
              CloseSecureChannelRequest, FindServersRequest, FindServersResponse,
              GetEndpointsRequest, GetEndpointsResponse, CreateSessionRequest,
              CreateSessionResponse, ActivateSessionRequest, ActivateSessionResponse,
              CloseSessionRequest, CloseSessionResponse, ReadRequest, ReadResponse, WriteRequest,
              WriteResponse, BrowseRequest, BrowseResponse, BrowseNextRequest, BrowseNextResponse,
              TranslateBrowsePathsRequest, TranslateBrowsePathsResponse, RegisterNodesRequest,
              RegisterNodesResponse, UnregisterNodesRequest, UnregisterNodesResponse,
              CreateSubscriptionRequest, CreateSubscriptionResponse, ModifySubscriptionRequest,
              ModifySubscriptionResponse, SetPublishingModeRequest, SetPublishingModeResponse,
              DeleteSubscriptionsRequest, DeleteSubscriptionsResponse, CreateMonitoredItemsRequest,
              CreateMonitoredItemsResponse, ModifyMonitoredItemsRequest,
              ModifyMonitoredItemsResponse, SetMonitoringModeRequest, SetMonitoringModeResponse,
              DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse, PublishRequest,
              PublishResponse, RepublishRequest, RepublishResponse>();
}

// Wire forms peers depend on, independent of the field lists: absent byte strings and
// optional strings go out as null (-1), present ones with their length.
TEST(ServiceMessages, NullFormsOfAbsentStrings) {
    // Copies four bytes at the offset into an int32 in host byte order. This matches the
    // little-endian wire form on a little-endian host, and memcpy avoids an unaligned read.
    auto length_at = [](const std::string& b, size_t at) {
        int32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    SignatureData sig{"alg", ""};
    // Offset 7 skips the algorithm string: a 4-byte length plus the 3 bytes of "alg". The empty
    // signature there must go out as -1, not as length 0.
    EXPECT_EQ(length_at(encode_plain(sig), 4 + 3), -1);
    ReadValueId r;
    r.node_id = NodeId(0, 85);  // two-byte form
    // The node id takes two bytes here and the attribute id four, so the index range's length
    // starts at offset 6.
    EXPECT_EQ(length_at(encode_plain(r), 2 + 4), -1);
    // No data encoding: namespace 0 and a null name.
    EXPECT_EQ(length_at(encode_plain(r), 2 + 4 + 4 + 2), -1);
    r.index_range = "1:2";
    // Once set, the same position carries the length 3 of "1:2".
    EXPECT_EQ(length_at(encode_plain(r), 2 + 4), 3);
    BrowseNextRequest n;
    n.continuation_points = {"", "cp"};
    // The last 10 bytes are the two elements. The empty continuation point goes out as null, four
    // 0xff bytes, followed by the length 2 and "cp".
    std::string b = encode_message(n);
    EXPECT_EQ(b.substr(b.size() - 10), std::string("\xff\xff\xff\xff\x02\x00\x00\x00"
                                                   "cp",
                                                   10));
}

// Bytes encoded as one message type must not decode as another, so decode_message checks the type
// the bytes carry against M.
TEST(ServiceMessages, WrongTypeIsRefused) {
    std::string bytes = encode_message(ReadRequest{});
    EXPECT_THROW(decode_message<WriteRequest>(bytes), DecodeError);
}

}  // namespace
}  // namespace ua
