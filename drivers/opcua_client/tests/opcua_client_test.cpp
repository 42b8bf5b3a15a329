// The OPC UA client driver: its parameters and registration, a library that cannot be loaded,
// and the client threads with the real client library against the stack's own server on a
// loopback port (values, types, qualities, writes, a server that goes away and comes back, a
// refused password).
#include "drivers/opcua_client/opcua_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "config/tags.h"
#include "test_server.h"

namespace velmord {
namespace {

using namespace std::chrono_literals;
using ua::test::ServerUnderTest;

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    return d;
}

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture(int32_t, const std::string& text) {
    std::lock_guard<std::mutex> g(g_log_mutex);
    g_log.push_back(text);
}

size_t log_lines_with(const std::string& part) {
    std::lock_guard<std::mutex> g(g_log_mutex);
    size_t n = 0;
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

TEST(OpcuaClientParams, IdentifiersTypesAndFlags) {
    auto doc = parse(R"({"Driver_Name":"OPC UA","Params":[
        {"Name":"Name_dev","Value":"PLC"},{"Name":"Connection_String","Value":"opc.tcp://h:4840"},
        {"Name":"Login","Value":"u"},{"Name":"Password","Value":"p"},
        {"Name":"Use_Password","Value":"true"}],
        "tags":[{"NameSpace":2,"Ident":"n=85","Name":"A","Type":0},
                {"NameSpace":3,"Ident":"s=Temperature","Name":"B","Type":1},
                {"Ident":"n=abc","Name":"C","Type":7},
                {"Ident":"Plain.Name","Name":"D"}]})");
    TOPCUA_clienst_drivers r = read_opcua_client_params(doc);
    EXPECT_EQ(r.Name_dev, "PLC");
    EXPECT_EQ(r.Connection_String, "opc.tcp://h:4840");
    EXPECT_FALSE(r.Use_Password);  // only the exact text "True"
    ASSERT_EQ(r.Ua_tag_count, 4);
    struct Case {
        int32_t ns, is_num, num;
        const char* str;
        int32_t type;
    } cases[] = {{2, 1, 85, "", kUaBoolean},
                 {3, 0, 0, "s=Temperature", kUaDouble},
                 {0, 1, 0, "", kUaDouble},
                 {0, 0, 0, "Plain.Name", kUaBoolean}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.Tags[i].NameSpace, cases[i].ns);
        EXPECT_EQ(r.Tags[i].Ident_is_num, cases[i].is_num);
        EXPECT_EQ(r.Tags[i].Ident_num, cases[i].num);
        EXPECT_EQ(r.Tags[i].Ident_str, cases[i].str);
        EXPECT_EQ(r.Tags[i].Tag_type, cases[i].type);
    }
    EXPECT_EQ(r.Tags[1].Ident_str.size(), 13u);

    auto on = parse(R"({"Params":[{"Name":"Use_Password","Value":"True"}]})");
    EXPECT_TRUE(read_opcua_client_params(on).Use_Password);

    // What would not fit the library's call buffers is refused with the reason.
    std::string long_url(351, 'x');
    auto too_long =
        parse(R"({"Params":[{"Name":"Connection_String","Value":")" + long_url + R"("}]})");
    EXPECT_THROW(read_opcua_client_params(too_long), DeviceRefused);
    auto long_ident = parse(R"({"tags":[{"Ident":")" + std::string(350, 'i') + R"("}]})");
    EXPECT_THROW(read_opcua_client_params(long_ident), DeviceRefused);
    // The configuration check names an "n=" identifier without a number.
    auto problems = opcua_client_driver().entry_problems(doc);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("/tags/2: ", 0), 0u);
}

class OpcuaClientDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_opcua_clients();
        reset_data_model();
        dir_ = std::filesystem::temp_directory_path() /
               ("opcua-client-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        set_install_path((dir_ / "velmord").string());
        ::setenv("OPCUACLI4_PKI_DIR", (dir_ / "pki_client").c_str(), 1);
        set_opcua_client_log_sink(capture);
        std::lock_guard<std::mutex> g(g_log_mutex);
        g_log.clear();
    }
    void TearDown() override {
        reset_opcua_clients();
        set_opcua_client_log_sink(nullptr);
        std::filesystem::remove_all(dir_);
    }
    void install_library() {
        std::filesystem::copy_file(OPCUACLI4_PATH, dir_ / kUaClientLibName,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // One client on url with the test server's tags 1..6 (6: UInt32) and an unknown one.
    void add_client(const std::string& url, const std::string& user = "",
                    const std::string& password = "") {
        std::string cfg = R"({"Params":[{"Name":"Name_dev","Value":"PLC"},
            {"Name":"Connection_String","Value":")" +
                          url + R"("},{"Name":"Login","Value":")" + user +
                          R"("},{"Name":"Password","Value":")" + password +
                          R"("},{"Name":"Use_Password","Value":")" +
                          (user.empty() ? "False" : "True") + R"("}],
            "tags":[{"NameSpace":1,"Ident":"n=1","Name":"Bool","Type":0},
                    {"NameSpace":1,"Ident":"n=2","Name":"Int","Type":1},
                    {"NameSpace":1,"Ident":"n=3","Name":"Dbl","Type":1},
                    {"NameSpace":1,"Ident":"n=4","Name":"Text","Type":1},
                    {"NameSpace":1,"Ident":"s=Tank.Level","Name":"Level","Type":1},
                    {"NameSpace":1,"Ident":"n=6","Name":"U32","Type":1},
                    {"NameSpace":1,"Ident":"n=99","Name":"Gone","Type":1}]})";
        auto doc = parse(cfg);
        EXPECT_EQ(register_opcua_client(0, read_opcua_client_params(doc)), 7);
    }
    static TAll_tags_of_opc tag(int32_t n) { return snapshot_tag(n); }
    template <typename P>
    static bool wait_for(P pred, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return pred();
    }
    // A write as the OPC UA server hands it over (int value truncated, as the server library
    // derives it), and its answer; ~0 when none came within 12 s.
    static uint32_t write_and_wait(const TAll_tags_of_opc& t, double d) {
        auto answered = std::make_shared<std::promise<uint32_t>>();
        auto f = answered->get_future();
        WrittenValue v;
        v.double_value = d;
        v.int_value = static_cast<int32_t>(d);
        v.bool_value = d != 0;
        opcua_client_driver().write_back_async(
            t, v, [answered](uint32_t status) { answered->set_value(status); });
        if (f.wait_for(12s) != std::future_status::ready) return ~0u;
        return f.get();
    }
    static bool good(int32_t n) { return tag(n).Quality == kQualityGood; }
    // The operator's step: the test server's certificate in the client's trusted store.
    void trust_server_certificate() {
        auto certs = dir_ / "pki_client/trusted/certs";
        std::filesystem::create_directories(certs);
        std::ofstream(certs / "server.der", std::ios::binary) << ServerUnderTest::certificate()->der;
    }
    static bool bad(int32_t n) { return tag(n).Quality == kQualityBad; }

    std::filesystem::path dir_;
};

TEST_F(OpcuaClientDriver, RegistersTagsForTheWriteBack) {
    add_client("opc.tcp://127.0.0.1:1");
    add_client("opc.tcp://127.0.0.1:2");
    EXPECT_EQ(count_ua_clients(), 2);
    TAll_tags_of_opc t = tag(9);  // second client, second tag
    EXPECT_EQ(t.Name, "Int");
    EXPECT_EQ(t.Comment, "Int");
    EXPECT_EQ(t.Drv_code, kDrvOpcuaClient);
    EXPECT_EQ(t.Ua_cli_no, 2);
    EXPECT_EQ(t.Tag_pos, 2u);
    EXPECT_EQ(t.UA_type, static_cast<uint64_t>(kUaDouble));
    EXPECT_EQ(tag(1).UA_type, static_cast<uint64_t>(kUaBoolean));
    EXPECT_EQ(opcua_client_record(2).Tags[1].Tag_no, 9);
}

