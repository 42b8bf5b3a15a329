// The server on a loopback port, talked to by the test client: sessions, read, browse,
// subscriptions, limits, and malformed input that must close only its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "loopback_server.h"
#include "test_client.h"

namespace ua {
namespace {

using test::Response;
using test::TestClient;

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

std::function<void(Encoder&)> create_subscription_fields(double interval) {
    return [interval](Encoder& e) {
        e.f64(interval);
        e.u32(300);
        e.u32(10);
        e.u32(0);
        e.boolean(true);
        e.byte(0);
    };
}

std::function<void(Encoder&)> publish_fields() {
    return [](Encoder& e) { e.array_length(0); };
}

// Returns the values of a PublishResponse's DataChangeNotification (empty for keep-alive).
std::vector<DataValue> notifications(const Response& r) {
    Decoder d(r.body);
    d.u32();
    d.array([&] { return d.u32(); });
    d.boolean();
    d.u32();
    d.datetime();
    std::vector<DataValue> out;
    size_t n = d.array_length();
    for (size_t i = 0; i < n; ++i) {
        ExtensionObject eo = d.extension_object();
        if (eo.type_id != NodeId(0, id::DataChangeNotification)) continue;
        Decoder b(eo.body);
        size_t items = b.array_length();
        for (size_t k = 0; k < items; ++k) {
            b.u32();
            out.push_back(b.data_value());
        }
    }
    return out;
}

TEST_F(ServerFixture, SubscriptionDeliversPushedChanges) {
    TestClient c;
    ASSERT_TRUE(c.connect_session(port()));
    auto s = c.call(id::CreateSubscriptionRequest, create_subscription_fields(50));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->result, status::Good);
    uint32_t sid = Decoder(s->body).u32();
    auto m = c.call(id::CreateMonitoredItemsRequest, [sid](Encoder& e) {
        e.u32(sid);
        e.u32(2);
        e.array_length(1);
        e.node_id(NodeId(1, 1));
        e.u32(13);
        e.null_string();
        e.u16(0);
        e.null_string();
        e.u32(2);
        e.u32(77);
        e.f64(0);
        e.null_extension_object();
        e.u32(1);
        e.boolean(true);
    });
    ASSERT_TRUE(m);
    Decoder md(m->body);
    ASSERT_EQ(md.array_length(), 1u);
    EXPECT_EQ(md.status(), status::Good);

    // First publish: the initial value (no reading yet).
    c.send_request(id::PublishRequest, publish_fields());
    auto first = c.read_response();
    ASSERT_TRUE(first);
    auto v0 = notifications(*first);
    ASSERT_EQ(v0.size(), 1u);
    EXPECT_EQ(v0[0].status, status::BadWaitingForInitialData);

    store_.set_number(1, 0, 0, 21.5, status::Good, 5, 6);
    c.send_request(id::PublishRequest, publish_fields());
    auto second = c.read_response();
    ASSERT_TRUE(second);
    auto v1 = notifications(*second);
    ASSERT_EQ(v1.size(), 1u);
    EXPECT_EQ(std::get<double>(v1[0].value.values.at(0)), 21.5);
    EXPECT_EQ(v1[0].source_timestamp, 5);
    EXPECT_EQ(v1[0].server_timestamp, 6);

    // Bad quality keeps the value.
    store_.set_status(1, 0x80000000, 7, 8);
    c.send_request(id::PublishRequest, publish_fields());
    auto third = c.read_response();
    ASSERT_TRUE(third);
    auto v2 = notifications(*third);
    ASSERT_EQ(v2.size(), 1u);
    EXPECT_EQ(v2[0].status, 0x80000000u);
    EXPECT_EQ(std::get<double>(v2[0].value.values.at(0)), 21.5);

    // Nothing changes: a keep-alive after max keep-alive count cycles.
    c.send_request(id::PublishRequest, publish_fields());
    auto keep_alive = c.read_response(3000);
    ASSERT_TRUE(keep_alive);
    EXPECT_TRUE(notifications(*keep_alive).empty());

