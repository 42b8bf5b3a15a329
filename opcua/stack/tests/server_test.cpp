// The server on a loopback port, talked to by the stack's client: sessions, read, browse,
// subscriptions, limits, and malformed input that must close only its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "loopback_server.h"
#include "raw_socket.h"

namespace ua {
namespace {

using namespace std::chrono_literals;

class ServerFixture : public test::LoopbackServer {
  protected:
    void SetUp() override { start(ServerConfig{}); }

    void start(ServerConfig cfg, uint32_t variables = 1) {
        cfg.max_sessions = 3;
        cfg.max_publish_requests = 2;
        LoopbackServer::start(cfg, variables);
    }
};

// A session through the stack's client: reads of the standard nodes and a browse.
TEST_F(ServerFixture, SessionReadAndBrowse) {
    Client c;
    c.connect(url());
    c.create_session();
    c.activate_session();
    DataValue ns = c.read_value(NodeId(0, id::NamespaceArray));
    ASSERT_TRUE(ns.has_value);
    EXPECT_EQ(std::get<std::string>(ns.value.values.at(0)), "http://opcfoundation.org/UA/");
    DataValue state = c.read_value(NodeId(0, id::ServerStatus_State));
    ASSERT_TRUE(state.has_value);
    EXPECT_EQ(std::get<int64_t>(state.value.values.at(0)), 0);
    DataValue limit = c.read_value(NodeId(0, id::MaxNodesPerRead));
    ASSERT_TRUE(limit.has_value);
    EXPECT_GT(std::get<uint64_t>(limit.value.values.at(0)), 0u);
    EXPECT_EQ(c.read_value(NodeId(3, 12345)).status, status::BadNodeIdUnknown);

    BrowseDescription objects;
    objects.node_id = NodeId(0, id::ObjectsFolder);
    objects.reference_type_id = NodeId(0, id::HierarchicalReferences);
    auto results = c.browse({objects});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status_code, status::Good);
    EXPECT_TRUE(results[0].continuation_point.empty());
    std::vector<std::string> names;
    for (const auto& r : results[0].references) names.push_back(r.browse_name.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "Server"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Tag1"), names.end());
}

TEST_F(ServerFixture, BrowseNextWithContinuationPoints) {
    Client c;
    c.connect(url());
    c.create_session();
    c.activate_session();
    BrowseDescription server;
    server.node_id = NodeId(0, id::Server);
    server.reference_type_id = NodeId();
    auto first = c.browse({server}, 2);
    ASSERT_EQ(first.size(), 1u);
    std::string cp = first[0].continuation_point;
    ASSERT_FALSE(cp.empty());
    EXPECT_EQ(first[0].references.size(), 2u);
    size_t total = 2;
    for (int round = 0; round < 20 && !cp.empty(); ++round) {
        auto next = c.browse_next({cp});
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].status_code, status::Good);
        cp = next[0].continuation_point;
        total += next[0].references.size();
    }
    EXPECT_TRUE(cp.empty());
    EXPECT_GE(total, 8u);  // the Server object's children and its type definition
    // A finished continuation point is gone; releasing an unknown one says so.
    auto stale = c.browse_next({first[0].continuation_point}, true);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].status_code, status::BadContinuationPointInvalid);
}

// A client with an activated anonymous session.
std::unique_ptr<Client> session(const std::string& url, ClientConfig cfg = {}) {
    auto c = std::make_unique<Client>(std::move(cfg));
    c->connect(url);
    c->create_session();
    c->activate_session();
    return c;
}

using test::status_of;

