/*
 * Holds the process-wide Settings and fills them from two sources: the first line of the JSON
 * configuration file and the cnf.ini file beside it. load_config first restores the built-in
 * default document and replaces it only when the first line parses. It then reads the "Conf"
 * object through lenient converters that turn any JSON kind into a bool, an int or text.
 * Out-of-range ports, journal numbers and web limits are logged and replaced by their defaults
 * instead of stopping the start. reset_settings returns each field to its declared default and
 * Config_root to the default document.
 */
#include "config/settings.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "base/log.h"
#include "base/paths.h"
#include "config/ini_file.h"

namespace velmord {

Settings& settings() {
    // Function-local static: built on the first call, one instance for the process.
    static Settings s;
    return s;
}

void reset_settings() {
    auto& s = settings();
    s.OPC_UA_use = false;
    s.OPC_UA_writable = false;
    s.OPC_UA_by_pwd = false;
    s.OPC_UA_username.clear();
    s.OPC_UA_password.clear();
    s.OPC_UA_Port = 0;
    s.OPC_UA_allow_plain_password = false;
    s.OPC_UA_limits.clear();
    s.Journal = journal::Settings{};
    s.OPC_UA_security_policies = kDefaultSecurityPolicies;
    s.OPC_UA_security_modes = "Sign,SignAndEncrypt";
    s.OPC_UA_offer_none = true;
    s.OPC_UA_accept_untrusted_certificates = false;
    s.OPC_UA_certificate_days = 3650;
    s.OPC_UA_certificate_hosts.clear();
    s.Web_pwd.clear();
    s.UseWebServer = false;
    s.Port_WebServ = 8888;
    s.Save_Obmen_v_File = false;
    s.Save_Short_log_to_file = false;
    s.Web_header_timeout = 10;
    s.Web_idle_timeout = 30;
    s.Web_body_min_rate = 1024;
    s.Web_max_connections = 512;
    s.Web_max_connections_per_ip = 64;
    s.Config_root.SetObject();
    // Config_root becomes the default document, with an empty devices array and an empty Conf.
    s.Config_root.Parse(kDefaultConfigText);
}

const rapidjson::Value* json_member(const rapidjson::Value& obj, const char* key) {
    // A non-object in place of "Conf", such as an array or null, gives nullptr instead of reaching
    // FindMember, which requires an object.
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd()) return nullptr;
    return &it->value;
}

// What a JSON value is, for messages: "a number", "a text", ...
const char* json_type_name(const rapidjson::Value& v) {
    switch (v.GetType()) {
        case rapidjson::kNullType:
            return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return "a boolean";
        case rapidjson::kObjectType:
            return "an object";
        case rapidjson::kArrayType:
            return "an array";
        case rapidjson::kStringType:
            return "a text";
        case rapidjson::kNumberType:
            return "a number";
    }
    return "a value";
}

std::string json_to_text(const rapidjson::Value& v) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    v.Accept(w);
    // Compact JSON with no spaces: the array [1, 2] gives "[1,2]".
    return std::string(sb.GetString(), sb.GetSize());
}

bool json_as_bool(const rapidjson::Value* v) {
    if (v == nullptr || v->IsNull()) return false;
    if (v->IsBool()) return v->GetBool();
    // Any nonzero number is true, 0.5 included; any non-empty text is true, even "0" or "false".
    if (v->IsNumber()) return v->GetDouble() != 0.0;
    if (v->IsString()) return v->GetStringLength() != 0;
    return true;  // object or array
}

