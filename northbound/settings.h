#pragma once
// Settings of the northbound connections: "Conf": {"Northbound": [ {...}, ... ]} of
// config_server.cfg. One reader serves the service and the configuration check, so both agree
// on every key, default and refusal.
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmord::northbound {

enum class Format { sparkplug_b, json };

struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string text;  // as configured, for status and logs (never carries a password)
};

struct ConnectionSettings {
    int index = 0;  // position in the "Northbound" array
    std::vector<BrokerUrl> brokers;
    Format format = Format::sparkplug_b;
    std::string group_id = "velmord";
    std::string edge_node_id;  // the host name when not given
    std::string client_id;     // empty: derived from group and edge node id
    std::string user;
    std::string password;  // never shown or logged
    int qos = 1;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    std::string primary_host_id;
    std::string topic_prefix = "velmord";
};

struct SettingsProblem {
    std::string where;  // JSON pointer, "/Conf/Northbound/0/Brokers/1"
    std::string text;
};

// Parses "Northbound" of the "Conf" object (null or absent: no connections). An entry that cannot
// run (no usable broker, a bad id) is left out with a problem; unknown keys and odd values are
// problems too, the entry keeps its defaults for them.
std::vector<ConnectionSettings> read_settings(const rapidjson::Value* conf,
                                              std::vector<SettingsProblem>* problems);

// "mqtt://host:port" or "mqtts://host:port" (port defaults 1883 / 8883; "tcp://" and "ssl://"
// are taken as synonyms). False with a reason otherwise.
bool parse_broker_url(const std::string& text, BrokerUrl& out, std::string& why);

// A topic level for an id (group, edge node, device): '/', '+', '#' and control characters
// become '_', so that a name can never add a level or a wildcard.
std::string topic_level(const std::string& id);

}  // namespace velmord::northbound