// Paging with continuation points gives exactly what one Browse without a limit gives, in
// order, whatever the page size and with filters that pass over some references; a page that
// ends on the last match carries no continuation point.
TEST_F(ServerFixture, BrowseNextPagesAddUpToOneBrowse) {
    stop();
    start(ServerConfig{}, 7);
    auto c = session(url());
    struct Case {
        NodeId node;
        uint32_t direction;
        NodeId type;
        uint32_t class_mask;
    };
    const Case cases[] = {
        {NodeId(0, id::Server), 0, NodeId(), 0},
        {NodeId(0, id::Server), 2, NodeId(0, id::HierarchicalReferences), 0},
        {NodeId(0, id::ObjectsFolder), 0, NodeId(0, id::HierarchicalReferences), 2},  // variables
        {NodeId(0, id::ObjectsFolder), 1, NodeId(), 0},
    };
    auto key = [](const ReferenceDescription& r) {
        return r.reference_type_id.to_string() + (r.is_forward ? ">" : "<") +
               r.node_id.node.to_string() + "/" + r.browse_name.name;
    };
    for (const Case& k : cases) {
        BrowseDescription d;
        d.node_id = k.node;
        d.browse_direction = k.direction;
        d.reference_type_id = k.type;
        d.node_class_mask = k.class_mask;
        auto whole = c->browse({d});
        ASSERT_EQ(whole.size(), 1u);
        ASSERT_TRUE(whole[0].continuation_point.empty());
        std::vector<std::string> want;
        for (const auto& r : whole[0].references) want.push_back(key(r));
        ASSERT_GE(want.size(), 1u);
        const auto n = static_cast<uint32_t>(want.size());
        for (uint32_t page : {1u, 2u, 3u, n, n + 1}) {
            SCOPED_TRACE(k.node.to_string() + " direction " + std::to_string(k.direction) +
                         " page " + std::to_string(page));
            std::vector<std::string> got;
            size_t answers = 0;
            auto r = c->browse({d}, page);
            for (;;) {
                ASSERT_EQ(r.size(), 1u);
                ASSERT_EQ(r[0].status_code, status::Good);
                ++answers;
                EXPECT_LE(r[0].references.size(), page);
                for (const auto& ref : r[0].references) got.push_back(key(ref));
                if (r[0].continuation_point.empty()) break;
                EXPECT_EQ(r[0].references.size(), page);  // only the last page is short
                ASSERT_LT(answers, want.size() + 2) << "continuation never ends";
                r = c->browse_next({r[0].continuation_point});
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(answers, (n + page - 1) / page);
        }
    }
}

std::vector<DataValue> values(const PublishResponse& r) {
    std::vector<DataValue> out;
    for (auto& n : data_changes(r.notification_message)) out.push_back(n.value);
    return out;
}

PublishResponse publish(Client& c) {
    PublishRequest req;
    return c.call<PublishResponse>(req);
}

TEST_F(ServerFixture, SubscriptionDeliversPushedChanges) {
    auto c = session(url());
    uint32_t sid = c->create_subscription(50, 300, 10);
    MonitorRequest item;
    item.node = NodeId(1, 1);
    item.client_handle = 77;
    item.sampling_interval = 0;
    auto created = c->monitor(sid, {item});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].status_code, status::Good);

    // First publish: the initial value (no reading yet).
    auto first = publish(*c);
    EXPECT_EQ(first.subscription_id, sid);
    auto notes = data_changes(first.notification_message);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].client_handle, 77u);
    EXPECT_EQ(notes[0].value.status, status::BadWaitingForInitialData);

    store_.set_number(1, 0, 0, 21.5, status::Good, 5, 6);
    auto v1 = values(publish(*c));
    ASSERT_EQ(v1.size(), 1u);
    EXPECT_EQ(std::get<double>(v1[0].value.values.at(0)), 21.5);
    EXPECT_EQ(v1[0].source_timestamp, 5);
    EXPECT_EQ(v1[0].server_timestamp, 6);

    // Bad quality keeps the value.
    store_.set_status(1, 0x80000000, 7, 8);
    auto third = publish(*c);
    auto v2 = values(third);
    ASSERT_EQ(v2.size(), 1u);
    EXPECT_EQ(v2[0].status, 0x80000000u);
    EXPECT_EQ(std::get<double>(v2[0].value.values.at(0)), 21.5);

    // Nothing changes: a keep-alive after max keep-alive count cycles.
    EXPECT_TRUE(values(publish(*c)).empty());

    // A message not acknowledged is there to republish, as it was sent; an unknown number
    // answers BadMessageNotAvailable.
    RepublishRequest again;
    again.subscription_id = sid;
    again.retransmit_sequence_number = third.notification_message.sequence_number;
    auto copy = c->call<RepublishResponse>(again);
    EXPECT_EQ(encode_message(RepublishResponse{{}, copy.notification_message}),
              encode_message(RepublishResponse{{}, third.notification_message}));
    again.retransmit_sequence_number = 999;
    EXPECT_EQ(status_of([&] { c->call<RepublishResponse>(again); }),
              status::BadMessageNotAvailable);
}

TEST_F(ServerFixture, PublishQueueOverflowAnswersTheOldest) {
    auto c = session(url());
    c->create_subscription(1000, 300, 10);
    // The first cycle sends a keep-alive after a second; queue three requests before that.
    PublishRequest req;
    uint32_t first = c->send(req);
    c->send(req);
    c->send(req);
    EXPECT_EQ(status_of([&] { c->receive<PublishResponse>(first); }),
              status::BadTooManyPublishRequests);
}

