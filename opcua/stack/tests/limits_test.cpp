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

#include "client.h"
#include "loopback_server.h"
#include "raw_socket.h"

namespace ua {
namespace {

using namespace std::chrono_literals;

using test::status_of;

std::unique_ptr<Client> client_from(const char* source, int timeout_ms = 3000) {
    ClientConfig cfg;
    if (source) cfg.source_address = source;
    cfg.request_timeout_ms = timeout_ms;
    return std::make_unique<Client>(cfg);
}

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
    // Connection, channel, session and activation as far as `steps` (1 to 4) go, from `source`.
    std::unique_ptr<Client> client(int steps, const char* source = nullptr, int timeout_ms = 3000) {
        auto c = client_from(source, timeout_ms);
        c->connect_transport(url());
        if (steps > 1) c->open_secure_channel();
        if (steps > 2) c->create_session();
        if (steps > 3) c->activate_session();
        return c;
    }
    std::unique_ptr<Client> session(const char* source = nullptr) { return client(4, source); }
    // True when Hello is answered (the connection is taken).
    bool hello(const char* source) {
        return status_of([&] { client(1, source)->abort(); }) == status::Good;
    }
    // A fresh client with a session, from the default loopback address.
    bool probe(int timeout_ms = 3000) {
        return status_of([&] {
                   client(4, nullptr, timeout_ms)->read_value(NodeId(0, id::ServerStatus_State));
               }) == status::Good;
    }
    bool reads(Client& c) {
        return status_of([&] { c.read_value(NodeId(0, id::ServerStatus_State)); }) == status::Good;
    }
};

TEST_F(Limits, OneAddressCannotTakeEveryConnection) {
    ServerConfig cfg;
    cfg.max_connections = 8;
    cfg.max_connections_per_address = 4;
    start(cfg);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 6; ++i) {
        auto c = client_from("127.0.0.2");
        if (status_of([&] { c->connect_transport(url()); }) == status::Good)
            idle.push_back(std::move(c));
    }
    EXPECT_EQ(idle.size(), 4u);
    EXPECT_TRUE(probe());
    EXPECT_NE(log().find("too many connections from this address (127.0.0.2)"), std::string::npos);
}

TEST_F(Limits, FullTableGivesWayToANewcomerBeforeRefusing) {
    ServerConfig cfg;
    cfg.max_connections = 4;
    cfg.max_connections_per_address = 0;  // no per-address limit here
    start(cfg);
    // Four connections from one address that open a channel and then do nothing.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(client(2, "127.0.0.3"));
    std::this_thread::sleep_for(300ms);  // older than the give-way age
    auto newcomer = session();
    int closed = 0;
    for (auto& c : idle) closed += test::closed_by_server(*c, 100) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    // Another one from that address would hold as many as before: no turn-taking.
    EXPECT_FALSE(hello("127.0.0.3"));
    // Connections that carry a session never give way.
    for (auto& c : idle) c->abort();
    idle.clear();
    newcomer.reset();
    std::this_thread::sleep_for(100ms);
    std::vector<std::unique_ptr<Client>> busy;
    for (const char* from : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"})
        busy.push_back(session(from));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(hello("127.0.0.9"));
    for (auto& c : busy) EXPECT_TRUE(reads(*c));
}

// Sockets that have sent nothing give way at once: a flood of them is always young.
TEST_F(Limits, SilentSocketsGiveWayWhateverTheirAge) {
    ServerConfig cfg;
    cfg.max_connections = 4;
    cfg.max_connections_per_address = 0;
    start(cfg);
    std::vector<std::unique_ptr<test::RawSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<test::RawSocket>(test::connect_raw(port(), "127.0.0.3")));
        ASSERT_GE(idle.back()->fd, 0);
    }
    EXPECT_TRUE(probe());
    int closed = 0;
    for (auto& s : idle) closed += test::closed_by_server(s->fd, 100) ? 1 : 0;
    EXPECT_EQ(closed, 1);
}

TEST_F(Limits, ChannelWithoutSessionAndUnactivatedSessionTimeOut) {
    ServerConfig cfg;
    cfg.setup_timeout_ms = 300;
    cfg.unactivated_session_timeout_ms = 300;
    start(cfg);
    auto channel_only = client(2);
    auto created_only = client(3);
    auto working = session();
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(test::closed_by_server(*channel_only, 1000));
    EXPECT_TRUE(test::closed_by_server(*created_only, 1000));  // its session went, then its channel
    EXPECT_TRUE(reads(*working));
    EXPECT_NE(log().find("closed: never activated"), std::string::npos);
    EXPECT_NE(log().find("secure channel without a session"), std::string::npos);
    channel_only->abort();
    created_only->abort();
}

TEST_F(Limits, SessionTableFullOfUnactivatedSessionsStillTakesANewClient) {
    ServerConfig cfg;
    cfg.max_sessions = 4;
    start(cfg);
    auto attacker = client(2, "127.0.0.4");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(status_of([&] { attacker->create_session(); }), status::Good);
    EXPECT_TRUE(probe());
    EXPECT_TRUE(probe());
}

