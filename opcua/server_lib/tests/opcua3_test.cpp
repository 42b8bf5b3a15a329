// libopcua3.so through its C interface: registration, values pushed from other threads,
// a subscription that sees them, client writes reaching the callback, and the limits.
#include "opcua3.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "client.h"
#include "tests/lib/free_port.h"

namespace {

using ua::Client;
using ua::NodeId;

// A client of the library's server with an activated anonymous session.
std::unique_ptr<Client> session(uint16_t port) {
    auto c = std::make_unique<Client>();
    c->connect("opc.tcp://127.0.0.1:" + std::to_string(port));
    c->create_session();
    c->activate_session();
    return c;
}

ua::DataValue read(Client& c, const NodeId& node, uint32_t attribute = 13) {
    ua::ReadValueId r;
    r.node_id = node;
    r.attribute_id = attribute;
    return c.read({r}).at(0);
}

using velmord::testing::free_port;

std::atomic<int32_t> g_written_index{0};
std::atomic<int32_t> g_written_int{0};
std::atomic<double> g_written_double{0};
std::atomic<bool> g_written_bool{false};

int32_t on_write(int32_t index) {
    g_written_int = get_int32_valwrite_by_index(index);
    g_written_double = get_double_valwrite_by_index(index);
    g_written_bool = get_bool_valwrite_by_index(index);
    g_written_index = index;
    return 0;
}

int32_t set_option(const std::string& k, const std::string& v) {
    return set_server_option_dll(static_cast<int32_t>(k.size()), k.data(),
                                 static_cast<int32_t>(v.size()), v.data());
}

class Library : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = std::filesystem::temp_directory_path() /
               ("opcua3-test-pki-" + std::to_string(getpid()));
        ASSERT_EQ(set_option("pki_dir", pki_.string()), 0);
        ASSERT_EQ(create_din_arrays(8, 3), 0);
        // Group name in Windows-1251: "Щит" (0xD9 0xE8 0xF2).
        ASSERT_EQ(add_new_group(3, 80000, "\xD9\xE8\xF2"), 0);
        ASSERT_EQ(add_new_group(4, 80001, "Ping"), 0);
        auto add = [](int32_t index, int32_t type, int32_t group, int32_t write,
                      const std::string& name) {
            ASSERT_EQ(Add_new_perem(static_cast<int32_t>(name.size()), index, type, group, 1, write,
                                    name.data()),
                      0);
        };
        add(1, 0, 80000, 1, "Online");
        add(2, 5, 80000, 0, "Counter");
        add(3, 10, 80000, 1, "Voltage");
        add(4, 8, 80000, 0, "Energy");
        add(5, 11, 80001, 0, "Text");
        add(6, 11, 80001, 1, "Mode");
        port_ = free_port();
        setrunning_bool(true);
        thread_ =
            std::thread([] { UA_ServerNetworkLayerTCP_dll(port_, 0, 0, 0, on_write, nullptr); });
        for (int i = 0; i < 100; ++i) {
            try {
                Client probe;
                probe.connect_transport("opc.tcp://127.0.0.1:" + std::to_string(port_));
                return;
            } catch (const ua::ClientError&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "server did not start";
    }
    static void TearDownTestSuite() {
        setrunning_bool(false);
        if (thread_.joinable()) thread_.join();
        std::filesystem::remove_all(pki_);
    }
    static inline uint16_t port_ = 0;
    static inline std::thread thread_;
    static inline std::filesystem::path pki_;
};

TEST_F(Library, PushedValuesAreReadWithStatusAndTimestamps) {
    auto c = session(port_);
    ASSERT_EQ(Set_new_val_to_perem(5, 2, 42, 42.0, 0, 1000, 2000), 0);
    auto v = read(*c, NodeId(1, 2));
    EXPECT_EQ(v.value.type, ua::Builtin::Int32);
    EXPECT_EQ(std::get<int64_t>(v.value.values.at(0)), 42);
    EXPECT_EQ(v.status, ua::status::Good);
    EXPECT_EQ(v.source_timestamp, 1000);
    EXPECT_EQ(v.server_timestamp, 2000);

    ASSERT_EQ(Set_new_quality_to_perem(2, 0x80000000u, 3000, 4000), 0);
    v = read(*c, NodeId(1, 2));
    EXPECT_EQ(v.status, 0x80000000u);
    EXPECT_EQ(std::get<int64_t>(v.value.values.at(0)), 42);  // value kept
    EXPECT_EQ(v.source_timestamp, 3000);

    // UInt64 travels in the server time stamp argument.
    ASSERT_EQ(Set_new_val_to_perem(8, 4, 0, 0.0, 0, 5000, 123456789012345LL), 0);
    v = read(*c, NodeId(1, 4));
    EXPECT_EQ(v.value.type, ua::Builtin::UInt64);
    EXPECT_EQ(std::get<uint64_t>(v.value.values.at(0)), 123456789012345ULL);

    // Strings are UTF-8, cut at 249 bytes; nothing is read as Windows-1251.
    std::string long_text(300, 'x');
    ASSERT_EQ(
        Set_new_string_to_perem(11, 5, 0, static_cast<int32_t>(long_text.size()), long_text.data()),
        0);
    v = read(*c, NodeId(1, 5));
    EXPECT_EQ(std::get<std::string>(v.value.values.at(0)).size(), 249u);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"M\xC3\xBCller", "M\xC3\xBCller"},              // Müller
        {"\xD0\x95\xD0\x81", "\xD0\x95\xD0\x81"},          // ЕЁ
        {"\xC5\xA8", "\xC5\xA8"},                          // Ũ: valid UTF-8, kept as it is
        {"\xE6\xB8\xA9\xE5\xBA\xA6", "\xE6\xB8\xA9\xE5\xBA\xA6"},  // 温度
        {"\xC4\xE0!", "\xEF\xBF\xBD\xEF\xBF\xBD!"},        // no UTF-8: U+FFFD, not guessed
        {"abc\xD0", "abc"},                                // a character cut off at the end
    };
    for (const auto& t : cases) {
        ASSERT_EQ(Set_new_string_to_perem(11, 5, 0, static_cast<int32_t>(t.in.size()), t.in.data()),
                  0);
        v = read(*c, NodeId(1, 5));
        EXPECT_EQ(std::get<std::string>(v.value.values.at(0)), t.out) << t.in;
    }

    // UTF-8 text whose 249-byte cut falls inside a character is cut before that character,
    // whether the whole text or the daemon's 249-byte cut of it arrives. "xy" + 130 times "Ж":
    // byte 249 is the first byte of the 124th "Ж".
    std::string cyrillic = "xy";
    for (int i = 0; i < 130; ++i) cyrillic += "\xD0\x96";
    const std::string expected = cyrillic.substr(0, 248);
    for (size_t len : {cyrillic.size(), size_t{249}}) {
        ASSERT_EQ(Set_new_string_to_perem(11, 5, 0, static_cast<int32_t>(len), cyrillic.data()), 0);
        v = read(*c, NodeId(1, 5));
        EXPECT_EQ(std::get<std::string>(v.value.values.at(0)), expected) << len;
    }

    EXPECT_EQ(Set_new_val_to_perem(10, 999, 0, 1.0, 0, 0, 0), -1);  // unknown index
}

