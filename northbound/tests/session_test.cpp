/*
 * Drives Session end to end against a journal and a transport held in memory. TableSource holds
 * numbered changes and records each commit of the cursor, and ListTransport records every publish
 * with its message id. SetUp builds a tag table with two devices. Each test then calls begin
 * (births), pump (history and live data) and delivered (acknowledgements), and checks topics,
 * decoded payloads, Sparkplug seq numbers and where the cursor ends up. Commands arrive through
 * on_message, and writes leave through a TagWriter lambda whose completion the test calls itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "config/tags.h"
#include "northbound/session.h"
#include "northbound/sparkplug_b.pb-c.h"

namespace velmord::northbound {
namespace {

using journal::Change;
using journal::ValueKind;

// A journal in memory: flushed changes, a cursor and its commits.
struct TableSource : ChangeSource {
    // Kept in seq order, because add numbers each change one past the last.
    std::vector<Change> changes;
    uint64_t cursor = 0;
    std::vector<uint64_t> commits;
    uint64_t position() override { return cursor; }
    // Returns at most max changes with seq above after, in stored order, as a journal read would.
    std::vector<Change> read(uint64_t after, size_t max) override {
        std::vector<Change> out;
        for (const auto& c : changes)
            if (c.seq > after && out.size() < max) out.push_back(c);
        return out;
    }
    // Every commit is recorded, so a test can tell "no commit yet" from a commit at 0.
    void commit(uint64_t seq) override {
        cursor = seq;
        commits.push_back(seq);
    }
    uint64_t last_seq() override { return changes.empty() ? 0 : changes.back().seq; }
    // Never waits. The tests call pump themselves, so a blocking wait would only slow them down.
    bool wait_after(uint64_t, std::chrono::milliseconds) override { return false; }
    journal::Backlog backlog(uint64_t) override { return {}; }
    // Tag numbers equal tag ids here, which lets the write test compare the number passed to the
    // writer with an alias.
    int32_t tag_no_of(uint32_t tag_id) override { return static_cast<int32_t>(tag_id); }

    void add(uint32_t tag, double v, bool good = true) {
        Change c;
        c.seq = last_seq() + 1;
        c.tag_id = tag;
        // A change's time is the base plus its seq; for example, seq 1 gets 1700000000001, which
        // the history test checks.
        c.time_ms = 1700000000000 + static_cast<int64_t>(c.seq);
        c.good = good;
        c.kind = ValueKind::Double;
        c.number = v;
        changes.push_back(c);
    }
};

struct Sent {
    std::string topic;
    std::string payload;
    int mid;
};

struct ListTransport : Transport {
    std::vector<Sent> sent;
    int next_mid = 1;
    bool refuse = false;
    // Message ids count up from 1. With refuse set, it returns -1 and records nothing.
    int publish(const std::string& topic, const std::string& payload, int) override {
        if (refuse) return -1;
        sent.push_back({topic, payload, next_mid});
        return next_mid++;
    }
};

struct Decoded {
    Org__Eclipse__Tahu__Protobuf__Payload* p = nullptr;
    explicit Decoded(const std::string& b)
        : p(org__eclipse__tahu__protobuf__payload__unpack(
              nullptr, b.size(), reinterpret_cast<const uint8_t*>(b.data()))) {}
    ~Decoded() {
        if (p) org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
    }
    // Copying is barred, because two copies would free the same unpacked payload.
    Decoded(const Decoded&) = delete;
};

// Two devices: "Meter1" with tags 1 and 2, "Pump" with tag 3 (a String).
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_data_model();
        auto& m = data_model();
        // Three tag slots and two device folders. register_tag below gives the tags ids 1, 2 and 3
        // in order, as the layout test confirms.
        m.All_tags_of_opc.assign(3, TAll_tags_of_opc{});
        m.count_devices = 2;
        m.All_groups_OPC_UA.assign(2, TAll_groups_OPC_UA{});
        m.All_groups_OPC_UA[0].Name = "Meter1";
        m.All_groups_OPC_UA[1].Name = "Pump";
        register_tag(0, 0, "Voltage", "", kUaDouble);
        // starts_bad marks Current, so its birth quality differs from Voltage's.
        register_tag(0, 1, "Current", "", kUaDouble, TagExtras{.starts_bad = true});
        register_tag(1, 0, "Mode", "", kUaString);
        {
            std::lock_guard<std::mutex> g(m.Tags_lock);
            // Only tag 1 (Voltage) gets a current value, 229.5, which its DBIRTH must carry;
            // Current never has one.
            store_tag_value(false, 1, 229.5, std::chrono::system_clock::now());
        }
        settings.edge_node_id = "edge1";
        settings.group_id = "Plant";
        // The layout is taken after the table is filled; it is what the Session publishes.
        layout = layout_from_tag_table();
    }
    void TearDown() override { reset_data_model(); }

    std::unique_ptr<Session> make(SessionLimits limits = {}, TagWriter writer = {}) {
        // The 4 is passed through as bdSeq; the NBIRTH check expects it in the bdSeq metric.
        return std::make_unique<Session>(settings, layout, source, transport, 4, writer, limits);
    }

    ConnectionSettings settings;
    Layout layout;
    TableSource source;
    ListTransport transport;
};

TEST_F(SessionTest, LayoutUsesFolderNamesAndTagNames) {
    ASSERT_EQ(layout.devices.size(), 2u);
    EXPECT_EQ(layout.devices[0].id, "Meter1");
    EXPECT_EQ(layout.devices[1].id, "Pump");
    EXPECT_EQ(layout.tags[2].name, "Current");
    EXPECT_EQ(layout.tags[3].device, 1);
}

TEST_F(SessionTest, BirthsThenHistoryAndLiveByAlias) {
    source.add(1, 1.0);
    source.add(2, 2.0, false);
    auto s = make();
    s->begin();
    // One NBIRTH and one DBIRTH per device, carrying seq 0, 1 and 2.
    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(transport.sent[0].topic, "spBv1.0/Plant/NBIRTH/edge1");
    EXPECT_EQ(transport.sent[1].topic, "spBv1.0/Plant/DBIRTH/edge1/Meter1");
    EXPECT_EQ(transport.sent[2].topic, "spBv1.0/Plant/DBIRTH/edge1/Pump");
    {
        Decoded nb(transport.sent[0].payload);
        ASSERT_NE(nb.p, nullptr);
        EXPECT_EQ(nb.p->seq, 0u);
        ASSERT_EQ(nb.p->n_metrics, 2u);
        EXPECT_STREQ(nb.p->metrics[0]->name, "bdSeq");
        EXPECT_EQ(nb.p->metrics[0]->long_value, 4u);
        EXPECT_STREQ(nb.p->metrics[1]->name, "Node Control/Rebirth");
        Decoded db(transport.sent[1].payload);
        EXPECT_EQ(db.p->seq, 1u);
        ASSERT_EQ(db.p->n_metrics, 2u);
        EXPECT_STREQ(db.p->metrics[0]->name, "Voltage");
        EXPECT_EQ(db.p->metrics[0]->alias, 1u);
        EXPECT_EQ(db.p->metrics[0]->double_value, 229.5);
        // Voltage has a value and its Quality property is 192. Current, marked starts_bad, gets 0
        // a few checks down.
        EXPECT_EQ(db.p->metrics[0]->properties->values[0]->int_value, 192u);
        EXPECT_TRUE(db.p->metrics[1]->is_null);  // never had a value
        EXPECT_EQ(db.p->metrics[1]->properties->values[0]->int_value, 0u);
    }
    // Changes 1 and 2 existed before begin, so they are history. Change 3 comes after the births,
    // so it is live.
    source.add(1, 3.0);  // after the births: live
    EXPECT_TRUE(s->pump());
    ASSERT_EQ(transport.sent.size(), 5u);
    Decoded hist(transport.sent[3].payload);
    Decoded live(transport.sent[4].payload);
    EXPECT_EQ(transport.sent[3].topic, "spBv1.0/Plant/DDATA/edge1/Meter1");
    // seq continues from the births: 3 for history and 4 for live.
    EXPECT_EQ(hist.p->seq, 3u);
    EXPECT_EQ(live.p->seq, 4u);
    ASSERT_EQ(hist.p->n_metrics, 2u);
    EXPECT_TRUE(hist.p->metrics[0]->is_historical);
    EXPECT_EQ(hist.p->metrics[0]->timestamp, 1700000000001u);
    EXPECT_EQ(hist.p->metrics[1]->alias, 2u);
    // Data messages address metrics by alias only; the name was given in the birth.
    EXPECT_EQ(hist.p->metrics[1]->name, nullptr);
    ASSERT_EQ(live.p->n_metrics, 1u);
    EXPECT_FALSE(live.p->metrics[0]->is_historical);
    EXPECT_EQ(live.p->metrics[0]->double_value, 3.0);
}

TEST_F(SessionTest, CursorMovesOnlyOverAcknowledgedChangesInOrder) {
    // Six changes alternate between tags 1 and 2, both on Meter1, so each batch of two becomes one
    // message.
    for (int i = 0; i < 6; ++i) source.add(1 + i % 2, i);
    auto s = make(SessionLimits{.read_batch = 2, .metrics_per_message = 500, .window = 64});
    s->begin();
    transport.sent.clear();
    source.add(3, 9);
    s->pump();
    // Backlog (0,6] in three batches, live (6,7] in one, live going out between them:
    // (0,2], (6,7], (2,4], (4,6].
    ASSERT_EQ(transport.sent.size(), 4u);
    {
        Decoded live(transport.sent[1].payload);
        EXPECT_FALSE(live.p->metrics[0]->is_historical);
    }
    // Acknowledging messages 1 and 3 commits nothing, because (0,2] ahead of them is still open.
    s->delivered(transport.sent[1].mid);
    s->delivered(transport.sent[3].mid);
    EXPECT_TRUE(source.commits.empty());
    s->delivered(transport.sent[0].mid);
    EXPECT_EQ(source.cursor, 2u);
    s->delivered(transport.sent[2].mid);
    // Now (2,4], (4,6] and (6,7] are all acknowledged, so the cursor jumps from 2 to 7.
    EXPECT_EQ(source.cursor, 7u);

    // A new session after a loss starts from the cursor: what was not acknowledged comes again.
    source.add(1, 10);
    source.add(2, 11);
    auto s2 = make();
    s2->begin();
    transport.sent.clear();
    s2->pump();
    EXPECT_EQ(s2->committed(), 7u);
    ASSERT_EQ(transport.sent.size(), 1u);
    Decoded d(transport.sent[0].payload);
    ASSERT_EQ(d.p->n_metrics, 2u);
    EXPECT_TRUE(d.p->metrics[0]->is_historical);
}

TEST_F(SessionTest, WindowBoundsMessagesInFlight) {
    for (int i = 0; i < 50; ++i) source.add(1, i);
    // With read_batch 5, the 50 backlog changes could make ten messages, but window 3 allows only
    // three to be unacknowledged.
    auto s = make(SessionLimits{.read_batch = 5, .metrics_per_message = 500, .window = 3});
    s->begin();
    transport.sent.clear();
    s->pump();
    EXPECT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(s->in_flight(), 3u);
    // One acknowledgement frees one slot, so one more message goes out and the cursor moves over
    // the first five changes.
    s->delivered(transport.sent[0].mid);
    s->pump();
    EXPECT_EQ(transport.sent.size(), 4u);
    EXPECT_EQ(source.cursor, 5u);
}

// Live changes wait for the gathering time from the first one seen, or for a read's worth.
TEST_F(SessionTest, LiveChangesAreGathered) {
    // The first pass uses a gathering time of an hour and ends by reaching read_batch. The second
    // uses 30 ms and ends by time.
    for (const auto gather : {std::chrono::milliseconds(3600000), std::chrono::milliseconds(30)}) {
        transport.sent.clear();
        auto s = make(SessionLimits{.read_batch = 4, .live_gather = gather});
        s->begin();
        transport.sent.clear();
        // No live change is pending yet, so there is no deadline.
        EXPECT_FALSE(s->live_due_in());
        source.add(1, 1);
        // A single live change waits: pump publishes nothing and returns false.
        EXPECT_FALSE(s->pump());
        ASSERT_TRUE(s->live_due_in());
        EXPECT_GT(*s->live_due_in(), std::chrono::milliseconds(0));
        EXPECT_LE(*s->live_due_in(), gather);
        if (gather > std::chrono::seconds(1)) {
            // Together with the one already waiting, these make four changes, which reach
            // read_batch 4 and go out at once as one message.
            for (int i = 0; i < 3; ++i) source.add(2, i);  // a read's worth: at once
            EXPECT_TRUE(s->pump());
        } else {
            std::this_thread::sleep_for(gather + std::chrono::milliseconds(5));
            EXPECT_EQ(*s->live_due_in(), std::chrono::milliseconds(0));
            EXPECT_TRUE(s->pump());
        }
        ASSERT_EQ(transport.sent.size(), 1u);
        EXPECT_FALSE(s->live_due_in());
        EXPECT_EQ(s->live_after(), source.last_seq());
        // Acknowledging everything commits up to last_seq, so the next pass's session starts with
        // no history.
        for (const auto& m : transport.sent) s->delivered(m.mid);
        EXPECT_EQ(source.cursor, source.last_seq());
    }
}

TEST_F(SessionTest, SeqWrapsAfter255) {
    // read_batch 1 gives one message per change. The window is wide enough that none waits for an
    // acknowledgement.
    auto s = make(SessionLimits{.read_batch = 1, .metrics_per_message = 500, .window = 1000});
    s->begin();  // seq 0, 1, 2
    for (int i = 0; i < 300; ++i) source.add(1, i);
    s->pump();
    ASSERT_EQ(transport.sent.size(), 303u);
    for (size_t i = 0; i < transport.sent.size(); ++i) {
        Decoded d(transport.sent[i].payload);
        // 303 messages, births included, carry seq i % 256, so message 256 carries seq 0 again.
        ASSERT_EQ(d.p->seq, i % 256) << i;
    }
}

TEST_F(SessionTest, JsonOneStreamAndOneEntryPerTagPerMessage) {
    settings.format = Format::json;
    source.add(1, 1.0);
    source.add(3, 0);
    source.add(1, 2.0);
    auto s = make();
    s->begin();
    // The JSON format has no birth messages.
    EXPECT_TRUE(transport.sent.empty());  // no births
    s->pump();
    // Changes 1 and 3 are both Voltage. With one entry per tag per message, they split into two
    // Meter1 messages, and Pump's change goes in a third.
    ASSERT_EQ(transport.sent.size(), 3u);
    // The topic is the topic prefix, the edge node id and the device id; the default prefix is
    // "velmord".
    EXPECT_EQ(transport.sent[0].topic, "velmord/edge1/Meter1");
    EXPECT_EQ(transport.sent[0].payload,
              R"({"Voltage":{"value":1,"quality":"good","ts":1700000000001}})");
    EXPECT_EQ(transport.sent[1].payload,
              R"({"Voltage":{"value":2,"quality":"good","ts":1700000000003}})");
    EXPECT_EQ(transport.sent[2].topic, "velmord/edge1/Pump");
    for (const auto& m : transport.sent) s->delivered(m.mid);
    EXPECT_EQ(source.cursor, 3u);
}

TEST_F(SessionTest, RefusedPublishStopsTheSession) {
    source.add(1, 1);
    auto s = make();
    s->begin();
    transport.refuse = true;
    source.add(1, 2);
    // The pending change 1 and the new change 2 meet a refused publish, which marks the session
    // failed.
    s->pump();
    EXPECT_TRUE(s->failed());
    // Nothing was acknowledged, so nothing was committed.
    EXPECT_EQ(source.cursor, 0u);
}

TEST_F(SessionTest, RebirthAndWriteCommands) {
    std::vector<std::pair<int32_t, WrittenValue>> writes;
    std::vector<std::string> texts;
    WriteDone pending;
    auto s = make({}, [&](int32_t no, const WrittenValue& w, WriteDone done) {
        writes.push_back({no, w});
        texts.push_back(w.text ? *w.text : "");
        pending = std::move(done);
    });
    s->begin();
    transport.sent.clear();
    s->pump();

    OutMetric rebirth;
    rebirth.name = "Node Control/Rebirth";
    rebirth.datatype = kSpBoolean;
    rebirth.value = {ValueKind::Boolean, 1, 0, ""};
    const std::string ncmd = encode_sparkplug({rebirth}, 1, 0);
    // A rebirth command repeats NBIRTH and both DBIRTHs, and seq starts again at 0.
    s->on_message("spBv1.0/Plant/NCMD/edge1", ncmd.data(), ncmd.size());
    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(transport.sent[0].topic, "spBv1.0/Plant/NBIRTH/edge1");
    Decoded nb(transport.sent[0].payload);
    EXPECT_EQ(nb.p->seq, 0u);
    transport.sent.clear();

    OutMetric by_alias;
    by_alias.alias = 1;
    by_alias.datatype = kSpDouble;
    by_alias.value = {ValueKind::Double, 231.0, 0, ""};
    OutMetric by_name;
    by_name.name = "Mode";
    by_name.datatype = kSpString;
    by_name.value = {ValueKind::Text, 0, 0, "auto"};
    OutMetric wrong_device;
    wrong_device.alias = 3;  // Pump's tag, sent to Meter1
    wrong_device.datatype = kSpString;
    wrong_device.value = {ValueKind::Text, 0, 0, "x"};
    const std::string dcmd1 = encode_sparkplug({by_alias, wrong_device}, 1, 0);
    const std::string dcmd2 = encode_sparkplug({by_name}, 1, 0);
    // Alias 1 on Meter1 is written. Alias 3 belongs to Pump, so it is dropped from a Meter1
    // command.
    s->on_message("spBv1.0/Plant/DCMD/edge1/Meter1", dcmd1.data(), dcmd1.size());
    s->on_message("spBv1.0/Plant/DCMD/edge1/Pump", dcmd2.data(), dcmd2.size());
    // An unknown device gets no write.
    s->on_message("spBv1.0/Plant/DCMD/edge1/Nobody", dcmd2.data(), dcmd2.size());
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].first, 1);
    EXPECT_EQ(writes[0].second.double_value, 231.0);
    // The writer receives the value both as a double and as an integer.
    EXPECT_EQ(writes[0].second.int_value, 231);
    EXPECT_EQ(writes[1].first, 3);
    EXPECT_EQ(texts[1], "auto");

    // Completing the write with a status makes the next pump publish that status as Write_status
    // on Pump's tag.
    pending(0x80050000u);  // the device did not answer
    s->pump();
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].topic, "spBv1.0/Plant/DDATA/edge1/Pump");
    Decoded a(transport.sent[0].payload);
    ASSERT_EQ(a.p->n_metrics, 1u);
    EXPECT_EQ(a.p->metrics[0]->alias, 3u);
    auto* props = a.p->metrics[0]->properties;
    ASSERT_NE(props, nullptr);
    EXPECT_STREQ(props->keys[props->n_keys - 1], "Write_status");
    EXPECT_EQ(props->values[props->n_keys - 1]->long_value, 0x80050000u);
}

TEST_F(SessionTest, AnswerAfterTheSessionEndedIsDropped) {
    WriteDone pending;
    auto s = make({}, [&](int32_t, const WrittenValue&, WriteDone done) { pending = done; });
    s->begin();
    OutMetric m;
    m.alias = 1;
    m.datatype = kSpDouble;
    m.value = {ValueKind::Double, 1, 0, ""};
    const std::string dcmd = encode_sparkplug({m}, 1, 0);
    s->on_message("spBv1.0/Plant/DCMD/edge1/Meter1", dcmd.data(), dcmd.size());
    // The session is destroyed while its write is pending, and the held WriteDone must still be
    // callable.
    s.reset();
    ASSERT_TRUE(pending);
    pending(0);  // must not touch the gone session
}

}  // namespace
}  // namespace velmord::northbound