// A client between CreateSession and ActivateSession keeps its session when another client
// finds the table full; unactivated sessions of an address that holds many still give way.
TEST_F(Limits, SessionInItsSetUpIsNotPushedOut) {
    ServerConfig cfg;
    cfg.max_sessions = 2;
    start(cfg);
    auto working = session("127.0.0.5");
    auto a = client(3);
    auto b = client(2, "127.0.0.2");
    EXPECT_EQ(status_of([&] { b->create_session(); }), status::BadTooManySessions);  // not a's
    EXPECT_EQ(status_of([&] { a->activate_session(); }), status::Good);
    EXPECT_TRUE(reads(*working));
    working.reset();
    a.reset();
    b.reset();

    // Five channels of one address, each with a session never activated, fill the table.
    stop();
    cfg.max_sessions = 6;
    start(cfg);
    auto kept = session();
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 5; ++i) flood.push_back(client(3, "127.0.0.4"));
    EXPECT_TRUE(probe());
    EXPECT_TRUE(probe());
    EXPECT_TRUE(reads(*kept));
    for (auto& c : flood) c->abort();
}

TEST_F(Limits, SessionOfADroppedConnectionIsKeptForItsGraceTime) {
    ServerConfig cfg;
    cfg.max_sessions = 2;
    cfg.orphan_grace_ms = 600;
    start(cfg);
    auto a = session();
    auto b = session();
    a->abort();  // a network blip
    std::this_thread::sleep_for(100ms);
    auto newcomer = client(2);
    EXPECT_EQ(status_of([&] { newcomer->create_session(); }),
              status::BadTooManySessions);  // a's session is kept
    // a comes back within the grace time and re-activates its session.
    EXPECT_EQ(status_of([&] { a->reconnect(); }), status::Good);
    EXPECT_TRUE(reads(*a));
    // Once a session has been without its channel for longer, it gives way.
    a->abort();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(status_of([&] { newcomer->create_session(); }), status::Good);
}

// Chunks of one request that never ends: bounded before a session, and dropped in time.
TEST_F(Limits, UnfinishedRequestsAreBoundedInSizeAndTime) {
    ServerConfig cfg;
    cfg.unauthenticated_chunk_count = 4;
    cfg.message_timeout_ms = 400;
    start(cfg);
    const std::string big(400000, 'x');  // seven chunks and more
    auto flood = client(2);
    test::send_unfinished(*flood, 77, big, 5);
    EXPECT_TRUE(test::closed_by_server(*flood, 2000));
    flood->abort();

    auto slow = session();
    test::send_unfinished(*slow, 78, big, 1);
    EXPECT_TRUE(test::closed_by_server(*slow, 2000));
    slow->abort();
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(log().find("request not completed within the time limit"), std::string::npos);
    EXPECT_TRUE(probe());
}