TEST_F(Library, FoldersAndNamesInUtf8) {
    auto c = session(port_);
    auto name = read(*c, NodeId::string_id(1, "G80000"), 3);
    EXPECT_EQ(std::get<ua::QualifiedName>(name.value.values.at(0)).name,
              "\xD0\xA9\xD0\xB8\xD1\x82");
    auto var = read(*c, NodeId(1, 3), 4);
    EXPECT_EQ(std::get<ua::LocalizedText>(var.value.values.at(0)).text, "Voltage");
    auto dt = read(*c, NodeId(1, 1), 14);
    EXPECT_EQ(std::get<NodeId>(dt.value.values.at(0)), NodeId(0, 1));  // Boolean
}

// ---- subscriptions: every pushed change reaches the monitored items' queues

struct ItemSpec {
    uint32_t handle;
    uint32_t queue_size;  // as asked; 0 takes the server's default (1)
    bool discard_oldest;
    double deadband = -1;  // absolute deadband of a DataChangeFilter; negative: no filter
};

void create_items(Client& c, uint32_t sid, uint32_t node, const std::vector<ItemSpec>& items) {
    std::vector<ua::MonitorRequest> requests;
    for (const ItemSpec& it : items) {
        ua::MonitorRequest r;
        r.node = NodeId(1, node);
        r.client_handle = it.handle;
        r.sampling_interval = 0;  // exception-based: every change is a sample
        r.queue_size = it.queue_size;
        r.discard_oldest = it.discard_oldest;
        if (it.deadband >= 0) {
            ua::Encoder f;
            f.u32(1);  // trigger StatusValue
            f.u32(1);  // absolute deadband
            f.f64(it.deadband);
            r.filter.type_id = NodeId(0, ua::id::DataChangeFilter);
            r.filter.encoding = ua::ExtensionObject::Encoding::Binary;
            r.filter.body = f.take();
        }
        requests.push_back(r);
    }
    auto results = c.monitor(sid, requests);
    ASSERT_EQ(results.size(), items.size());
    for (const auto& r : results) EXPECT_EQ(r.status_code, ua::status::Good);
}

