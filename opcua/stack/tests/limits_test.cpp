// What one client may take from the server: connections, sessions, unfinished requests and
// unsent answers are bounded, and a hostile client cannot lock the others out. Also requests
// that fail half-way and faults of our own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "test_client.h"

namespace ua {
namespace {

using test::TestClient;
using namespace std::chrono_literals;

class Limits : public test::LoopbackServer {
  protected:
    void start(ServerConfig cfg) {
        cfg.on_write = [this](int32_t slot, const Variant&) -> StatusCode {
            writes_++;
            if (slot == 2) throw std::runtime_error("device gone");
            return status::Good;
        };
        LoopbackServer::start(cfg);
    }
    // A fresh client with a session, from the default loopback address.
    bool probe() {
        TestClient c;
        return c.connect_session(port()) && c.read_value(NodeId(0, id::ServerStatus_State));
    }
};

std::vector<std::unique_ptr<TestClient>> clients(size_t n) {
    std::vector<std::unique_ptr<TestClient>> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<TestClient>());
    return v;
}

TEST_F(Limits, OneAddressCannotTakeEveryConnection) {
    ServerConfig cfg;
    cfg.max_connections = 8;
    cfg.max_connections_per_address = 4;
    start(cfg);
    auto idle = clients(6);
    int accepted = 0;
    for (auto& c : idle) {
        ASSERT_TRUE(c->connect(port(), "127.0.0.2"));
        if (c->hello()) accepted++;
    }
    EXPECT_EQ(accepted, 4);
    EXPECT_TRUE(probe());
    EXPECT_NE(log().find("too many connections from this address (127.0.0.2)"), std::string::npos);
}

TEST_F(Limits, FullTableGivesWayToANewcomerBeforeRefusing) {
    ServerConfig cfg;
    cfg.max_connections = 4;
    cfg.max_connections_per_address = 0;  // no per-address limit here
    start(cfg);
    // Four connections from one address that open a channel and then do nothing.
    auto idle = clients(4);
    for (auto& c : idle)
        ASSERT_TRUE(c->connect(port(), "127.0.0.3") && c->hello() && c->open_channel());
    std::this_thread::sleep_for(300ms);  // older than the give-way age
    auto newcomer = std::make_unique<TestClient>();
    EXPECT_TRUE(newcomer->connect_session(port()));
    int closed = 0;
    for (auto& c : idle) closed += c->closed_by_server(100) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    // Another one from that address would hold as many as before: no turn-taking.
    TestClient same;
    ASSERT_TRUE(same.connect(port(), "127.0.0.3"));
    EXPECT_FALSE(same.hello());
    // Connections that carry a session never give way.
    idle.clear();
    newcomer.reset();
    std::this_thread::sleep_for(100ms);
    std::vector<std::unique_ptr<TestClient>> busy;
    for (const char* from : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
        busy.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(busy.back()->connect(port(), from) && busy.back()->hello() &&
                    busy.back()->open_channel() && busy.back()->create_and_activate());
    }
    std::this_thread::sleep_for(300ms);
    TestClient late;
    ASSERT_TRUE(late.connect(port(), "127.0.0.9"));
    EXPECT_FALSE(late.hello());
    for (auto& c : busy) EXPECT_TRUE(c->read_value(NodeId(0, id::ServerStatus_State)));
}

// Sockets that have sent nothing give way at once: a flood of them is always young.
TEST_F(Limits, SilentSocketsGiveWayWhateverTheirAge) {
    ServerConfig cfg;
    cfg.max_connections = 4;
    cfg.max_connections_per_address = 0;
    start(cfg);
    auto idle = clients(4);
    for (auto& c : idle) ASSERT_TRUE(c->connect(port(), "127.0.0.3"));
    TestClient newcomer;
    EXPECT_TRUE(newcomer.connect_session(port()));
    int closed = 0;
    for (auto& c : idle) closed += c->closed_by_server(100) ? 1 : 0;
    EXPECT_EQ(closed, 1);
}

TEST_F(Limits, ChannelWithoutSessionAndUnactivatedSessionTimeOut) {
    ServerConfig cfg;
    cfg.setup_timeout_ms = 300;
    cfg.unactivated_session_timeout_ms = 300;
    start(cfg);
    TestClient channel_only;
    ASSERT_TRUE(channel_only.connect(port()) && channel_only.hello() &&
                channel_only.open_channel());
    TestClient created_only;
    ASSERT_TRUE(created_only.connect(port()) && created_only.hello() &&
                created_only.open_channel() && created_only.create_session());
    TestClient working;
    ASSERT_TRUE(working.connect_session(port()));
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(channel_only.closed_by_server(1000));
    EXPECT_TRUE(created_only.closed_by_server(1000));  // its session went, then its channel
    EXPECT_TRUE(working.read_value(NodeId(0, id::ServerStatus_State)));
    EXPECT_NE(log().find("closed: never activated"), std::string::npos);
    EXPECT_NE(log().find("secure channel without a session"), std::string::npos);
}

TEST_F(Limits, SessionTableFullOfUnactivatedSessionsStillTakesANewClient) {
    ServerConfig cfg;
    cfg.max_sessions = 4;
    start(cfg);
    TestClient attacker;
    ASSERT_TRUE(attacker.connect(port(), "127.0.0.4") && attacker.hello() &&
                attacker.open_channel());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(attacker.create_session());
    EXPECT_TRUE(probe());
    EXPECT_TRUE(probe());
}

// A client between CreateSession and ActivateSession keeps its session when another client
// finds the table full; unactivated sessions of an address that holds many still give way.
TEST_F(Limits, SessionInItsSetUpIsNotPushedOut) {
    ServerConfig cfg;
    cfg.max_sessions = 2;
    start(cfg);
    TestClient working;
    ASSERT_TRUE(working.connect(port(), "127.0.0.5") && working.hello() && working.open_channel() &&
                working.create_and_activate());
    TestClient a;
    ASSERT_TRUE(a.connect(port()) && a.hello() && a.open_channel() && a.create_session());
    TestClient b;
    ASSERT_TRUE(b.connect(port(), "127.0.0.2") && b.hello() && b.open_channel());
    EXPECT_FALSE(b.create_session());  // BadTooManySessions, not a's session
    EXPECT_EQ(a.activate(), status::Good);
    EXPECT_TRUE(working.read_value(NodeId(0, id::ServerStatus_State)));

    // Five channels of one address, each with a session never activated, fill the table.
    stop();
    cfg.max_sessions = 6;
    start(cfg);
    TestClient kept;
    ASSERT_TRUE(kept.connect_session(port()));
    auto flood = clients(5);
    for (auto& c : flood)
        ASSERT_TRUE(c->connect(port(), "127.0.0.4") && c->hello() && c->open_channel() &&
                    c->create_session());
    EXPECT_TRUE(probe());
    EXPECT_TRUE(probe());
    EXPECT_TRUE(kept.read_value(NodeId(0, id::ServerStatus_State)));
}

TEST_F(Limits, SessionOfADroppedConnectionIsKeptForItsGraceTime) {
    ServerConfig cfg;
    cfg.max_sessions = 2;
    cfg.orphan_grace_ms = 600;
    start(cfg);
    TestClient a, b;
    ASSERT_TRUE(a.connect_session(port()));
    ASSERT_TRUE(b.connect_session(port()));
    NodeId token = a.token();
    a.close();  // a network blip
    std::this_thread::sleep_for(100ms);
    TestClient newcomer;
    ASSERT_TRUE(newcomer.connect(port()) && newcomer.hello() && newcomer.open_channel());
    EXPECT_FALSE(newcomer.create_session());  // BadTooManySessions: a's session is kept
    // a comes back within the grace time and re-activates its session.
    TestClient back;
    ASSERT_TRUE(back.connect(port()) && back.hello() && back.open_channel());
    back.set_session_token(token);
    auto r = back.call(id::ActivateSessionRequest, [](Encoder& e) {
        e.null_string();
        e.byte_string({});
        e.i32(-1);
        e.i32(-1);
        e.null_extension_object();
        e.null_string();
        e.byte_string({});
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, status::Good);
    // Once a session has been without its channel for longer, it gives way.
    back.close();
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(newcomer.create_session());
}

// Chunks of one request that never ends: bounded before a session, and dropped in time.
TEST_F(Limits, UnfinishedRequestsAreBoundedInSizeAndTime) {
    ServerConfig cfg;
    cfg.unauthenticated_chunk_count = 4;
    cfg.message_timeout_ms = 400;
    start(cfg);
    const std::string part(60000, 'x');
    TestClient flood;
    ASSERT_TRUE(flood.connect(port()) && flood.hello() && flood.open_channel());
    for (int i = 0; i < 5; ++i) flood.send_raw(flood.message_chunk(part, 'C', 77));
    EXPECT_TRUE(flood.closed_by_server(2000));

    TestClient slow;
    ASSERT_TRUE(slow.connect_session(port()));
    slow.send_raw(slow.message_chunk(part, 'C', 78));
    EXPECT_TRUE(slow.closed_by_server(2000));
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(log().find("request not completed within the time limit"), std::string::npos);
    EXPECT_TRUE(probe());
}

TEST_F(Limits, UnfinishedRequestsOfAllConnectionsShareOneBound) {
    ServerConfig cfg;
    cfg.max_pending_input = 300000;
    start(cfg);
    const std::string part(60000, 'x');
    auto senders = clients(3);
    for (auto& c : senders) {
        ASSERT_TRUE(c->connect_session(port()));
        for (int i = 0; i < 3; ++i) c->send_raw(c->message_chunk(part, 'C', 90));
    }
    // 9 chunks of 60 kB do not fit 300 kB: the request that crosses the bound is refused.
    int refused = 0;
    for (auto& c : senders) {
        auto r = c->read_response(500);
        if (r && r->result == status::BadRequestTooLarge) refused++;
    }
    EXPECT_GE(refused, 1);
    EXPECT_TRUE(probe());
}

TEST_F(Limits, ClientThatNeverReadsIsPausedThenDropped) {
    ServerConfig cfg;
    cfg.output_pause = 256 * 1024;
    cfg.output_drop = 2 * 1024 * 1024;
    cfg.max_pending_output = 1024 * 1024;  // answers of ~740 kB each: two are too many
    start(cfg);
    auto readers = clients(4);
    for (auto& c : readers) {
        int small = 4096;
        ASSERT_TRUE(c->connect_session(port()));
        setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval t{0, 100000};  // sends give up once the server stops reading
        setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    // Reads of 10 000 nodes each, never taking the answers.
    auto big_read = [](Encoder& e) {
        e.f64(0);
        e.u32(0);
        e.array_length(10000);
        for (int i = 0; i < 10000; ++i) {
            e.node_id(NodeId(0, id::NamespaceArray));
            e.u32(13);
            e.null_string();
            e.u16(0);
            e.null_string();
        }
    };
    for (int round = 0; round < 8; ++round)
        for (auto& c : readers) c->send_request(id::ReadRequest, big_read);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(probe());
    EXPECT_LE(server_->pending_output(), cfg.max_pending_output);
    EXPECT_NE(log().find("closed: unsent answers over the limit of all connections"),
              std::string::npos)
        << log();
}

// A fault in a later element of a request leaves nothing done by the earlier ones.
TEST_F(Limits, RequestsAreDecodedWholeBeforeActing) {
    ServerConfig cfg;
    cfg.max_monitored_items = 2;
    start(cfg);
    TestClient c;
    ASSERT_TRUE(c.connect_session(port()));
    auto w = c.call(id::WriteRequest, [](Encoder& e) {
        e.array_length(2);
        e.node_id(NodeId(1, 1));
        e.u32(13);
        e.null_string();
        e.data_value(DataValue::of(Variant::dbl(1)));
        e.node_id(NodeId(1, 1));
        e.u32(13);
        e.byte(0xFF);  // truncated
    });
    ASSERT_TRUE(w);
    EXPECT_EQ(w->result, status::BadDecodingError);
    EXPECT_EQ(writes_.load(), 0);

    auto s = c.call(id::CreateSubscriptionRequest, [](Encoder& e) {
        e.f64(100);
        e.u32(300);
        e.u32(10);
        e.u32(0);
        e.boolean(true);
        e.byte(0);
    });
    ASSERT_TRUE(s);
    uint32_t sid = Decoder(s->body).u32();
    auto item = [](Encoder& e, uint32_t node) {
        e.node_id(NodeId(1, node));
        e.u32(13);
        e.null_string();
        e.u16(0);
        e.null_string();
        e.u32(2);
        e.u32(node);
        e.f64(0);
        e.null_extension_object();
        e.u32(1);
        e.boolean(true);
    };
    auto broken = c.call(id::CreateMonitoredItemsRequest, [&](Encoder& e) {
        e.u32(sid);
        e.u32(2);
        e.array_length(2);
        item(e, 1);
        e.node_id(NodeId(1, 2));
        e.u32(13);  // ends here
    });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->result, status::BadDecodingError);
    // Both places of the server-wide limit are still free.
    auto good = c.call(id::CreateMonitoredItemsRequest, [&](Encoder& e) {
        e.u32(sid);
        e.u32(2);
        e.array_length(2);
        item(e, 1);
        item(e, 2);
    });
    ASSERT_TRUE(good);
    Decoder d(good->body);
    ASSERT_EQ(d.array_length(), 2u);
    EXPECT_EQ(d.status(), status::Good);
    d.u32();
    d.f64();
    d.u32();
    d.extension_object();
    EXPECT_EQ(d.status(), status::Good);
}

// An exception of our own fails the request, not the server.
TEST_F(Limits, UnexpectedExceptionFailsOnlyItsRequest) {
    start(ServerConfig{});
    TestClient c;
    ASSERT_TRUE(c.connect_session(port()));
    auto r = c.call(id::WriteRequest, [](Encoder& e) {
        e.array_length(1);
        e.node_id(NodeId(1, 2));  // the write sink throws for this one
        e.u32(13);
        e.null_string();
        e.data_value(DataValue::of(Variant::dbl(1)));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, status::BadInternalError);
    EXPECT_TRUE(c.read_value(NodeId(0, id::ServerStatus_State)));
    EXPECT_NE(log().find("internal error in a request: device gone"), std::string::npos);
    EXPECT_TRUE(probe());
}

}  // namespace
}  // namespace ua
