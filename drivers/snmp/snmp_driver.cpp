// The SNMP driver's description for the driver table.
#include <iterator>

#include "config/device_params.h"
#include "config/settings.h"
#include "drivers/driver_record.h"
#include "drivers/snmp/snmp.h"

namespace velmord {

namespace {

// Serves as the driver's read_params through read_device_record. It reads the entry with the same
// defaults and rules that entry_problems sees, then hands the result to snmp_prepare_device.
TSnmpDevice read_prepared(const rapidjson::Value& entry) {
    return snmp_prepare_device(snmp_read_params(entry));
}

// What an accepted entry still gets wrong: settings that keep its requests from being made, and
// names the client does not know (it falls back to its own default for them).
std::vector<std::string> entry_problems(const rapidjson::Value& entry) {
    std::vector<std::string> out;
    const Tsnmp_poll p = snmp_read_params(entry);
    if (p.IP_addr.empty())
        out.push_back(param_position(entry, "IP_addr") +
                      ": no agent address (\"IP_addr\"); the tags stay bad");
    // The V3 name checks and the settings fault run only for "ver_03". Every other Version text
    // maps to v1 or v2c and skips them.
    if (snmp_version_of(p.Version) == SnmpVersion::v3) {
        // Choice holds a reference to a field of p, so the array must not outlive p; it lives only
        // inside this block.
        struct Choice {
            const char* param;
            const std::string& value;
            std::vector<const char*> known;
        };
        const Choice choices[] = {
            {"V3Flags", p.V3Flags, {"NoAuthNoPriv", "AuthNoPriv", "AuthPriv"}},
            {"V3Auth", p.V3Auth, {"AuthMD5", "AuthSHA1"}},
            {"V3Priv", p.V3Priv, {"PrivDES", "Priv3DES", "PrivAES"}},
        };
        for (const Choice& c : choices) {
            bool known = false;
            std::string list;
            // Tests membership and builds the quoted list in one pass. Matching is exact and
            // case-sensitive. For example, V3Auth "SHA" yields: is none of "AuthMD5", "AuthSHA1";
            // the default AuthMD5 is used.
            for (const char* k : c.known) {
                known = known || c.value == k;
                list += std::string(list.empty() ? "\"" : ", \"") + k + "\"";
            }
            if (!known)
                out.push_back(param_position(entry, c.param) + ": " + c.param + " \"" + c.value +
                              "\" is none of " + list + "; the default " + c.known[0] + " is used");
        }
        // An empty string from snmp_settings_fault means no fault; any other text is reported at
        // the Params level.
        if (std::string fault = snmp_settings_fault(p); !fault.empty())
            out.push_back("/Params: " + fault + "; the tags stay bad");
    }
    // The index in the path matches the tag's position in "tags", because snmp_read_params keeps
    // every tag in order, including tags with an empty OID.
    for (size_t i = 0; i < p.tags.size(); ++i)
        if (!snmp_parse_oid(p.tags[i].OID))
            out.push_back("/tags/" + std::to_string(i) + "/OID: \"" + p.tags[i].OID +
                          "\" is no numeric OID; the tag stays bad");
    return out;
}

}  // namespace

const TDriver& snmp_driver() {
    // The table entry is built once, on the first call, by a thread-safe static initializer; every
    // later call returns the same object.
    static const TDriver d = [] {
        TDriver t;
        t.name = "SNMP";
        t.folder = "snmp";
        t.drv_code = kDrvSnmp;
        t.read_params = read_device_record<read_prepared>;
        t.setup_device = setup_device_record<snmp_setup_device>;
        t.poll_device = snmp_poll_device;
        t.secret_params.assign(std::begin(kSnmpSecretParams), std::end(kSnmpSecretParams));
        for (const char* text : {"Name_dev", "Comment_rus", "IP_addr", "Version", "Community",
                                 "Community_for_write", "V3Flags", "V3Auth", "V3Priv", "User",
                                 "Password", "AuthKey", "PrivPassword", "PrivKey", "ContextName"})
            t.params.push_back({text, ParamKind::text});
        // Integer params carry a minimum and a maximum: Timeout up to 600000 ms, Interval up to
        // 86400 s.
        t.params.push_back({"Port", ParamKind::integer, 1, 65535});
        t.params.push_back({"Timeout", ParamKind::integer, 0, 600000});
        t.params.push_back({"Povtor_zapros", ParamKind::integer, 0, 100});
        t.params.push_back({"Max_zap_in_packet", ParamKind::integer, 1, 1000});
        t.params.push_back({"Interval", ParamKind::integer, 0, 86400});
        t.entry_problems = entry_problems;
        return t;
    }();
    return d;
}

}  // namespace velmord