TEST_F(ServerFixture, UnsupportedServicesAnswerFaultsAndKeepTheChannel) {
    auto c = session(url());
    Encoder fields;
    fields.array_length(1);
    fields.u32(1);
    fields.boolean(false);
    // TransferSubscriptions (841) and an id that is no service at all.
    for (uint32_t type : {841u, 12345u})
        EXPECT_EQ(status_of([&] { c->call_encoded(type, fields.buffer()); }),
                  status::BadServiceUnsupported);
    // A body that does not decode: a fault, the channel stays.
    EXPECT_EQ(status_of([&] { c->call_encoded(id::ReadRequest, "\x01"); }),
              status::BadDecodingError);
    EXPECT_TRUE(c->read_value(NodeId(0, id::ServerStatus_State)).has_value);
}

TEST_F(ServerFixture, WriteChecksAccessAndType) {
    Client c;
    c.connect(url());
    c.create_session();
    c.activate_session();
    EXPECT_EQ(c.write_value(NodeId(1, 1), Variant::dbl(7.25)), status::Good);
    EXPECT_EQ(written_slot_.load(), 1);
    EXPECT_EQ(written_.load(), 7.25);
    EXPECT_EQ(c.write_value(NodeId(1, 1), Variant::int32(7)), status::BadTypeMismatch);
    EXPECT_EQ(c.write_value(NodeId(0, id::ServiceLevel), Variant::byte(1)), status::BadNotWritable);
    EXPECT_EQ(c.write_value(NodeId(1, 99), Variant::dbl(1)), status::BadNodeIdUnknown);
    // One request, one result per value in order; the bad one does not stop the good one.
    WriteValue good, wrong;
    good.node_id = NodeId(1, 1);
    good.value = DataValue::of(Variant::dbl(8.5));
    wrong.node_id = NodeId(1, 1);
    wrong.attribute_id = 3;  // BrowseName
    wrong.value = DataValue::of(Variant::dbl(1));
    EXPECT_EQ(c.write({wrong, good}),
              (std::vector<StatusCode>{status::BadNotWritable, status::Good}));
    EXPECT_EQ(written_.load(), 8.5);
    EXPECT_EQ(writes_.load(), 2);
}

// Writes whose owner answers later: other clients are served meanwhile, each element gets the
// result its owner gives (from another thread), and what is not answered in time BadTimeout.
TEST_F(ServerFixture, WriteAnsweredLaterWhileOthersAreServed) {
    stop();
    std::mutex mu;
    std::vector<std::pair<int32_t, ServerConfig::WriteDone>> open;
    ServerConfig cfg;
    cfg.write_timeout_ms = 700;
    cfg.on_write_async = [&](int32_t slot, const Variant&, ServerConfig::WriteDone done) {
        if (slot == 3) return done(status::BadUserAccessDenied);  // answered during the call
        std::lock_guard g(mu);
        open.emplace_back(slot, std::move(done));
    };
    start(cfg, 3);
    auto session = [&] {
        auto c = std::make_unique<Client>();
        c->connect(url());
        c->create_session();
        c->activate_session();
        return c;
    };
    auto writer = session();
    auto reader = session();
    auto element = [](uint32_t i, double v) {
        WriteValue w;
        w.node_id = NodeId(1, i);
        w.value = DataValue::of(Variant::dbl(v));
        return w;
    };
    std::atomic<bool> returned{false};
    std::vector<StatusCode> results;
    std::thread t([&] {
        results = writer->write({element(1, 1), element(2, 2), element(3, 3)});
        returned = true;
    });
    auto opened = [&] {
        std::lock_guard g(mu);
        return open.size();
    };
    for (int i = 0; i < 200 && opened() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(opened(), 2u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(reader->read_value(NodeId(0, id::ServerStatus_State)).has_value);
    EXPECT_FALSE(returned.load());
    std::thread([&] {
        std::lock_guard g(mu);
        open[1].second(status::BadNotConnected);
        open[0].second(status::Good);
        open[0].second(status::BadTimeout);  // a second answer is ignored
    }).join();
    t.join();
    EXPECT_EQ(results, (std::vector<StatusCode>{status::Good, status::BadNotConnected,
                                                status::BadUserAccessDenied}));

    // Nobody answers: BadTimeout at the time limit, and the late answer changes nothing.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(writer->write_value(NodeId(1, 1), Variant::dbl(4)), status::BadTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    {
        std::lock_guard g(mu);
        ASSERT_EQ(open.size(), 3u);
        open[2].second(status::Good);
    }
    EXPECT_EQ(core_->pending_writes(), 0u);
    EXPECT_TRUE(reader->read_value(NodeId(0, id::ServerStatus_State)).has_value);
    // The owner may answer after the server is gone.
    ServerConfig::WriteDone late;
    {
        std::lock_guard g(mu);
        open.clear();
    }
    std::thread t2(
        [&] { test::status_of([&] { writer->write_value(NodeId(1, 2), Variant::dbl(5)); }); });
    for (int i = 0; i < 200 && opened() < 1; ++i) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard g(mu);
        ASSERT_EQ(open.size(), 1u);
        late = std::move(open[0].second);
    }
    stop();  // closes the writer's connection: its call ends
    t2.join();
    late(status::Good);
}

