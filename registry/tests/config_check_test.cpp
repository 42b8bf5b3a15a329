// The configuration check's problems that show only across device entries, in "Conf" and in the
// files' text, each as a row: the configuration, and every problem it must raise (and no other).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "config/settings.h"
#include "registry/check.h"
#include "registry/driver_table.h"

namespace velmord {
namespace {

namespace fs = std::filesystem;

// Builds one ping device entry with a single tag; the name and IP are spliced into the JSON text
// as given, so a test can pass raw Windows-1251 bytes as the name.
std::string ping(const std::string& name, const std::string& ip = "127.0.0.1") {
    return R"({"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":")" + name +
           R"("}],"tags":[{"Name":"a","IP":")" + ip + R"("}]})";
}

// A Mercury 200 meter; /dev/null stands in for a serial port that exists (a character device).
std::string meter(const std::string& name, const std::string& address,
                  const std::string& port = "null", const std::string& speed = "9600") {
    // Params are in the order Name_dev, Address, Com_port, BaudRate, so the expected pointers
    // "/Params/2/Value" and "/Params/3/Value" below name the port and the speed. A bare "null" and
    // "/dev/null" are both used as forms of one port.
    return R"({"Driver_Name":"Mercury_200","Params":[{"Name":"Name_dev","Value":")" + name +
           R"("},{"Name":"Address","Value":")" + address + R"("},{"Name":"Com_port","Value":")" +
           port + R"("},{"Name":"BaudRate","Value":")" + speed + R"("}],"tags":[{"Number":0}]})";
}

// file and where must match a problem exactly; text only has to occur somewhere in the problem's
// text.
struct Expected {
    const char* file;
    const char* where;
    std::string text;  // part of the problem's text
};

// devices and conf are fragments without their brackets and braces; the loop wraps them into a
// whole config_server.cfg.
struct Row {
    const char* what;
    std::string devices;  // the elements of "devices"
    std::string conf;     // the members of "Conf"
    std::string ini;
    std::vector<Expected> problems;
};

// Problems in this file must also be advisory to match; problems in cnf.ini match whether advisory
// or not.
const char* kCfg = "config_server.cfg";
// A minimal cnf.ini with the web server off, which a row with no expected problems must pass
// without remarks.
const std::string kIni = "[UseWebServer]\nUseWebServer=0\n";

