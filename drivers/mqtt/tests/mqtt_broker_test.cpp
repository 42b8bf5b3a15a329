// The MQTT driver against a real mosquitto broker on loopback: payload handling per tag kind,
// wildcard topics, lost and refused connections, TLS, protocol versions, write-back and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "config/settings.h"
#include "config/tags.h"
#include "drivers/mqtt/mqtt.h"
#include "drivers/mqtt/tests/test_broker.h"

namespace velmord {
namespace {

using namespace std::chrono_literals;
using mqtt_test::TestBroker;
using mqtt_test::TestPublisher;
using mqtt_test::wait_until;

std::mutex log_mutex;
std::vector<std::string> log_lines_seen;

void capture_log(int32_t, const std::string& text) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_lines_seen.push_back(text);
}

std::vector<std::string> logged() {
    std::lock_guard<std::mutex> g(log_mutex);
    return log_lines_seen;
}

size_t count_logged(const std::string& part) {
    auto lines = logged();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

TMQTT_poll_arr tag(const char* name, const char* topic, const char* type, const char* key = "",
                   const char* pt = "", const char* pf = "", const char* pub = "") {
    TMQTT_poll_arr t;
    t.Name = name;
    t.Topic_sub = topic;
    t.Type_tag = type;
    t.Json_key = key;
    t.Payload_true = pt;
    t.Payload_false = pf;
    t.Topic_pub = pub;
    return t;
}

Tmqtt_poll device(const char* name, int port, std::vector<TMQTT_poll_arr> tags) {
    Tmqtt_poll p;
    p.Name_dev = name;
    p.IP_addr = "127.0.0.1";
    p.Port = port;
    p.KeepAlive = 5;
    p.tags = std::move(tags);
    p.tag_count = static_cast<int32_t>(p.tags.size());
    return p;
}

TAll_tags_of_opc find_tag(const std::string& name) {
    for (const auto& t : snapshot_tags(1, data_model().count_tags))
        if (t.Name == name) return t;
    ADD_FAILURE() << "no tag " << name;
    return {};
}

bool good(const std::string& name) {
    return find_tag(name).Quality == kQualityGood;
}
bool bad(const std::string& name) {
    return find_tag(name).Quality == kQualityBad;
}

class MqttBroker : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        broker_ = new TestBroker(true);
        broker_->start();
    }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }
    void SetUp() override {
        if (!broker_->running()) broker_->start();
        stop_mqtt_clients();
        reset_data_model();
        {
            std::lock_guard<std::mutex> g(log_mutex);
            log_lines_seen.clear();
        }
        set_mqtt_log_sink(capture_log);
        data_model().Pollers_running = true;
    }
    void TearDown() override {
        stop_mqtt_clients();
        set_mqtt_log_sink(nullptr);
    }
    // Sets up the devices, starts their clients and waits until every subscription is in place.
    void start(std::vector<Tmqtt_poll> devices, bool wait_subscribed = true) {
        for (size_t i = 0; i < devices.size(); ++i)
            mqtt_setup_device(static_cast<int32_t>(i), devices[i]);
        start_mqtt_clients();
        if (!wait_subscribed) return;
        for (int32_t n = 1; n <= static_cast<int32_t>(devices.size()); ++n)
            ASSERT_TRUE(wait_until([&] { return mqtt_device_subscribed(n); }, 10s))
                << "device " << n << " not subscribed; log:\n"
                << broker_->log_text();
    }
    static TestBroker* broker_;
};
TestBroker* MqttBroker::broker_ = nullptr;