TEST_F(Limits, UnfinishedRequestsOfAllConnectionsShareOneBound) {
    ServerConfig cfg;
    cfg.max_pending_input = 300000;
    start(cfg);
    const std::string big(400000, 'x');
    std::vector<std::unique_ptr<Client>> senders;
    for (int i = 0; i < 3; ++i) {
        ClientConfig quick;
        quick.request_timeout_ms = 500;
        senders.push_back(std::make_unique<Client>(quick));
        senders.back()->connect(url());
        senders.back()->create_session();
        senders.back()->activate_session();
        test::send_unfinished(*senders.back(), 90, big, 3);
    }
    // 9 chunks of 64 kB do not fit 300 kB: the request that crosses the bound is refused.
    int refused = 0;
    for (auto& c : senders) {
        if (status_of([&] { c->receive<ReadResponse>(90); }) == status::BadRequestTooLarge)
            refused++;
        c->abort();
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
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(session());
        int small = 4096;
        setsockopt(readers.back()->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval t{0, 100000};  // sends give up once the server stops reading
        setsockopt(readers.back()->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    // Reads of 10 000 nodes each, never taking the answers.
    ReadRequest big_read;
    big_read.timestamps_to_return = 0;
    big_read.nodes_to_read.resize(10000);
    for (auto& r : big_read.nodes_to_read) r.node_id = NodeId(0, id::NamespaceArray);
    // Written past the client, which would give up its connection when a send times out:
    // these keep theirs open and never read.
    std::vector<std::string> requests;
    for (auto& c : readers) {
        big_read.header.authentication_token = c->authentication_token();
        requests.push_back(encode_message(big_read));
    }
    uint32_t request_id = 1000;
    for (int round = 0; round < 8; ++round)
        for (size_t i = 0; i < readers.size(); ++i)
            test::send_all(readers[i]->native_handle(), readers[i]->channel().encode_symmetric(
                                                            "MSG", ++request_id, requests[i]));
    std::this_thread::sleep_for(1500ms);
    // A newcomer is served while the server still works off what it owes (slowly under the
    // thread sanitizer), and connections are dropped once their answers pile up too high.
    EXPECT_TRUE(probe(10000));
    const std::string dropped = "closed: unsent answers over the limit of all connections";
    for (int i = 0; i < 50 && log().find(dropped) == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(log().find(dropped), std::string::npos) << log();
    EXPECT_LE(server_->pending_output(), cfg.max_pending_output);
    for (auto& c : readers) c->abort();
}

// A fault in a later element of a request leaves nothing done by the earlier ones.
TEST_F(Limits, RequestsAreDecodedWholeBeforeActing) {
    ServerConfig cfg;
    cfg.max_monitored_items = 2;
    start(cfg);
    auto c = session();
    // A request's fields after the header, the last `cut` bytes missing: its last element
    // is cut short.
    auto cut_short = [](const auto& request, size_t cut) {
        Encoder e;
        request.fields([&](const RequestHeader&, const auto&... rest) { (put(e, rest), ...); });
        std::string fields = e.take();
        return fields.substr(0, fields.size() - cut);
    };
    WriteRequest write;
    write.nodes_to_write.resize(2);
    for (auto& w : write.nodes_to_write) {
        w.node_id = NodeId(1, 1);
        w.value = DataValue::of(Variant::dbl(1));
    }
    EXPECT_EQ(status_of([&] { c->call_encoded(id::WriteRequest, cut_short(write, 3)); }),
              status::BadDecodingError);
    EXPECT_EQ(writes_.load(), 0);

    uint32_t sid = c->create_subscription(100, 300, 10);
    CreateMonitoredItemsRequest create;
    create.subscription_id = sid;
    create.items_to_create.resize(2);
    for (uint32_t i = 0; i < 2; ++i) {
        create.items_to_create[i].item_to_monitor.node_id = NodeId(1, i + 1);
        create.items_to_create[i].requested_parameters.client_handle = i + 1;
        create.items_to_create[i].requested_parameters.sampling_interval = 0;
    }
    // The second item ends after its attribute id.
    EXPECT_EQ(
        status_of([&] { c->call_encoded(id::CreateMonitoredItemsRequest, cut_short(create, 34)); }),
        status::BadDecodingError);
    // Both places of the server-wide limit are still free.
    auto created = c->call<CreateMonitoredItemsResponse>(create);
    ASSERT_EQ(created.results.size(), 2u);
    EXPECT_EQ(created.results[0].status_code, status::Good);
    EXPECT_EQ(created.results[1].status_code, status::Good);

    // The same for the other services that take several elements.
    ModifyMonitoredItemsRequest modify;
    modify.subscription_id = sid;
    modify.items_to_modify.resize(2);
    for (size_t i = 0; i < 2; ++i) {
        modify.items_to_modify[i].monitored_item_id = created.results[i].monitored_item_id;
        modify.items_to_modify[i].requested_parameters.queue_size = 7;
    }
    EXPECT_EQ(
        status_of([&] { c->call_encoded(id::ModifyMonitoredItemsRequest, cut_short(modify, 1)); }),
        status::BadDecodingError);
    DeleteMonitoredItemsRequest remove;
    remove.subscription_id = sid;
    remove.monitored_item_ids = {created.results[0].monitored_item_id,
                                 created.results[1].monitored_item_id};
    EXPECT_EQ(
        status_of([&] { c->call_encoded(id::DeleteMonitoredItemsRequest, cut_short(remove, 1)); }),
        status::BadDecodingError);
    DeleteSubscriptionsRequest drop;
    drop.subscription_ids = {sid, sid};
    EXPECT_EQ(
        status_of([&] { c->call_encoded(id::DeleteSubscriptionsRequest, cut_short(drop, 1)); }),
        status::BadDecodingError);
    // The items and the subscription are still there.
    auto modified = c->call<ModifyMonitoredItemsResponse>(modify);
    ASSERT_EQ(modified.results.size(), 2u);
    EXPECT_EQ(modified.results[0].status_code, status::Good);
    EXPECT_EQ(modified.results[1].status_code, status::Good);
    EXPECT_EQ(c->delete_monitored_items(sid, remove.monitored_item_ids),
              (std::vector<StatusCode>{status::Good, status::Good}));
    EXPECT_EQ(c->delete_subscriptions({sid}), std::vector<StatusCode>{status::Good});
}

// An exception of our own fails the request, not the server.
TEST_F(Limits, UnexpectedExceptionFailsOnlyItsRequest) {
    start(ServerConfig{});
    auto c = session();
    EXPECT_EQ(status_of([&] { c->write_value(NodeId(1, 2), Variant::dbl(1)); }),
              status::BadInternalError);  // the write sink throws for this one
    EXPECT_TRUE(reads(*c));
    EXPECT_NE(log().find("internal error in a request: device gone"), std::string::npos);
    EXPECT_TRUE(probe());
}

}  // namespace
}  // namespace ua
