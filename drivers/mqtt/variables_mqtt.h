#pragma once
// Parameters and tags of MQTT devices.
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "drivers/mqtt/mqtt_parse.h"

namespace velmord {

// Driver code on MQTT tags (routes OPC UA writes to the MQTT write-back).
inline constexpr int32_t kDrvMqtt = 204;

inline constexpr int32_t kMqttDefaultPort = 1883;
inline constexpr int32_t kMqttDefaultTlsPort = 8883;
inline constexpr int32_t kMqttDefaultKeepAlive = 60;
// Largest payload a tag takes, in bytes; a larger one makes the tags of its topic bad.
inline constexpr int32_t kMqttDefaultMaxPayload = 256 * 1024;

// One configured tag; texts as in the configuration (Windows-1251 or UTF-8).
struct TMQTT_poll_arr {
    std::string Name;
    std::string Topic_sub;
    std::string Topic_pub;
    std::string Type_tag;
    std::string Payload_true;
    std::string Payload_false;
    std::string Json_key;
};

struct TOutPointers_mqtt {
    int32_t first = 0;  // tag number
    int32_t second = 0;
};

// One broker connection.
struct Tmqtt_poll : TDriverSection {
    std::string Name_dev;
    std::string Comment_rus;
    std::string IP_addr;
    std::string User;
    std::string Password;
    std::string ClientID;
    int32_t KeepAlive = kMqttDefaultKeepAlive;
    int32_t Port = 0;  // 0: 1883, or 8883 with TLS
    std::vector<TMQTT_poll_arr> tags;
    int32_t tag_count = 0;
    std::vector<TOutPointers_mqtt> tag_map;

    // Optional: "3.1" (default, "MQIsdp"), "3.1.1" or "5".
    std::string Protocol = "3.1";
    // Optional TLS: server certificate checked against CA_file; client certificate and key when
    // the broker asks for them.
    bool TLS = false;
    std::string CA_file;
    std::string Cert_file;
    std::string Key_file;
    // Optional QoS of the subscriptions (0, 1 or 2).
    int32_t QoS = 0;
    // Optional payload size limit in bytes.
    int32_t Max_payload = kMqttDefaultMaxPayload;
};

// Reads "Params" and "tags" of a device entry; every entry starts from the defaults above.
// Throws DeviceRefused for a value the client cannot work with (unknown Protocol, QoS out
// of range, TLS without a readable CA_file, only one of Cert_file and Key_file).
Tmqtt_poll mqtt_read_params(const rapidjson::Value& entry);

// A file named in Params: a relative name is taken from the program directory (or from the
// directory a configuration check looks at).
std::string mqtt_program_file(const std::string& name);

// The reading rules of a tag, texts in UTF-8.
MqttTagRule mqtt_tag_rule(const TMQTT_poll_arr& tag);

}  // namespace velmord