TEST_F(OpcuaClientDriver, AMissingLibraryMarksTheTagsBadAndSaysWhy) {
    add_client("opc.tcp://127.0.0.1:1");
    EXPECT_TRUE(good(1));  // as registered
    start_opcua_clients();
    EXPECT_FALSE(ua_client_lib_loaded());
    for (int32_t n = 1; n <= 7; ++n) EXPECT_TRUE(bad(n)) << n;
    EXPECT_EQ(log_lines_with("libopcuacli4.so"), 1u);
    EXPECT_EQ(log_lines_with((dir_ / "libopcuacli4.so").string()), 1u);
    stop_opcua_clients();
}

TEST_F(OpcuaClientDriver, MirrorsValuesWritesBackAndSurvivesARestart) {
    install_library();
    auto server = std::make_unique<ServerUnderTest>();
    uint16_t port = server->port();
    auto& s = server->store();
    s.set_number(1, 1, 0, 0, ua::status::Good, 1, 2);
    s.set_number(2, 42, 0, 0, ua::status::Good, 1, 2);
    s.set_number(3, 0, 0, 2.5, ua::status::Good, 1, 2);
    s.set_text(4, "text", ua::status::Good, 1, 2);
    s.set_number(5, 0, 0, -1.25, ua::status::Good, 1, 2);
    s.set_number(6, 0, 7, 7, ua::status::Good, 1, 2);
    add_client(server->url());
    start_opcua_clients();
    ASSERT_TRUE(ua_client_lib_loaded());
    // Registered tags start good with 0: wait for the mirrored values themselves.
    ASSERT_TRUE(wait_for(
        [] {
            return good(2) && tag(2).Value == 42.0 && good(6) && tag(6).Value == 7.0 && bad(4) &&
                   bad(7);
        },
        8s));
    EXPECT_EQ(tag(1).Value, 1.0);
    EXPECT_EQ(tag(2).Value, 42.0);  // Int32 42: Value 42.0, Int_value 42
    EXPECT_EQ(tag(2).Int_value, 42);
    EXPECT_EQ(tag(3).Value, 2.5);
    EXPECT_EQ(tag(5).Value, -1.25);
    EXPECT_EQ(tag(6).Value, 7.0);  // UInt32 as a double
    EXPECT_TRUE(bad(4));           // a String is not a number
    EXPECT_TRUE(bad(7));           // no such node
    EXPECT_EQ(log_lines_with("tag \"Text\": the remote value is not a number"), 1u);
    EXPECT_EQ(log_lines_with("connected to"), 1u);

    // A change, then a bad status that keeps the value.
    s.set_number(3, 0, 0, 3.5, ua::status::Good, 1, 2);
    EXPECT_TRUE(wait_for([] { return tag(3).Value == 3.5; }, 3s));
    s.set_status(3, ua::status::Bad, 1, 2);
    EXPECT_TRUE(wait_for([] { return bad(3); }, 3s));
    EXPECT_EQ(tag(3).Value, 3.5);

    // A value written by an OPC UA client of ours reaches the remote variable in its type.
    // Answered with the remote server's status; numbers rounded to the remote Int32.
    EXPECT_EQ(write_and_wait(tag(2), 17.0), write_status::Good);
    EXPECT_EQ(server->written_slot, 2);
    EXPECT_EQ(server->written, 17.0);
    EXPECT_EQ(write_and_wait(tag(2), 21.7), write_status::Good);
    EXPECT_EQ(server->written, 22.0);
    server->write_answer = ua::status::BadUserAccessDenied;
    EXPECT_EQ(write_and_wait(tag(3), 1.5), ua::status::BadUserAccessDenied);
    server->write_answer = ua::status::Good;

    // The server goes away: every tag bad within 2 s; back on the same port: good within 5 s.
    server.reset();
    EXPECT_TRUE(wait_for([] { return bad(1) && bad(2) && bad(5); }, 2s));
    EXPECT_FALSE(opcua_client_connected(1));
    EXPECT_EQ(log_lines_with("lost"), 1u);
    EXPECT_EQ(write_and_wait(tag(2), 3.0), write_status::BadNotConnected);
    server = std::make_unique<ServerUnderTest>(ua::ServerConfig{}, false, port);
    server->store().set_number(2, 5, 0, 0, ua::status::Good, 1, 2);
    EXPECT_TRUE(wait_for([] { return good(2) && tag(2).Value == 5.0; }, 6s));
    EXPECT_EQ(log_lines_with("connected to"), 2u);
    // Attempts while the server was away were logged once, not once a second.
    EXPECT_LE(log_lines_with("cannot connect"), 1u);
    stop_opcua_clients();
    EXPECT_FALSE(ua_client_lib_loaded());
}