TEST_F(ServerFixture, SessionLimitAndEndpointUrl) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(session(url()));
    ClientConfig elsewhere;
    elsewhere.endpoint_url = "opc.tcp://0.0.0.0:1/";
    Client extra(elsewhere);
    extra.connect(url());
    EXPECT_EQ(status_of([&] { extra.create_session(); }), status::BadTooManySessions);
    // A session whose connection dropped a moment ago is kept for its client to come back
    // (it gives way only after a grace time: limits_test.cpp).
    clients.front()->abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status_of([&] { session(url()); }), status::BadTooManySessions);
    // Endpoints name the address the client reached, never the wildcard it asked for.
    auto endpoints = extra.get_endpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string& reached = endpoints[0].endpoint_url;
    EXPECT_EQ(reached.find("0.0.0.0"), std::string::npos) << reached;
    EXPECT_NE(reached.find(":" + std::to_string(port())), std::string::npos) << reached;

    // Without an endpoint URL in GetEndpoints, the host named in Hello is used.
    ClientConfig named_cfg;
    named_cfg.endpoint_url = "opc.tcp://plant-box:4840";
    Client named(named_cfg);
    named.connect(url());
    GetEndpointsRequest req;
    auto ep2 = named.call<GetEndpointsResponse>(req);
    ASSERT_EQ(ep2.endpoints.size(), 1u);
    EXPECT_EQ(ep2.endpoints[0].endpoint_url, "opc.tcp://plant-box:" + std::to_string(port()));
}

TEST_F(ServerFixture, MalformedInputClosesOnlyThatConnection) {
    auto bystander = session(url());

    // Raw bytes on a fresh connection.
    auto hello = encode_hello(HelloMessage{0, 65536, 65536, 0, 0, "opc.tcp://x"});
    Encoder oversized;
    write_header(oversized, "HEL", 'F', 0x7FFFFFF0);
    oversized.raw(std::string(100, 'x'));
    Encoder unknown_open;  // OpenSecureChannel whose body is of an unknown type
    write_header(unknown_open, "OPN", 'F', 0);
    unknown_open.u32(0);
    unknown_open.string(kSecurityPolicyNone);
    unknown_open.byte_string({});
    unknown_open.byte_string({});
    unknown_open.u32(1);
    unknown_open.u32(1);
    unknown_open.node_id(NodeId(0, 9999));
    unknown_open.patch_u32(4, static_cast<uint32_t>(unknown_open.size()));
    struct Attack {
        const char* name;
        std::string bytes;
        bool after_hello;
    };
    const std::vector<Attack> raw = {
        {"oversized length", oversized.take(), false},
        {"garbage", std::string(64, '\xAB'), false},
        {"unknown type id in OpenSecureChannel", unknown_open.take(), true},
    };
    for (const Attack& a : raw) {
        SCOPED_TRACE(a.name);
        test::RawSocket s(test::connect_raw(port()));
        ASSERT_GE(s.fd, 0);
        if (a.after_hello) test::send_all(s.fd, hello);
        test::send_all(s.fd, a.bytes);
        EXPECT_TRUE(test::closed_by_server(s.fd));
    }
    {
        // A truncated chunk, then the client hangs up.
        test::RawSocket s(test::connect_raw(port()));
        test::send_all(s.fd, std::string_view(hello).substr(0, hello.size() - 3));
    }

    // Chunks on an open channel that break its rules.
    auto chunk_with = [](Client& c, uint32_t token, uint32_t seq) {
        Encoder e;
        write_header(e, "MSG", 'F', 32);
        e.u32(c.channel().id());
        e.u32(token);
        e.u32(seq);
        e.u32(1);
        e.u64(0);
        return e.take();
    };
    {
        SCOPED_TRACE("bad sequence number");
        Client c;
        c.connect(url());
        test::send_all(c.native_handle(), chunk_with(c, c.channel().token().id, 1000));
        EXPECT_TRUE(test::closed_by_server(c));
    }
    {
        SCOPED_TRACE("wrong token");
        Client c;
        c.connect(url());
        test::send_all(c.native_handle(), chunk_with(c, c.channel().token().id + 9, 1000));
        EXPECT_TRUE(test::closed_by_server(c));
    }
    {
        SCOPED_TRACE("huge array count in a request");
        auto c = session(url());
        Encoder huge;
        huge.f64(0);
        huge.u32(0);
        huge.i32(0x7FFFFFFF);
        EXPECT_EQ(status_of([&] { c->call_encoded(id::ReadRequest, huge.buffer()); }),
                  status::BadDecodingError);
    }
    // The client that was there goes on, and a new one is served.
    EXPECT_TRUE(bystander->read_value(NodeId(0, id::ServerStatus_CurrentTime)).has_value);
    auto fresh = session(url());
    EXPECT_TRUE(fresh->read_value(NodeId(0, id::ServerStatus_State)).has_value);
}