// Every payload rule, checked in order over one connection. A fence tag after each step makes
// sure the step's message has been handled before its outcome is checked.
TEST_F(MqttBroker, PayloadRulesPerTagKind) {
    start({device("Dev", broker_->port(),
                  {
                      tag("fence", "t/fence", "analog"),
                      tag("a", "t/a", "analog"),
                      tag("aj", "t/aj", "analog", "temp"),
                      tag("d", "t/d", "discrete", "", "ON", "OFF"),
                      tag("d0", "t/d0", "discrete", "", "0"),
                      tag("dj", "t/dj", "discrete", "state", "ON", "OFF"),
                      tag("s", "t/s", "string"),
                      tag("sj", "t/sj", "string", "name"),
                      tag("w", "t/+/temp", "analog"),
                      tag("h", "t/#", "string"),
                      tag("dup_a", "t/dup", "analog"),
                      tag("dup_s", "t/dup", "string"),
                      tag("relay", "t/r", "relay"),
                  })});
    TestPublisher pub(broker_->port());
    int fence = 0;
    auto step = [&](const std::string& topic, const std::string& payload) {
        pub.publish(topic, payload);
        ++fence;
        pub.publish("t/fence", std::to_string(fence));
        ASSERT_TRUE(
            wait_until([&] { return good("fence") && find_tag("fence").Value == fence; }, 5s))
            << "fence " << fence;
    };
    struct Expect {
        const char* topic;
        const char* payload;
        const char* tag;
        bool good;
        double value;
    } table[] = {
        {"t/a", "23.9", "a", true, 23.9},
        {"t/a", "23.9 C", "a", true, 23.9},
        {"t/a", "no digits", "a", false, 23.9},  // bad, value kept
        {"t/a", "-4", "a", true, -4},
        {"t/aj", R"({"temp":21.5})", "aj", true, 21.5},
        {"t/aj", R"({"hum":40})", "aj", true, 21.5},  // member missing: untouched
        {"t/aj", "21.7", "aj", false, 21.5},          // no JSON object: bad, value kept
        {"t/d", "ON", "d", true, 1},
        {"t/d", "OFF", "d", true, 0},
        {"t/d", "1", "d", true, 1},
        {"t/d", "sideways", "d", false, 1},
        {"t/d0", "0", "d0", true, 1},  // Payload_true "0" wins
        {"t/dj", R"({"state":"OFF"})", "dj", true, 0},
        {"t/dj", "ON", "dj", true, 0},  // no JSON object: untouched
        {"t/room1/temp", "19.5", "w", true, 19.5},
        {"t/room2/temp", "20.5", "w", true, 20.5},
        {"t/room2/hum", "55", "w", true, 20.5},  // does not match the filter
        {"t/r", "1", "relay", true, 1},          // any other Type_tag: on/off, Double
    };
    for (const auto& e : table) {
        SCOPED_TRACE(std::string(e.topic) + " " + e.payload);
        step(e.topic, e.payload);
        TAll_tags_of_opc t = find_tag(e.tag);
        EXPECT_EQ(t.Quality, e.good ? kQualityGood : kQualityBad);
        EXPECT_EQ(t.Value, e.value);
    }
    EXPECT_EQ(find_tag("relay").UA_type, static_cast<uint64_t>(kUaDouble));
    EXPECT_EQ(find_tag("d").UA_type, static_cast<uint64_t>(kUaBoolean));

    // Texts: kept in UTF-8 as they came; an empty payload marks the tag bad and keeps the text.
    step("t/s", "\xD0\x9D\xD0\xB0\xD1\x81\xD0\xBE\xD1\x81 2");  // "Насос 2" in UTF-8
    EXPECT_EQ(find_tag("s").Str_value, "\xD0\x9D\xD0\xB0\xD1\x81\xD0\xBE\xD1\x81 2");
    EXPECT_TRUE(good("s"));
    step("t/s", "");
    EXPECT_TRUE(bad("s"));
    EXPECT_EQ(find_tag("s").Str_value, "\xD0\x9D\xD0\xB0\xD1\x81\xD0\xBE\xD1\x81 2");
    step("t/sj", R"({"name":"pump"})");
    EXPECT_EQ(find_tag("sj").Str_value, "pump");
    step("t/sj", "pump 3");  // no JSON object: untouched
    EXPECT_EQ(find_tag("sj").Str_value, "pump");
    EXPECT_TRUE(good("sj"));
    // The multi-level wildcard saw the last message of the fence topic itself.
    EXPECT_EQ(find_tag("h").Str_value, std::to_string(fence));

    // Two tags on one topic each parse the same message their own way.
    step("t/dup", "7.25 kW");
    EXPECT_EQ(find_tag("dup_a").Value, 7.25);
    EXPECT_EQ(find_tag("dup_s").Str_value, "7.25 kW");
    // Comment: topic, two blanks, key.
    EXPECT_EQ(find_tag("aj").Comment, "t/aj  temp");
    EXPECT_EQ(find_tag("aj").Drv_code, kDrvMqtt);
    EXPECT_EQ(find_tag("aj").Mqtt_dev_no, 1u);
}

