/*
 * Tests the registry's start and stop sequence with a scripted driver table. Each hook, and the
 * test driver's reader and set-up, append a line to the global calls list, so a test can compare
 * the order in which start_devices and stop_devices call them and the poller flag each hook saw.
 * The fixture writes a one-line configuration into a temporary program directory and loads it.
 * Tests then look at the groups and tags in the data model and at the lines in log_service.txt.
 * The last test checks the parameter helpers of device_params directly.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "config/device_params.h"
#include "config/settings.h"
#include "config/tags.h"

using namespace velmord;
namespace fs = std::filesystem;

namespace {

// Record of calls in the order they happened; the fixture clears it before each test, and the hook
// lambdas push into it without capturing anything.
std::vector<std::string> calls;

// A test driver: registers one tag per element of "tags", named by the tag's "Name". A device
// named "refuse" is refused by the reader; one named "throw" fails in its set-up after its first
// tag.
struct TestParams : TDriverSection {
    int32_t pos_seen = -1;
    // Tag names read from the entry by read_test and registered in this order by setup_test.
    std::vector<std::string> tag_names;
    std::string name;
};

// Reads Name_dev (empty when absent) and every tag's Name; the read is recorded before any
// refusal, so a refused entry still shows up in calls.
TDeviceRecord read_test(const rapidjson::Value& entry) {
    auto p = std::make_shared<TestParams>();
    p->name = param_text(entry, "Name_dev").value_or("");
    calls.push_back("read " + p->name);
    // DeviceRefused is logged by the registry as "entry refused" and the device is skipped without
    // a set-up call.
    if (p->name == "refuse") throw DeviceRefused("bad entry");
    if (const auto* tags = entry_tags(entry))
        for (rapidjson::SizeType i = 0; i < tags->Size(); ++i)
            p->tag_names.push_back(json_as_text(json_member((*tags)[i], "Name")));
    return {p->name, p};
}

int32_t setup_test(int32_t pos, const TDriverSection& s) {
    // The registry hands back the section read_test produced; the reference dynamic_cast throws
    // std::bad_cast if a section of another type arrives.
    const auto& p = dynamic_cast<const TestParams&>(s);
    calls.push_back("setup " + std::to_string(pos));
    int32_t n = 0;
    for (const auto& name : p.tag_names) {
        // Tag n of device pos, counted from 0 within the device.
        register_tag(static_cast<uint64_t>(pos), static_cast<uint64_t>(n), name, "", kUaDouble);
        ++n;
        // Throws after the first tag is registered, so the registry must drop the half-registered
        // tag; RefusedOrFailedDeviceLeavesNoTagBehind checks this.
        if (p.name == "throw") throw std::runtime_error("half-way");
    }
    // The count returned is what the tests expect as the group's Tag_count.
    return n;
}

TDriver test_driver(const char* name) {
    TDriver d;
    d.name = name;
    d.read_params = read_test;
    d.setup_device = setup_test;
    return d;
}

// Two drivers: ping starts with the others, and Mercury_200 only after the polling threads. The
// server, journal and thread hooks record Pollers_running or count_tags at the moment they run.
RegistryTable test_table() {
    RegistryTable t;
    TDriver client = test_driver("ping");
    client.before_walk = [] { calls.push_back("driver before_walk"); };
    client.start = [] { calls.push_back("start client"); };
    client.stop = [] { calls.push_back("stop client"); };
    TDriver late = test_driver("Mercury_200");
    late.start_at = DriverStart::after_polling_threads;
    late.start = [] {
        calls.push_back("start late running=" +
                        std::to_string(data_model().Pollers_running.load()));
    };
    late.stop = [] { calls.push_back("stop late"); };
    t.drivers = {client, late};
    t.before_walk = {[] { calls.push_back("before_walk"); }};
    t.start_opcua_server = [] {
        calls.push_back("start_opcua_server tags=" + std::to_string(data_model().count_tags) +
                        " running=" + std::to_string(data_model().Pollers_running.load()));
    };
    t.start_polling_threads = [] {
        calls.push_back("start_polling_threads running=" +
                        std::to_string(data_model().Pollers_running.load()));
    };
    t.start_web_server = [] {
        calls.push_back("start_web_server running=" +
                        std::to_string(data_model().Pollers_running.load()));
    };
    t.request_stop_polling_threads = [] {
        calls.push_back("request_stop running=" +
                        std::to_string(data_model().Pollers_running.load()));
    };
    t.stop_opcua_server = [] { calls.push_back("stop_opcua_server"); };
    t.wait_polling_threads = [] { calls.push_back("wait_polling_threads"); };
    t.stop_web_server = [] { calls.push_back("stop_web_server"); };
    t.start_journal = [] {
        calls.push_back("start_journal tags=" + std::to_string(data_model().count_tags));
    };
    t.stop_journal = [] { calls.push_back("stop_journal"); };
    return t;
}

struct RegistryFixture : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/velmord-reg-XXXXXX";
        dir = mkdtemp(tmpl);
        set_install_path((dir / "velmord").string());
        reset_settings();
        reset_data_model();
        calls.clear();
    }
    void TearDown() override { fs::remove_all(dir); }
    void use_config(const std::string& line) {
        std::ofstream(dir / "config_server.cfg", std::ios::binary) << line;
        load_config((dir / "config_server.cfg").string());
    }
    std::string service_log() const {
        std::ifstream in(dir / "log_service.txt", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Builds one device entry whose only parameter is Name_dev; tags is raw JSON inserted as given.
std::string dev(const char* driver, const char* name, const char* tags) {
    return std::string("{\"Driver_Name\":\"") + driver +
           "\",\"Params\":[{\"Name\":\"Name_dev\",\"Value\":\"" + name + "\"}],\"tags\":" + tags +
           "}";
}

}  // namespace

// The expected list pins the order: table hook, driver hook, the walk, the journal before any
// driver starts, then OPC UA, polling threads, late drivers and web server. Stopping sees the
// poller flag already down and ends with the drivers and then the journal.
TEST_F(RegistryFixture, StartAndStopRunInOrder) {
    use_config("{\"devices\":[" + dev("ping", "p", "[{\"Name\":\"a\"}]") + "],\"Conf\":{}}");
    ASSERT_TRUE(start_devices(test_table()));
    stop_devices(test_table());
    std::vector<std::string> want = {
        "before_walk",
        "driver before_walk",
        "read p",
        "setup 0",
        "start_journal tags=1",
        "start client",
        "start_opcua_server tags=1 running=0",
        "start_polling_threads running=1",
        "start late running=1",
        "start_web_server running=1",
        "request_stop running=0",
        "stop_opcua_server",
        "wait_polling_threads",
        "stop_web_server",
        "stop client",
        "stop late",
        "stop_journal",
    };
    EXPECT_EQ(calls, want);
    // Pollers_running is already 0 when request_stop runs and stays false after stop_devices.
    EXPECT_FALSE(data_model().Pollers_running);
}

TEST_F(RegistryFixture, GroupsKeepPositionsAndTagsFollowWithoutGaps) {
    // "Ping" (capital P) and an unknown driver are skipped but keep their positions.
    use_config("{\"devices\":[" +
               dev("ping", "1-\xE9 \xFD\xF2\xE0\xE6", "[{\"Name\":\"a\"},{\"Name\":\"b\"}]") + "," +
               dev("Ping", "x", "[{\"Name\":\"z\"}]") + "," + dev("Mercury_200", "m", "[]") + "," +
               dev("nope", "y", "[{\"Name\":\"z\"}]") + "," +
               dev("ping", "last", "[{\"Name\":\"c\"}]") + "],\"Conf\":{}}");
    ASSERT_TRUE(start_devices(test_table()));
    auto& m = data_model();
    // count_devices counts every entry, skipped ones included, so positions stay aligned with the
    // configuration.
    ASSERT_EQ(m.count_devices, 5);
    struct G {
        const char* name;
        int32_t id;
        int32_t tags;
    } want[] = {
        {"n_i_etag", 80000, 2}, {"", 0, 0}, {"m", 80002, 0}, {"", 0, 0}, {"last", 80004, 1}};
    // A skipped entry keeps an empty group with id 0; Mercury_200 with no tags still gets group
    // 80002 (80000 plus position 2) and a Tag_count of 0.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.All_groups_OPC_UA[i].Name, want[i].name) << i;
        EXPECT_EQ(m.All_groups_OPC_UA[i].Group_id, want[i].id) << i;
        EXPECT_EQ(m.All_groups_OPC_UA[i].Tag_count, want[i].tags) << i;
    }
    // Tags are numbered without gaps across devices: a and b are 1 and 2, so the last device's c
    // is tag 3 while its Dev_pos is 4.
    ASSERT_EQ(m.count_tags, 3);
    EXPECT_EQ(m.All_tags_of_opc[3].Name, "c");
    EXPECT_EQ(m.All_tags_of_opc[3].Dev_pos, 4u);
    // One line for each entry that no driver handles.
    const std::string log = service_log();
    EXPECT_NE(log.find(" devices[1]: no driver \"Ping\"; device skipped\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" devices[3]: no driver \"nope\"; device skipped\n"), std::string::npos);
    // Exactly two lines: the entries that were set up log nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(RegistryFixture, RefusedOrFailedDeviceLeavesNoTagBehind) {
    // Entries: a (set up), refuse (reader throws), throw (set-up throws after t1), b (set up), and
    // one with no Driver_Name.
    use_config("{\"devices\":[" + dev("ping", "a", "[{\"Name\":\"a1\"}]") + "," +
               dev("ping", "refuse", "[{\"Name\":\"r1\"}]") + "," +
               dev("ping", "throw", "[{\"Name\":\"t1\"},{\"Name\":\"t2\"}]") + "," +
               dev("ping", "b", "[{\"Name\":\"b1\"}]") + ",{\"Params\":[]}],\"Conf\":{}}");
    ASSERT_TRUE(start_devices(test_table()));
    auto& m = data_model();
    // Only a1 and b1 remain: t1 was registered and then dropped, so b1 takes number 2 with Dev_pos
    // 3.
    ASSERT_EQ(m.count_tags, 2);
    EXPECT_EQ(m.All_tags_of_opc[1].Name, "a1");
    EXPECT_EQ(m.All_tags_of_opc[2].Name, "b1");
    EXPECT_EQ(m.All_tags_of_opc[2].Dev_pos, 3u);
    // Slots past count_tags exist but are blank, so the dropped tag's name does not linger in the
    // table.
    ASSERT_EQ(m.All_tags_of_opc.size(), 5u);
    EXPECT_EQ(m.All_tags_of_opc[3].Name, "");
    EXPECT_EQ(m.All_tags_of_opc[4].Name, "");
    // Every tag has the group of a device that was set up.
    for (int32_t t = 1; t <= m.count_tags; ++t)
        EXPECT_NE(m.All_groups_OPC_UA[m.All_tags_of_opc[static_cast<size_t>(t)].Dev_pos].Group_id,
                  0);
    // Refused and failed devices keep group id 0, while device 3 gets 80003.
    EXPECT_EQ(m.All_groups_OPC_UA[1].Group_id, 0);
    EXPECT_EQ(m.All_groups_OPC_UA[2].Group_id, 0);
    EXPECT_EQ(m.All_groups_OPC_UA[3].Group_id, 80003);
    const std::string log = service_log();
    EXPECT_NE(log.find(" devices[1]: ping entry refused: bad entry; device skipped\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" devices[2]: ping set-up failed: half-way; device skipped\n"),
              std::string::npos);
    EXPECT_NE(log.find(" devices[4]: no \"Driver_Name\"; device skipped\n"), std::string::npos);
}

TEST_F(RegistryFixture, EmptyDeviceListStillStartsEverything) {
    use_config("{\"devices\":[],\"Conf\":{}}");
    // With no entries every start hook still runs, the web server last.
    ASSERT_TRUE(start_devices(test_table()));
    EXPECT_EQ(data_model().count_devices, 0);
    EXPECT_EQ(data_model().count_tags, 0);
    EXPECT_EQ(data_model().All_tags_of_opc.size(), 3u);
    EXPECT_EQ(calls.back(), "start_web_server running=1");
}

TEST_F(RegistryFixture, MalformedEntriesAreSkippedAndLogged) {
    // Four entries: one whose Params is an object, a valid one, one whose tags is a number, and a
    // bare string; only the second becomes a group.
    use_config("{\"devices\":[{\"Driver_Name\":\"ping\",\"Params\":{},\"tags\":[]}," +
               dev("ping", "ok", "[{\"Name\":\"a\"}]") +
               ",{\"Driver_Name\":\"ping\",\"Params\":[],\"tags\":5},\"text\"],\"Conf\":{}}");
    ASSERT_TRUE(start_devices(test_table()));
    auto& m = data_model();
    EXPECT_EQ(m.All_groups_OPC_UA[0].Group_id, 0);
    EXPECT_EQ(m.All_groups_OPC_UA[1].Group_id, 80001);
    EXPECT_EQ(m.All_groups_OPC_UA[2].Group_id, 0);
    EXPECT_EQ(m.All_groups_OPC_UA[3].Group_id, 0);
    // Only tag a of the valid entry is registered.
    EXPECT_EQ(m.count_tags, 1);
    std::string log = service_log();
    EXPECT_NE(log.find(" devices[0]: \"Params\" is not an array; device skipped\n"),
              std::string::npos);
    EXPECT_NE(log.find(" devices[2]: \"tags\" is not an array; device skipped\n"),
              std::string::npos);
    EXPECT_EQ(calls.back(), "start_web_server running=1");
}

TEST_F(RegistryFixture, DevicesThatIsNotAnArrayRunsWithNoDevices) {
    // A devices value that is not an array is logged, and the service still starts with zero
    // devices.
    use_config("{\"devices\":{\"a\":1},\"Conf\":{}}");
    ASSERT_TRUE(start_devices(test_table()));
    EXPECT_EQ(data_model().count_devices, 0);
    EXPECT_NE(service_log().find("\"devices\" is not an array"), std::string::npos);
    EXPECT_EQ(calls.back(), "start_web_server running=1");
}

TEST(DeviceParams, LaterDuplicateWinsAndTrueIsExact) {
    rapidjson::Document d;
    // A later duplicate overrides an earlier one. param_int parses the text "2". param_true wants
    // exactly the text True, so JSON true reads as false. A parameter without Value reads as an
    // empty text, and an absent one as no value.
    d.Parse(
        "{\"Params\":[{\"Name\":\"A\",\"Value\":\"1\"},{\"Name\":\"A\",\"Value\":\"2\"},"
        "{\"Name\":\"B\",\"Value\":true},{\"Name\":\"C\",\"Value\":\"True\"},{\"Name\":\"D\"},"
        "{\"Value\":\"x\"}]}");
    EXPECT_EQ(param_text(d, "A"), "2");
    EXPECT_EQ(param_int(d, "A"), 2);
    EXPECT_EQ(param_true(d, "B"), false);  // JSON true reads as "true"
    EXPECT_EQ(param_true(d, "C"), true);
    EXPECT_EQ(param_text(d, "D"), "");
    EXPECT_FALSE(param_text(d, "E").has_value());
}
