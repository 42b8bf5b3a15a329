/*
 * Turns the "Northbound" list of the configuration into ConnectionSettings, reporting each problem
 * under a path like "/Conf/Northbound/0/QoS" instead of failing. parse_broker_url splits one
 * broker URL into TLS flag, host and port, and topic_level rewrites the characters an MQTT topic
 * level may not hold. read_settings checks each entry in turn. It skips entries whose brokers,
 * format, ids or TLS files cannot work, and only warns about settings that are ignored or risky.
 */
#include "northbound/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "config/settings.h"

namespace velmord::northbound {

namespace {

// The buffer starts zeroed and gethostname gets one byte less than its size, so the name always
// ends in a NUL; failure or an empty name gives "velmord".
std::string host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "velmord";
    return buf;
}

}  // namespace

// Works byte by byte and keeps the length. The cast to unsigned char keeps UTF-8 bytes (0x80 and
// up) from comparing below 0x20, so they stay as they are. Example: "line/1#a" becomes "line_1_a".
std::string topic_level(const std::string& id) {
    std::string out = id;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7F) c = '_';
    }
    return out;
}

// out is reset first, so on failure it holds only the text. why is set only when false is
// returned.
bool parse_broker_url(const std::string& text, BrokerUrl& out, std::string& why) {
    out = BrokerUrl{};
    out.text = text;
    std::string rest;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    auto starts = [&](const char* p) { return text.rfind(p, 0) == 0; };
    if (starts("mqtt://") || starts("tcp://")) {
        rest = text.substr(text.find("://") + 3);
    } else if (starts("mqtts://") || starts("ssl://")) {
        out.tls = true;
        rest = text.substr(text.find("://") + 3);
    } else {
        why = "does not start with mqtt:// or mqtts://";
        return false;
    }
    if (const size_t slash = rest.find('/'); slash != std::string::npos) {
        if (slash + 1 != rest.size()) {
            why = "has a path; a broker URL is scheme://host:port";
            return false;
        }
        rest.pop_back();
    }
    if (rest.find('@') != std::string::npos) {
        why = "carries a user; give \"User\" and \"Password\" instead";
        return false;
    }
    // The scheme's default port stays unless a valid port follows.
    out.port = out.tls ? 8883 : 1883;
    std::string host = rest;
    // For a bracketed IPv6 address the host is the text between the brackets. After ']' there may
    // be nothing or ':' and a port. "[::1]" and "[::1]:" both keep the default port.
    if (!rest.empty() && rest[0] == '[') {  // [v6]:port
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = "has no closing ']'";
            return false;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            why = "has text after the address";
            return false;
        }
        if (!rest.empty()) rest = rest.substr(1);
        if (!rest.empty()) {
            char* end = nullptr;
            // The *end check rejects trailing text, so "18a3" fails instead of giving 18.
            long p = std::strtol(rest.c_str(), &end, 10);
            if (*end != '\0' || p < 1 || p > 65535) {
                why = "has a port outside 1..65535";
                return false;
            }
            out.port = static_cast<int>(p);
        }
    } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        const std::string port = rest.substr(colon + 1);
        char* end = nullptr;
        // Unlike the bracketed form, an empty port after the colon is an error here; strtol is not
        // called then, so end is never read.
        long p = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
            why = "has a port outside 1..65535";
            return false;
        }
        out.port = static_cast<int>(p);
    }
    if (host.empty()) {
        why = "has no host";
        return false;
    }
    out.host = host;
    return true;
}