using Notes = std::map<uint32_t, std::vector<ua::DataValue>>;

// One Publish round trip; the data-change notifications by client handle.
void publish_once(Client& c, Notes& out) {
    ua::PublishRequest req;
    auto r = c.call<ua::PublishResponse>(req);
    for (auto& n : ua::data_changes(r.notification_message))
        out[n.client_handle].push_back(std::move(n.value));
}

TEST_F(Library, SubscriptionSeesChangesFromOtherThreads) {
    auto c = session(port_);
    uint32_t sid = c->create_subscription(50, 300, 10);
    create_items(*c, sid, 3, {{5, 1, true}});
    std::thread writer([] {
        for (int i = 1; i <= 1000; ++i) Set_new_val_to_perem(10, 3, 0, i, 0, i, i);
    });
    writer.join();
    // Read notifications until the last pushed value arrives.
    double last = 0;
    for (int i = 0; i < 20 && last != 1000; ++i) {
        Notes got;
        publish_once(*c, got);
        for (const auto& [handle, values] : got) {
            EXPECT_EQ(handle, 5u);
            for (const ua::DataValue& dv : values)
                if (dv.has_value) last = std::get<double>(dv.value.values.at(0));
        }
    }
    EXPECT_EQ(last, 1000);
}

// Publishes until `handle` has `count` notifications (bounded).
void collect(Client& c, Notes& out, uint32_t handle, size_t count) {
    for (int i = 0; i < 40 && out[handle].size() < count; ++i) publish_once(c, out);
}

struct Expected {
    double value;
    bool overflow;
};

// What a queue of `queue_size` keeps of the values first..first+k-1 pushed in one burst.
std::vector<Expected> expected_queue(double first, int k, uint32_t queue_size,
                                     bool discard_oldest) {
    uint32_t q = std::max<uint32_t>(queue_size, 1);
    std::vector<Expected> out;
    if (static_cast<uint32_t>(k) <= q) {
        for (int i = 0; i < k; ++i) out.push_back({first + i, false});
    } else if (q == 1) {
        out.push_back({first + k - 1, false});  // the newest; no overflow bit on a queue of one
    } else if (discard_oldest) {
        for (int i = k - static_cast<int>(q); i < k; ++i) out.push_back({first + i, false});
        out.front().overflow = true;
    } else {
        for (uint32_t i = 0; i + 1 < q; ++i) out.push_back({first + i, false});
        out.push_back({first + k - 1, true});
    }
    return out;
}

