// The driver table against the driver folders: every row has its folder with a README and a
// sample entry, and the registry takes every sample with the real drivers.
#include "registry/driver_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "registry/check.h"
#include "registry/registry.h"
#include "web/pages.h"

namespace velmord {
namespace {

namespace fs = std::filesystem;

// Source-tree driver folders, fixed at build time through the VELMORD_DRIVERS_DIR definition;
// every row's README.md and sample.json are looked up under it.
const fs::path kDriversDir = VELMORD_DRIVERS_DIR;

// Reads the whole file as bytes; a file that cannot be opened yields an empty text, which the
// tests read as a missing sample or as a service log with no lines.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The sample is found through the row's folder field, not through its name.
std::string sample_of(const TDriver& d) {
    return read_file(kDriversDir / d.folder / "sample.json");
}

// Each test runs against a fresh temporary program directory with reset settings, data model and
// polling state, so device groups and tags from one test never reach the next.
class DriverTableTest : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velmord-drivers-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so the path is taken from tmpl only after
        // the call; a null result stops the test before any global state is touched.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // The install path lies inside dir, so the service log the registry writes is read from
        // dir and removed with it.
        set_install_path((dir / "velmord").string());
        reset_settings();
        reset_data_model();
        reset_polling_state();
    }
    void TearDown() override {
        // Undoes the resets of SetUp and passes an empty list to set_active_drivers before the
        // directory is removed.
        reset_polling_state();
        reset_data_model();
        set_active_drivers({});
        fs::remove_all(dir);
    }
};

TEST_F(DriverTableTest, RowsAreDistinctAndComplete) {
    std::set<std::string> names;
    std::set<int32_t> codes;
    // An empty table would let every loop below pass without checking anything.
    ASSERT_FALSE(driver_table().empty());
    for (const TDriver& d : driver_table()) {
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(names.insert(d.name).second) << "name twice";
        // A code of 0 is not checked for duplicates, so any number of rows may carry it; each
        // nonzero code must belong to one row only.
        if (d.drv_code != 0) {
            EXPECT_TRUE(codes.insert(d.drv_code).second) << "code twice";
        }
        EXPECT_NE(d.read_params, nullptr);
        EXPECT_NE(d.setup_device, nullptr);
        // A polled driver needs its code on the devices it attaches; a write-back needs it on
        // the tags it takes writes for.
        if (d.poll_device || d.write_back_async) {
            EXPECT_NE(d.drv_code, 0);
        }
        EXPECT_TRUE(fs::is_regular_file(kDriversDir / d.folder / "README.md"));
    }
    // One unknown name makes the whole lookup throw, even though the other name is a row of the
    // table.
    EXPECT_THROW(drivers_named({"Mercury_200", "no such driver"}), std::invalid_argument);
}

