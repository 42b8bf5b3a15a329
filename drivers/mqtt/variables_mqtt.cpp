/*
 * Turns one device entry of the JSON configuration into a checked Tmqtt_poll. mqtt_read_params
 * copies each Params value that is present over the struct defaults, refuses inconsistent settings
 * with DeviceRefused, fills in port, keep-alive and payload-limit defaults, then copies every
 * tag's texts unchanged. mqtt_tag_rule converts one tag's texts to UTF-8 as an MqttTagRule, and
 * mqtt_program_file resolves relative file names.
 */
#include "drivers/mqtt/variables_mqtt.h"

#include <unistd.h>

#include <stdexcept>

#include "base/paths.h"
#include "config/device_params.h"
#include "config/settings.h"
#include "drivers/mqtt/mqtt_text.h"

namespace velmord {

namespace {

std::string tag_text(const rapidjson::Value& tag, const char* key) {
    const rapidjson::Value* v = json_member(tag, key);
    // An absent key gives an empty string.
    return v != nullptr ? json_as_text(v) : std::string();
}

void require_readable(const std::string& name, const char* what) {
    // An empty name passes; only Cert_file and Key_file can be empty here, since TLS without
    // CA_file is refused earlier.
    if (name.empty()) return;
    // A file that cannot be read refuses the device while its configuration is read, not at
    // connection time.
    if (access(mqtt_program_file(name).c_str(), R_OK) != 0)
        throw DeviceRefused(std::string("MQTT ") + what + " cannot be read");
}

}  // namespace

std::string mqtt_program_file(const std::string& name) {
    // A relative name is appended directly to params_file_dir(), e.g. "certs/ca.pem" becomes that
    // directory text followed by "certs/ca.pem".
    if (name.empty() || name[0] == '/') return name;
    return params_file_dir() + name;
}

Tmqtt_poll mqtt_read_params(const rapidjson::Value& entry) {
    Tmqtt_poll p;
    if (auto v = param_text(entry, "Name_dev")) p.Name_dev = *v;
    if (auto v = param_text(entry, "Comment_rus")) p.Comment_rus = *v;
    if (auto v = param_text(entry, "IP_addr")) p.IP_addr = *v;
    if (auto v = param_text(entry, "User")) p.User = *v;
    if (auto v = param_text(entry, "Password")) p.Password = *v;
    if (auto v = param_text(entry, "ClientID")) p.ClientID = *v;
    if (auto v = param_int(entry, "KeepAlive")) p.KeepAlive = *v;
    if (auto v = param_int(entry, "Port")) p.Port = *v;
    if (auto v = param_text(entry, "Protocol")) p.Protocol = *v;
    if (auto v = param_true(entry, "TLS")) p.TLS = *v;
    if (auto v = param_text(entry, "CA_file")) p.CA_file = *v;
    if (auto v = param_text(entry, "Cert_file")) p.Cert_file = *v;
    if (auto v = param_text(entry, "Key_file")) p.Key_file = *v;
    if (auto v = param_int(entry, "QoS")) p.QoS = *v;
    if (auto v = param_int(entry, "Max_payload")) p.Max_payload = *v;

    if (p.Protocol != "3.1" && p.Protocol != "3.1.1" && p.Protocol != "5")
        throw DeviceRefused("MQTT Protocol must be \"3.1\", \"3.1.1\" or \"5\"");
    if (p.QoS < 0 || p.QoS > 2) throw DeviceRefused("MQTT QoS must be 0, 1 or 2");
    // Files are checked for readability only when TLS is on; with TLS off, Cert_file and Key_file
    // must still come as a pair.
    if (p.TLS && p.CA_file.empty()) throw DeviceRefused("MQTT TLS needs CA_file");
    if (p.Cert_file.empty() != p.Key_file.empty())
        throw DeviceRefused("MQTT Cert_file and Key_file go together");
    if (p.TLS) {
        require_readable(p.CA_file, "CA_file");
        require_readable(p.Cert_file, "Cert_file");
        require_readable(p.Key_file, "Key_file");
    }
    // Port 0 or absent takes the default for the transport, e.g. TLS true gives 8883; the range
    // check after it refuses negative and oversized ports.
    if (p.Port == 0) p.Port = p.TLS ? kMqttDefaultTlsPort : kMqttDefaultPort;
    if (p.Port < 1 || p.Port > 65535) throw DeviceRefused("MQTT Port out of range");
    // libmosquitto takes 5 s as the shortest keep-alive; 0 would switch detection off.
    if (p.KeepAlive < 5) p.KeepAlive = 5;
    // Values are capped at 65535, the largest keep-alive that fits the protocol's 16-bit field.
    if (p.KeepAlive > 65535) p.KeepAlive = 65535;
    // Zero or negative limits fall back to 256 KiB.
    if (p.Max_payload < 1) p.Max_payload = kMqttDefaultMaxPayload;

    // An entry without tags leaves the list empty and tag_count 0.
    if (const rapidjson::Value* tags = entry_tags(entry)) {
        for (const auto& t : tags->GetArray()) {
            TMQTT_poll_arr a;
            a.Name = tag_text(t, "Name");
            a.Topic_sub = tag_text(t, "Topic_sub");
            a.Topic_pub = tag_text(t, "Topic_pub");
            a.Type_tag = tag_text(t, "Type_tag");
            a.Payload_true = tag_text(t, "Payload_true");
            a.Payload_false = tag_text(t, "Payload_false");
            a.Json_key = tag_text(t, "Json_key");
            p.tags.push_back(std::move(a));
        }
    }
    p.tag_count = static_cast<int32_t>(p.tags.size());
    return p;
}

MqttTagRule mqtt_tag_rule(const TMQTT_poll_arr& tag) {
    MqttTagRule r;
    // The tag kind comes from mqtt_kind_of on Type_tag; the other texts are converted from
    // configuration encoding to UTF-8.
    r.kind = mqtt_kind_of(tag.Type_tag);
    r.json_key = mqtt_config_to_utf8(tag.Json_key);
    r.payload_true = mqtt_config_to_utf8(tag.Payload_true);
    r.payload_false = mqtt_config_to_utf8(tag.Payload_false);
    return r;
}

}  // namespace velmord