class ShortTimeouts : public ServerFixture {
  protected:
    void SetUp() override {
        ServerConfig cfg;
        cfg.min_session_timeout_ms = 200;
        start(cfg);
    }
};

TEST_F(ShortTimeouts, SessionTimesOutWithoutRequests) {
    ClientConfig cfg;
    cfg.session_timeout_ms = 200;
    auto c = session(url(), cfg);
    EXPECT_TRUE(c->read_value(NodeId(0, id::ServerStatus_State)).has_value);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(status_of([&] { c->read_value(NodeId(0, id::ServerStatus_State)); }),
              status::BadSessionIdInvalid);
}

TEST_F(ServerFixture, RenewedTokenReplacesTheOldOneOnceUsed) {
    auto c = session(url());
    const uint32_t old_token = c->channel().token().id;
    c->renew_secure_channel();
    const uint32_t new_token = c->channel().token().id;
    EXPECT_NE(new_token, old_token);
    // A Read on the channel, its chunk's token id set as a client could still have it.
    uint32_t request_id = 9000;
    auto read_under = [&](uint32_t token) {
        ReadRequest req;
        req.header.authentication_token = c->authentication_token();
        req.nodes_to_read.emplace_back().node_id = NodeId(0, id::ServerStatus_State);
        std::string chunk = c->channel().encode_symmetric("MSG", ++request_id, encode_message(req));
        chunk.replace(12, 4, std::string(reinterpret_cast<const char*>(&token), 4));
        test::send_all(c->native_handle(), chunk);
        return c->receive<ReadResponse>(request_id);
    };
    // The old token still works until the client uses the new one.
    EXPECT_EQ(read_under(old_token).results.size(), 1u);
    EXPECT_EQ(read_under(new_token).results.size(), 1u);
    EXPECT_EQ(status_of([&] { read_under(old_token); }), status::BadSecureChannelTokenUnknown);
    EXPECT_FALSE(c->connected());
}

TEST_F(ServerFixture, SessionMovesToANewChannel) {
    auto c = session(url());
    NodeId token = c->authentication_token();
    c->abort();
    // A new connection re-activates the session (as clients do after a network break).
    c->reconnect();
    EXPECT_EQ(c->authentication_token(), token);
    EXPECT_TRUE(c->read_value(NodeId(0, id::ServerStatus_State)).has_value);
}

class UserLogIn : public ServerFixture {
  protected:
    void SetUp() override {}
    void start_with(bool allow_plain) {
        ServerConfig cfg;
        cfg.allow_anonymous = false;
        cfg.user = "operator";
        cfg.password = "s3cret";
        cfg.allow_plain_password = allow_plain;
        start(cfg);
    }
    // ActivateSession with the given identity token, as sent whatever the server offers.
    StatusCode activate_with(const ExtensionObject& token) {
        Client c;
        c.connect(url());
        c.create_session();
        ActivateSessionRequest req;
        req.user_identity_token = token;
        return status_of([&] { c.call<ActivateSessionResponse>(req); });
    }
    // A user-name token whose password travels in clear text.
    StatusCode log_in(const std::string& user, const std::string& password) {
        Encoder t;
        t.string("username_plain");
        t.string(user);
        t.byte_string(password);
        t.null_string();
        return activate_with(
            {NodeId(0, id::UserNameIdentityToken), ExtensionObject::Encoding::Binary, t.take()});
    }
    StatusCode log_in_anonymous() {
        Encoder t;
        t.string("anonymous");
        return activate_with(
            {NodeId(0, id::AnonymousIdentityToken), ExtensionObject::Encoding::Binary, t.take()});
    }
};