    // Republish of an acknowledged-or-unknown number answers BadMessageNotAvailable.
    auto rep = c.call(id::RepublishRequest, [sid](Encoder& e) {
        e.u32(sid);
        e.u32(999);
    });
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->result, status::BadMessageNotAvailable);
}

TEST_F(ServerFixture, PublishQueueOverflowAnswersTheOldest) {
    TestClient c;
    ASSERT_TRUE(c.connect_session(port()));
    auto s = c.call(id::CreateSubscriptionRequest, create_subscription_fields(1000));
    ASSERT_TRUE(s);
    // The first cycle sends a keep-alive after a second; queue three requests before that.
    uint32_t first = c.send_request(id::PublishRequest, publish_fields());
    c.send_request(id::PublishRequest, publish_fields());
    c.send_request(id::PublishRequest, publish_fields());
    auto r = c.read_response(900);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request_id, first);
    EXPECT_EQ(r->result, status::BadTooManyPublishRequests);
}

TEST_F(ServerFixture, UnsupportedServicesAnswerFaultsAndKeepTheChannel) {
    TestClient c;
    ASSERT_TRUE(c.connect_session(port()));
    // TransferSubscriptions (841) and an id that is no service at all.
    for (uint32_t type : {841u, 12345u}) {
        auto r = c.call(type, [](Encoder& e) {
            e.array_length(1);
            e.u32(1);
            e.boolean(false);
        });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, NodeId(0, id::ServiceFault));
        EXPECT_EQ(r->result, status::BadServiceUnsupported);
    }
    // A body that does not decode: a fault, the channel stays.
    auto bad = c.call(id::ReadRequest, [](Encoder& e) { e.byte(1); });
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->result, status::BadDecodingError);
    EXPECT_TRUE(c.read_value(NodeId(0, id::ServerStatus_State)));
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

TEST_F(ServerFixture, SessionLimitAndEndpointUrl) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect_session(port()));
    }
    TestClient extra;
    ASSERT_TRUE(extra.connect(port()) && extra.hello("opc.tcp://0.0.0.0:1/") &&
                extra.open_channel());
    EXPECT_FALSE(extra.create_and_activate());
    // A session whose connection dropped a moment ago is kept for its client to come back
    // (it gives way only after a grace time: limits_test.cpp).
    clients.front()->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TestClient replacement;
    EXPECT_FALSE(replacement.connect_session(port()));
    auto ep = extra.call(id::GetEndpointsRequest, [](Encoder& e) {
        e.string("opc.tcp://0.0.0.0:1/");
        e.i32(-1);
        e.i32(-1);
    });
    ASSERT_TRUE(ep);
    Decoder d(ep->body);
    ASSERT_EQ(d.array_length(), 1u);
    std::string url = d.string();
    EXPECT_EQ(url.find("0.0.0.0"), std::string::npos) << url;
    EXPECT_NE(url.find(":" + std::to_string(port())), std::string::npos) << url;

    TestClient named;
    ASSERT_TRUE(named.connect(port()) && named.hello("opc.tcp://plant-box:4840") &&
                named.open_channel());
    auto ep2 = named.call(id::GetEndpointsRequest, [](Encoder& e) {
        e.null_string();
        e.i32(-1);
        e.i32(-1);
    });
    ASSERT_TRUE(ep2);
    Decoder d2(ep2->body);
    d2.array_length();
    EXPECT_EQ(d2.string(), "opc.tcp://plant-box:" + std::to_string(port()));
}