constexpr uint32_t kOverflow = 0x480;

TEST_F(Library, BurstsFillEveryQueueInOrderWithTheOverflowBit) {
    auto c = session(port_);
    uint32_t sid = c->create_subscription(50, 300, 10);
    const std::vector<ItemSpec> items = {{10, 0, true},  {11, 0, false}, {12, 1, true},
                                         {13, 1, false}, {14, 10, true}, {15, 10, false}};
    Set_new_val_to_perem(10, 3, 0, -1, 0, 1, 1);
    create_items(*c, sid, 3, items);
    Notes initial;
    for (const ItemSpec& it : items) collect(*c, initial, it.handle, 1);

    double base = 100;
    for (int burst : {5, 20}) {
        SCOPED_TRACE("burst of " + std::to_string(burst));
        // Publishing off, so that the whole burst lands between two messages.
        c->set_publishing_mode(false, {sid});
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < burst; ++i) {
            Set_new_val_to_perem(10, 3, 0, base + i, 0, i + 2, i + 2);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20) * 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a few server rounds
        c->set_publishing_mode(true, {sid});
        Notes got;
        for (const ItemSpec& it : items)
            collect(*c, got, it.handle,
                    expected_queue(base, burst, it.queue_size, it.discard_oldest).size());
        for (const ItemSpec& it : items) {
            SCOPED_TRACE("queue " + std::to_string(it.queue_size) +
                         (it.discard_oldest ? " discardOldest" : " discardNewest"));
            auto want = expected_queue(base, burst, it.queue_size, it.discard_oldest);
            const auto& have = got[it.handle];
            ASSERT_EQ(have.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(std::get<double>(have[i].value.values.at(0)), want[i].value) << i;
                EXPECT_EQ((have[i].status & kOverflow) == kOverflow, want[i].overflow) << i;
                EXPECT_EQ(have[i].status & ~0xFFFFu, 0u) << i;  // Good
            }
        }
        base += 100;
    }
}

