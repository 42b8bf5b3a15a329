#pragma once
#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.h"

namespace velmord {

inline constexpr const char* kDefaultSecurityPolicies =
    "Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss";

// Everything read from "config_server.cfg" and "cnf.ini" at service start.
struct Settings {
    // "Conf" object of config_server.cfg
    std::atomic<bool> OPC_UA_use{false};  // cleared at run time when the server library is missing
    bool OPC_UA_writable = false;
    bool OPC_UA_by_pwd = false;
    std::string OPC_UA_username;
    std::string OPC_UA_password;
    int32_t OPC_UA_Port = 0;
    // Accept a user password sent unencrypted on the unsecured endpoint (off unless asked for).
    bool OPC_UA_allow_plain_password = false;
    // "OPC_UA_limits": {"key": number, ...}, handed to the server library as they are.
    std::vector<std::pair<std::string, std::string>> OPC_UA_limits;
    // Security of the OPC UA endpoints (see README): policies and modes offered beside None,
    // whether None is offered, whether unknown client certificates are let in, and the
    // validity and extra host names of the certificate the server creates.
    std::string OPC_UA_security_policies = kDefaultSecurityPolicies;
    std::string OPC_UA_security_modes = "Sign,SignAndEncrypt";
    bool OPC_UA_offer_none = true;
    bool OPC_UA_accept_untrusted_certificates = false;
    int32_t OPC_UA_certificate_days = 3650;
    std::string OPC_UA_certificate_hosts;
    // "Journal": {"Enabled", "Flush_ms", "Retention_days", "Max_MB"}: the change journal.
    journal::Settings Journal;

    // cnf.ini
    std::string Web_pwd;
    bool UseWebServer = false;
    int32_t Port_WebServ = 8888;
    bool Save_Obmen_v_File = false;
    bool Save_Short_log_to_file = false;
    // Limits of the web server (cnf.ini, same layout as the keys above).
    int32_t Web_header_timeout = 10;          // s for a request's headers to arrive
    int32_t Web_idle_timeout = 30;            // s without traffic before a connection closes
    int32_t Web_body_min_rate = 1024;         // bytes/s an upload must keep up; 0: no floor
    int32_t Web_max_connections = 512;        // all clients together
    int32_t Web_max_connections_per_ip = 64;  // one client address

    // The parsed configuration document.
    rapidjson::Document Config_root;
};

Settings& settings();
void reset_settings();

// The document used when the configuration file is missing or does not parse.
inline constexpr const char* kDefaultConfigText = "{ \"devices\" : [], \"Conf\" : {}}";

// Reads the configuration file at config_path and Program_dir + "cnf.ini".
void load_config(const std::string& config_path);

// Result of parsing the first line of a configuration document.
struct ConfigParse {
    bool ok = false;
    size_t error_offset = 0;
    std::string error;  // readable parse error when !ok
};
// Parses the first line of text into doc (bytes kept as they are).
ConfigParse parse_config_first_line(const std::string& text, rapidjson::Document& doc);

// Value conversions used for settings and device parameters.
bool json_as_bool(const rapidjson::Value* v);
int32_t json_as_int(const rapidjson::Value* v);
std::string json_as_text(const rapidjson::Value* v);
std::string json_to_text(const rapidjson::Value& v);
const char* json_type_name(const rapidjson::Value& v);  // "a number", "a text", ...  // compact JSON text of a value

// Member lookup that tolerates non-objects; nullptr when absent.
const rapidjson::Value* json_member(const rapidjson::Value& obj, const char* key);

// Limits of the "Conf.Journal" numbers, shared with the configuration check.
struct JournalLimit {
    const char* key;
    int64_t lo;
    int64_t hi;
};
inline constexpr JournalLimit kJournalLimits[] = {
    {"Flush_ms", 10, 60000}, {"Retention_days", 1, 3650}, {"Max_MB", 1, 1048576}};

// cnf.ini value rules.
bool ini_yes_no(const std::string& value, bool def);
int32_t ini_int(const std::string& value, int32_t def);

}  // namespace velmord