// Every sample entry is one its driver accepts, and the registry sets all of them up together:
// one group per entry, every tag inside its group.
TEST_F(DriverTableTest, RegistryTakesEverySampleEntry) {
    // One configuration holds every sample in table order, so device position i belongs to row i;
    // with three rows the text becomes {"devices":[s0,s1,s2],"Conf":{}}.
    std::string cfg = "{\"devices\":[";
    for (size_t i = 0; i < driver_table().size(); ++i) {
        const TDriver& d = driver_table()[i];
        std::string sample = sample_of(d);
        ASSERT_FALSE(sample.empty()) << d.folder << "/sample.json";
        rapidjson::Document doc;
        // Each sample must be valid JSON on its own and name its row's driver before it is joined
        // to the others.
        ASSERT_FALSE(doc.Parse(sample.c_str()).HasParseError()) << d.folder;
        EXPECT_EQ(json_as_text(json_member(doc, "Driver_Name")), d.name);
        // The row's own reader must accept its sample and name the device; a refusal would throw
        // here and fail the test.
        TDeviceRecord rec = d.read_params(doc);
        EXPECT_FALSE(rec.Name_dev.empty()) << d.name;
        cfg += (i ? "," : "") + sample;
    }
    cfg += "],\"Conf\":{}}";
    // The joined text is parsed straight into the settings' configuration root, so start_devices
    // reads it without a configuration file.
    ASSERT_FALSE(settings().Config_root.Parse(cfg.c_str()).HasParseError());

    RegistryTable t;
    t.drivers = driver_table();
    // This table hook resets the polling state at the start of the device walk.
    t.before_walk.push_back(reset_polling_state);
    ASSERT_TRUE(start_devices(t));
    const DataModel& m = data_model();
    ASSERT_EQ(m.count_devices, static_cast<int32_t>(driver_table().size()));
    for (int32_t i = 0; i < m.count_devices; ++i) {
        const auto& g = m.All_groups_OPC_UA[static_cast<size_t>(i)];
        SCOPED_TRACE(driver_table()[static_cast<size_t>(i)].name);
        // Group ids are 80000 plus the device position, so the third sample's group is 80002.
        EXPECT_EQ(g.Group_id, 80000 + i);
        EXPECT_FALSE(g.Name.empty());
        EXPECT_GT(g.Tag_count, 0);
        int32_t tags = 0;
        // Tags are numbered from 1 to count_tags, slot 0 unused; counting them by Dev_pos checks
        // that every tag a group claims points back to that device.
        for (int32_t n = 1; n <= m.count_tags; ++n)
            if (m.All_tags_of_opc[static_cast<size_t>(n)].Dev_pos == static_cast<uint64_t>(i))
                ++tags;
        EXPECT_EQ(tags, g.Tag_count);
    }
    // An empty service log means no entry was refused, failed its set-up or was skipped.
    EXPECT_EQ(read_file(dir / "log_service.txt"), "");
    stop_devices(t);

    // The configuration page shows no value of a parameter the driver declares secret.
    const std::string page = web::config_page("/config.php");
    for (const TDriver& d : driver_table()) {
        rapidjson::Document doc;
        doc.Parse(sample_of(d).c_str());
        for (const auto& p : json_member(doc, "Params")->GetArray()) {
            const std::string name = json_as_text(json_member(p, "Name"));
            const std::string value = json_as_text(json_member(p, "Value"));
            const bool secret = is_secret_param(d.name, name);
            // A yes/no flag named like a password ("Use_Password") is hidden too, but its text
            // is no secret and shows up as other parameters' values.
            if (secret && (value == "True" || value == "False")) continue;
            // Both ways are checked: a secret value must be absent and every other value must
            // appear, so a parameter dropped from the page without being secret fails too.
            EXPECT_EQ(page.find("<td>" + value + "</td>") == std::string::npos, secret)
                << d.name << " " << name;
        }
    }
}

// The configuration check knows every parameter of every sample entry.
TEST_F(DriverTableTest, SamplesPassTheCheck) {
    // A minimal cnf.ini text with the web server off goes with each entry into the check.
    const std::string ini = "[UseWebServer]\nUseWebServer=0\n";
    for (const TDriver& d : driver_table()) {
        // The service reads the document from the first line only.
        std::string sample = sample_of(d);
        std::replace(sample.begin(), sample.end(), '\n', ' ');
        // The samples' serial port may be missing here: /dev/null, a character device, stands in.
        for (size_t at = sample.find("\"ttyUSB0\""); at != std::string::npos;
             at = sample.find("\"ttyUSB0\""))
            sample.replace(at, 9, "\"null\"");
        const std::string cfg = "{\"devices\":[" + sample + "],\"Conf\":{}}";
        // Each entry is checked alone against the real driver table, so its problems are reported
        // under /devices/0 of this one-entry text.
        ConfigCheck r = check_config_texts(&cfg, &ini, &driver_table());
        std::string lines;
        for (const auto& p : r.problems) lines += p.line() + "\n";
        EXPECT_TRUE(r.problems.empty()) << d.name << ":\n" << lines;
        // The single entry must be counted as one device.
        EXPECT_EQ(r.devices, 1) << d.name;
    }
}

// A wrong or missing parameter of a network driver is reported at its position, as the meters'
// are; the entry's other parameters raise nothing.
TEST_F(DriverTableTest, CheckReportsBadNetworkEntries) {
    // Entry prefixes stop after their last parameter, so each case appends its own parameters, the
    // closing ], and its tags.
    const std::string ping = R"({"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"P"})";
    const std::string ping_tag = R"("tags":[{"Name":"a","IP":"127.0.0.1"}]})";
    const std::string snmp = R"({"Driver_Name":"SNMP","Params":[{"Name":"Name_dev","Value":"S"},)"
                             R"({"Name":"IP_addr","Value":"127.0.0.1"})";
    const std::string snmp_tag = R"("tags":[{"Name":"a","OID":"1.3.6.1.2.1.1.3.0"}]})";
    const std::string v3 =
        R"(,{"Name":"Version","Value":"ver_03"},{"Name":"V3Auth","Value":"AuthSHA1"},)"
        R"({"Name":"V3Priv","Value":"PrivAES"},{"Name":"User","Value":"u"})";
    const std::string mqtt = R"({"Driver_Name":"mqtt","Params":[{"Name":"Name_dev","Value":"M"},)"
                             R"({"Name":"IP_addr","Value":"127.0.0.1"})";
    const std::string mqtt_tag = R"("tags":[{"Name":"a","Topic_sub":"x/y"}]})";
    // where is relative to /devices/0, and an empty where points at the entry itself; problems is
    // the exact number of problems the entry must raise.
    struct Case {
        std::string entry;
        const char* where;  // below /devices/0
        const char* text;   // part of the problem's text
        size_t problems = 1;
    };
    // Positions count Name_dev as parameter 0. Ping's first extra parameter is /Params/1. SNMP's
    // and mqtt's are /Params/2, after Name_dev and IP_addr. After the four v3 parameters at 2..5,
    // V3Flags sits at /Params/6.
    const Case cases[] = {
        {ping + R"(,{"Name":"Interval","Value":"30"}],)" + ping_tag, "/Params/1",
         "unknown parameter \"Interval\" for driver ping (names are case-sensitive: "
         "\"interval\")"},
        {ping + R"(,{"Name":"interval","Value":"30s"}],)" + ping_tag, "/Params/1/Value",
         "\"interval\" is \"30s\", not an integer"},
        {ping + R"(,{"Name":"interval","Value":100000}],)" + ping_tag, "/Params/1/Value",
         "\"interval\" is 100000, outside 0..86400"},
        {ping + R"(],"tags":[{"Name":"a","Timeout":5000}]})", "/tags/0",
         "no \"IP\"; the tag is always false"},
        {ping + R"(],"tags":[{"Name":"a","IP":"h","Timeout":"5s"}]})", "/tags/0/Timeout",
         "is 5s, not an integer"},
        {snmp + R"(,{"Name":"Port","Value":"0"}],)" + snmp_tag, "/Params/2/Value",
         "\"Port\" is 0, outside 1..65535"},
        {snmp + R"(,{"Name":"Max_zap_in_packet","Value":0}],)" + snmp_tag, "/Params/2/Value",
         "\"Max_zap_in_packet\" is 0, outside 1..1000"},
        {snmp + R"(,{"Name":"Timeout","Value":"1s"}],)" + snmp_tag, "/Params/2/Value",
         "\"Timeout\" is \"1s\", not an integer"},
        {snmp + R"(,{"Name":"community","Value":"x"}],)" + snmp_tag, "/Params/2",
         "unknown parameter \"community\" for driver SNMP (names are case-sensitive: "
         "\"Community\")"},
        {R"({"Driver_Name":"SNMP","Params":[{"Name":"Name_dev","Value":"S"}],)" + snmp_tag,
         "/Params", "no agent address (\"IP_addr\"); the tags stay bad"},
        {snmp + v3 + R"(,{"Name":"V3Flags","Value":"AuthPrv"}],)" + snmp_tag, "/Params/6/Value",
         "V3Flags \"AuthPrv\" is none of \"NoAuthNoPriv\", \"AuthNoPriv\", \"AuthPriv\""},
        {snmp + v3 +
             R"(,{"Name":"V3Flags","Value":"AuthPriv"},{"Name":"Password","Value":"short"},)"
             R"({"Name":"PrivPassword","Value":"long enough"}],)" +
             snmp_tag,
         "/Params", "Password is shorter than 8 characters; the tags stay bad"},
        {snmp + R"(],"tags":[{"Name":"a","OID":"1.3.x"}]})", "/tags/0/OID",
         "\"1.3.x\" is no numeric OID; the tag stays bad"},
        {mqtt + R"(,{"Name":"KeepAlive","Value":70000}],)" + mqtt_tag, "/Params/2/Value",
         "\"KeepAlive\" is 70000, outside 0..65535"},
        {mqtt + R"(,{"Name":"TLS","Value":true}],)" + mqtt_tag, "/Params/2/Value",
         "\"TLS\" is a boolean; only the text \"True\" turns it on, so it is off"},
        {mqtt + R"(,{"Name":"Password","Value":{"p":"w"}}],)" + mqtt_tag, "/Params/2/Value",
         "\"Password\" is an object, not a text"},
        {mqtt + R"(,{"Name":"Keepalive","Value":60}],)" + mqtt_tag, "/Params/2",
         "(names are case-sensitive: \"KeepAlive\")"},
        // Refused by the reader: said once, with the consequence.
        {mqtt + R"(,{"Name":"QoS","Value":"3"}],)" + mqtt_tag, "",
         "mqtt entry refused: MQTT QoS must be 0, 1 or 2", 1},
        {mqtt + R"(,{"Name":"Protocol","Value":"4"}],)" + mqtt_tag, "",
         "mqtt entry refused: MQTT Protocol must be"},
        {R"({"Driver_Name":"mqtt","Params":[{"Name":"Name_dev","Value":"M"}],)" + mqtt_tag,
         "/Params", "no broker address (\"IP_addr\"); the tags stay bad"},
        {mqtt + R"(],"tags":[{"Name":"a","Type_tag":"analog"}]})", "/tags/0",
         "no \"Topic_sub\"; the tag never gets a value"},
        {mqtt + R"(],"tags":[{"Name":"a","Topic_sub":"a/#/b"}]})", "/tags/0/Topic_sub",
         "\"a/#/b\" is no valid topic filter"},
        {mqtt + R"(],"tags":[{"Name":"a","Topic_sub":"a/+","Topic_pub":"b/#"}]})",
         "/tags/0/Topic_pub", "holds a wildcard: values written to the tag are not published"},
    };
    const std::string ini = "[UseWebServer]\nUseWebServer=0\n";
    // For each case a matching problem must exist and the count must match exactly, so a bad
    // parameter raises nothing beyond its own line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string cfg = "{\"devices\":[" + c.entry + "],\"Conf\":{}}";
        ConfigCheck r = check_config_texts(&cfg, &ini, &driver_table());
        std::string lines;
        bool found = false;
        for (const auto& p : r.problems) {
            lines += p.line() + "\n";
            // A match needs the configuration file's name, the full JSON position and the expected
            // text as a substring of the problem's text.
            found = found || (p.file == "config_server.cfg" &&
                              p.where == std::string("/devices/0") + c.where &&
                              p.text.find(c.text) != std::string::npos);
        }
        EXPECT_TRUE(found) << lines;
        EXPECT_EQ(r.problems.size(), c.problems) << lines;
    }
}

}  // namespace
}  // namespace velmord