TEST_F(ServerFixture, MalformedInputClosesOnlyThatConnection) {
    TestClient bystander;
    ASSERT_TRUE(bystander.connect_session(port()));

    struct Attack {
        const char* name;
        std::function<void(TestClient&)> send;
    };
    std::vector<Attack> attacks = {
        {"truncated chunk then hang-up",
         [](TestClient& c) {
             std::string h = encode_hello(HelloMessage{0, 65536, 65536, 0, 0, "opc.tcp://x"});
             c.send_raw(h.substr(0, h.size() - 3));
         }},
        {"oversized length",
         [](TestClient& c) {
             Encoder e;
             write_header(e, "HEL", 'F', 0x7FFFFFF0);
             e.raw(std::string(100, 'x'));
             c.send_raw(e.take());
         }},
        {"garbage", [](TestClient& c) { c.send_raw(std::string(64, '\xAB')); }},
        {"bad sequence number",
         [](TestClient& c) {
             ASSERT_TRUE(c.hello() && c.open_channel());
             c.seq() += 5;
             c.send_request(id::ReadRequest, [](Encoder& e) { e.f64(0); });
         }},
        {"wrong token",
         [](TestClient& c) {
             ASSERT_TRUE(c.hello() && c.open_channel());
             Encoder e;
             write_header(e, "MSG", 'F', 32);
             e.u32(c.channel_id());
             e.u32(c.token_id() + 9);
             e.u32(c.seq()++);
             e.u32(1);
             e.u64(0);
             c.send_raw(e.take());
         }},
        {"huge array count in a request",
         [](TestClient& c) {
             ASSERT_TRUE(c.hello() && c.open_channel() && c.create_and_activate());
             c.send_request(id::ReadRequest, [](Encoder& e) {
                 e.f64(0);
                 e.u32(0);
                 e.i32(0x7FFFFFFF);
             });
         }},
        {"unknown type id in OpenSecureChannel",
         [](TestClient& c) {
             ASSERT_TRUE(c.hello());
             Encoder e;
             write_header(e, "OPN", 'F', 0);
             e.u32(0);
             e.string(kSecurityPolicyNone);
             e.byte_string({});
             e.byte_string({});
             e.u32(1);
             e.u32(1);
             e.node_id(NodeId(0, 9999));
             e.patch_u32(4, static_cast<uint32_t>(e.size()));
             c.send_raw(e.take());
         }},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        TestClient c;
        ASSERT_TRUE(c.connect(port()));
        a.send(c);
        if (std::string(a.name) == "huge array count in a request") {
            auto r = c.read_response();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->result, status::BadDecodingError);
            continue;
        }
        if (std::string(a.name) == "truncated chunk then hang-up") {
            c.close();
            continue;
        }
        EXPECT_TRUE(c.closed_by_server());
    }
    // The client that was there goes on, and a new one is served.
    EXPECT_TRUE(bystander.read_value(NodeId(0, id::ServerStatus_CurrentTime)));
    TestClient fresh;
    ASSERT_TRUE(fresh.connect_session(port()));
    EXPECT_TRUE(fresh.read_value(NodeId(0, id::ServerStatus_State)));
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
    TestClient c;
    ASSERT_TRUE(c.connect(port()) && c.hello() && c.open_channel() && c.create_and_activate(200));
    EXPECT_TRUE(c.read_value(NodeId(0, id::ServerStatus_State)));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto r = c.call(id::ReadRequest, [](Encoder& e) {
        e.f64(0);
        e.u32(0);
        e.array_length(1);
        e.node_id(NodeId(0, id::ServerStatus_State));
        e.u32(13);
        e.null_string();
        e.u16(0);
        e.null_string();
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, status::BadSessionIdInvalid);
}