// A retained payload of 300 000 '[' used to overflow the parser's stack. Over Max_payload the
// tags of the topic turn bad with one line a minute; deep nesting under the limit is no JSON
// object; the device and its other tags go on.
TEST_F(MqttBroker, OversizedAndDeeplyNestedPayloads) {
    Tmqtt_poll p = device("Dev", broker_->port(),
                          {tag("fence", "t/fence", "analog"), tag("aj", "t/aj", "analog", "temp"),
                           tag("sj", "t/sj", "string", "name"), tag("other", "t/other", "analog")});
    p.Max_payload = 100000;
    TestPublisher pub(broker_->port());
    pub.publish("t/aj", std::string(300000, '['), true);
    start({p});
    int fence = 0;
    auto step = [&](const std::string& topic, const std::string& payload) {
        pub.publish(topic, payload);
        ++fence;
        pub.publish("t/fence", std::to_string(fence));
        ASSERT_TRUE(
            wait_until([&] { return good("fence") && find_tag("fence").Value == fence; }, 5s))
            << "fence " << fence;
    };
    step("t/other", "5");
    EXPECT_TRUE(bad("aj"));
    EXPECT_EQ(count_logged("tag aj: payload of 300000 bytes on t/aj is over Max_payload"), 1u);
    step("t/aj", R"({"temp":21.5})");
    EXPECT_TRUE(good("aj"));
    step("t/aj", std::string(300000, '{'));
    EXPECT_TRUE(bad("aj"));
    EXPECT_EQ(find_tag("aj").Value, 21.5);
    EXPECT_EQ(count_logged("over Max_payload"), 1u) << "one line per tag and minute";
    // Under the limit: too deep to be a JSON object.
    step("t/aj", R"({"temp":22})");
    step("t/aj", "{\"temp\":" + std::string(50000, '[') + std::string(50000, ']') + "}");
    EXPECT_TRUE(bad("aj"));
    EXPECT_EQ(find_tag("aj").Value, 22);
    step("t/sj", R"({"name":)" + std::string(90000, '[') + "}");
    step("t/sj", R"({"name":[[1]]})");
    EXPECT_EQ(find_tag("sj").Str_value, "[[1]]");
    step("t/other", "6");
    EXPECT_TRUE(good("other"));
    EXPECT_EQ(find_tag("other").Value, 6);
    EXPECT_TRUE(mqtt_device_connected(1));
}

