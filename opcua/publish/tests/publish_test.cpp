/*
 * Exercises the publishing code against a recording server library copied into a temporary install
 * directory, comparing the library's call log and the tag table with exact expectations. Each
 * fixture test gets a fresh directory and reset settings and data model, so tests share no state.
 * TearDown stops the server and waits for it before dropping the test's own handle to the library.
 * Covered are startup with the switch off or no library, registration, one-by-one and batched
 * publishing, text cutting, credentials, library log lines and both write callbacks.
 */
#include "opcua/publish/publish.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "registry/registry.h"

using namespace velmord;
namespace fs = std::filesystem;

namespace {

// Entry points looked up with dlsym in the test's own handle, used to read and clear the call log
// and to play client writes and library log lines.
struct FakeLib {
    void* handle = nullptr;
    const char* (*calls)() = nullptr;
    void (*reset)() = nullptr;
    int32_t (*call_write)(int32_t) = nullptr;
    void (*call_write_async)(int32_t, uint64_t) = nullptr;
    void (*log)(int32_t, const char*) = nullptr;
};

struct PublishFixture : ::testing::Test {
    fs::path dir;
    FakeLib fake;
    // The install path inside the fresh directory makes the daemon look for libopcua3.so and write
    // log_service.txt in that directory.
    void SetUp() override {
        char tmpl[] = "/tmp/velmord-pub-XXXXXX";
        dir = mkdtemp(tmpl);
        set_install_path((dir / "velmord").string());
        reset_settings();
        reset_data_model();
    }
    // Stops and waits before closing the handle, so the server thread has left the library before
    // the last reference to it goes.
    void TearDown() override {
        stop_opcua_server();
        wait_opcua_server_stopped(std::chrono::seconds(5));
        if (fake.handle) dlclose(fake.handle);
        fs::remove_all(dir);
    }
    // Without this copy, startup finds no library in the directory, which is what the
    // missing-library tests rely on.
    void install_fake() {
        fs::copy_file(FAKE_SERVER_LIB, dir / "libopcua3.so");
        // Our own reference keeps the recorder alive across the daemon's unload.
        fake.handle = dlopen((dir / "libopcua3.so").c_str(), RTLD_NOW);
        ASSERT_NE(fake.handle, nullptr);
        fake.calls = reinterpret_cast<const char* (*)()>(dlsym(fake.handle, "fake_calls"));
        fake.reset = reinterpret_cast<void (*)()>(dlsym(fake.handle, "fake_reset"));
        fake.call_write =
            reinterpret_cast<int32_t (*)(int32_t)>(dlsym(fake.handle, "fake_call_write"));
        fake.call_write_async = reinterpret_cast<void (*)(int32_t, uint64_t)>(
            dlsym(fake.handle, "fake_call_write_async"));
        fake.log = reinterpret_cast<void (*)(int32_t, const char*)>(dlsym(fake.handle, "fake_log"));
    }
    std::string calls() { return fake.calls(); }
    // Polls up to 200 times at 10 ms, about 2 s, and returns silently on timeout, leaving the
    // following assertion to fail.
    void wait_for(const std::string& text) {
        for (int i = 0; i < 200 && calls().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Tags get numbers 1 to 5 in registration order, so 0 and 6 lie outside the table below; tag
    // 3's empty name is registered as Tag_3.
    void two_devices_five_tags() {
        auto& m = data_model();
        m.count_devices = 2;
        m.All_groups_OPC_UA.resize(2);
        m.All_groups_OPC_UA[0] = {"n_Sit", "", 80000, 3};
        m.All_groups_OPC_UA[1] = {"B", "", 80001, 2};
        register_tag(0, 0, "\xD2\xEE\xEA.\xF4\xE0\xE7\xE0(\xC0)", "", kUaDouble);
        register_tag(0, 1, "b", "", kUaBoolean);
        register_tag(0, 2, "", "", kUaInt32);
        register_tag(1, 0, "s", "", kUaString);
        register_tag(1, 1, "u", "", kUaUInt64);
    }
};

}  // namespace

// 116444736000000000 is the Unix epoch in 100-ns units since 1601. The 700 ms add 7000000 units
// and the 999 microseconds are dropped, so the remainder within the second is exactly 7000000.
TEST(ToUaDatetime, MillisecondResolutionFrom1601) {
    using namespace std::chrono;
    EXPECT_EQ(to_ua_datetime(system_clock::time_point{}), 116444736000000000LL);
    auto t =
        system_clock::time_point{} + seconds(1700000000) + milliseconds(700) + microseconds(999);
    EXPECT_EQ(to_ua_datetime(t), 1700000000LL * 10000000 + 7000000 + 116444736000000000LL);
    EXPECT_EQ(to_ua_datetime(t) % 10000000, 7000000);
}

// reset_settings leaves OPC_UA_use off, so the library is never loaded and a reading only reaches
// the table.
TEST_F(PublishFixture, OffMeansTableOnly) {
    install_fake();
    two_devices_five_tags();
    start_opcua_server();
    EXPECT_FALSE(opcua_server_is_running());
    publish_tag_value(false, 1, kUaDouble, 12, 12.5);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(data_model().All_tags_of_opc[1].Value, 12.5);
}

// With no library installed, startup turns OPC_UA_use off, yet a reading, here a bad one, still
// updates the table.
TEST_F(PublishFixture, MissingLibrarySwitchesOpcuaOff) {
    settings().OPC_UA_use = true;
    two_devices_five_tags();
    start_opcua_server();
    EXPECT_FALSE(settings().OPC_UA_use);
    EXPECT_FALSE(opcua_server_is_running());
    publish_tag_value(true, 2, kUaBoolean, 0, 0);
    EXPECT_EQ(data_model().All_tags_of_opc[2].Quality, kQualityBad);
}

TEST_F(PublishFixture, RegistersGroupsAndVariablesThenPublishes) {
    install_fake();
    auto& s = settings();
    s.OPC_UA_use = true;
    s.OPC_UA_writable = true;
    s.OPC_UA_by_pwd = true;
    s.OPC_UA_username = "user";
    s.OPC_UA_password = "pw";
    s.OPC_UA_Port = 4841;
    two_devices_five_tags();
    // Writable are only the tags whose driver passes a write on (in the daemon: MQTT and
    // OPC UA client tags); a meter's tags stay read-only.
    TDriver with_write_back;
    with_write_back.name = "w";
    with_write_back.drv_code = 204;
    with_write_back.write_back_async = [](const TAll_tags_of_opc&, const WrittenValue&,
                                          WriteDone done) { done(0); };
    TDriver meter;
    meter.name = "m";
    meter.drv_code = 2;
    set_active_drivers({with_write_back, meter});
    // Tags 2 and 4 name the driver with a write-back and are registered with w=1. Tag 5's driver
    // has none, and tags 1 and 3 name no driver, so all three get w=0.
    data_model().All_tags_of_opc[2].Drv_code = 204;
    data_model().All_tags_of_opc[4].Drv_code = 204;
    data_model().All_tags_of_opc[5].Drv_code = 2;
    start_opcua_server();
    wait_for("server ");
    ASSERT_TRUE(opcua_server_is_running());
    std::string got = calls();
    // The type codes are the library's: double 10, boolean 0, int32 5, string 11, uint64 8. Every
    // tag is readable, and the server line carries the port, 1 for password login and user|pw.
    EXPECT_EQ(got,
              "create_din_arrays 8 6\n"
              "add_new_group 80000 n_Sit\n"
              "add_new_group 80001 B\n"
              "Add_new_perem 1 10 80000 1 0 Tok_faza_A_\n"
              "Add_new_perem 2 0 80000 1 1 b\n"
              "Add_new_perem 3 5 80000 1 0 Tag_3\n"
              "Add_new_perem 4 11 80001 1 1 s\n"
              "Add_new_perem 5 8 80001 1 0 u\n"
              "server 4841 1 user|pw\n");

    fake.reset();
    auto& m = data_model();
    {
        std::lock_guard<std::mutex> g(m.Tags_lock);
        publish_tag_value(false, 1, kUaDouble, 12, 12.5);
        publish_tag_value(false, 1, kUaDouble, 12, 12.5);  // sent again, changed or not
        // A bad reading sends only the quality, 2147483648 (0x80000000), and no value.
        publish_tag_value(true, 1, kUaDouble, 0, 99.0);
        // 300 bytes go out as 249, while Str_value keeps all 300.
        publish_tag_text(false, 4, kUaString, std::string(300, 'x'));
        // Goes out through the timestamp field that the library prints for type 8, where the
        // maximum reads -1.
        publish_tag_uint64(false, 5, kUaUInt64, 18446744073709551615ull);
        publish_tag_value(false, 0, kUaDouble, 1, 1.0);  // out of range: ignored
        publish_tag_value(false, 6, kUaDouble, 1, 1.0);
    }
    EXPECT_EQ(calls(),
              "val 10 1 12 12.500000 0 t t\n"
              "val 10 1 12 12.500000 0 t t\n"
              "quality 1 2147483648 t t\n"
              "string 11 4 0 " +
                  std::string(249, 'x') +
                  "\n"
                  "val 8 5 0 0.000000 0 t -1\n");
    EXPECT_EQ(m.All_tags_of_opc[1].Value, 12.5);  // the bad reading kept the value
    EXPECT_EQ(m.All_tags_of_opc[1].Quality, kQualityBad);
    EXPECT_EQ(m.All_tags_of_opc[4].Str_value.size(), 300u);
    EXPECT_EQ(m.All_tags_of_opc[5].Value_u64, 18446744073709551615ull);
    // Every reading has its time; a tag has a value once a good reading came.
    EXPECT_NE(m.All_tags_of_opc[4].Updated, std::chrono::system_clock::time_point{});
    EXPECT_TRUE(m.All_tags_of_opc[1].Has_value);
    // Tag 2 never had a reading, so it has no value.
    EXPECT_FALSE(m.All_tags_of_opc[2].Has_value);

    // A reply's worth in one batch: the same calls as one by one, and the store step too.
    fake.reset();
    // Cleared first, so the check below shows that the batch's store step set it again.
    m.All_tags_of_opc[3].Changed = false;
    {
        std::lock_guard<std::mutex> g(m.Tags_lock);
        ReadingBatch batch(std::chrono::system_clock::now());
        batch.number(false, 1, kUaDouble, 12, 12.5);
        batch.number(false, 3, kUaInt32, -4, -4.0);
        // A bad uint64 reading sends only the quality and keeps the earlier Value_u64.
        batch.uint64(true, 5, kUaUInt64, 7);
        batch.number(false, 6, kUaDouble, 1, 1.0);  // out of range: ignored
    }
    EXPECT_EQ(calls(),
              "val 10 1 12 12.500000 0 t t\n"
              "val 5 3 -4 -4.000000 0 t t\n"
              "quality 5 2147483648 t t\n");
    EXPECT_EQ(m.All_tags_of_opc[1].Quality, kQualityGood);
    EXPECT_EQ(m.All_tags_of_opc[3].Int_value, -4);
    EXPECT_TRUE(m.All_tags_of_opc[3].Has_value);
    EXPECT_TRUE(m.All_tags_of_opc[3].Changed);
    EXPECT_NE(m.All_tags_of_opc[3].Stamp, std::chrono::system_clock::time_point{});
    EXPECT_EQ(m.All_tags_of_opc[3].Stamp, m.All_tags_of_opc[1].Updated);  // one moment
    EXPECT_EQ(m.All_tags_of_opc[5].Quality, kQualityBad);
    EXPECT_EQ(m.All_tags_of_opc[5].Value_u64, 18446744073709551615ull);  // kept

    // Text is UTF-8 to the library, cut on a character boundary: 125 times "Ж" (250 bytes) goes
    // out as 124; bytes that are no UTF-8 become U+FFFD, and the table keeps the whole text.
    fake.reset();
    std::string zhe;
    // 249 bytes would end inside the 125th two-byte character, so the cut falls at 248 bytes, 124
    // characters.
    for (int i = 0; i < 125; ++i) zhe += "\xD0\x96";
    {
        std::lock_guard<std::mutex> g(m.Tags_lock);
        publish_tag_text(false, 4, kUaString, zhe);
        // The lone \xFC is no UTF-8, so the library and the table both get EF BF BD in its place.
        publish_tag_text(false, 4, kUaString, "M\xFCller");
    }
    EXPECT_EQ(calls(), "string 11 4 0 " + zhe.substr(0, 248) +
                           "\n"
                           "string 11 4 0 M\xEF\xBF\xBDller\n");
    EXPECT_EQ(m.All_tags_of_opc[4].Str_value, "M\xEF\xBF\xBDller");

    stop_opcua_server();
    wait_opcua_server_stopped(std::chrono::seconds(5));
    EXPECT_FALSE(opcua_server_is_running());
    // After the server has ended, readings only update the table.
    fake.reset();
    {
        std::lock_guard<std::mutex> g(m.Tags_lock);
        publish_tag_value(false, 1, kUaDouble, 3, 3.0);
    }
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(m.All_tags_of_opc[1].Value, 3.0);
}

namespace {
// Filled by the drivers' write-back lambdas, which capture nothing, so the test can check what
// each driver received.
std::string written;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

// User name and password longer than the library's 100-byte buffer: one line in the service
// log with the reason, and no server (rather than a server that silently never comes up).
TEST_F(PublishFixture, CredentialsTooLongAreLoggedAndNotSent) {
    install_fake();
    auto& s = settings();
    s.OPC_UA_use = true;
    s.OPC_UA_by_pwd = true;
    s.OPC_UA_username = std::string(60, 'u');
    s.OPC_UA_password = std::string(41, 'p');
    two_devices_five_tags();
    // 60 plus 41 is 101 bytes, one over the limit, so nothing reaches the library and the log line
    // must not carry the password.
    start_opcua_server();
    EXPECT_FALSE(opcua_server_is_running());
    EXPECT_EQ(calls(), "");
    std::string log = read_file(dir / "log_service.txt");
    EXPECT_NE(log.find(" OPC UA server not started: OPC_UA_username and OPC_UA_password are longer "
                       "than 100 bytes together\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(std::string(41, 'p')), std::string::npos);
}

// A library that cannot be loaded: no server, and one line saying why.
TEST_F(PublishFixture, MissingLibraryIsLoggedWithItsReason) {
    settings().OPC_UA_use = true;
    two_devices_five_tags();
    // The expected line names the full library path and the loader's reason.
    start_opcua_server();
    EXPECT_FALSE(opcua_server_is_running());
    EXPECT_FALSE(settings().OPC_UA_use);
    std::string log = read_file(dir / "log_service.txt");
    EXPECT_NE(log.find(" OPC UA server not started: " + (dir / "libopcua3.so").string() +
                       ": cannot open shared object file"),
              std::string::npos)
        << log;
}

// The library's errors and warnings reach the service log (a burst at most), its information
// does not.
TEST_F(PublishFixture, LibraryLinesGoToTheServiceLog) {
    install_fake();
    settings().OPC_UA_use = true;
    two_devices_five_tags();
    start_opcua_server();
    wait_for("server ");
    // Levels 0 and 1 reach the log and level 2 does not; 30 identical refusals must leave between
    // 10 and 20 lines.
    fake.log(0, "cannot listen: bind port 4840: Address already in use; trying again every 5 s");
    fake.log(2, "session \"x\" timed out");
    for (int i = 0; i < 30; ++i) fake.log(1, "log-in refused for user \"x\": BadUserAccessDenied");
    std::string log = read_file(dir / "log_service.txt");
    EXPECT_NE(log.find(" OPC UA: cannot listen: bind port 4840: Address already in use; trying "
                       "again every 5 s\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("timed out"), std::string::npos);
    size_t refused = 0;
    for (size_t at = log.find("log-in refused"); at != std::string::npos;
         at = log.find("log-in refused", at + 1))
        ++refused;
    EXPECT_GE(refused, 10u);
    EXPECT_LE(refused, 20u);
}

// Holds b's answer so the test can deliver it later, from another thread.
WriteDone g_later;  // a write driver b answers when the test says

TEST_F(PublishFixture, WriteBackGoesToTheDriverOfTheTagAndIsAnswered) {
    install_fake();
    settings().OPC_UA_use = true;
    // Two drivers with a write-back and one without; tags name their driver by Drv_code.
    TDriver a;
    a.name = "a";
    a.drv_code = 204;
    a.write_back_async = [](const TAll_tags_of_opc& t, const WrittenValue& v, WriteDone done) {
        written += "a " + t.Name + " " + std::to_string(t.Tag_pos) + " " +
                   std::to_string(v.int_value) + " " + (v.bool_value ? "1" : "0") + " " +
                   format_written_double(v.double_value) + "\n";
        done(write_status::Good);
    };
    // A copy of a with its name, code and write-back replaced; b keeps the answer instead of
    // giving it.
    TDriver b = a;
    b.name = "b";
    b.drv_code = 203;
    b.write_back_async = [](const TAll_tags_of_opc& t, const WrittenValue& v, WriteDone done) {
        written += "b " + t.Name + " " + format_written_double(v.double_value) + "\n";
        g_later = std::move(done);
    };
    TDriver c;
    c.name = "c";
    c.drv_code = 200;
    set_active_drivers({a, b, c});
    TagExtras ea;
    ea.Drv_code = 204;
    TagExtras eb;
    eb.Drv_code = 203;
    TagExtras ec;
    ec.Drv_code = 200;
    data_model().count_devices = 1;
    data_model().All_groups_OPC_UA.resize(1);
    // By registration order: 1 is m (driver a), 2 is u (b), 3 is meter (no driver) and 4 is host
    // (c, which has no write-back).
    register_tag(0, 4, "m", "", kUaDouble, ea);
    register_tag(0, 2, "u", "", kUaInt32, eb);
    register_tag(0, 0, "meter", "", kUaDouble);
    register_tag(0, 0, "host", "", kUaBoolean, ec);
    start_opcua_server();
    wait_for("server ");
    written.clear();
    fake.reset();
    // Each write is answered once with its outcome; b's only when its driver knows it.
    for (int32_t idx : {1, 2, 3, 4, 0, 99}) fake.call_write_async(idx, 100 + idx);
    EXPECT_EQ(written, "a m 4 7 1 21.5\nb u 21.5\n");
    EXPECT_EQ(calls(),
              "write_done 101 00000000\n"
              "write_done 103 803B0000\n"  // BadNotWritable: no write-back
              "write_done 104 803B0000\n"
              "write_done 100 80340000\n"  // BadNodeIdUnknown
              "write_done 199 80340000\n");
    fake.reset();
    ASSERT_TRUE(g_later);
    // Answered from another thread; 808A0000 is BadNotConnected, and the failure leaves one log
    // line naming tag 2.
    std::thread([] { g_later(write_status::BadNotConnected); }).join();
    g_later(write_status::Good);  // a second answer changes nothing
    EXPECT_EQ(calls(), "write_done 102 808A0000\n");
    std::string log = read_file(dir / "log_service.txt");
    EXPECT_NE(log.find("OPC UA write to tag 2 \"u\" failed: BadNotConnected"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("tag 1 "), std::string::npos) << log;  // good writes leave no line

    // A library with the plain callback: handed on all the same.
    written.clear();
    // With the plain callback the library answers by itself, so only the hand-off is checked: 3
    // has no write-back and 0 is out of range.
    for (int32_t idx : {1, 3, 0}) fake.call_write(idx);
    EXPECT_EQ(written, "a m 4 7 1 21.5\n");
    // Drops the held answer and the drivers so neither outlives this test.
    g_later = nullptr;
    set_active_drivers({});
}

TEST(FormatWrittenDouble, GeneralNotation) {
    EXPECT_EQ(format_written_double(1.5), "1.5");
    EXPECT_EQ(format_written_double(20), "20");
    // 0.1+0.2 is 0.30000000000000004; 15 significant digits round it to 0.3.
    EXPECT_EQ(format_written_double(0.1 + 0.2), "0.3");
    EXPECT_EQ(format_written_double(-1e20), "-1e+20");
}
