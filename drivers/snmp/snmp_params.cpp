/*
 * Turns a device entry's JSON into a Tsnmp_poll and supplies the small parsers the driver applies
 * to its fields. snmp_read_params maps each "Params" item by name onto a field through text_field
 * and int_field, then copies each "tags" item in order. snmp_type_code and snmp_version_of turn
 * names into codes, falling back to a default for unknown names. snmp_parse_oid and
 * snmp_parse_hex_key turn text into OID arcs or key bytes and return nullopt on bad input.
 */
#include "drivers/snmp/snmp_params.h"

#include <charconv>

#include "config/settings.h"
#include "config/tags.h"

namespace velmord {

namespace {

// Returns the address of the string field named by a Params Name, or nullptr so the caller can try
// the integer fields. Names must match exactly.
std::string* text_field(Tsnmp_poll& d, const std::string& name) {
    if (name == "Name_dev") return &d.Name_dev;
    if (name == "Comment_rus") return &d.Comment_rus;
    if (name == "IP_addr") return &d.IP_addr;
    if (name == "Version") return &d.Version;
    if (name == "Community") return &d.Community;
    if (name == "Community_for_write") return &d.Community_for_write;
    if (name == "V3Flags") return &d.V3Flags;
    if (name == "V3Auth") return &d.V3Auth;
    if (name == "V3Priv") return &d.V3Priv;
    if (name == "User") return &d.User;
    if (name == "Password") return &d.Password;
    if (name == "AuthKey") return &d.AuthKey;
    if (name == "PrivPassword") return &d.PrivPassword;
    if (name == "PrivKey") return &d.PrivKey;
    if (name == "ContextName") return &d.ContextName;
    return nullptr;
}

// A name found in neither table is silently ignored by snmp_read_params.
int32_t* int_field(Tsnmp_poll& d, const std::string& name) {
    if (name == "Port") return &d.Port;
    if (name == "Timeout") return &d.Timeout;
    if (name == "Povtor_zapros") return &d.Povtor_zapros;
    if (name == "Max_zap_in_packet") return &d.Max_zap_in_packet;
    if (name == "Interval") return &d.Interval;
    return nullptr;
}

}  // namespace

Tsnmp_poll snmp_read_params(const rapidjson::Value& entry) {
    Tsnmp_poll d;
    const rapidjson::Value* params = json_member(entry, "Params");
    if (params != nullptr && params->IsArray()) {
        for (const auto& p : params->GetArray()) {
            const rapidjson::Value* n = json_member(p, "Name");
            // Items without a string Name are skipped. A repeated Name overwrites the earlier
            // value.
            if (n == nullptr || !n->IsString()) continue;
            std::string name(n->GetString(), n->GetStringLength());
            const rapidjson::Value* v = json_member(p, "Value");
            if (std::string* t = text_field(d, name)) {
                *t = json_as_text(v);
            } else if (int32_t* i = int_field(d, name)) {
                *i = json_as_int(v);
            }
        }
    }
    // Only negatives are raised to 1; an Interval of 0 stays 0.
    if (d.Interval < 0) d.Interval = 1;

    const rapidjson::Value* tags = json_member(entry, "tags");
    if (tags != nullptr && tags->IsArray()) {
        for (const auto& t : tags->GetArray()) {
            Tsnmp_poll_arr a;
            // A missing key gives an empty string. The tag is still kept, so positions in d.tags
            // match the array indexes.
            auto text = [&t](const char* key) {
                const rapidjson::Value* v = json_member(t, key);
                return v == nullptr ? std::string() : json_as_text(v);
            };
            a.Name = text("Name");
            a.OID = text("OID");
            a.Type_tag = text("Type_tag");
            d.tags.push_back(std::move(a));
        }
    }
    d.tag_count = static_cast<int32_t>(d.tags.size());
    return d;
}

int32_t snmp_type_code(const std::string& type_tag) {
    if (type_tag == "bool") return kUaBoolean;
    if (type_tag == "int32") return kUaInt32;
    if (type_tag == "uint32") return kUaUInt32;
    if (type_tag == "uint64") return kUaUInt64;
    if (type_tag == "string") return kUaString;
    // Any other name, including "double", an empty string or a differently cased "Int32", falls
    // back to kUaDouble.
    return kUaDouble;
}

SnmpVersion snmp_version_of(const std::string& version) {
    if (version == "ver_03") return SnmpVersion::v3;
    if (version == "ver_02") return SnmpVersion::v2c;
    // Any other text, including empty, gives v1.
    return SnmpVersion::v1;
}

std::optional<std::vector<uint32_t>> snmp_parse_oid(std::string_view text) {
    // Only one leading dot is dropped. With "..1", the first part is then empty and parsing fails.
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::vector<uint32_t> out;
    for (;;) {
        size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        uint32_t n = 0;
        // from_chars for uint32_t rejects a sign and values above 4294967295, and the end check
        // rejects trailing text. For example, "1.3.x" fails on "x".
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;
        }
        out.push_back(n);
        // The check comes after the push, so exactly 128 parts pass and the 129th fails.
        if (out.size() > 128) return std::nullopt;
        // A trailing dot, as in "1.3.", leaves an empty part on the next pass, which fails.
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

std::optional<std::string> snmp_parse_hex_key(std::string_view text) {
    // The prefix is stripped first, so "0x" alone yields no bytes and returns nullopt.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    int high = -1;
    for (char c : text) {
        // Separators are skipped anywhere, even between the two digits of one byte: "A:B" gives
        // the single byte 0xAB.
        if (c == ' ' || c == ':') continue;
        int v = nibble(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            // For example, "0x0A ff" gives the two bytes 0x0A and 0xFF.
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    // An odd number of hex digits, or no digits at all, is rejected.
    if (high >= 0 || out.empty()) return std::nullopt;
    return out;
}

}  // namespace velmord
