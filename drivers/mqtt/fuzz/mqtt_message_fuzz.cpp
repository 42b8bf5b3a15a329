// Fuzz target of the MQTT message handler: input is "topic\npayload", up to 1 MiB (the run
// script sets -max_len; a seed holds 300 000 nested brackets). One device holds a tag of
// every kind, with and without a JSON key and on wildcard filters; every message goes through
// the handler into the tag table, and the payload also through the written-payload builder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/tags.h"
#include "drivers/mqtt/mqtt.h"
#include "drivers/mqtt/mqtt_parse.h"
#include "drivers/mqtt/mqtt_text.h"

namespace {

using velmord::TMQTT_poll_arr;

TMQTT_poll_arr tag(const char* name, const char* topic, const char* type, const char* key = "",
                   const char* pt = "", const char* pf = "") {
    TMQTT_poll_arr t;
    t.Name = name;
    t.Topic_sub = topic;
    t.Type_tag = type;
    t.Json_key = key;
    t.Payload_true = pt;
    t.Payload_false = pf;
    return t;
}

bool set_up() {
    velmord::Tmqtt_poll p;
    p.Name_dev = "fuzz";
    p.IP_addr = "127.0.0.1";
    p.Port = 1883;
    p.tags = {tag("a", "t/a", "analog"),
              tag("aj", "t/aj", "analog", "temp"),
              tag("d", "t/d", "discrete", "", "ON", "OFF"),
              tag("dj", "t/dj", "discrete", "state", "ON", "OFF"),
              tag("s", "t/s", "string"),
              tag("sj", "t/sj", "string", "name"),
              tag("w", "t/+/temp", "analog", "temp"),
              tag("h", "#", "string"),
              tag("r", "t/r", "relay", "", "0", "1")};
    p.tag_count = static_cast<int32_t>(p.tags.size());
    // Device 1 parses payloads up to the largest input; device 2 refuses all but small ones.
    p.Max_payload = 1 << 21;
    velmord::mqtt_setup_device(0, p);  // the clients are never started
    p.Name_dev = "fuzz small";
    p.Max_payload = 64;
    velmord::mqtt_setup_device(1, p);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = set_up();
    (void)ready;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string topic(nl == std::string_view::npos ? std::string_view("t/a") : in.substr(0, nl));
    std::string_view payload = nl == std::string_view::npos ? in : in.substr(nl + 1);
    for (int32_t dev_no : {1, 2})
        velmord::mqtt_handle_message(dev_no, topic.c_str(), payload.data(),
                                     static_cast<int32_t>(payload.size()));
    velmord::MqttTagRule rule;
    rule.payload_true = std::string(payload.substr(0, payload.size() / 2));
    velmord::mqtt_written_payload(rule, velmord::kUaBoolean, true, 0.0);
    velmord::mqtt_config_to_utf8(payload);
    velmord::mqtt_utf8_to_cp1251(payload);
    return 0;
}
