#pragma once
// SNMP device entries: the device record, the tag records and the reading of a configuration
// entry into them.
#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmord {

inline constexpr int32_t kSnmpDefaultPort = 161;
inline constexpr int32_t kSnmpDefaultTimeoutMs = 1000;
inline constexpr int32_t kSnmpDefaultRetries = 1;
inline constexpr int32_t kSnmpDefaultMaxPerPacket = 10;
inline constexpr int32_t kSnmpDefaultInterval = 10;
inline constexpr const char* kSnmpDefaultCommunity = "public";

// One OID of a device, in configuration order.
struct Tsnmp_poll_arr {
    std::string Name;
    std::string OID;       // dotted numeric form, as configured
    std::string Type_tag;  // "bool", "int32", "uint32", "uint64", "double", "string"
};

struct TOutPointers_p_snmp {
    int32_t first = 0;  // tag number
    int32_t second = 0;
};

// Parameters of one SNMP agent.
struct Tsnmp_poll {
    std::string Name_dev;
    std::string Comment_rus;
    std::string IP_addr;
    std::string Version;  // "ver_03" v3, "ver_02" v2c, anything else v1
    std::string Community = kSnmpDefaultCommunity;
    std::string Community_for_write;
    std::string V3Flags;  // "NoAuthNoPriv", "AuthNoPriv", "AuthPriv"
    std::string V3Auth;   // "AuthMD5", "AuthSHA1"
    std::string V3Priv;   // "PrivDES", "Priv3DES", "PrivAES"
    std::string User;
    std::string Password;
    std::string AuthKey;  // hex master key; used instead of Password when given
    std::string PrivPassword;
    std::string PrivKey;  // hex master key; used instead of PrivPassword when given
    std::string ContextName;
    int32_t Port = kSnmpDefaultPort;
    int32_t Timeout = kSnmpDefaultTimeoutMs;      // milliseconds per attempt
    int32_t Povtor_zapros = kSnmpDefaultRetries;  // retries after the first attempt
    int32_t Max_zap_in_packet = kSnmpDefaultMaxPerPacket;
    int32_t Interval = kSnmpDefaultInterval;  // seconds between cycles
    std::vector<Tsnmp_poll_arr> tags;
    int32_t tag_count = 0;
    std::vector<TOutPointers_p_snmp> tag_map;  // tag_count + 1 elements after set-up
};

// The parameters that hold credentials; pages and logs never show their values.
inline constexpr const char* kSnmpSecretParams[] = {"Community", "Community_for_write", "Password",
                                                    "AuthKey",   "PrivPassword",        "PrivKey"};

// Reads "Params" (later duplicates win) and "tags" of a device entry; every entry starts from the
// defaults above. A negative Interval becomes 1. Values are taken as they are: snmp_check_params
// says what a set-up has to mend or refuse.
Tsnmp_poll snmp_read_params(const rapidjson::Value& entry);

// The value type code of a Type_tag name; unknown names are double.
int32_t snmp_type_code(const std::string& type_tag);

enum class SnmpVersion { v1, v2c, v3 };
SnmpVersion snmp_version_of(const std::string& version);

// Dotted numeric OID ("1.3.6.1.2.1.1.3.0", a leading dot allowed) into sub-identifiers; nullopt
// when it is empty, has an empty or non-numeric part, a part above 2^32-1 or more than 128 parts.
std::optional<std::vector<uint32_t>> snmp_parse_oid(std::string_view text);

// Hex key text ("0x" prefix, spaces and colons allowed) into bytes; nullopt when it is not hex.
std::optional<std::string> snmp_parse_hex_key(std::string_view text);

}  // namespace velmord