// problems may be null; the problems are then dropped. The result holds only the usable
// connections, in configuration order.
std::vector<ConnectionSettings> read_settings(const rapidjson::Value* conf,
                                              std::vector<SettingsProblem>* problems) {
    std::vector<ConnectionSettings> out;
    auto problem = [&](std::string where, std::string text) {
        if (problems) problems->push_back({std::move(where), std::move(text)});
    };
    const rapidjson::Value* list = conf ? json_member(*conf, "Northbound") : nullptr;
    // An absent or null "Northbound" means no connections and no problem.
    if (list == nullptr || list->IsNull()) return out;
    if (!list->IsArray()) {
        problem("/Conf/Northbound",
                std::string("is ") + json_type_name(*list) + ", not an array; nothing is published");
        return out;
    }
    // Unknown keys are reported but do not skip the connection.
    static const std::set<std::string> kKeys = {
        "Brokers",  "Format",  "Group_id", "Edge_node_id", "Client_id",       "User",
        "Password", "QoS",     "CA_file",  "Cert_file",    "Key_file",        "Primary_host_id",
        "Topic_prefix"};
    // Group/edge pairs of the Sparkplug connections accepted so far.
    std::set<std::string> edge_ids;
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
        const rapidjson::Value& e = (*list)[i];
        const std::string at = "/Conf/Northbound/" + std::to_string(i);
        if (!e.IsObject()) {
            problem(at, std::string("is ") + json_type_name(e) + ", not an object; skipped");
            continue;
        }
        ConnectionSettings s;
        // index is the entry's position in the array, even when earlier entries were skipped.
        s.index = static_cast<int>(i);
        for (auto it = e.MemberBegin(); it != e.MemberEnd(); ++it) {
            const std::string key(it->name.GetString(), it->name.GetStringLength());
            if (!kKeys.count(key)) problem(at + "/" + key, "unknown key; ignored");
        }
        // A text setting: absent or null keeps the default, anything but a text is a problem.
        auto text = [&](const char* key, std::string& field) {
            const rapidjson::Value* v = json_member(e, key);
            if (v == nullptr || v->IsNull()) return;
            if (!v->IsString()) {
                problem(at + "/" + key, std::string("is ") + json_type_name(*v) + ", not a text");
                return;
            }
            field.assign(v->GetString(), v->GetStringLength());
        };
        const rapidjson::Value* brokers = json_member(e, "Brokers");
        if (brokers == nullptr || !brokers->IsArray() || brokers->Empty()) {
            problem(at + "/Brokers",
                    brokers == nullptr ? std::string("missing; the connection is skipped")
                                       : "is not a list of broker URLs; the connection is skipped");
            continue;
        }
        // Each bad URL is ignored on its own; the connection goes on if at least one URL parses.
        for (rapidjson::SizeType b = 0; b < brokers->Size(); ++b) {
            const rapidjson::Value& u = (*brokers)[b];
            const std::string bat = at + "/Brokers/" + std::to_string(b);
            BrokerUrl url;
            std::string why;
            if (!u.IsString()) {
                problem(bat, std::string("is ") + json_type_name(u) + ", not a URL; ignored");
            } else if (!parse_broker_url(std::string(u.GetString(), u.GetStringLength()), url,
                                         why)) {
                problem(bat, "\"" + std::string(u.GetString(), u.GetStringLength()) + "\" " + why +
                                 "; ignored");
            } else {
                s.brokers.push_back(url);
            }
        }
        if (s.brokers.empty()) {
            problem(at + "/Brokers", "no usable broker URL; the connection is skipped");
            continue;
        }
        // A non-text Format is reported by text() and leaves the default sparkplug_b.
        std::string format = "sparkplug_b";
        text("Format", format);
        if (format == "json") {
            s.format = Format::json;
        } else if (format != "sparkplug_b") {
            problem(at + "/Format", "\"" + format + "\" is neither \"sparkplug_b\" nor \"json\"; "
                                    "the connection is skipped");
            continue;
        }
        text("Group_id", s.group_id);
        text("Edge_node_id", s.edge_node_id);
        text("Client_id", s.client_id);
        text("User", s.user);
        text("Password", s.password);
        text("CA_file", s.ca_file);
        text("Cert_file", s.cert_file);
        text("Key_file", s.key_file);
        text("Primary_host_id", s.primary_host_id);
        text("Topic_prefix", s.topic_prefix);
        // The host-name default comes before the id checks, so those checks see it.
        if (s.edge_node_id.empty()) s.edge_node_id = host_name();
        // Any value other than integer 0 or 1 is reported and leaves s.qos at its default. A valid
        // 0 is kept but warned about.
        if (const rapidjson::Value* q = json_member(e, "QoS"); q != nullptr && !q->IsNull()) {
            if (!q->IsInt() || (q->GetInt() != 0 && q->GetInt() != 1)) {
                problem(at + "/QoS", "is not 0 or 1; QoS 1 is used");
            } else {
                s.qos = q->GetInt();
                if (s.qos == 0)
                    problem(at + "/QoS",
                            "is 0: the broker acknowledges nothing, so changes sent while the "
                            "connection breaks are lost");
            }
        }
        // Group_id and Edge_node_id must be non-empty single topic levels. Topic_prefix may be
        // empty and may hold '/', since it can span levels, but not '+' or '#'. Example:
        // "plant/line1" passes as the prefix but skips the connection as Group_id.
        bool bad_id = false;
        for (auto [key, value] : {std::pair<const char*, const std::string*>{"Group_id", &s.group_id},
                                  {"Edge_node_id", &s.edge_node_id},
                                  {"Topic_prefix", &s.topic_prefix}}) {
            if (value->empty() && std::string(key) != "Topic_prefix") {
                problem(at + "/" + key, "is empty; the connection is skipped");
                bad_id = true;
            } else if (topic_level(*value) != *value &&
                       !(std::string(key) == "Topic_prefix" &&
                         value->find_first_of("+#") == std::string::npos)) {
                problem(at + "/" + key,
                        "contains '/', '+', '#' or a control character; the connection is "
                        "skipped");
                bad_id = true;
            }
        }
        if (bad_id) continue;
        // The JSON format has no group or edge node levels of its own, so its topics need a
        // prefix.
        if (s.format == Format::json && s.topic_prefix.empty()) {
            problem(at + "/Topic_prefix", "is empty; the connection is skipped");
            continue;
        }
        if (!s.primary_host_id.empty() && s.format == Format::json)
            problem(at + "/Primary_host_id", "is a Sparkplug setting; the JSON format ignores it");
        // Checked even for the JSON format, which ignores the setting.
        if (!s.primary_host_id.empty() && topic_level(s.primary_host_id) != s.primary_host_id) {
            problem(at + "/Primary_host_id",
                    "contains '/', '+', '#' or a control character; the connection is skipped");
            continue;
        }
        if (!s.password.empty() && s.user.empty())
            problem(at + "/Password", "given without \"User\"; it is not sent");
        bool any_tls = false;
        for (const auto& b : s.brokers) any_tls = any_tls || b.tls;
        if (!s.ca_file.empty() && !any_tls)
            problem(at + "/CA_file", "no broker URL is mqtts://; the file is not used");
        if (any_tls && s.ca_file.empty()) {
            problem(at + "/CA_file",
                    "missing while a broker URL is mqtts://: the broker's certificate cannot be "
                    "checked; the connection is skipped");
            continue;
        }
        // Both files or neither; with exactly one, the missing one is named in the path.
        if (s.cert_file.empty() != s.key_file.empty()) {
            problem(at + (s.cert_file.empty() ? "/Cert_file" : "/Key_file"),
                    "a client certificate needs both \"Cert_file\" and \"Key_file\"; the "
                    "connection is skipped");
            continue;
        }
        // Neither part can contain '/' after the checks above, so the joined key is unambiguous. A
        // duplicate is only warned about and is still published.
        const std::string id = s.group_id + "/" + s.edge_node_id;
        if (s.format == Format::sparkplug_b && !edge_ids.insert(id).second)
            problem(at + "/Edge_node_id",
                    "the same group and edge node id as an earlier connection: the two would "
                    "take over each other's session");
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace velmord::northbound