TEST_F(ServerFixture, RenewedTokenReplacesTheOldOneOnceUsed) {
    TestClient c;
    ASSERT_TRUE(c.connect_session(port()));
    uint32_t old_token = c.token_id();
    ASSERT_TRUE(c.open_channel(1));  // renew
    uint32_t new_token = c.token_id();
    EXPECT_NE(new_token, old_token);
    // The old token still works until the client uses the new one.
    c.set_token_id(old_token);
    EXPECT_TRUE(c.read_value(NodeId(0, id::ServerStatus_State)));
    c.set_token_id(new_token);
    EXPECT_TRUE(c.read_value(NodeId(0, id::ServerStatus_State)));
    c.set_token_id(old_token);
    c.send_request(id::ReadRequest, [](Encoder& e) { e.f64(0); });
    auto err = c.read_chunk();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->substr(0, 3), "ERR");
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerFixture, SessionMovesToANewChannel) {
    TestClient first;
    ASSERT_TRUE(first.connect_session(port()));
    NodeId token = first.token();
    first.close();
    // A new connection re-activates the session (as clients do after a network break).
    TestClient second;
    ASSERT_TRUE(second.connect(port()) && second.hello() && second.open_channel());
    second.set_session_token(token);
    auto a = second.call(id::ActivateSessionRequest, [](Encoder& e) {
        e.null_string();
        e.byte_string({});
        e.i32(-1);
        e.i32(-1);
        e.null_extension_object();  // a null token counts as anonymous
        e.null_string();
        e.byte_string({});
    });
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result, status::Good);
    EXPECT_TRUE(second.read_value(NodeId(0, id::ServerStatus_State)));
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
    StatusCode log_in(const std::string& user, const std::string& password) {
        TestClient c;
        if (!(c.connect(port()) && c.hello() && c.open_channel() && c.create_session()))
            return status::BadUnexpectedError;
        return c.activate_plain("username_plain", user, password);
    }
};

TEST_F(UserLogIn, PlainPasswordOnlyWhenAllowed) {
    start_with(true);
    EXPECT_EQ(log_in("operator", "s3cret"), status::Good);
    EXPECT_EQ(log_in("operator", "wrong"), status::BadUserAccessDenied);
    EXPECT_EQ(log_in("someone", "s3cret"), status::BadUserAccessDenied);
    EXPECT_EQ(log_in("operator", ""), status::BadUserAccessDenied);
    TestClient anon;
    ASSERT_TRUE(anon.connect(port()) && anon.hello() && anon.open_channel());
    EXPECT_FALSE(anon.create_and_activate());  // anonymous refused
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
    TestClient anon;
    ASSERT_TRUE(anon.connect(port()) && anon.hello() && anon.open_channel());
    EXPECT_FALSE(anon.create_and_activate());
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
    TestClient c;
    ASSERT_TRUE(c.connect(port()) && c.hello("", 250000) && c.open_channel() &&
                c.create_and_activate());
    auto s = c.call(id::CreateSubscriptionRequest, create_subscription_fields(50));
    ASSERT_TRUE(s);
    uint32_t sid = Decoder(s->body).u32();
    auto m = c.call(id::CreateMonitoredItemsRequest, [sid](Encoder& e) {
        e.u32(sid);
        e.u32(2);
        e.array_length(kCount);
        for (uint32_t i = 1; i <= kCount; ++i) {
            e.node_id(NodeId(1, i));
            e.u32(13);
            e.null_string();
            e.u16(0);
            e.null_string();
            e.u32(2);
            e.u32(i);
            e.f64(0);
            e.null_extension_object();
            e.u32(1);
            e.boolean(true);
        }
    });
    ASSERT_TRUE(m);
    ASSERT_EQ(m->result, status::Good);
    {
        Decoder md(m->body);
        ASSERT_EQ(md.array_length(), kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(md.status(), status::Good) << i;
            md.u32();
            md.f64();
            md.u32();
            md.extension_object();
        }
    }
    int more_seen = 0;
    auto collect = [&](size_t wanted, bool with_value) {
        size_t got = 0;
        for (int round = 0; round < 200 && got < wanted; ++round) {
            c.send_request(id::PublishRequest, publish_fields());
            auto r = c.read_response();
            if (!r) {
                ADD_FAILURE() << "no response in round " << round;
                break;
            }
            EXPECT_EQ(r->result, status::Good);
            Decoder d(r->body);
            d.u32();
            d.array([&] { return d.u32(); });
            if (d.boolean()) more_seen++;
            for (const DataValue& v : notifications(*r))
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
