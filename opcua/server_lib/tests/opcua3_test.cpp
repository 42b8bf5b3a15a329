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
#include <thread>

#include "test_client.h"

namespace {

using ua::Decoder;
using ua::Encoder;
using ua::NodeId;
using ua::test::TestClient;

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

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
        port_ = free_port();
        setrunning_bool(true);
        thread_ =
            std::thread([] { UA_ServerNetworkLayerTCP_dll(port_, 0, 0, 0, on_write, nullptr); });
        for (int i = 0; i < 100; ++i) {
            TestClient probe;
            if (probe.connect(port_)) return;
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
    TestClient c;
    ASSERT_TRUE(c.connect_session(port_));
    ASSERT_EQ(Set_new_val_to_perem(5, 2, 42, 42.0, 0, 1000, 2000), 0);
    auto v = c.read_value(NodeId(1, 2));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value.type, ua::Builtin::Int32);
    EXPECT_EQ(std::get<int64_t>(v->value.values.at(0)), 42);
    EXPECT_EQ(v->status, ua::status::Good);
    EXPECT_EQ(v->source_timestamp, 1000);
    EXPECT_EQ(v->server_timestamp, 2000);

    ASSERT_EQ(Set_new_quality_to_perem(2, 0x80000000u, 3000, 4000), 0);
    v = c.read_value(NodeId(1, 2));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 0x80000000u);
    EXPECT_EQ(std::get<int64_t>(v->value.values.at(0)), 42);  // value kept
    EXPECT_EQ(v->source_timestamp, 3000);

    // UInt64 travels in the server time stamp argument.
    ASSERT_EQ(Set_new_val_to_perem(8, 4, 0, 0.0, 0, 5000, 123456789012345LL), 0);
    v = c.read_value(NodeId(1, 4));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value.type, ua::Builtin::UInt64);
    EXPECT_EQ(std::get<uint64_t>(v->value.values.at(0)), 123456789012345ULL);

    // Strings are cut at 249 bytes; Windows-1251 text becomes UTF-8.
    std::string long_text(300, 'x');
    ASSERT_EQ(
        Set_new_string_to_perem(11, 5, 0, static_cast<int32_t>(long_text.size()), long_text.data()),
        0);
    v = c.read_value(NodeId(1, 5));
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<std::string>(v->value.values.at(0)).size(), 249u);
    ASSERT_EQ(Set_new_string_to_perem(11, 5, 0, 2, "\xC4\xE0"), 0);  // "Да"
    v = c.read_value(NodeId(1, 5));
    EXPECT_EQ(std::get<std::string>(v->value.values.at(0)), "\xD0\x94\xD0\xB0");

    // UTF-8 text whose 249-byte cut falls inside a character is cut before that character,
    // whether the whole text or the daemon's 249-byte cut of it arrives. "xy" + 130 times "Ж":
    // byte 249 is the first byte of the 124th "Ж".
    std::string cyrillic = "xy";
    for (int i = 0; i < 130; ++i) cyrillic += "\xD0\x96";
    const std::string expected = cyrillic.substr(0, 248);
    for (size_t len : {cyrillic.size(), size_t{249}}) {
        ASSERT_EQ(Set_new_string_to_perem(11, 5, 0, static_cast<int32_t>(len), cyrillic.data()), 0);
        v = c.read_value(NodeId(1, 5));
        ASSERT_TRUE(v);
        EXPECT_EQ(std::get<std::string>(v->value.values.at(0)), expected) << len;
    }
    // A short Windows-1251 text that ends in what could start a UTF-8 character stays
    // Windows-1251: "abcР" (0xD0).
    ASSERT_EQ(Set_new_string_to_perem(11, 5, 0, 4, "abc\xD0"), 0);
    v = c.read_value(NodeId(1, 5));
    EXPECT_EQ(std::get<std::string>(v->value.values.at(0)), "abc\xD0\xA0");

    EXPECT_EQ(Set_new_val_to_perem(10, 999, 0, 1.0, 0, 0, 0), -1);  // unknown index
}

TEST_F(Library, FoldersAndNamesInUtf8) {
    TestClient c;
    ASSERT_TRUE(c.connect_session(port_));
    auto name = c.read_value(NodeId::string_id(1, "G80000"), 3);
    ASSERT_TRUE(name);
    EXPECT_EQ(std::get<ua::QualifiedName>(name->value.values.at(0)).name,
              "\xD0\xA9\xD0\xB8\xD1\x82");
    auto var = c.read_value(NodeId(1, 3), 4);
    ASSERT_TRUE(var);
    EXPECT_EQ(std::get<ua::LocalizedText>(var->value.values.at(0)).text, "Voltage");
    auto dt = c.read_value(NodeId(1, 1), 14);
    ASSERT_TRUE(dt);
    EXPECT_EQ(std::get<NodeId>(dt->value.values.at(0)), NodeId(0, 1));  // Boolean
}

TEST_F(Library, SubscriptionSeesChangesFromOtherThreads) {
    TestClient c;
    ASSERT_TRUE(c.connect_session(port_));
    auto s = c.call(ua::id::CreateSubscriptionRequest, [](Encoder& e) {
        e.f64(50);
        e.u32(300);
        e.u32(10);
        e.u32(0);
        e.boolean(true);
        e.byte(0);
    });
    ASSERT_TRUE(s);
    uint32_t sid = Decoder(s->body).u32();
    auto m = c.call(ua::id::CreateMonitoredItemsRequest, [sid](Encoder& e) {
        e.u32(sid);
        e.u32(2);
        e.array_length(1);
        e.node_id(NodeId(1, 3));
        e.u32(13);
        e.null_string();
        e.u16(0);
        e.null_string();
        e.u32(2);
        e.u32(5);
        e.f64(0);
        e.null_extension_object();
        e.u32(1);
        e.boolean(true);
    });
    ASSERT_TRUE(m);
    std::thread writer([] {
        for (int i = 1; i <= 1000; ++i) Set_new_val_to_perem(10, 3, 0, i, 0, i, i);
    });
    writer.join();
    // Read notifications until the last pushed value arrives.
    double last = 0;
    for (int i = 0; i < 20 && last != 1000; ++i) {
        c.send_request(ua::id::PublishRequest, [](Encoder& e) { e.array_length(0); });
        auto r = c.read_response();
        ASSERT_TRUE(r);
        Decoder d(r->body);
        d.u32();
        d.array([&] { return d.u32(); });
        d.boolean();
        d.u32();
        d.datetime();
        size_t n = d.array_length();
        for (size_t k = 0; k < n; ++k) {
            ua::ExtensionObject eo = d.extension_object();
            Decoder b(eo.body);
            size_t items = b.array_length();
            for (size_t j = 0; j < items; ++j) {
                EXPECT_EQ(b.u32(), 5u);
                ua::DataValue dv = b.data_value();
                if (dv.has_value) last = std::get<double>(dv.value.values.at(0));
            }
        }
    }
    EXPECT_EQ(last, 1000);
}

TEST_F(Library, WritesReachTheCallbackAndGetters) {
    TestClient c;
    ASSERT_TRUE(c.connect_session(port_));
    auto write = [&](int32_t index, ua::Variant v) {
        auto r = c.call(ua::id::WriteRequest, [&](Encoder& e) {
            e.array_length(1);
            e.node_id(NodeId(1, static_cast<uint32_t>(index)));
            e.u32(13);
            e.null_string();
            e.data_value(ua::DataValue::of(v));
        });
        EXPECT_TRUE(r);
        Decoder d(r->body);
        d.array_length();
        return d.status();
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