// Tags are bad until the first message, bad while the broker is gone, and come back from the
// retained messages after the broker restarts, without restarting the client.
TEST_F(MqttBroker, BrokerStopAndRestart) {
    {
        TestPublisher pub(broker_->port());
        pub.publish("r/v", "12.5", true);
        pub.publish("r/never", "", true);  // clear any retained value
    }
    start({device("Dev", broker_->port(),
                  {tag("v", "r/v", "analog"), tag("n", "r/never", "analog")})});
    ASSERT_TRUE(wait_until([] { return good("v"); }, 5s));
    EXPECT_EQ(find_tag("v").Value, 12.5);
    EXPECT_TRUE(bad("n"));  // registered bad, no message yet

    auto stopped = std::chrono::steady_clock::now();
    broker_->stop();
    // KeepAlive 5 s: bad within 7.5 s at the latest (here at once, as the socket closes).
    ASSERT_TRUE(wait_until([] { return bad("v"); }, 7500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 7500ms);
    EXPECT_EQ(find_tag("v").Value, 12.5);
    EXPECT_FALSE(mqtt_device_connected(1));
    std::this_thread::sleep_for(1500ms);  // a retry or two against a closed port
    broker_->start();
    // Back-off 1, 2, 4 s...: the next attempt comes within 8 s of the restart.
    ASSERT_TRUE(wait_until([] { return good("v"); }, 20s));
    EXPECT_EQ(find_tag("v").Value, 12.5);
    EXPECT_EQ(count_logged("lost"), 1u);
    EXPECT_EQ(count_logged("cannot connect"), 1u) << "one line per kind of connect error";
}

// A broker that stops answering (but keeps the socket open) is noticed by the keep-alive.
TEST_F(MqttBroker, SilentBrokerDetectedByKeepAlive) {
    {
        TestPublisher pub(broker_->port());
        pub.publish("k/v", "3", true);
    }
    start({device("Dev", broker_->port(), {tag("v", "k/v", "analog")})});
    ASSERT_TRUE(wait_until([] { return good("v"); }, 5s));
    broker_->pause();
    auto paused = std::chrono::steady_clock::now();
    // The client pings after KeepAlive (5 s) of silence and gives up one KeepAlive later.
    bool went_bad = wait_until([] { return bad("v"); }, 13s);
    auto took = std::chrono::steady_clock::now() - paused;
    broker_->resume();
    ASSERT_TRUE(went_bad);
    EXPECT_LE(took, 12s);
    ASSERT_TRUE(wait_until([] { return good("v"); }, 20s));
}

// A wrong password: tags bad, one log line for the refusal however often the client retries,
// and neither user name nor password in any line.
TEST_F(MqttBroker, WrongPasswordRefusedOnceLogged) {
    {
        TestPublisher pub(broker_->port());  // listeners share one topic space
        pub.publish("p/v", "5", true);
    }
    Tmqtt_poll wrong = device("Wrong", broker_->pwd_port(), {tag("w", "p/v", "analog")});
    wrong.User = mqtt_test::kUser;
    wrong.Password = "not-the-password";
    Tmqtt_poll right = device("Right", broker_->pwd_port(), {tag("r", "p/v", "analog")});
    right.User = mqtt_test::kUser;
    right.Password = mqtt_test::kPassword;
    Tmqtt_poll anon = device("Anon", broker_->pwd_port(), {tag("a", "p/v", "analog")});
    start({wrong, right, anon}, false);
    ASSERT_TRUE(wait_until([] { return good("r"); }, 10s));
    EXPECT_EQ(find_tag("r").Value, 5);
    std::this_thread::sleep_for(4s);  // attempts at about 0, 1 and 3 s
    EXPECT_FALSE(mqtt_device_connected(1));
    EXPECT_FALSE(mqtt_device_connected(3));
    EXPECT_TRUE(bad("w"));
    EXPECT_TRUE(bad("a"));
    EXPECT_EQ(count_logged("MQTT Wrong: the broker refused"), 1u);
    EXPECT_EQ(count_logged("MQTT Anon: the broker refused"), 1u);
    std::string broker_log = broker_->log_text();
    size_t refusals = 0;
    for (size_t at = 0; (at = broker_log.find("not authorised", at)) != std::string::npos; ++at)
        ++refusals;
    EXPECT_GE(refusals, 4u) << "the clients kept retrying\n" << broker_log;
    for (const auto& l : logged()) {
        EXPECT_EQ(l.find(mqtt_test::kUser), std::string::npos) << l;
        EXPECT_EQ(l.find("not-the-password"), std::string::npos) << l;
        EXPECT_EQ(l.find(mqtt_test::kPassword), std::string::npos) << l;
    }
}

// TLS with the test CA connects and receives; a client that trusts another CA does not.
TEST_F(MqttBroker, TlsListener) {
    {
        TestPublisher pub(broker_->port());
        pub.publish("tls/v", "42", true);
    }
    Tmqtt_poll ok = device("Tls", broker_->tls_port(), {tag("ok", "tls/v", "analog")});
    ok.TLS = true;
    ok.CA_file = broker_->ca_file();
    Tmqtt_poll untrusted = device("Untrusted", broker_->tls_port(), {tag("no", "tls/v", "analog")});
    untrusted.TLS = true;
    untrusted.CA_file = broker_->other_ca_file();
    start({ok, untrusted}, false);
    ASSERT_TRUE(wait_until([] { return good("ok"); }, 10s)) << broker_->log_text();
    EXPECT_EQ(find_tag("ok").Value, 42);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(bad("no"));
    EXPECT_FALSE(mqtt_device_connected(2));
    EXPECT_LE(count_logged("MQTT Untrusted: cannot connect"), 1u);

    Tmqtt_poll missing = device("Missing", broker_->tls_port(), {tag("m", "tls/v", "analog")});
    missing.TLS = true;
    missing.CA_file = broker_->dir() + "/no-such-ca.pem";
    int32_t tags_before = data_model().count_tags;
    EXPECT_THROW(mqtt_setup_device(2, missing), std::runtime_error);
    EXPECT_EQ(data_model().count_tags, tags_before) << "nothing registered for a failed set-up";
}

// Protocol 3.1 ("MQIsdp") unless asked otherwise; 3.1.1 and 5 work as well.
TEST_F(MqttBroker, ProtocolVersions) {
    {
        TestPublisher pub(broker_->port());
        pub.publish("pv/v", "1.5", true);
    }
    struct Case {
        const char* protocol;
        const char* client_id;
        const char* broker_sees;  // mosquitto's connection line: p1 3.1, p2 3.1.1, p5 5
    } cases[] = {{"3.1", "velmord-p31", "(p1,"},
                 {"3.1.1", "velmord-p311", "(p2,"},
                 {"5", "velmord-p5", "(p5,"}};
    std::vector<Tmqtt_poll> devs;
    for (const auto& c : cases) {
        Tmqtt_poll d = device(c.client_id, broker_->port(), {tag(c.client_id, "pv/v", "analog")});
        d.ClientID = c.client_id;
        d.Protocol = c.protocol;
        devs.push_back(d);
    }
    start(devs);
    for (const auto& c : cases) {
        ASSERT_TRUE(wait_until([&] { return good(c.client_id); }, 5s)) << c.protocol;
        EXPECT_EQ(find_tag(c.client_id).Value, 1.5);
        std::string log = broker_->log_text();
        auto at = log.find(std::string(" as ") + c.client_id + " ");
        ASSERT_NE(at, std::string::npos) << c.protocol;
        EXPECT_NE(log.find(c.broker_sees, at), std::string::npos) << log.substr(at, 80);
    }
}

// Written values go out retained, QoS 0, to Topic_pub or else Topic_sub, answered Good; while
// disconnected they are answered BadNotConnected and not kept for later.
TEST_F(MqttBroker, WriteBack) {
    start({device("Dev", broker_->port(),
                  {tag("sw", "wb/sw/state", "discrete", "", "ON", "OFF", "wb/sw/set"),
                   tag("b", "wb/b", "discrete"), tag("sp", "wb/sp", "analog")})});
    EXPECT_EQ(mqtt_write_back(1, 0, kUaBoolean, true, 1.0), write_status::Good);
    EXPECT_EQ(mqtt_write_back(1, 1, kUaBoolean, true, 1.0), write_status::Good);
    EXPECT_EQ(mqtt_write_back(1, 2, kUaDouble, false, 21.5), write_status::Good);
    // Each message is retained: a subscriber that comes later still gets it.
    EXPECT_EQ(mqtt_test::subscribe_and_read(broker_->port(), "wb/sw/set", 1, 5s),
              std::vector<std::string>{"wb/sw/set ON"});
    EXPECT_EQ(mqtt_test::subscribe_and_read(broker_->port(), "wb/b", 1, 5s),
              std::vector<std::string>{"wb/b 1"});
    EXPECT_EQ(mqtt_test::subscribe_and_read(broker_->port(), "wb/sp", 1, 5s),
              std::vector<std::string>{"wb/sp 21.5"});
    mqtt_write_back(1, 0, kUaBoolean, false, 0.0);
    EXPECT_EQ(mqtt_test::subscribe_and_read(broker_->port(), "wb/sw/set", 1, 5s),
              std::vector<std::string>{"wb/sw/set OFF"});
    // Out of range.
    EXPECT_EQ(mqtt_write_back(1, 3, kUaDouble, false, 1.0), write_status::BadNodeIdUnknown);
    EXPECT_EQ(mqtt_write_back(2, 0, kUaDouble, false, 1.0), write_status::BadNodeIdUnknown);

    broker_->stop();
    ASSERT_TRUE(wait_until([] { return !mqtt_device_connected(1); }, 5s));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(mqtt_write_back(1, 2, kUaDouble, false, 99.0), write_status::BadNotConnected);
    broker_->start();
    ASSERT_TRUE(wait_until([] { return mqtt_device_connected(1); }, 20s));
    // Nothing written while disconnected was kept for later.
    EXPECT_EQ(mqtt_test::subscribe_and_read(broker_->port(), "wb/sp", 1, 3s),
              std::vector<std::string>{"wb/sp 21.5"});
}

// Stop: every client disconnected and freed within a second, also those waiting to retry, and
// no handler changes a tag afterwards.
// A network thread held up in a name lookup cannot be woken: the stop leaves it behind after
// its one-second wait instead of waiting for the name server.
TEST_F(MqttBroker, StopDoesNotWaitForASlowNameLookup) {
    static std::atomic<int> lookups{0};
    set_mqtt_before_connect_hook([] {
        if (lookups++ == 0) std::this_thread::sleep_for(2500ms);
    });
    start({device("Slow", broker_->port(), {tag("x", "sl/x", "analog")})}, false);
    ASSERT_TRUE(wait_until([] { return lookups.load() > 0; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    stop_mqtt_clients();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(mqtt_device_count(), 0);
    EXPECT_EQ(count_logged("MQTT Slow: still resolving the broker's name at the stop"), 1u);
    set_mqtt_before_connect_hook(nullptr);
    // The thread left behind ends by itself without connecting.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_FALSE(broker_->log_text().find("New client connected") != std::string::npos &&
                 count_logged("MQTT Slow: connected") > 0);
}

TEST_F(MqttBroker, StopIsQuickAndFinal) {
    start({device("Up", broker_->port(), {tag("u", "st/v", "analog")}),
           device("Down", mqtt_test::free_port(), {tag("d", "st/v", "analog")})},
          false);
    ASSERT_TRUE(wait_until([] { return mqtt_device_subscribed(1); }, 10s));
    std::this_thread::sleep_for(3500ms);  // the second device is in a back-off wait now
    auto t0 = std::chrono::steady_clock::now();
    stop_mqtt_clients();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(mqtt_device_count(), 0);
    double before = find_tag("u").Value;
    TestPublisher pub(broker_->port());
    pub.publish("st/v", "777");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(find_tag("u").Value, before);
    // Write-backs after the stop find no device.
    mqtt_write_back(1, 0, kUaDouble, false, 1.0);
}

}  // namespace
}  // namespace velmord