namespace {

int32_t clamp_to_int32(double d) {
    // NaN gives 0 and values beyond either end saturate; in between, the cast truncates toward
    // zero.
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
}

// Decimal integer text, optionally signed; nullopt-like flag when it is not one.
bool parse_decimal_int(const std::string& s, int32_t& out) {
    if (s.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    // A lone sign is not a number.
    if (i >= s.size()) return false;
    long long v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Stops once the magnitude passes 2147483648, the largest that fits after negation, so
        // long digit strings cannot overflow long long.
        if (v > 2147483648LL) return false;
    }
    if (neg) v = -v;
    // "+2147483648" passes the loop check but is refused here, while "-2147483648" is kept.
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

int32_t json_as_int(const rapidjson::Value* v) {
    if (v == nullptr || v->IsNull()) return 0;
    if (v->IsBool()) return v->GetBool() ? 1 : 0;
    if (v->IsInt()) return v->GetInt();
    // Non-int numbers are rounded half away from zero and saturated: 2.5 gives 3, and 1e12 gives
    // INT32_MAX.
    if (v->IsNumber()) return clamp_to_int32(std::round(v->GetDouble()));
    if (v->IsString()) {
        int32_t out = 0;
        // Text counts only as a plain decimal integer: " 12", "12.0" and text that overflows all
        // give 0.
        if (parse_decimal_int(std::string(v->GetString(), v->GetStringLength()), out)) return out;
        return 0;
    }
    return 0;
}

std::string json_as_text(const rapidjson::Value* v) {
    if (v == nullptr || v->IsNull()) return std::string();
    if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
    // Numbers, booleans, objects and arrays come back as compact JSON, so true gives "true".
    return json_to_text(*v);
}

bool ini_yes_no(const std::string& value, bool def) {
    if (value.empty()) return def;
    // Only a leading '1' means yes: "10" is yes, while "yes" and "true" are no.
    return value[0] == '1';
}

int32_t ini_int(const std::string& value, int32_t def) {
    int32_t out = 0;
    if (parse_decimal_int(value, out)) return out;
    // Text that is not a plain int32 decimal, such as "0x10" or "1 000", gives def.
    return def;
}

ConfigParse parse_config_first_line(const std::string& text, rapidjson::Document& doc) {
    ConfigParse r;
    // Only the text before the first CR or LF is parsed; the rest is ignored.
    size_t end = text.find_first_of("\r\n");
    std::string line = end == std::string::npos ? text : text.substr(0, end);
    // Single-byte text: parse as raw bytes, no transcoding, no validation.
    doc.Parse(line.c_str(), line.size());
    if (doc.HasParseError()) {
        r.ok = false;
        // The offset counts bytes within that first line.
        r.error_offset = doc.GetErrorOffset();
        r.error = rapidjson::GetParseError_En(doc.GetParseError());
        return r;
    }
    r.ok = true;
    return r;
}

namespace {

void log_config_problem(const std::string& text) {
    service_log_line(4, text);
}

// A port setting outside 1..65535 would be cut to 16 bits silently (70000 is 4464): it is
// refused with one log line and the default stays.
int32_t checked_port(int32_t value, int32_t def, const std::string& file, const std::string& name) {
    if (value >= 1 && value <= 65535) return value;
    log_config_problem(file + ": " + name + " " + std::to_string(value) +
                       " is not a port number (1-65535); using " + std::to_string(def));
    return def;
}

}  // namespace

void load_config(const std::string& config_path) {
    auto& s = settings();
    s.Config_root.SetObject();
    // The default document is in place before the file is opened, so a missing, unreadable or
    // malformed file leaves an empty devices array and an empty Conf; only the malformed case is
    // logged.
    s.Config_root.Parse(kDefaultConfigText);

    std::ifstream in(config_path, std::ios::binary);
    if (in) {
        std::string line;
        std::getline(in, line);
        // getline drops only the LF, so a CRLF file leaves a CR, which is removed here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        rapidjson::Document doc;
        ConfigParse r = parse_config_first_line(line, doc);
        if (r.ok) {
            // Swap puts the parsed document in place without copying it; doc, now holding the old
            // default, is dropped at the end of the block.
            s.Config_root.Swap(doc);
        } else {
            // The service still starts with no devices, but the operator must be able to
            // see why.
            log_config_problem(file_name_of(config_path) + ": JSON parse error at offset " +
                               std::to_string(r.error_offset) + ": " + r.error +
                               "; running with no devices");
        }
    }

    // With Conf missing or not an object, every get returns nullptr, and each setting takes what
    // its converter gives for nullptr: false, 0 or empty text.
    const rapidjson::Value* conf = json_member(s.Config_root, "Conf");
    auto get = [&](const char* key) -> const rapidjson::Value* {
        return conf ? json_member(*conf, key) : nullptr;
    };
    s.OPC_UA_use = json_as_bool(get("OPC_UA_use"));
    s.OPC_UA_writable = json_as_bool(get("OPC_UA_writable"));
    s.OPC_UA_by_pwd = json_as_bool(get("OPC_UA_by_pwd"));
    s.OPC_UA_username = json_as_text(get("OPC_UA_username"));
    s.OPC_UA_password = json_as_text(get("OPC_UA_password"));
    s.OPC_UA_Port = 0;
    // Port 0 when absent; a present value outside 1..65535 is logged and gives 0, including text
    // that does not parse and so reads as 0.
    if (get("OPC_UA_Port") != nullptr) {
        s.OPC_UA_Port = checked_port(json_as_int(get("OPC_UA_Port")), 0, file_name_of(config_path),
                                     "Conf.OPC_UA_Port");
    }
    s.OPC_UA_allow_plain_password = json_as_bool(get("OPC_UA_allow_plain_password"));
    s.OPC_UA_limits.clear();
    if (const rapidjson::Value* limits = get("OPC_UA_limits"); limits && limits->IsObject()) {
        // Unsigned 64-bit integers are kept exact as decimal text; other values, negative numbers
        // and fractions included, go through json_as_text. Members are kept in the object's order.
        for (auto it = limits->MemberBegin(); it != limits->MemberEnd(); ++it)
            s.OPC_UA_limits.emplace_back(
                std::string(it->name.GetString(), it->name.GetStringLength()),
                it->value.IsUint64() ? std::to_string(it->value.GetUint64())
                                     : json_as_text(&it->value));
    }
    // Absent keys keep their defaults.
    if (auto* v = get("OPC_UA_security_policies")) s.OPC_UA_security_policies = json_as_text(v);
    if (auto* v = get("OPC_UA_security_modes")) s.OPC_UA_security_modes = json_as_text(v);
    if (auto* v = get("OPC_UA_offer_none")) s.OPC_UA_offer_none = json_as_bool(v);
    // Reset from the file on each load, so an absent key means false, unlike offer_none above.
    s.OPC_UA_accept_untrusted_certificates =
        json_as_bool(get("OPC_UA_accept_untrusted_certificates"));
    if (auto* v = get("OPC_UA_certificate_days")) s.OPC_UA_certificate_days = json_as_int(v);
    s.OPC_UA_certificate_hosts = json_as_text(get("OPC_UA_certificate_hosts"));
    s.Journal = journal::Settings{};
    if (const rapidjson::Value* j = get("Journal"); j && j->IsObject()) {
        if (auto* v = json_member(*j, "Enabled")) s.Journal.enabled = json_as_bool(v);
        for (const auto& l : kJournalLimits) {
            const rapidjson::Value* v = json_member(*j, l.key);
            if (v == nullptr) continue;
            // json_as_int saturates, so a huge value such as 1e12 becomes INT32_MAX and is refused
            // by the range check instead of wrapping.
            int64_t n = json_as_int(v);
            if (n < l.lo || n > l.hi) {
                log_config_problem(file_name_of(config_path) + ": Conf.Journal." + l.key + " " +
                                   json_to_text(*v) + " is outside " + std::to_string(l.lo) +
                                   ".." + std::to_string(l.hi) + "; using the default");
                continue;
            }
            // Matched by name: a kJournalLimits entry without a branch here would be range-checked
            // and then ignored.
            if (std::string_view(l.key) == "Flush_ms") s.Journal.flush_ms = static_cast<int>(n);
            if (std::string_view(l.key) == "Retention_days")
                s.Journal.retention_days = static_cast<int>(n);
            if (std::string_view(l.key) == "Max_MB") s.Journal.max_mb = n;
        }
    }

    // A missing cnf.ini gives no values, so every cnf.ini setting below falls back to its default.
    const IniFile ini_file = IniFile::read(dir_of(config_path) + "cnf.ini");
    auto ini = [&](const char* name) -> std::string {
        // Each setting sits in a section named like its key, as in [pwd] with pwd=..., and names
        // match in any case.
        const std::string* v = ini_file.find(name, name);
        return v == nullptr ? std::string() : *v;
    };
    s.Web_pwd = ini("pwd");
    s.UseWebServer = ini_yes_no(ini("UseWebServer"), false);
    s.Port_WebServ = 8888;
    // An absent or non-numeric port keeps 8888 silently; only a parsed number outside 1..65535 is
    // logged.
    if (int32_t port = 0; parse_decimal_int(ini("Port_WebServ"), port)) {
        s.Port_WebServ = checked_port(port, 8888, "cnf.ini", "Port_WebServ");
    }
    s.Save_Obmen_v_File = ini_yes_no(ini("Save_Obmen_v_File"), false);
    s.Save_Short_log_to_file = ini_yes_no(ini("Save_Short_log_to_file"), false);
    // Out of range: one line in the service log, and the default stays.
    auto limit = [&](const char* key, int32_t def, int32_t lo, int32_t hi) {
        // An unparsable value also falls back to def without a log line; only a parsed number out
        // of range is logged. For example, Web_max_connections=8 is below 16, so 512 is used.
        int32_t v = ini_int(ini(key), def);
        if (v >= lo && v <= hi) return v;
        append_log_line(service_log_stamp(std::chrono::system_clock::now()) + " cnf.ini: " + key +
                            " " + ini(key) + " is outside " + std::to_string(lo) + ".." +
                            std::to_string(hi) + "; using " + std::to_string(def),
                        "log_service.txt");
        return def;
    };
    s.Web_header_timeout = limit("Web_header_timeout", 10, 1, 3600);
    s.Web_idle_timeout = limit("Web_idle_timeout", 30, 1, 3600);
    // 1 << 30 is 1073741824, the largest rate accepted; 0 turns the floor off.
    s.Web_body_min_rate = limit("Web_body_min_rate", 1024, 0, 1 << 30);
    s.Web_max_connections = limit("Web_max_connections", 512, 16, 4096);
    s.Web_max_connections_per_ip = limit("Web_max_connections_per_ip", 64, 1, 4096);
}

}  // namespace velmord