TEST_F(UserLogIn, PlainPasswordOnlyWhenAllowed) {
    start_with(true);
    EXPECT_EQ(log_in("operator", "s3cret"), status::Good);
    EXPECT_EQ(log_in("operator", "wrong"), status::BadUserAccessDenied);
    EXPECT_EQ(log_in("someone", "s3cret"), status::BadUserAccessDenied);
    EXPECT_EQ(log_in("operator", ""), status::BadUserAccessDenied);
    EXPECT_EQ(log_in_anonymous(), status::BadIdentityTokenRejected);
}

TEST_F(UserLogIn, RefusedUserNameIsLoggedWithoutControlBytes) {
    auto lines = std::make_shared<std::vector<std::string>>();
    ServerConfig cfg;
    cfg.allow_anonymous = false;
    cfg.user = "operator";
    cfg.password = "s3cret";
    cfg.allow_plain_password = true;
    cfg.log = [lines](const std::string& l) { lines->push_back(l); };
    start(cfg);
    EXPECT_EQ(log_in("x\n2026-01-01 forged\r", "s3cret"), status::BadUserAccessDenied);
    EXPECT_EQ(log_in("operator", "wrong-pw"), status::BadUserAccessDenied);
    EXPECT_EQ(log_in_anonymous(), status::BadIdentityTokenRejected);
    std::vector<std::string> wanted = {
        "log-in refused for user \"x\\x0a2026-01-01 forged\\x0d\": BadUserAccessDenied",
        "log-in refused for user \"operator\": BadUserAccessDenied",
        "log-in refused for anonymous: BadIdentityTokenRejected"};
    for (const auto& l : *lines) {
        EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        EXPECT_EQ(l.find("wrong-pw"), std::string::npos) << l;
        for (auto it = wanted.begin(); it != wanted.end(); ++it)
            if (l == *it) {
                wanted.erase(it);
                break;
            }
    }
    EXPECT_TRUE(wanted.empty()) << wanted.front();
}

TEST_F(UserLogIn, PlainPasswordRefusedByDefault) {
    start_with(false);
    EXPECT_EQ(log_in("operator", "s3cret"), status::BadIdentityTokenRejected);
}

class ManyVariables : public ServerFixture {
  protected:
    static constexpr uint32_t kCount = 10000;
    void SetUp() override { start(ServerConfig{}, kCount); }
};

// Ten thousand monitored items in one request; every change arrives, split over several
// Publish responses (MoreNotifications) when the client's message size limit asks for it.
TEST_F(ManyVariables, TenThousandItemsAllChangesArrive) {
    ClientConfig cfg;
    cfg.max_message_size = 250000;
    auto c = session(url(), cfg);
    uint32_t sid = c->create_subscription(50, 300, 10);
    std::vector<MonitorRequest> items(kCount);
    for (uint32_t i = 1; i <= kCount; ++i) {
        items[i - 1].node = NodeId(1, i);
        items[i - 1].client_handle = i;
        items[i - 1].sampling_interval = 0;
    }
    auto created = c->monitor(sid, items);
    ASSERT_EQ(created.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(created[i].status_code, status::Good) << i;

    int more_seen = 0;
    auto collect = [&](size_t wanted, bool with_value) {
        size_t got = 0;
        for (int round = 0; round < 200 && got < wanted; ++round) {
            auto r = publish(*c);
            if (r.more_notifications) more_seen++;
            for (const DataValue& v : values(r))
                if (v.has_value == with_value) got++;
        }
        return got;
    };
    EXPECT_EQ(collect(kCount, false), kCount);  // initial values: none pushed yet
    for (uint32_t i = 1; i <= kCount; ++i) store_.set_number(i, 0, 0, i * 0.5, status::Good, 1, 2);
    EXPECT_EQ(collect(kCount, true), kCount);
    EXPECT_GT(more_seen, 0);  // 10000 values with time stamps do not fit 250 kB
}

}  // namespace
}  // namespace ua
