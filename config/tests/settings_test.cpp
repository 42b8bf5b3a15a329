/*
 * Tests the settings loader end to end, plus the helpers it reads values with. Each loader test
 * builds a fresh ConfigDir, which points the install path at a new temporary directory and resets
 * the settings. It then writes config_server.cfg and/or cnf.ini there, calls load_config, and
 * inspects the process-wide settings() and the service log written beside those files. The JSON
 * conversion helpers and the INI value parsers are checked directly from case tables. Because
 * settings() is shared, every case constructs its own ConfigDir before loading, so nothing read by
 * an earlier case can leak into a later one.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/paths.h"
#include "registry/check.h"

using namespace velmord;
namespace fs = std::filesystem;

namespace {

// One isolated configuration directory per test or per case. The install path and the config file
// path both point inside it, and log() reads the service log from the same place.
struct ConfigDir {
    fs::path dir;
    ConfigDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal; each call yields a new directory.
        char tmpl[] = "/tmp/velmord-cfg-XXXXXX";
        dir = mkdtemp(tmpl);
        // The install path names "velmord" inside the directory, and it is set before the reset.
        // The tests then find cnf.ini and log_service.txt read and written in the same directory.
        set_install_path((dir / "velmord").string());
        reset_settings();
    }
    // Removes the directory together with everything the loader wrote there, including the service
    // log.
    ~ConfigDir() { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) {
        // Binary mode writes the text byte for byte, so single-byte characters and newlines reach
        // the loader unchanged. The temporary stream is flushed and closed at the end of the
        // statement.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Only the JSON path is passed; the ini tests show cnf.ini is found by the loader from the
    // install path.
    void load() { load_config((dir / "config_server.cfg").string()); }
    std::string log() const {
        // A missing log leaves the stream unopened, so nothing is copied and log() returns "",
        // which the silent cases compare against.
        std::ifstream in(dir / "log_service.txt", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Callers must check HasParseError themselves; the document is returned even when parsing failed.
rapidjson::Document parse(const char* text) {
    rapidjson::Document d;
    d.Parse(text);
    return d;
}

}  // namespace

// Each row gives one JSON form and how it reads as a bool, an int and a text. Numbers round to the
// nearest integer, half away from zero: 2.5 gives 3 and -2.5 gives -3. Any non-empty string is
// true, even "false". Only a string holding a whole decimal integer gives an int, so "4x" and
// "1.5" give 0. Objects and arrays are true and come back as compact JSON.
TEST(JsonConversion, AsBoolIntText) {
    struct Case {
        const char* json;  // value under key "v"; nullptr = absent
        bool as_bool;
        int32_t as_int;
        const char* as_text;
    } cases[] = {
        {nullptr, false, 0, ""},         {"null", false, 0, ""},      {"true", true, 1, "true"},
        {"false", false, 0, "false"},    {"0", false, 0, "0"},        {"7", true, 7, "7"},
        {"2.5", true, 3, "2.5"},         {"-2.5", true, -3, "-2.5"},  {"\"\"", false, 0, ""},
        {"\"false\"", true, 0, "false"}, {"\"42\"", true, 42, "42"},  {"\"-12\"", true, -12, "-12"},
        {"\"4x\"", true, 0, "4x"},       {"\"1.5\"", true, 0, "1.5"}, {"{}", true, 0, "{}"},
        {"[1,2]", true, 0, "[1,2]"},
    };
    for (const auto& c : cases) {
        // The absent row uses "{}", so json_member returns null for "v" and each helper must cope
        // with a null value.
        std::string doc = c.json ? std::string("{\"v\":") + c.json + "}" : "{}";
        auto d = parse(doc.c_str());
        ASSERT_FALSE(d.HasParseError()) << doc;
        const rapidjson::Value* v = json_member(d, "v");
        EXPECT_EQ(json_as_bool(v), c.as_bool) << doc;
        EXPECT_EQ(json_as_int(v), c.as_int) << doc;
        EXPECT_EQ(json_as_text(v), c.as_text) << doc;
    }
}

// As the cases show, an empty INI value keeps the default, while "1" and "1yes" are on and "true"
// and "0" are off. ini_int keeps the default unless the whole text is a decimal integer that fits
// in 32 bits, so "80x" and "99999999999" both give 8888.
TEST(IniValues, YesNoAndIntegerRules) {
    EXPECT_TRUE(ini_yes_no("1", false));
    EXPECT_TRUE(ini_yes_no("1yes", false));
    EXPECT_FALSE(ini_yes_no("true", true));
    EXPECT_FALSE(ini_yes_no("0", true));
    EXPECT_TRUE(ini_yes_no("", true));
    EXPECT_FALSE(ini_yes_no("", false));
    EXPECT_EQ(ini_int("8080", 8888), 8080);
    EXPECT_EQ(ini_int("abc", 8888), 8888);
    EXPECT_EQ(ini_int("80x", 8888), 8888);
    EXPECT_EQ(ini_int("", 8888), 8888);
    EXPECT_EQ(ini_int("-5", 8888), -5);
    EXPECT_EQ(ini_int("99999999999", 8888), 8888);
}

// Only the first line of the file is parsed, so the trailing text does not stop the load. Conf
// values are coerced: the text "false" reads as true, the number 12 becomes the password "12", and
// the text "4840" becomes port 4840. Device entries stay in Config_root with their bytes
// unchanged, and a good file writes no log line.
TEST(LoadConfig, ReadsConfSettingsAndKeepsSingleByteText) {
    ConfigDir cd;
    // "Счётчик" in Windows-1251.
    std::string name = "\xD1\xF7\xB8\xF2\xF7\xE8\xEA";
    cd.write(
        "config_server.cfg",
        "{\"devices\":[{\"Driver_Name\":\"ping\",\"Params\":[{\"Name\":\"Name_dev\",\"Value\":\"" +
            name +
            "\"}]}],\"Conf\":{\"OPC_UA_use\":true,\"OPC_UA_writable\":\"false\","
            "\"OPC_UA_by_pwd\":1,\"OPC_UA_username\":\"op\",\"OPC_UA_password\":12,"
            "\"OPC_UA_Port\":\"4840\"}}\nsecond line is never read\n");
    cd.load();
    auto& s = settings();
    EXPECT_TRUE(s.OPC_UA_use);
    EXPECT_TRUE(s.OPC_UA_writable);  // a non-empty text counts as true
    EXPECT_TRUE(s.OPC_UA_by_pwd);
    EXPECT_EQ(s.OPC_UA_username, "op");
    EXPECT_EQ(s.OPC_UA_password, "12");
    EXPECT_EQ(s.OPC_UA_Port, 4840);
    // Config_root keeps the whole parsed document. The value is read with its length so the bytes
    // are compared exactly, not only up to a terminator.
    const auto& dev = s.Config_root["devices"][0];
    std::string got(dev["Params"][0]["Value"].GetString(),
                    dev["Params"][0]["Value"].GetStringLength());
    EXPECT_EQ(got, name);
    EXPECT_EQ(cd.log(), "");
}

// Each text falls back to a default object with an empty "devices" array and OPC UA turned off.
// The first case is valid JSON but spans two lines; because only the first line is read, it fails
// like the others, and so does an empty file.
TEST(LoadConfig, FallsBackToTheDefaultDocument) {
    struct Case {
        const char* text;
        bool logged;  // a file that exists but does not parse is noted in the service log
    } cases[] = {
        {"{\"devices\":[],\n\"Conf\":{\"OPC_UA_use\":true}}", true},  // spread over lines
        {"{broken", true},
        {"{\"devices\":[]} trailing", true},
        {"", true},
    };
    for (const auto& c : cases) {
        ConfigDir cd;
        cd.write("config_server.cfg", c.text);
        // Set to true before the load so the check proves the fallback resets it, rather than
        // merely leaving it untouched.
        settings().OPC_UA_use = true;
        cd.load();
        auto& s = settings();
        EXPECT_FALSE(s.OPC_UA_use) << c.text;
        ASSERT_TRUE(s.Config_root.IsObject());
        EXPECT_TRUE(s.Config_root["devices"].IsArray());
        EXPECT_EQ(s.Config_root["devices"].Size(), 0u);
        std::string log = cd.log();
        if (c.logged) {
            EXPECT_NE(log.find("config_server.cfg: JSON parse error at offset "), std::string::npos)
                << c.text;
            // A failed file gives exactly one log line, not one per problem.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.text;
        }
    }
}

// With neither file present, every setting keeps its default, for example web port 8888 and OPC UA
// port 0. The log file is not even created.
TEST(LoadConfig, MissingFilesGiveDefaultsSilently) {
    ConfigDir cd;
    cd.load();
    auto& s = settings();
    EXPECT_FALSE(s.OPC_UA_use);
    EXPECT_EQ(s.OPC_UA_Port, 0);
    EXPECT_FALSE(s.UseWebServer);
    EXPECT_EQ(s.Port_WebServ, 8888);
    EXPECT_FALSE(s.Save_Obmen_v_File);
    EXPECT_FALSE(s.Save_Short_log_to_file);
    EXPECT_EQ(s.Web_pwd, "");
    EXPECT_EQ(cd.log(), "");
    EXPECT_FALSE(fs::exists(cd.dir / "log_service.txt"));
}

// Section and key names match in any case, and a key counts only inside the section of the same
// name. The password is the rest of the line with the surrounding spaces trimmed, and ';' and '#'
// are kept. A web port must lie in 1..65535, or the default 8888 stays.
TEST(LoadConfig, IniSettings) {
    struct Case {
        const char* ini;
        bool web;
        int32_t port;
        bool obmen, short_log;
        const char* pwd;
    } cases[] = {
        {"[UseWebServer]\nUseWebServer=true\n[Port_WebServ]\nPort_WebServ=abc\n", false, 8888,
         false, false, ""},
        {"[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=8081\n[pwd]\npwd=s3cret\n"
         "[Save_Obmen_v_File]\nSave_Obmen_v_File=1\n[Save_Short_log_to_file]\n"
         "Save_Short_log_to_file=1\n",
         true, 8081, true, true, "s3cret"},
        // Keys outside their own section are not the settings.
        {"[pwd]\nUseWebServer=1\n", false, 8888, false, false, ""},
        // Passwords are read whole, names in any case.
        {"[PWD]\nPwd = pa ;ss #1 \n[usewebserver]\nUSEWEBSERVER=1\n", true, 8888, false, false,
         "pa ;ss #1"},
        // A port outside 1..65535 keeps the default.
        {"[Port_WebServ]\nPort_WebServ=70000\n", false, 8888, false, false, ""},
        {"[Port_WebServ]\nPort_WebServ=0\n", false, 8888, false, false, ""},
        {"[Port_WebServ]\nPort_WebServ=65535\n", false, 65535, false, false, ""},
    };
    // No config_server.cfg is written here, so the JSON part takes its defaults silently and only
    // the ini values vary.
    for (const auto& c : cases) {
        ConfigDir cd;
        cd.write("cnf.ini", c.ini);
        cd.load();
        auto& s = settings();
        EXPECT_EQ(s.UseWebServer, c.web) << c.ini;
        EXPECT_EQ(s.Port_WebServ, c.port) << c.ini;
        EXPECT_EQ(s.Save_Obmen_v_File, c.obmen) << c.ini;
        EXPECT_EQ(s.Save_Short_log_to_file, c.short_log) << c.ini;
        EXPECT_EQ(s.Web_pwd, c.pwd) << c.ini;
    }
}

// The first block shows the security defaults for an empty Conf: both sign modes, offer_none on,
// untrusted certificates refused, 3650 certificate days and no extra hosts. The second block sets
// every key and reads each back unchanged.
TEST(LoadConfig, OpcUaSecuritySettingsAndTheirDefaults) {
    {
        // The inner scope destroys this ConfigDir, removing its directory, before the second one
        // is created.
        ConfigDir cd;
        cd.write("config_server.cfg", "{\"devices\":[],\"Conf\":{}}");
        cd.load();
        auto& s = settings();
        EXPECT_EQ(s.OPC_UA_security_policies, kDefaultSecurityPolicies);
        EXPECT_EQ(s.OPC_UA_security_modes, "Sign,SignAndEncrypt");
        EXPECT_TRUE(s.OPC_UA_offer_none);
        EXPECT_FALSE(s.OPC_UA_accept_untrusted_certificates);
        EXPECT_EQ(s.OPC_UA_certificate_days, 3650);
        EXPECT_EQ(s.OPC_UA_certificate_hosts, "");
    }
    ConfigDir cd;
    cd.write("config_server.cfg",
             "{\"devices\":[],\"Conf\":{\"OPC_UA_security_policies\":\"Basic256Sha256\","
             "\"OPC_UA_security_modes\":\"SignAndEncrypt\",\"OPC_UA_offer_none\":false,"
             "\"OPC_UA_accept_untrusted_certificates\":true,\"OPC_UA_certificate_days\":30,"
             "\"OPC_UA_certificate_hosts\":\"plant-gw,10.0.0.5\"}}");
    cd.load();
    auto& s = settings();
    EXPECT_EQ(s.OPC_UA_security_policies, "Basic256Sha256");
    EXPECT_EQ(s.OPC_UA_security_modes, "SignAndEncrypt");
    EXPECT_FALSE(s.OPC_UA_offer_none);
    EXPECT_TRUE(s.OPC_UA_accept_untrusted_certificates);
    EXPECT_EQ(s.OPC_UA_certificate_days, 30);
    EXPECT_EQ(s.OPC_UA_certificate_hosts, "plant-gw,10.0.0.5");
}

// Each refused port costs exactly one log line and falls back: the OPC UA port to 0, the web port
// to 8888. For example, the row with "-1" for both ports refuses both, giving two lines, port 0
// and port 8888.
TEST(LoadConfig, PortsOutsideTheRangeAreRefusedWithOneLogLine) {
    struct Case {
        const char* cfg_port;  // JSON text of Conf.OPC_UA_Port
        const char* ini_port;
        int32_t ua, web;
        int lines;
    } cases[] = {
        {"4840", "8081", 4840, 8081, 0},  {"70000", "8081", 0, 8081, 1},
        {"4840", "70000", 4840, 8888, 1}, {"-1", "-1", 0, 8888, 2},
        {"65536", "65536", 0, 8888, 2},
    };
    for (const auto& c : cases) {
        ConfigDir cd;
        cd.write("config_server.cfg",
                 std::string("{\"devices\":[],\"Conf\":{\"OPC_UA_Port\":") + c.cfg_port + "}}\n");
        cd.write("cnf.ini", std::string("[Port_WebServ]\nPort_WebServ=") + c.ini_port + "\n");
        cd.load();
        EXPECT_EQ(settings().OPC_UA_Port, c.ua) << c.cfg_port;
        EXPECT_EQ(settings().Port_WebServ, c.web) << c.ini_port;
        std::string log = cd.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.lines) << log;
        // The OPC UA message is checked only in rows where that port was refused. It quotes the
        // value as written in the file, for example 70000.
        if (c.ua != 4840 && c.lines > 0) {
            EXPECT_NE(log.find("Conf.OPC_UA_Port " + std::string(c.cfg_port) +
                               " is not a port number (1-65535); using 0"),
                      std::string::npos)
                << log;
        }
        // In these rows the web port ends at 8888 only when the ini value was refused, so this
        // branch always expects the cnf.ini message.
        if (c.web == 8888) {
            EXPECT_NE(log.find("cnf.ini: Port_WebServ " + std::string(c.ini_port) +
                               " is not a port number (1-65535); using 8888"),
                      std::string::npos)
                << log;
        }
    }
}

// The journal defaults are enabled, 100 ms flush, 7 days and 1024 MB, and Max_MB may be given as
// text. An out-of-range value keeps its default and writes one service-log line. The row with
// "no", an unknown key and "x" reports three problems in the check but only one log line. Any
// non-empty text for Enabled reads as true, and an array keeps all defaults with no log line.
TEST(LoadConfig, JournalSettingsDefaultsLimitsAndCheck) {
    struct Case {
        const char* journal;  // JSON text of Conf.Journal; nullptr: absent
        bool enabled;
        int flush_ms, days;
        int64_t max_mb;
        int log_lines;
        std::vector<std::string> problems;  // parts of the check's lines
    } cases[] = {
        {nullptr, true, 100, 7, 1024, 0, {}},
        {"{}", true, 100, 7, 1024, 0, {}},
        {R"({"Enabled":false})", false, 100, 7, 1024, 0, {}},
        {R"({"Flush_ms":250,"Retention_days":30,"Max_MB":"64"})", true, 250, 30, 64, 0, {}},
        {R"({"Flush_ms":5,"Max_MB":0})", true, 100, 7, 1024, 2,
         {"/Conf/Journal/Flush_ms: is 5, outside 10..60000",
          "/Conf/Journal/Max_MB: is 0, outside 1..1048576"}},
        {R"({"Enabled":"no","Retention":3,"Retention_days":"x"})", true, 100, 7, 1024, 1,
         {"/Conf/Journal/Enabled: is a text, not true or false; read as true", "unknown key \"Retention\"",
          "/Conf/Journal/Retention_days: is a text, not an integer"}},
        {"[1]", true, 100, 7, 1024, 0, {"/Conf/Journal: is an array, not an object"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal ? c.journal : "absent");
        ConfigDir cd;
        std::string cfg = std::string("{\"devices\":[],\"Conf\":{") +
                          (c.journal ? std::string("\"Journal\":") + c.journal : "") + "}}\n";
        cd.write("config_server.cfg", cfg);
        cd.write("cnf.ini", "[pwd]\npwd=x\n");
        cd.load();
        const auto& j = settings().Journal;
        EXPECT_EQ(j.enabled, c.enabled);
        EXPECT_EQ(j.flush_ms, c.flush_ms);
        EXPECT_EQ(j.retention_days, c.days);
        EXPECT_EQ(j.max_mb, c.max_mb);
        std::string log = cd.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.log_lines) << log;
        std::string ini = "[pwd]\npwd=x\n";
        // The check works on the texts themselves rather than the files, so it sees the same input
        // the load just read.
        ConfigCheck r = check_config_texts(&cfg, &ini, nullptr);
        std::string lines;
        for (const auto& p : r.problems)
            if (p.where.rfind("/Conf/Journal", 0) == 0) lines += p.line() + "\n";
        size_t n = 0;
        for (const auto& want : c.problems) {
            EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
            ++n;
        }
        // The number of kept lines must equal the number of expected parts, so any extra Journal
        // problem fails the case.
        EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), n) << lines;
    }
}
