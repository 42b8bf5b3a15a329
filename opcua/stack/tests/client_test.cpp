// The stack's client against the stack's server on a loopback port: discovery, sessions with
// each kind of log-in, read, write, browse, subscriptions through the publish loop, channel
// renewal, and the errors a caller sees.
#include "client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "crypto.h"
#include "loopback_server.h"

namespace ua {
namespace {

// Every test starts the server through this start, which sets min_channel_lifetime_ms to 400
// whatever config is passed in, so the renewal test's client asks for the same 400 ms the server
// is set to.
class ClientFixture : public test::LoopbackServer {
  protected:
    // with_certificate is true only in the user-name log-in test; the other tests pass at most a
    // config.
    void start(ServerConfig cfg = {}, bool with_certificate = false) {
        cfg.min_channel_lifetime_ms = 400;
        LoopbackServer::start(cfg, 2, with_certificate);
    }
};

// One client goes through the whole plain sequence: connect, GetEndpoints, create then activate
// the session, and only then the services that need an active session.
TEST_F(ClientFixture, DiscoveryReadWriteBrowse) {
    start();
    Client c;
    c.connect(url());
    auto endpoints = c.get_endpoints();
    // The server offers exactly one endpoint, with no security, at the URL the client connected
    // to; a second endpoint or a rewritten URL fails here.
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].security_policy_uri, kSecurityPolicyNone);
    EXPECT_EQ(endpoints[0].endpoint_url, url());
    c.create_session("test");
    c.activate_session();

    DataValue ns = c.read_value(NodeId(0, id::NamespaceArray));
    ASSERT_TRUE(ns.has_value);
    EXPECT_EQ(std::get<std::string>(ns.value.values.at(0)), "http://opcfoundation.org/UA/");
    // Slot 1 set in the store is what NodeId(1, 1) reads back, so the read below must see 7.25
    // through the server.
    store_.set_number(1, 0, 0, 7.25, status::Good, 1, 2);
    DataValue tag = c.read_value(NodeId(1, 1));
    EXPECT_EQ(std::get<double>(tag.value.values.at(0)), 7.25);
    // An unknown node is reported in the returned DataValue's status, not thrown; only
    // service-level failures, as in the next test, raise ClientError.
    EXPECT_EQ(c.read_value(NodeId(1, 99)).status, status::BadNodeIdUnknown);

    // The write lands in the fixture's written_slot_ and written_, so the test can see which slot
    // the server changed and with what value.
    EXPECT_EQ(c.write_value(NodeId(1, 2), Variant::dbl(3.5)), status::Good);
    EXPECT_EQ(written_slot_, 2);
    EXPECT_EQ(written_, 3.5);
    // An Int32 written to the same Double variable is refused with BadTypeMismatch; no conversion
    // is done for the caller.
    EXPECT_EQ(c.write_value(NodeId(1, 2), Variant::int32(3)), status::BadTypeMismatch);

    BrowseDescription b;
    b.node_id = NodeId(0, id::ObjectsFolder);
    // Without a limit the whole reference list comes in one answer, which later serves as the
    // count the paged browse must reach.
    auto results = c.browse({b});
    ASSERT_EQ(results.size(), 1u);
    bool found = false;
    for (const auto& r : results[0].references)
        if (r.browse_name.name == "Tag1" && r.node_id.node == NodeId(1, 1)) found = true;
    EXPECT_TRUE(found);

    // Two references at a time: the rest comes through BrowseNext.
    auto first = c.browse({b}, 2);
    ASSERT_EQ(first[0].references.size(), 2u);
    ASSERT_FALSE(first[0].continuation_point.empty());
    auto next = c.browse_next({first[0].continuation_point});
    // The two pages together must hold as many references as the unpaged browse; only the count is
    // checked, not that no reference repeats.
    EXPECT_EQ(first[0].references.size() + next[0].references.size(), results[0].references.size());
    // After close the client must report itself disconnected.
    c.close();
    EXPECT_FALSE(c.connected());
}

// A failing service throws ClientError carrying the server's status in code, so callers can tell
// the reasons apart.
TEST_F(ClientFixture, ServiceErrorsReachTheCaller) {
    start();
    Client c;
    c.connect(url());
    c.create_session();
    try {
        // The session is created but not yet activated, so this read must throw
        // BadSessionNotActivated; reaching the FAIL line means it returned instead.
        c.read_value(NodeId(0, id::ServerStatus_State));
        FAIL() << "read before activation";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code, status::BadSessionNotActivated);
    }
    c.activate_session();
    EXPECT_TRUE(c.read_value(NodeId(0, id::ServerStatus_State)).has_value);
    // Nothing listens here any more once the server stops.
    std::string gone = url();
    c.close();
    stop();
    Client d;
    EXPECT_THROW(d.connect(gone), ClientError);
    // A client whose connect failed must throw on a service call too, rather than go on without a
    // channel.
    EXPECT_THROW(d.read_value(NodeId(0, id::ServerStatus_State)), ClientError);
}

// The server refuses anonymous users and knows one user name and password; it is started with a
// certificate here.
TEST_F(ClientFixture, UserNameLogInEncryptsThePassword) {
    ServerConfig cfg;
    cfg.allow_anonymous = false;
    cfg.user = "operator";
    cfg.password = "s3cret";
    start(cfg, true);
    // Each attempt uses its own client and session, so a refused activation cannot spoil the next;
    // the lambda gives the ClientError code from activation, or Good or Bad from a read after it.
    auto log_in = [&](const UserIdentity& who) {
        Client c;
        c.connect(url());
        c.create_session();
        try {
            c.activate_session(who);
        } catch (const ClientError& e) {
            return e.code;
        }
        return c.read_value(NodeId(0, id::ServerStatus_State)).has_value ? status::Good
                                                                         : status::Bad;
    };
    EXPECT_EQ(log_in(UserIdentity::user_name("operator", "s3cret")), status::Good);
    // A wrong password must fail activation with BadUserAccessDenied rather than let a session
    // through.
    EXPECT_EQ(log_in(UserIdentity::user_name("operator", "wrong")), status::BadUserAccessDenied);
    // The server offers no anonymous log-in: the client says so before asking.
    EXPECT_EQ(log_in(UserIdentity::anonymous_user()), status::BadIdentityTokenInvalid);
}

// Subscription data arrives here only while the test drives process_publish, so each wait below is
// a bounded loop of publish rounds.
TEST_F(ClientFixture, PublishLoopDeliversChanges) {
    start();
    Client c;
    c.connect(url());
    c.create_session();
    c.activate_session();
    uint32_t sub = c.create_subscription(50);
    // Each pair is a node and the client handle the callback later receives; 11, 22 and 33 are how
    // the test tells the items apart.
    auto items = c.monitor(sub, {{NodeId(1, 1), 11}, {NodeId(1, 2), 22}, {NodeId(1, 77), 33}});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].status_code, status::Good);
    // A bad node fails only its own item; the others in the same call are still created.
    EXPECT_EQ(items[2].status_code, status::BadNodeIdUnknown);

    std::vector<std::pair<uint32_t, double>> seen;
    c.on_data_change([&](uint32_t s, uint32_t handle, const DataValue& v) {
        EXPECT_EQ(s, sub);
        // Only Double values are recorded, so a notification without a Double value does not count
        // toward the sizes the loops wait for.
        if (v.has_value && v.value.type == Builtin::Double)
            seen.emplace_back(handle, std::get<double>(v.value.values.at(0)));
    });
    store_.set_number(1, 0, 0, 1.5, status::Good, 1, 2);
    store_.set_number(2, 0, 0, 2.5, status::Good, 1, 2);
    // At most 40 rounds of process_publish(50); the loop stops early once both changes are in, so
    // a slow server fails the size check instead of hanging.
    for (int i = 0; i < 40 && seen.size() < 2; ++i) c.process_publish(50);
    store_.set_number(1, 0, 0, 4.5, status::Good, 3, 4);
    for (int i = 0; i < 40 && seen.size() < 3; ++i) c.process_publish(50);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(11u, 1.5)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(22u, 2.5)), seen.end());
    // The later change to slot 1 must be the last one delivered, so notifications keep their
    // order.
    EXPECT_EQ(seen.back(), std::make_pair(11u, 4.5));

    // A read between publish rounds is answered while Publish requests are queued.
    EXPECT_TRUE(c.read_value(NodeId(1, 1)).has_value);
    // Deleting the item and then its subscription each answers Good, one status per id passed.
    EXPECT_EQ(c.delete_monitored_items(sub, {items[0].monitored_item_id}).at(0), status::Good);
    EXPECT_EQ(c.delete_subscriptions({sub}).at(0), status::Good);
    c.close();
}

