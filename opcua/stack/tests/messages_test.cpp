// Every typed service message survives encode → decode → encode unchanged, and a message cut
// short or carrying bytes after its end is refused whole.
#include <gtest/gtest.h>

#include <typeinfo>

#include "service_messages.h"

namespace ua {
namespace {

template <typename M>
void round_trip(const M& m) {
    std::string bytes = encode_message(m);
    M back = decode_message<M>(bytes);
    EXPECT_EQ(encode_message(back), bytes) << typeid(M).name();
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_THROW(decode_message<M>(std::string_view(bytes).substr(0, cut)), DecodeError)
            << typeid(M).name() << " cut at " << cut;
    EXPECT_THROW(decode_message<M>(bytes + "x"), DecodeError);
}

RequestHeader request_header() {
    RequestHeader h;
    h.authentication_token = NodeId::string_id(0, "tok");
    h.timestamp = 1234567;
    h.request_handle = 42;
    h.timeout_hint = 5000;
    return h;
}

ResponseHeader response_header(StatusCode rc = status::Good) {
    ResponseHeader h;
    h.timestamp = 7654321;
    h.request_handle = 42;
    h.service_result = rc;
    return h;
}

EndpointDescription endpoint() {
    EndpointDescription ep;
    ep.endpoint_url = "opc.tcp://host:4840";
    ep.server.application_uri = "urn:x";
    ep.server.application_name = LocalizedText("X");
    ep.server.discovery_urls = {"opc.tcp://host:4840"};
    ep.server_certificate = std::string(300, '\x30');
    ep.security_mode = SecurityMode::SignAndEncrypt;
    ep.security_policy_uri = kSecurityPolicyBasic256Sha256;
    ep.user_identity_tokens = {{"anonymous", 0, "", "", ""},
                               {"user", 1, "", "", kSecurityPolicyBasic256Sha256}};
    ep.transport_profile_uri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
    ep.security_level = 3;
    return ep;
}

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
        ServiceFaultMessage f;
        f.header = response_header(status::BadSessionIdInvalid);
        round_trip(f);
    }
}

TEST(ServiceMessages, WrongTypeIsRefused) {
    std::string bytes = encode_message(ReadRequest{});
    EXPECT_THROW(decode_message<WriteRequest>(bytes), DecodeError);
}

}  // namespace
}  // namespace ua