TEST_F(Library, DeadbandInABurstComparesWithTheLastQueuedValue) {
    // Steps of 0.75 against an absolute deadband of 1: each step alone stays within it, two
    // steps from the last queued value leave it. A filter comparing with the previous pushed
    // value would keep nothing; one comparing with the last delivered value would keep all.
    auto c = session(port_);
    uint32_t sid = c->create_subscription(50, 300, 10);
    const std::vector<ItemSpec> items = {
        {50, 10, true, 1.0}, {51, 3, true, 1.0}, {52, 3, false, 1.0}};
    Set_new_val_to_perem(10, 3, 0, 10, 0, 1, 1);
    create_items(*c, sid, 3, items);
    Notes initial;
    for (const ItemSpec& it : items) collect(*c, initial, it.handle, 1);
    for (const ItemSpec& it : items) {
        ASSERT_EQ(initial[it.handle].size(), 1u);
        ASSERT_EQ(std::get<double>(initial[it.handle][0].value.values.at(0)), 10);
    }

    c->set_publishing_mode(false, {sid});
    // 10.75 11.5 | 12.25 13 | 13.75 14.5 | 15.25 16 | then back down past the deadband.
    const std::vector<double> burst = {10.75, 11.5, 12.25, 13, 13.75, 14.5, 15.25, 16, 15.5, 14.25};
    for (double v : burst) Set_new_val_to_perem(10, 3, 0, v, 0, 2, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c->set_publishing_mode(true, {sid});
    const std::map<uint32_t, std::vector<Expected>> want = {
        {50, {{11.5, false}, {13, false}, {14.5, false}, {16, false}, {14.25, false}}},
        {51, {{14.5, true}, {16, false}, {14.25, false}}},
        {52, {{11.5, false}, {13, false}, {14.25, true}}},
    };
    Notes got;
    for (const auto& [handle, values] : want) collect(*c, got, handle, values.size());
    for (const auto& [handle, values] : want) {
        SCOPED_TRACE("item " + std::to_string(handle));
        const auto& have = got[handle];
        ASSERT_EQ(have.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(std::get<double>(have[i].value.values.at(0)), values[i].value) << i;
            EXPECT_EQ((have[i].status & kOverflow) == kOverflow, values[i].overflow) << i;
        }
    }
}

TEST_F(Library, BurstsAcrossPublishingCyclesLoseNothing) {
    // Publishing stays on: wherever the cycles cut the burst, a queue of 10 sees all 5 values.
    auto c = session(port_);
    uint32_t sid = c->create_subscription(20, 300, 10);
    Set_new_val_to_perem(10, 3, 0, -1, 0, 1, 1);
    create_items(*c, sid, 3, {{20, 10, true}});
    Notes got;
    collect(*c, got, 20, 1);
    got.clear();
    for (int i = 0; i < 5; ++i) {
        Set_new_val_to_perem(10, 3, 0, 500 + i, 0, 1, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    collect(*c, got, 20, 5);
    ASSERT_EQ(got[20].size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::get<double>(got[20][i].value.values.at(0)), 500 + i);
        EXPECT_EQ(got[20][i].status & kOverflow, 0u);
    }
}

TEST_F(Library, BooleanPulseArrivesAsTwoNotifications) {
    auto c = session(port_);
    uint32_t sid = c->create_subscription(100, 300, 10);
    Set_new_val_to_perem(0, 1, 0, 0, 0, 1, 1);
    create_items(*c, sid, 1, {{30, 10, true}});
    Notes got;
    collect(*c, got, 30, 1);
    ASSERT_EQ(got[30].size(), 1u);
    EXPECT_FALSE(std::get<bool>(got[30][0].value.values.at(0)));
    got.clear();
    Set_new_val_to_perem(0, 1, 1, 0, 0, 2, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Set_new_val_to_perem(0, 1, 0, 0, 0, 3, 3);
    collect(*c, got, 30, 2);
    ASSERT_EQ(got[30].size(), 2u);
    EXPECT_TRUE(std::get<bool>(got[30][0].value.values.at(0)));
    EXPECT_FALSE(std::get<bool>(got[30][1].value.values.at(0)));
}

TEST_F(Library, WritersOnSeveralThreadsKeepTheirOrder) {
    // Two threads burst into two variables while the server publishes every 20 ms.
    auto c = session(port_);
    uint32_t sid = c->create_subscription(20, 300, 10);
    create_items(*c, sid, 3, {{40, 100, true}});
    create_items(*c, sid, 2, {{41, 100, true}});
    Notes got;
    collect(*c, got, 40, 1);
    collect(*c, got, 41, 1);
    got.clear();
    std::thread a([] {
        for (int i = 1; i <= 50; ++i) Set_new_val_to_perem(10, 3, 0, 1000 + i, 0, i, i);
    });
    std::thread b([] {
        for (int i = 1; i <= 50; ++i) Set_new_val_to_perem(5, 2, 2000 + i, 0, 0, i, i);
    });
    a.join();
    b.join();
    collect(*c, got, 40, 50);
    collect(*c, got, 41, 50);
    ASSERT_EQ(got[40].size(), 50u);
    ASSERT_EQ(got[41].size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(std::get<double>(got[40][i].value.values.at(0)), 1001 + i);
        EXPECT_EQ(std::get<int64_t>(got[41][i].value.values.at(0)), 2001 + i);
    }
}

TEST_F(Library, WritesReachTheCallbackAndGetters) {
    auto c = session(port_);
    auto write = [&](int32_t index, ua::Variant v) {
        return c->write_value(NodeId(1, static_cast<uint32_t>(index)), v);
    };
    EXPECT_EQ(write(3, ua::Variant::dbl(7.75)), ua::status::Good);
    EXPECT_EQ(g_written_index.load(), 3);
    EXPECT_EQ(g_written_double.load(), 7.75);
    EXPECT_EQ(g_written_int.load(), 7);
    EXPECT_TRUE(g_written_bool.load());
    EXPECT_EQ(write(1, ua::Variant::boolean(true)), ua::status::Good);
    EXPECT_EQ(g_written_index.load(), 1);
    EXPECT_EQ(g_written_int.load(), 1);
    EXPECT_TRUE(g_written_bool.load());
    EXPECT_EQ(write(2, ua::Variant::int32(5)), ua::status::BadNotWritable);
    EXPECT_EQ(write(3, ua::Variant::int32(5)), ua::status::BadTypeMismatch);

    // A written text is handed over whole, in UTF-8; a number written leaves none.
    const std::string text = "\xD0\xA0\xD1\x83\xD1\x87\xD0\xBD\xD0\xBE\xD0\xB9 2";  // "Ручной 2"
    EXPECT_EQ(write(6, ua::Variant::string(text)), ua::status::Good);
    EXPECT_EQ(g_written_index.load(), 6);
    char buf[64] = {};
    ASSERT_EQ(get_string_valwrite_dll(6, buf, sizeof buf), static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(buf, text.size()), text);
    char small[4] = {};
    EXPECT_EQ(get_string_valwrite_dll(6, small, sizeof small), static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(small, 4), text.substr(0, 4));
    EXPECT_EQ(get_string_valwrite_dll(3, buf, sizeof buf), -1);
    EXPECT_EQ(get_string_valwrite_dll(99, buf, sizeof buf), -1);
}

std::atomic<uint64_t> g_write_id{0};
std::atomic<double> g_async_double{0};

void on_write_async(int32_t index, uint64_t id) {
    g_async_double = get_double_valwrite_by_index(index);  // read during the call
    g_write_id = id;
}

// With the answered callback the client gets the status the daemon gives, from another thread,
// once; the server reads for others meanwhile.
TEST_F(Library, WritesAnsweredByTheDaemonLater) {
    set_write_async_callback_dll(on_write_async);
    // The node has a value of its own, whichever tests ran before in this process.
    ASSERT_EQ(Set_new_val_to_perem(10, 3, 0, 1.0, 0, 1, 1), 0);
    auto c = session(port_);
    auto other = session(port_);
    g_write_id = 0;
    std::atomic<ua::StatusCode> result{ua::status::Good};
    std::thread writer(
        [&] { result = c->write_value(NodeId(1, 3), ua::Variant::dbl(12.5)); });
    for (int i = 0; i < 200 && g_write_id == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t id = g_write_id;
    ASSERT_NE(id, 0u);
    EXPECT_EQ(g_async_double.load(), 12.5);
    EXPECT_TRUE(read(*other, NodeId(1, 3)).has_value);
    std::thread([id] { EXPECT_EQ(write_done_dll(id, 0x808A0000u), 0); }).join();
    writer.join();
    EXPECT_EQ(result.load(), 0x808A0000u);  // BadNotConnected, as the daemon said
    EXPECT_EQ(write_done_dll(id, 0), -1);   // answered already
    set_write_async_callback_dll(nullptr);
    EXPECT_EQ(c->write_value(NodeId(1, 3), ua::Variant::dbl(1.5)), ua::status::Good);
}

TEST(LibraryLimits, OptionsAndCredentialBuffer) {
    EXPECT_EQ(set_option("max_sessions", "8"), 0);
    EXPECT_EQ(set_option("max_sessions", "eight"), -1);
    EXPECT_EQ(set_option("allow_plain_password", "2"), -1);
    EXPECT_EQ(set_option("no_such_key", "1"), -1);
    // User name and password over 100 bytes together: returns at once without serving.
    std::string creds(101, 'a');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UA_ServerNetworkLayerTCP_dll(free_port(), 1, 50, 51, on_write, creds.data()),
              nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(DLL_add(2, 3), 5);
}

}  // namespace