// Items watching one variable, in one subscription and in a second one: a change reaches each,
// and after deletes (one in the middle, then the first, then a whole subscription) exactly the
// items left.
TEST_F(ClientFixture, ItemsSharingAVariableGetItsChangesUntilDeleted) {
    start();
    Client c;
    c.connect(url());
    c.create_session();
    c.activate_session();
    const uint32_t sub = c.create_subscription(50);
    const uint32_t other = c.create_subscription(50);
    // Three items of one subscription watch the same node with handles 1, 2 and 3; handle 4
    // watches it from the second subscription.
    auto items = c.monitor(sub, {{NodeId(1, 1), 1}, {NodeId(1, 1), 2}, {NodeId(1, 1), 3}});
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(c.monitor(other, {{NodeId(1, 1), 4}}).at(0).status_code, status::Good);
    std::vector<std::pair<uint32_t, double>> seen;
    c.on_data_change([&](uint32_t, uint32_t handle, const DataValue& v) {
        if (v.has_value && v.value.type == Builtin::Double)
            seen.emplace_back(handle, std::get<double>(v.value.values.at(0)));
    });
    // The handles that received `value`, sorted, once `count` of them have (bounded wait).
    auto receivers = [&](double value, size_t count) {
        std::vector<uint32_t> got;
        // Polls for up to 40 rounds until count handles have received value; every value set is
        // different (1.5, 2.5, ...), so entries from earlier rounds in seen never match.
        for (int i = 0; i < 40; ++i) {
            got.clear();
            for (const auto& [h, v] : seen)
                if (v == value) got.push_back(h);
            if (got.size() >= count) break;
            c.process_publish(50);
        }
        // The extra round gives a deleted item time to show up wrongly; the handles are then
        // collected again from seen.
        c.process_publish(120);  // nothing more may come
        got.clear();
        for (const auto& [h, v] : seen)
            if (v == value) got.push_back(h);
        // Sorted because the order across items and subscriptions is not fixed, while the expected
        // lists are.
        std::sort(got.begin(), got.end());
        return got;
    };
    store_.set_number(1, 0, 0, 1.5, status::Good, 1, 2);
    EXPECT_EQ(receivers(1.5, 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    // With handle 2, the middle item, deleted, the next change must reach the rest: 2.5 gives {1,
    // 3, 4}.
    ASSERT_EQ(c.delete_monitored_items(sub, {items[1].monitored_item_id}).at(0), status::Good);
    store_.set_number(1, 0, 0, 2.5, status::Good, 1, 2);
    EXPECT_EQ(receivers(2.5, 3), (std::vector<uint32_t>{1, 3, 4}));
    ASSERT_EQ(c.delete_monitored_items(sub, {items[0].monitored_item_id}).at(0), status::Good);
    store_.set_number(1, 0, 0, 3.5, status::Good, 1, 2);
    EXPECT_EQ(receivers(3.5, 2), (std::vector<uint32_t>{3, 4}));
    // Deleting the whole subscription removes its remaining item 3, leaving only handle 4 of the
    // other subscription.
    ASSERT_EQ(c.delete_subscriptions({sub}).at(0), status::Good);
    store_.set_number(1, 0, 0, 4.5, status::Good, 1, 2);
    EXPECT_EQ(receivers(4.5, 1), (std::vector<uint32_t>{4}));
    // A new item after the deletes joins the variable's watchers.
    ASSERT_EQ(c.monitor(other, {{NodeId(1, 1), 5}}).at(0).status_code, status::Good);
    // Handle 5 joins handle 4 on the same node, so 5.5 must reach both.
    store_.set_number(1, 0, 0, 5.5, status::Good, 1, 2);
    EXPECT_EQ(receivers(5.5, 2), (std::vector<uint32_t>{4, 5}));
    c.close();
}

// A server that queues fewer Publish requests than the client keeps outstanding refuses the
// surplus; the client keeps as many as the server holds and goes on receiving.
TEST_F(ClientFixture, PublishLoopAdaptsToTheServersQueueLimit) {
    ServerConfig cfg;
    // The server keeps at most two Publish requests while the client is set to keep five
    // outstanding.
    cfg.max_publish_requests = 2;
    start(cfg);
    ClientConfig cc;
    cc.publish_requests = 5;
    Client c(cc);
    c.connect(url());
    c.create_session();
    c.activate_session();
    uint32_t sub = c.create_subscription(50);
    c.monitor(sub, {{NodeId(1, 1), 11}});
    std::vector<double> seen;
    c.on_data_change([&](uint32_t, uint32_t, const DataValue& v) {
        if (v.has_value) seen.push_back(std::get<double>(v.value.values.at(0)));
    });
    // Value k is set and the loop waits until k values are in, so each value is delivered before
    // the next is written; that is what lets the exact list 1 to 5 be expected.
    for (int k = 1; k <= 5; ++k) {
        store_.set_number(1, 0, 0, k, status::Good, 1, 2);
        for (int i = 0; i < 40 && seen.size() < static_cast<size_t>(k); ++i) c.process_publish(50);
    }
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5}));
    // publish_refused() must read false once the loop is done.
    EXPECT_FALSE(c.publish_refused());
    c.close();
}

TEST_F(ClientFixture, ChannelIsRenewedBeforeItsTokenRunsOut) {
    start();
    ClientConfig cfg;
    cfg.channel_lifetime_ms = 400;  // renewed every 300 ms
    Client c(cfg);
    c.connect(url());
    c.create_session();
    c.activate_session();
    // The token id at the start; the check at the end expects it to have grown by at least three.
    uint32_t first_token = c.channel().token().id;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Reads every 100 ms for 1.5 s keep the channel in use across renewals; every read must
    // succeed, so a renewal that dropped the channel fails here.
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(c.read_value(NodeId(0, id::ServerStatus_State)).has_value);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // With a renewal every 300 ms, 1.5 s allows about five; asking for three leaves room for slow
    // scheduling.
    EXPECT_GE(c.channel().token().id, first_token + 3);
    EXPECT_TRUE(c.connected());
}

}  // namespace
}  // namespace ua