TEST_F(OpcuaClientDriver, AWrongPasswordKeepsTheTagsBadWithOneLogLine) {
    install_library();
    ua::ServerConfig cfg;
    cfg.allow_anonymous = false;
    cfg.user = "operator";
    cfg.password = "s3cret";
    cfg.accept_untrusted_certificates = true;  // the client picks a secure endpoint
    cfg.pki_dir = (dir_ / "server_pki").string();
    ServerUnderTest server(cfg, true);
    trust_server_certificate();
    server.store().set_number(3, 0, 0, 2, ua::status::Good, 1, 2);
    add_client(server.url(), "operator", "wrong");
    add_client(server.url(), "operator", "s3cret");
    start_opcua_clients();
    EXPECT_TRUE(wait_for([] { return good(10) && tag(10).Value == 2.0; }, 8s));  // client 2's Dbl
    std::this_thread::sleep_for(2500ms);  // a few more attempts of the first
    EXPECT_TRUE(bad(3));
    EXPECT_EQ(log_lines_with("OPC UA client 1 (PLC): cannot connect"), 1u);
    EXPECT_EQ(log_lines_with("0x801F0000"), 1u);  // BadUserAccessDenied
    stop_opcua_clients();
}

// A Boolean tag of a numeric remote variable shows whether the number is non-zero (its integer
// value is what our OPC UA server publishes for it); a value that stops being a number (the
// remote variable turned to text) makes the tag bad with its value kept and one line.
TEST_F(OpcuaClientDriver, BooleanTagsOfNumbersAndValuesThatStopBeingNumbers) {
    install_library();
    ServerUnderTest server;
    auto& st = server.store();
    st.set_number(3, 0, 0, 2.5, ua::status::Good, 1, 2);
    st.set_number(2, 7, 0, 0, ua::status::Good, 1, 2);
    st.set_number(5, 0, 0, 4.5, ua::status::Good, 1, 2);
    auto doc = parse(R"({"Params":[{"Name":"Name_dev","Value":"PLC"},
        {"Name":"Connection_String","Value":")" + server.url() + R"("}],
        "tags":[{"NameSpace":1,"Ident":"n=3","Name":"DblFlag","Type":0},
                {"NameSpace":1,"Ident":"n=2","Name":"IntFlag","Type":0},
                {"NameSpace":1,"Ident":"s=Tank.Level","Name":"Level","Type":1}]})");
    ASSERT_EQ(register_opcua_client(0, read_opcua_client_params(doc)), 3);
    start_opcua_clients();
    ASSERT_TRUE(wait_for(
        [] { return good(1) && tag(1).Int_value == 1 && good(2) && good(3) && tag(3).Value == 4.5; },
        8s));
    EXPECT_EQ(tag(1).Value, 1.0);
    EXPECT_EQ(tag(2).Int_value, 1);
    st.set_number(3, 0, 0, 0.0, ua::status::Good, 1, 2);
    EXPECT_TRUE(wait_for([] { return tag(1).Int_value == 0 && good(1); }, 3s));

    st.set_type(5, ua::Builtin::String);
    st.set_text(5, "full", ua::status::Good, 1, 2);
    EXPECT_TRUE(wait_for([] { return bad(3); }, 3s));
    EXPECT_EQ(tag(3).Value, 4.5);
    st.set_text(5, "empty", ua::status::Good, 1, 2);
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(bad(3));
    EXPECT_EQ(log_lines_with("tag \"Level\": the remote value is not a number"), 1u);
    stop_opcua_clients();
}

// A password goes only to a trusted server: with an empty trust store the connection is refused
// before the password is sent, with one line that says where the certificate waits.
TEST_F(OpcuaClientDriver, APasswordGoesOnlyToATrustedServer) {
    install_library();
    ua::ServerConfig cfg;
    cfg.allow_anonymous = false;
    cfg.user = "operator";
    cfg.password = "s3cret";
    cfg.accept_untrusted_certificates = true;
    cfg.pki_dir = (dir_ / "server_pki").string();
    ServerUnderTest server(cfg, true);
    server.store().set_number(3, 0, 0, 2, ua::status::Good, 1, 2);
    add_client(server.url(), "operator", "s3cret");
    start_opcua_clients();
    EXPECT_TRUE(wait_for([] { return log_lines_with("not trusted") > 0; }, 5s));
    std::this_thread::sleep_for(1500ms);  // more attempts, no more lines
    EXPECT_TRUE(bad(3));
    EXPECT_EQ(log_lines_with("move it to pki_client/trusted/certs"), 1u);
    EXPECT_EQ(log_lines_with("0x801A0000"), 1u);  // BadCertificateUntrusted
    size_t rejected = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(dir_ / "pki_client/rejected/certs")) {
        (void)e;
        ++rejected;
    }
    EXPECT_EQ(rejected, 1u);
    stop_opcua_clients();
}

// A server whose host drops every packet (an address on a veth link whose other end answers
// nothing, in a network namespace of this test's own): each connect attempt gives up after about a second, so the client
// tries about once a second instead of once per kernel time-out, and stops at once.
TEST_F(OpcuaClientDriver, ABlackHoledServerIsTriedAboutOncePerSecond) {
    if (std::getenv("VELMORD_IN_TEST_NETNS") == nullptr) {
        // This test again, inside a new network namespace.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string cmd = "VELMORD_IN_TEST_NETNS=1 unshare --net -- '" + self +
                          "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return;
    }
    for (const char* step :
         {"ip link set lo up", "ip link add bh0 type veth peer name bh1",
          "ip addr add 10.99.0.1/24 dev bh0", "ip link set bh1 up", "ip link set bh0 up",
          "ip neigh add 10.99.0.2 lladdr 02:00:00:00:00:02 dev bh0 nud permanent"})
        ASSERT_EQ(std::system(step), 0) << step << ": needs the ip tool (iproute2)";
    install_library();
    add_client("opc.tcp://10.99.0.2:4840");
    OpcuaClientTiming t;
    t.start_delay = 0ms;
    set_opcua_client_timing(t);
    start_opcua_clients();
    std::this_thread::sleep_for(4200ms);
    uint64_t attempts = opcua_client_connect_attempts(1);
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(attempts, 5u);
    EXPECT_TRUE(bad(1));
    EXPECT_EQ(log_lines_with("cannot connect"), 1u);
    auto stopping = std::chrono::steady_clock::now();
    stop_opcua_clients();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2500ms);
    set_opcua_client_timing(OpcuaClientTiming{});
}

// Identifiers the library cannot carry refuse the entry instead of naming another variable.
TEST(OpcuaClientParams, OutOfRangeIdentifiersAreRefused) {
    for (const char* tags : {R"([{"NameSpace":1,"Ident":"n=2147483648","Name":"A"}])",
                             R"([{"NameSpace":1,"Ident":"n=99999999999999999999","Name":"A"}])",
                             R"([{"NameSpace":1,"Ident":"n=-1","Name":"A"}])",
                             R"([{"NameSpace":65536,"Ident":"n=1","Name":"A"}])",
                             R"([{"NameSpace":-1,"Ident":"s=x","Name":"A"}])"}) {
        SCOPED_TRACE(tags);
        auto doc = parse(std::string(R"({"Params":[],"tags":)") + tags + "}");
        EXPECT_THROW(read_opcua_client_params(doc), DeviceRefused);
    }
    auto ok = parse(R"({"Params":[],"tags":[{"NameSpace":65535,"Ident":"n=2147483647"}]})");
    EXPECT_EQ(read_opcua_client_params(ok).Tags.at(0).Ident_num, 2147483647);
}

}  // namespace
}  // namespace velmord
