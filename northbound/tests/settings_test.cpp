/*
 * Checks read_settings and its helpers against inline "Conf" JSON. It covers defaults when only
 * brokers are given, which broker URLs parse_broker_url accepts, and which entries are left out or
 * kept with a problem, and under which JSON pointer. It also checks that a password never appears
 * in problem text and which characters topic_level replaces. Each case parses a fresh document
 * through the read helper.
 */
#include <gtest/gtest.h>

#include "config/settings.h"
#include "northbound/settings.h"

namespace velmord::northbound {
namespace {

// Parses conf_json as the "Conf" object and clears problems first, so each case sees only its own.
std::vector<ConnectionSettings> read(const char* conf_json, std::vector<SettingsProblem>& problems) {
    rapidjson::Document d;
    d.Parse(conf_json);
    EXPECT_FALSE(d.HasParseError()) << conf_json;
    problems.clear();
    return read_settings(&d, &problems);
}

// Problems are matched by JSON pointer alone; the text is not checked.
bool has_problem(const std::vector<SettingsProblem>& ps, const std::string& where) {
    for (const auto& p : ps)
        if (p.where == where) return true;
    return false;
}

TEST(NorthboundSettings, DefaultsWithOnlyBrokers) {
    std::vector<SettingsProblem> ps;
    auto cs = read(R"({"Northbound":[{"Brokers":["mqtt://127.0.0.1:1884","mqtts://b.example:8883"],
                       "CA_file":"ca.pem"}]})", ps);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_TRUE(ps.empty()) << ps[0].where << " " << ps[0].text;
    const auto& c = cs[0];
    ASSERT_EQ(c.brokers.size(), 2u);
    EXPECT_EQ(c.brokers[0].host, "127.0.0.1");
    EXPECT_EQ(c.brokers[0].port, 1884);
    EXPECT_FALSE(c.brokers[0].tls);
    EXPECT_TRUE(c.brokers[1].tls);
    EXPECT_EQ(c.format, Format::sparkplug_b);
    EXPECT_EQ(c.group_id, "velmord");
    EXPECT_FALSE(c.edge_node_id.empty());  // the host name
    EXPECT_EQ(c.qos, 1);
    EXPECT_EQ(c.topic_prefix, "velmord");
}

// A bracketed IPv6 host loses its brackets. Port 0, port 65536, trailing letters in a port, user
// info, a path, another scheme and an empty host are all refused.
TEST(NorthboundSettings, BrokerUrls) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
    } cases[] = {
        {"mqtt://h", true, false, "h", 1883},
        {"mqtts://h", true, true, "h", 8883},
        {"tcp://h:1", true, false, "h", 1},
        {"mqtt://[::1]:1990", true, false, "::1", 1990},
        {"mqtt://h:0", false, false, "", 0},
        {"mqtt://h:65536", false, false, "", 0},
        {"mqtt://h:12x", false, false, "", 0},
        {"mqtt://user:pw@h", false, false, "", 0},
        {"mqtt://h/topic", false, false, "", 0},
        {"http://h", false, false, "", 0},
        {"mqtt://:1883", false, false, "", 0},
    };
    for (const auto& c : cases) {
        BrokerUrl u;
        std::string why;
        EXPECT_EQ(parse_broker_url(c.url, u, why), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(u.tls, c.tls) << c.url;
            EXPECT_EQ(u.host, c.host) << c.url;
            EXPECT_EQ(u.port, c.port) << c.url;
        } else {
            // Every refusal must give a reason.
            EXPECT_FALSE(why.empty()) << c.url;
        }
    }
}

TEST(NorthboundSettings, RefusedEntriesAndProblems) {
    struct Case {
        const char* conf;
        size_t connections;
        const char* where;
    } cases[] = {
        {R"({"Northbound":{}})", 0, "/Conf/Northbound"},
        {R"({"Northbound":[{}]})", 0, "/Conf/Northbound/0/Brokers"},
        {R"({"Northbound":[{"Brokers":["ftp://x"]}]})", 0, "/Conf/Northbound/0/Brokers/0"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Format":"xml"}]})", 0,
         "/Conf/Northbound/0/Format"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Group_id":"a/b"}]})", 0,
         "/Conf/Northbound/0/Group_id"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Edge_node_id":"n#"}]})", 0,
         "/Conf/Northbound/0/Edge_node_id"},
        {R"({"Northbound":[{"Brokers":["mqtts://x"]}]})", 0, "/Conf/Northbound/0/CA_file"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Cert_file":"c.pem"}]})", 0,
         "/Conf/Northbound/0/Key_file"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"QoS":2}]})", 1, "/Conf/Northbound/0/QoS"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Pasword":"p"}]})", 1,
         "/Conf/Northbound/0/Pasword"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Password":"p"}]})", 1,
         "/Conf/Northbound/0/Password"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Edge_node_id":"e"},
                           {"Brokers":["mqtt://y"],"Edge_node_id":"e"}]})", 2,
         "/Conf/Northbound/1/Edge_node_id"},
        {R"({"Northbound":[{"Brokers":["mqtt://x"],"Format":"json","Topic_prefix":"plant/site"}]})",
         1, ""},
    };
    for (const auto& c : cases) {
        std::vector<SettingsProblem> ps;
        auto cs = read(c.conf, ps);
        EXPECT_EQ(cs.size(), c.connections) << c.conf;
        if (*c.where)
            EXPECT_TRUE(has_problem(ps, c.where)) << c.conf;
        else
            EXPECT_TRUE(ps.empty()) << c.conf << ": " << ps[0].where << " " << ps[0].text;
    }
}

TEST(NorthboundSettings, PasswordNeverInProblems) {
    std::vector<SettingsProblem> ps;
    // Several bad values, such as User as an array and QoS as text, produce problems, and none of
    // them may quote the password.
    read(R"({"Northbound":[{"Brokers":["mqtt://x"],"User":["u"],"Password":"S3cret-pw","QoS":"x",
             "Format":"json","Primary_host_id":"h"}]})", ps);
    ASSERT_FALSE(ps.empty());
    for (const auto& p : ps) EXPECT_EQ(p.text.find("S3cret"), std::string::npos) << p.text;
}

TEST(NorthboundSettings, TopicLevel) {
    // '/', '+', '#' and a control character each become '_', while '.' and '_' stay as they are.
    EXPECT_EQ(topic_level("a/b+c#d\x01"), "a_b_c_d_");
    EXPECT_EQ(topic_level("Meter_1.2"), "Meter_1.2");
}

}  // namespace
}  // namespace velmord::northbound