TEST(ConfigCheck, ProblemsAcrossEntriesAndFiles) {
    // "Щит 2", "Шит 2", "Сит 2" in Windows-1251: all three become the folder "Sit_2".
    const std::string shield = "\xD9\xE8\xF2 2", sheet = "\xD8\xE8\xF2 2", sit = "\xD1\xE8\xF2 2";
    // Each row lists every problem it must raise; a row with an empty list must raise none.
    const std::vector<Row> rows = {
        {"a clean pair", ping("A") + "," + meter("M", "1"), "", kIni, {}},
        {"device without tags",
         std::string(R"({"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"P"}],)") +
             R"("tags":[]},{"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Q"}]})",
         "",
         kIni,
         {{kCfg, "/devices/0", "no tags; the device publishes nothing"},
          {kCfg, "/devices/1", "no tags; the device publishes nothing"}}},
        {"the same entry twice under two names",
         ping("A") + "," + ping("B"),
         "",
         kIni,
         {{kCfg, "/devices/1", "the same device as /devices/0 (same driver and parameters)"}}},
        {"one meter twice: one port in both forms, one Address",
         meter("M1", "7", "null") + "," + meter("M2", "7", "/dev/null"),
         "",
         kIni,
         {{kCfg, "/devices/1", "the same device as /devices/0 (same line and Address)"}}},
        {"two speeds on one serial port",
         meter("M1", "1") + "," + meter("M2", "2", "/dev/null", "2400"),
         "",
         kIni,
         {{kCfg, "/devices/1/Params/3/Value",
           "BaudRate 2400 on /dev/null, where /devices/0 has 9600; one port runs at one speed"}}},
        {"misspelled Conf keys",
         ping("A"),
         R"("OPC_UA_Prot":4840,"opc_ua_use":true,"Colour":"red")",
         kIni,
         {{kCfg, "/Conf/OPC_UA_Prot", "unknown key \"OPC_UA_Prot\"; did you mean \"OPC_UA_Port\"?"},
          {kCfg, "/Conf/opc_ua_use", "did you mean \"OPC_UA_use\"?"},
          {kCfg, "/Conf/Colour", "unknown key \"Colour\"; it is ignored"}}},
        {"names that become one OPC UA folder",
         ping(shield) + "," + ping(sheet, "127.0.0.2") + "," + ping(sit, "127.0.0.3"),
         "",
         kIni,
         {{kCfg, "/devices/1/Params/0/Value",
           "device name \"" + sheet + "\" gives the OPC UA folder \"Sit_2\", as /devices/0 \"" +
               shield + "\" does"},
          {kCfg, "/devices/2/Params/0/Value", "gives the OPC UA folder \"Sit_2\""}}},
        {"a configuration saved as UTF-8",
         ping("\xD0\xA9\xD0\xB8\xD1\x82 2"),  // "Щит 2" in UTF-8
         "",
         kIni,
         {{kCfg, "file", "written in UTF-8; the service reads Windows-1251"}}},
        {"a serial port that does not exist, in both forms",
         meter("M1", "1", "ttyVelmordNone") + "," + meter("M2", "2", "/dev/ttyVelmordNone2"),
         "",
         kIni,
         {{kCfg, "/devices/0/Params/2/Value",
           "serial port /dev/ttyVelmordNone does not exist on this machine"},
          {kCfg, "/devices/1/Params/2/Value",
           "serial port /dev/ttyVelmordNone2 does not exist on this machine"}}},
        {"a port that is no serial port", meter("M1", "1", "/tmp"), "", kIni,
         {{kCfg, "/devices/0/Params/2/Value", "/tmp is not a serial port"}}},
        {"a comment after a value",
         ping("A"),
         "",
         "[pwd]\npwd=secret ; web password\n[UseWebServer]\nUseWebServer=1 # on\n"
         "[Port_WebServ]\nPort_WebServ=8888\n",
         {{"cnf.ini", "line 2",
           "the value of pwd seems to carry a comment (\"; web password\"); the whole "
           "\"secret ; web password\" is the value"},
          {"cnf.ini", "line 4", "the value of UseWebServer seems to carry a comment"}}},
    };
    // SCOPED_TRACE adds the row's label to any failure inside this iteration.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // For example devices "X" and conf "" give {"devices":[X],"Conf":{}}.
        const std::string cfg = "{\"devices\":[" + row.devices + "],\"Conf\":{" + row.conf + "}}";
        // Passing the full driver table checks each entry against its real driver rather than for
        // its shape only.
        ConfigCheck r = check_config_texts(&cfg, &row.ini, &driver_table());
        std::string lines;
        // Every problem found is collected as text so that each failure message can show the whole
        // result.
        for (const auto& p : r.problems) lines += p.line() + "\n";
        for (const Expected& e : row.problems) {
            bool found = false;
            // A problem matches only when its file, position and text fragment all agree with the
            // expected one.
            for (const auto& p : r.problems)
                // Every one of these is advisory: an upload with it is still taken.
                found = found || (p.file == e.file && p.where == e.where &&
                                  p.text.find(e.text) != std::string::npos &&
                                  (p.file != kCfg || p.advisory));
            EXPECT_TRUE(found) << e.where << ": " << e.text << "\ngot:\n" << lines;
        }
        // With each expected problem found, an equal count leaves no room for unexpected ones.
        EXPECT_EQ(r.problems.size(), row.problems.size()) << lines;
    }
}

// The README's cnf.ini example works when copied as it stands: its settings are read as the
// text beside them says, and the check finds nothing in it.
TEST(ConfigCheck, ReadmeIniExampleWorksCopiedVerbatim) {
    // Read in binary so the example reaches cnf.ini byte for byte, line endings included.
    std::ifstream in(std::string(VELMORD_SOURCE_DIR) + "/README.md", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string readme = ss.str();
    // The example is the first ini code block after the "### cnf.ini" heading; 7 is the length of
    // the opening fence with its newline.
    const size_t section = readme.find("### cnf.ini");
    ASSERT_NE(section, std::string::npos);
    const size_t open = readme.find("```ini\n", section);
    ASSERT_NE(open, std::string::npos);
    const size_t close = readme.find("```", open + 7);
    ASSERT_NE(close, std::string::npos);
    // For an opening fence at offset 100, the content starts at 107 and runs up to the closing
    // fence.
    const std::string ini = readme.substr(open + 7, close - open - 7);

    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "velmord-readme-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "cnf.ini", std::ios::binary) << ini;
    // An empty devices array and Conf, so every setting checked below comes from the copied ini.
    std::ofstream(dir / "config_server.cfg") << "{\"devices\":[],\"Conf\":{}}\n";
    // The install path is set to a name inside the temporary directory before the settings are
    // reset and loaded.
    set_install_path((dir / "velmord").string());
    reset_settings();
    load_config((dir / "config_server.cfg").string());
    const Settings& s = settings();
    // These expectations are what the text beside each setting in the README example says it does.
    EXPECT_EQ(s.Web_pwd, "change-me");
    EXPECT_TRUE(s.UseWebServer);
    EXPECT_EQ(s.Port_WebServ, 8888);
    EXPECT_FALSE(s.Save_Obmen_v_File);
    EXPECT_TRUE(s.Save_Short_log_to_file);

    // Any problem at all, advisory or not, fails the test and is printed in its file: position:
    // text form.
    ConfigCheck r = check_config_dir(dir.string(), &driver_table());
    for (const auto& p : r.problems) ADD_FAILURE() << p.line();
    // Settings are reset again so later tests in the process do not start from the README's
    // values.
    reset_settings();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmord
