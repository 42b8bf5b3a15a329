/*
 * Checks the service's two configuration files, config_server.cfg (JSON read only from its first
 * line) and cnf.ini, and returns a ConfigCheck that lists problems, each with a file, a location,
 * a text and an advisory flag, together with device and tag counts. check_config_dir reads both
 * files from a directory and passes their texts to check_config_texts. That function parses the
 * JSON, runs a Checker over each devices entry in order and over the Conf object, then scans the
 * ini line by line, and finally compares the web and OPC UA ports. Checker keeps state across
 * entries (accepted devices, folder names, port speeds), so each entry is compared only with the
 * earlier ones. Checks that depend on a driver come from the DriverTable's parameter specs and
 * callbacks.
 */
#include "registry/check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/cp1251.h"
#include "base/translit.h"
#include "config/device_params.h"
#include "config/settings.h"
#include "northbound/settings.h"
#include "base/ascii.h"

namespace velmord {

namespace {

// These file names go into the file field of every problem, and check_config_dir also uses them to
// build the paths it reads.
const char* kCfg = "config_server.cfg";
const char* kIni = "cnf.ini";

// Inner quotes are not escaped; the result is meant for messages only.
std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// A decimal integer text, as the readers take it.
bool integer_text(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    // strtoll sets errno only on failure, so it is cleared first to tell an overflow (ERANGE)
    // apart from a success left over from an earlier call.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be used: "12abc" and "12 " fail, while " 12" and "+12" pass because
    // strtoll skips leading blanks and takes a sign.
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    out = v;
    return true;
}

// Every key the service reads from "Conf". A key the service does not know is most likely a
// misspelling of one of these, which then silently keeps its default.
const std::vector<std::string>& known_conf_keys() {
    // Built once on the first call. The list is compared case-sensitively with the keys of Conf in
    // check_config_texts.
    static const std::vector<std::string> keys = {
        "OPC_UA_use",
        "OPC_UA_writable",
        "OPC_UA_by_pwd",
        "OPC_UA_username",
        "OPC_UA_password",
        "OPC_UA_Port",
        "OPC_UA_allow_plain_password",
        "OPC_UA_limits",
        "OPC_UA_security_policies",
        "OPC_UA_security_modes",
        "OPC_UA_offer_none",
        "OPC_UA_accept_untrusted_certificates",
        "OPC_UA_certificate_days",
        "OPC_UA_certificate_hosts",
        "Northbound",
        "Journal",
    };
    return keys;
}

// Edits (insertions, deletions, substitutions) between a and b, case folded.
size_t edit_distance(const std::string& a, const std::string& b) {
    // Uses a single row of the usual dynamic-programming table: before step i, row[j] is the
    // distance between the first i-1 characters of x and the first j of y, and diag holds the
    // previous row's row[j-1]. For example, "prot" and "port" are 2 apart, with two substitutions.
    const std::string x = ascii_lower(a), y = ascii_lower(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[y.size()];
}

// The known key closest to key, when it is close enough to be what was meant.
std::string closest(const std::string& key, const std::vector<std::string>& known) {
    std::string best;
    // A distance of 3 or more gives an empty result. Because the test is strict, a tie keeps the
    // key that comes first in known.
    size_t best_d = 3;  // at most two edits
    for (const auto& k : known) {
        const size_t d = edit_distance(key, k);
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

// A parameter of an entry as its driver takes it: the later of two with one name.
const rapidjson::Value* entry_param(const rapidjson::Value& entry, const char* name, int& at) {
    // at is -1 when the parameter is absent or Params is not an array, and then the result is
    // null.
    const rapidjson::Value* params = json_member(entry, "Params");
    const rapidjson::Value* found = nullptr;
    at = -1;
    if (params == nullptr || !params->IsArray()) return nullptr;
    for (rapidjson::SizeType k = 0; k < params->Size(); ++k) {
        const rapidjson::Value& p = (*params)[k];
        // The loop does not stop at the first match, so the last match wins; two "Address" entries
        // at positions 1 and 4 give at = 4 and the second value.
        if (json_as_text(json_member(p, "Name")) == name) {
            found = json_member(p, "Value");
            at = static_cast<int>(k);
        }
    }
    return found;
}

// What the check remembers of an accepted device entry, to compare it with the later ones.
struct SeenDevice {
    // pos is the entry's index in "devices" and is used in messages that point back to it.
    size_t pos = 0;
    std::string name;      // "Name_dev"
    std::string identity;  // driver, every parameter but the name and the comment, the tags
    std::string line;      // the serial port or converter address, for meters with an "Address"
    std::string address;
};

// One Checker serves a whole check. r collects the results, and the three containers grow with
// each accepted device entry in order.
struct Checker {
    ConfigCheck r;
    std::vector<SeenDevice> seen_devices;
    std::map<std::string, std::string> folders;  // OPC UA folder name -> "/devices/N "name""
    struct PortSpeed {
        std::string speed;
        size_t pos;
    };
    std::map<std::string, PortSpeed> port_speeds;  // serial port -> first speed given for it
    // add records an error, and advise records the same thing with the advisory flag set.
    void add(const char* file, std::string where, std::string text) {
        r.problems.push_back({file, std::move(where), std::move(text)});
    }
    void advise(const char* file, std::string where, std::string text) {
        r.problems.push_back({file, std::move(where), std::move(text), true});
    }

    // A "Conf" boolean: the reader takes a text as true when it is not empty.
    void conf_bool(const rapidjson::Value* conf, const char* key) {
        // An absent key, a boolean or null is not reported; anything else is reported along with
        // how json_as_bool reads it.
        const rapidjson::Value* v = conf ? json_member(*conf, key) : nullptr;
        if (v == nullptr || v->IsBool() || v->IsNull()) return;
        add(kCfg, std::string("/Conf/") + key,
            std::string("is ") + json_type_name(*v) + ", not true or false; read as " +
                (json_as_bool(v) ? "true" : "false"));
    }

    // "Conf.Journal": an object of known keys, numbers within their limits.
    void journal(const rapidjson::Value* j) {
        // Absent is fine. Enabled must be a boolean; every other key must name an entry of
        // kJournalLimits, and the last matching entry supplies the limits.
        if (j == nullptr) return;
        if (!j->IsObject()) {
            add(kCfg, "/Conf/Journal",
                std::string("is ") + json_type_name(*j) +
                    ", not an object; the journal runs with its defaults");
            return;
        }
        for (auto it = j->MemberBegin(); it != j->MemberEnd(); ++it) {
            std::string key(it->name.GetString(), it->name.GetStringLength());
            std::string at = "/Conf/Journal/" + key;
            const rapidjson::Value& v = it->value;
            if (key == "Enabled") {
                if (!v.IsBool())
                    add(kCfg, at,
                        std::string("is ") + json_type_name(v) + ", not true or false; read as " +
                            (json_as_bool(&v) ? "true" : "false"));
                continue;
            }
            const JournalLimit* limit = nullptr;
            for (const auto& l : kJournalLimits)
                if (key == l.key) limit = &l;
            if (limit == nullptr) {
                add(kCfg, at,
                    "unknown key " + quoted(key) +
                        " (known: Enabled, Flush_ms, Retention_days, Max_MB)");
                continue;
            }
            // Accepts a JSON integer that fits int64 or a decimal text; a fraction such as 5.5 or
            // an unsigned value above INT64_MAX is reported as not an integer.
            int64_t n = 0;
            if (v.IsInt64())
                n = v.GetInt64();
            else if (!(v.IsString() && integer_text(v.GetString(), n))) {
                add(kCfg, at, std::string("is ") + json_type_name(v) + ", not an integer");
                continue;
            }
            // Both limits are inclusive.
            if (n < limit->lo || n > limit->hi)
                add(kCfg, at,
                    "is " + std::to_string(n) + ", outside " + std::to_string(limit->lo) + ".." +
                        std::to_string(limit->hi) + "; the default is used");
        }
    }

    void param(const std::string& at, const TDriver& drv, const std::string& name,
               const rapidjson::Value* value, std::map<std::string, int>& seen) {
        const TParamSpec* spec = nullptr;
        // Names match exactly; a name that matches only when case is ignored produces a hint in
        // the message about the unknown parameter.
        for (const auto& p : drv.params)
            if (name == p.name) spec = &p;
        if (spec == nullptr) {
            std::string hint;
            for (const auto& p : drv.params)
                if (ascii_lower(p.name) == ascii_lower(name))
                    hint = " (names are case-sensitive: " + quoted(p.name) + ")";
            add(kCfg, at, "unknown parameter " + quoted(name) + " for driver " + drv.name + hint);
            return;
        }
        // Reported only on the second occurrence, so a third one adds no further problem.
        if (++seen[name] == 2)
            add(kCfg, at, "parameter " + quoted(name) + " given again; the later one is used");
        // The occurrence was counted first, so a duplicate without a Value is still reported as a
        // duplicate.
        if (value == nullptr) {
            add(kCfg, at, "parameter " + quoted(name) + " has no \"Value\"");
            return;
        }
        switch (spec->kind) {
            case ParamKind::text:
                if (value->IsObject() || value->IsArray())
                    add(kCfg, at + "/Value",
                        quoted(name) + " is " + json_type_name(*value) + ", not a text");
                break;
            case ParamKind::yes_no: {
                if (value->IsString()) {
                    std::string t(value->GetString(), value->GetStringLength());
                    // Only the exact texts "True" and "False" pass; for example, "true" is flagged
                    // because it reads as off.
                    if (t != "True" && t != "False")
                        add(kCfg, at + "/Value",
                            quoted(name) + " is " + quoted(t) +
                                "; only \"True\" turns it on, so it is off");
                } else {
                    add(kCfg, at + "/Value",
                        quoted(name) + " is " + json_type_name(*value) +
                            "; only the text \"True\" turns it on, so it is off");
                }
                break;
            }
            case ParamKind::integer: {
                int64_t v = 0;
                bool ok = false;
                if (value->IsInt64()) {
                    v = value->GetInt64();
                    ok = true;
                } else if (value->IsUint64()) {
                    v = INT64_MAX;
                    ok = true;
                } else if (value->IsString()) {
                    ok = integer_text(std::string(value->GetString(), value->GetStringLength()), v);
                }
                if (!ok) {
                    add(kCfg, at + "/Value",
                        quoted(name) + " is " +
                            (value->IsString() ? quoted(value->GetString())
                                               : json_type_name(*value)) +
                            ", not an integer");
                } else if (spec->min != spec->max && (v < spec->min || v > spec->max)) {
                    add(kCfg, at + "/Value",
                        quoted(name) + " is " + std::to_string(v) + ", outside " +
                            std::to_string(spec->min) + ".." + std::to_string(spec->max));
                }
                break;
            }
        }
    }

    // Runs the shape checks, the driver lookup, the parameter checks, read_params and
    // entry_problems in that order. Every early return skips the counting and across_devices, so a
    // skipped entry never takes part in duplicate checks.
    void device(size_t i, const rapidjson::Value& entry, const DriverTable* drivers) {
        const std::string at = "/devices/" + std::to_string(i);
        if (!entry.IsObject()) {
            add(kCfg, at,
                std::string("device entry is ") + json_type_name(entry) +
                    ", not an object; skipped");
            return;
        }
        const rapidjson::Value* dn = json_member(entry, "Driver_Name");
        if (dn == nullptr) {
            add(kCfg, at, "no \"Driver_Name\"; the entry is skipped");
            return;
        }
        const std::string name = json_as_text(dn);
        const TDriver* drv = drivers ? driver_by_name(*drivers, name) : nullptr;
        // Without a driver table, an entry that has a Driver_Name is counted and nothing more
        // about it is checked.
        if (drivers == nullptr) {
            r.devices += 1;
            return;
        }
        if (drv == nullptr) {
            // Builds a comma-separated list of every driver name for the message, plus a hint when
            // a name differs only in case.
            std::string known, hint;
            for (const auto& d : *drivers) {
                known += std::string(known.empty() ? "" : ", ") + d.name;
                if (ascii_lower(d.name) == ascii_lower(name))
                    hint = "; names are case-sensitive: " + quoted(d.name);
            }
            add(kCfg, at + "/Driver_Name",
                "unknown driver " + quoted(name) + hint + " (known: " + known +
                    "); the entry is skipped");
            return;
        }
        const rapidjson::Value* params = json_member(entry, "Params");
        if (params != nullptr && !params->IsArray()) {
            add(kCfg, at + "/Params", "\"Params\" is not an array; the entry is skipped");
            return;
        }
        const rapidjson::Value* tags = json_member(entry, "tags");
        if (tags != nullptr && !tags->IsArray()) {
            add(kCfg, at + "/tags", "\"tags\" is not an array; the entry is skipped");
            return;
        }
        // Parameters are checked one by one only when the driver declares specs; otherwise any
        // names pass.
        if (params != nullptr && !drv->params.empty()) {
            std::map<std::string, int> seen;
            for (rapidjson::SizeType k = 0; k < params->Size(); ++k) {
                const rapidjson::Value& p = (*params)[k];
                const std::string pat = at + "/Params/" + std::to_string(k);
                const rapidjson::Value* n = json_member(p, "Name");
                if (!p.IsObject() || n == nullptr || !n->IsString()) {
                    add(kCfg, pat, "parameter without a text \"Name\"; ignored");
                    continue;
                }
                param(pat, *drv, std::string(n->GetString(), n->GetStringLength()),
                      json_member(p, "Value"), seen);
            }
        }
        // The driver's own reader is run only to see whether it refuses the entry: a thrown
        // exception becomes a problem, and the entry is then not counted.
        if (drv->read_params != nullptr) {
            try {
                drv->read_params(entry);
            } catch (const std::exception& e) {
                add(kCfg, at, std::string(drv->name) + " entry refused: " + e.what());
                return;
            }
        }
        if (drv->entry_problems != nullptr) {
            // A problem text may start with '~' (advisory) and then "/path: text". For example,
            // "~/Params/2: too big" is recorded as advisory at at + "/Params/2" with the text "too
            // big". A text without a leading '/' or without ": " is recorded whole at at.
            for (std::string p : drv->entry_problems(entry)) {
                // A leading '~' marks an advisory problem (see ConfigProblem::advisory).
                const bool advisory = !p.empty() && p[0] == '~';
                if (advisory) p.erase(0, 1);
                const size_t colon = p.find(": ");
                // After the '~' is removed, the text may be empty, so emptiness is tested again
                // before p[0] is read.
                if (colon != std::string::npos && !p.empty() && p[0] == '/')
                    r.problems.push_back({kCfg, at + p.substr(0, colon), p.substr(colon + 2), advisory});
                else
                    r.problems.push_back({kCfg, at, p, advisory});
            }
        }
        r.devices += 1;
        // Tags are counted by array size, and an entry with no tags array or an empty one still
        // counts as a device.
        if (tags != nullptr) r.tags += static_cast<int32_t>(tags->Size());
        if (tags == nullptr || tags->Size() == 0)
            advise(kCfg, at, "no tags; the device publishes nothing");
        across_devices(i, at, name, entry);
    }

    // What only shows when entries are set side by side.
    void across_devices(size_t i, const std::string& at, const std::string& driver,
                        const rapidjson::Value& entry) {
        // identity is the driver name followed by each parameter as name=value, sorted by name
        // through the map and without Name_dev and Comment_rus, then the tags. Two entries that
        // differ only in name, comment or parameter order therefore match.
        SeenDevice d;
        d.pos = i;
        int name_at = -1;
        d.name = json_as_text(entry_param(entry, "Name_dev", name_at));
        std::vector<std::string> params;
        if (const rapidjson::Value* ps = json_member(entry, "Params"); ps && ps->IsArray()) {
            std::map<std::string, std::string> last;  // a later duplicate wins, as in the driver
            for (const auto& p : ps->GetArray()) {
                const std::string n = json_as_text(json_member(p, "Name"));
                if (n != "Name_dev" && n != "Comment_rus") last[n] = json_as_text(json_member(p, "Value"));
            }
            for (const auto& [n, v] : last) params.push_back(n + "=" + v);
        }
        d.identity = driver;
        for (const auto& p : params) d.identity += '\n' + p;
        // The tags are written out compactly, so differences in spacing do not matter, while
        // differences in key order or value do.
        if (const rapidjson::Value* tags = json_member(entry, "tags")) {
            rapidjson::StringBuffer text;
            rapidjson::Writer<rapidjson::StringBuffer> w(text);
            tags->Accept(w);
            d.identity += '\n' + std::string(text.GetString(), text.GetSize());
        }
        int port_at = -1, tcp_at = -1, ip_at = -1, addr_at = -1, speed_at = -1;
        const std::string port = json_as_text(entry_param(entry, "Com_port", port_at));
        const bool over_tcp = json_as_text(entry_param(entry, "Over_tcp", tcp_at)) == "True";
        // Drops a leading "/dev/", so "/dev/ttyS1" and "ttyS1" count as the same port.
        const std::string serial = port.rfind("/dev/", 0) == 0 ? port.substr(5) : port;
        if (over_tcp)
            d.line = json_as_text(entry_param(entry, "IP_address", ip_at)) + ":" +
                     json_as_text(entry_param(entry, "tcp_port", tcp_at));
        else
            d.line = serial;
        const rapidjson::Value* addr = entry_param(entry, "Address", addr_at);
        if (addr != nullptr) d.address = json_as_text(addr);

        for (const SeenDevice& e : seen_devices) {
            // Matches on line and Address only when the entry has an Address and a non-empty line,
            // and the earlier identity begins with this driver's name followed by a newline, that
            // is, the same driver.
            const bool same_line_address = addr != nullptr && !d.line.empty() &&
                                           e.line == d.line && e.address == d.address &&
                                           e.identity.compare(0, driver.size() + 1,
                                                              driver + "\n") == 0;
            // Only the first earlier match is reported.
            if (e.identity == d.identity || same_line_address) {
                advise(kCfg, at,
                    "the same device as /devices/" + std::to_string(e.pos) + " (" +
                        (same_line_address ? "same line and Address"
                                           : "same driver and parameters") +
                        "); it would be polled twice");
                break;
            }
        }

        // One OPC UA folder per device, named by the transliterated device name.
        const std::string folder = translit_name(d.name);
        // emplace keeps the first device that gave this folder name; each later one is reported
        // against it, at its Name_dev value when that parameter exists.
        auto [it, fresh] = folders.emplace(folder, "/devices/" + std::to_string(i) + " " + quoted(d.name));
        if (!fresh)
            advise(kCfg, at + (name_at >= 0 ? "/Params/" + std::to_string(name_at) + "/Value" : ""),
                "device name " + quoted(d.name) + " gives the OPC UA folder " + quoted(folder) +
                    ", as " + it->second + " does; clients cannot tell the two apart");

        // All meters on one serial port share one line: one speed.
        if (!over_tcp && !serial.empty()) {
            const rapidjson::Value* speed = entry_param(entry, "BaudRate", speed_at);
            if (speed != nullptr) {
                const std::string sp = json_as_text(speed);
                auto [ps, first] = port_speeds.emplace(serial, PortSpeed{sp, i});
                if (!first && ps->second.speed != sp)
                    advise(kCfg, at + "/Params/" + std::to_string(speed_at) + "/Value",
                        "BaudRate " + sp + " on /dev/" + serial + ", where /devices/" +
                            std::to_string(ps->second.pos) + " has " + ps->second.speed +
                            "; one port runs at one speed");
            }
        }
        // Added only after the comparisons above, so an entry is never compared with itself.
        seen_devices.push_back(std::move(d));
    }
};

// True when text holds bytes above 0x7F that all form UTF-8 characters: a file saved as UTF-8,
// which Windows-1251 text practically never is.
bool looks_utf8(const std::string& text) {
    // Text made only of bytes below 0x80 gives false, since it is the same in both encodings.
    bool high = false;
    for (unsigned char c : text)
        if (c >= 0x80) {
            high = true;
            break;
        }
    return high && is_valid_utf8(text);
}

// line is the ini line number and value the text of the last accepted occurrence of a key.
struct IniEntry {
    int line = 0;
    std::string value;
};

}  // namespace

// A null text means that file is missing. drivers may be null, and then device entries are only
// counted.
ConfigCheck check_config_texts(const std::string* config_text, const std::string* ini_text,
                               const DriverTable* drivers) {
    Checker c;
    rapidjson::Document doc;
    bool have_doc = false;
    if (config_text == nullptr) {
        c.add(kCfg, "file", "missing; the service would start with no devices");
    } else {
        // Only the first line is parsed; a trailing '\r' from a CRLF file is removed first.
        std::string line = config_text->substr(0, config_text->find('\n'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ConfigParse parsed = parse_config_first_line(line, doc);
        if (!parsed.ok) {
            // The hint about the first line is added only when non-blank text follows it, which is
            // the usual sign of JSON spread over several lines.
            const bool more_lines =
                config_text->find('\n') != std::string::npos &&
                config_text->find_first_not_of(" \t\r\n", line.size()) != std::string::npos;
            // Columns count from 1, so an error_offset of 0 is reported as column 1.
            c.add(kCfg, "line 1, column " + std::to_string(parsed.error_offset + 1),
                  "not valid JSON: " + parsed.error +
                      (more_lines ? " (the service reads only the first line: the whole document "
                                    "must be on it)"
                                  : "") +
                      "; the service would start with no devices");
        } else if (!doc.IsObject()) {
            c.add(kCfg, "line 1", "the document is not a JSON object");
        } else {
            have_doc = true;
        }
        // Looks at the first line only, since that is all the service reads.
        if (looks_utf8(line))
            c.advise(kCfg, "file",
                  "written in UTF-8; the service reads Windows-1251, so its Cyrillic names would "
                  "come out garbled: save the file in Windows-1251");
    }
    // When there is no document, OPC UA stays off with port 0, so the port and credential checks
    // below do nothing.
    int64_t opcua_port = 0;
    bool opcua_on = false;
    if (have_doc) {
        const rapidjson::Value* devices = json_member(doc, "devices");
        if (devices == nullptr) {
            c.add(kCfg, "/devices",
                  "no \"devices\" array; the service would start with no devices");
        } else if (!devices->IsArray()) {
            c.add(kCfg, "/devices",
                  "\"devices\" is not an array; the service would start with no devices");
        } else {
            for (rapidjson::SizeType i = 0; i < devices->Size(); ++i)
                c.device(i, (*devices)[i], drivers);
        }
        const rapidjson::Value* conf = json_member(doc, "Conf");
        if (conf != nullptr && !conf->IsObject()) {
            c.add(kCfg, "/Conf",
                  "\"Conf\" is not an object; every server setting is at its default");
            // Treated as absent from here on, so every later lookup in Conf gives null.
            conf = nullptr;
        }
        if (conf != nullptr) {
            const auto& known = known_conf_keys();
            for (auto m = conf->MemberBegin(); m != conf->MemberEnd(); ++m) {
                const std::string key(m->name.GetString(), m->name.GetStringLength());
                // Matching is case-sensitive, but closest folds case, so a key such as
                // "opc_ua_port" is at distance 0 and brings the hint "OPC_UA_Port".
                if (std::find(known.begin(), known.end(), key) != known.end()) continue;
                const std::string near = closest(key, known);
                c.advise(kCfg, "/Conf/" + key,
                      "unknown key " + quoted(key) +
                          (near.empty() ? std::string("; it is ignored")
                                        : "; did you mean " + quoted(near) +
                                              "? That one keeps its default"));
            }
        }
        // conf_bool returns without a report when conf is null.
        for (const char* key :
             {"OPC_UA_use", "OPC_UA_writable", "OPC_UA_by_pwd", "OPC_UA_allow_plain_password"})
            c.conf_bool(conf, key);
        auto get = [&](const char* key) { return conf ? json_member(*conf, key) : nullptr; };
        opcua_on = json_as_bool(get("OPC_UA_use"));
        const rapidjson::Value* port = get("OPC_UA_Port");
        // A port text such as "4840" is converted here through integer_text, which writes
        // opcua_port only on success; a JSON integer is taken on the else branch; anything else is
        // reported.
        if (port != nullptr && !port->IsInt64() &&
            !(port->IsString() && integer_text(port->GetString(), opcua_port)))
            c.add(kCfg, "/Conf/OPC_UA_Port",
                  std::string("is ") + json_type_name(*port) + ", not an integer");
        else if (port != nullptr && port->IsInt64())
            opcua_port = port->GetInt64();
        // The range is checked only when OPC UA is on; a missing port leaves 0 and gets the
        // "missing" message.
        if (opcua_on && (opcua_port < 1 || opcua_port > 65535))
            c.add(kCfg, "/Conf/OPC_UA_Port",
                  port == nullptr ? std::string("missing while OPC_UA_use is on")
                                  : "is " + std::to_string(opcua_port) + ", outside 1..65535");
        std::vector<northbound::SettingsProblem> northbound_problems;
        // The northbound reader's problems are added as errors, with its own locations and texts.
        northbound::read_settings(conf, &northbound_problems);
        for (auto& p : northbound_problems) c.add(kCfg, std::move(p.where), std::move(p.text));
        c.journal(get("Journal"));
        // Credentials are checked only when both OPC_UA_use and OPC_UA_by_pwd read as true.
        if (opcua_on && json_as_bool(get("OPC_UA_by_pwd"))) {
            if (json_as_text(get("OPC_UA_username")).empty())
                c.add(kCfg, "/Conf/OPC_UA_username",
                      "empty while OPC_UA_by_pwd is on: nobody can log in");
            if (json_as_text(get("OPC_UA_password")).empty())
                c.add(kCfg, "/Conf/OPC_UA_password",
                      "empty while OPC_UA_by_pwd is on: the log-in has no password");
        }
    }

    // cnf.ini: every key in a section of its own name.
    static const std::map<std::string, char> kKeys = {{"pwd", 't'},
                                                      {"UseWebServer", 'b'},
                                                      {"Port_WebServ", 'p'},
                                                      {"Save_Obmen_v_File", 'b'},
                                                      {"Save_Short_log_to_file", 'b'},
                                                      {"Web_header_timeout", 'i'},
                                                      {"Web_idle_timeout", 'i'},
                                                      {"Web_body_min_rate", 'i'},
                                                      {"Web_max_connections", 'i'},
                                                      {"Web_max_connections_per_ip", 'i'}};
    std::map<std::string, IniEntry> ini;
    if (ini_text == nullptr) {
        c.add(kIni, "file", "missing; the web server stays off and the logs go nowhere");
    } else {
        std::istringstream in(*ini_text);
        std::string raw, section;
        int no = 0;
        while (std::getline(in, raw)) {
            ++no;
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            // A UTF-8 byte-order mark is removed from the first line only.
            if (no == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
            size_t b = raw.find_first_not_of(" \t");
            if (b == std::string::npos) continue;
            std::string s = raw.substr(b);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
            const std::string where = "line " + std::to_string(no);
            // s cannot be empty here, because b found a character that is not blank.
            if (s[0] == ';' || s[0] == '#') continue;
            if (s[0] == '[') {
                size_t e = s.find(']');
                if (e == std::string::npos) {
                    c.add(kIni, where, "section header without \"]\"");
                    continue;
                }
                // The name is the text between '[' and the first ']'; anything after it is
                // ignored, so "[pwd] x" opens section "pwd".
                section = s.substr(1, e - 1);
                // An unknown section still becomes the current one, so its keys are then reported
                // as being in the wrong section.
                if (!kKeys.count(section)) c.add(kIni, where, "unknown section [" + section + "]");
                continue;
            }
            // The line is split at the first '=' or ':', so "pwd=a:b" gives key pwd and value
            // "a:b".
            size_t eq = s.find_first_of("=:");
            if (eq == std::string::npos) {
                c.add(kIni, where, "not a key=value line");
                continue;
            }
            std::string key = s.substr(0, eq);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
            std::string value = s.substr(eq + 1);
            size_t vb = value.find_first_not_of(" \t");
            value = vb == std::string::npos ? std::string() : value.substr(vb);
            if (!kKeys.count(key)) {
                c.add(kIni, where, "unknown key " + quoted(key));
                continue;
            }
            // Keys before any header are in section "" and are reported here.
            if (section != key) {
                c.add(kIni, where,
                      "key " + quoted(key) + " is in section [" + section +
                          "]; it is read only in [" + key + "]");
                continue;
            }
            // Recorded before the comment and value checks, so a questionable value still takes
            // part in the port comparison; a later duplicate replaces both the line and the value.
            ini[key] = {no, value};
            // The reader takes the whole rest of the line as the value: a comment after it
            // becomes part of it (a password "secret ; web password" included).
            const size_t comment = value.find_first_of(";#");
            // Only a ';' or '#' with a blank before it counts: "secret ;x" is flagged, while
            // "secret;x" is not.
            if (comment != std::string::npos && comment > 0 &&
                (value[comment - 1] == ' ' || value[comment - 1] == '\t')) {
                c.add(kIni, where,
                      "the value of " + key + " seems to carry a comment (" +
                          quoted(value.substr(comment)) + "); the whole " + quoted(value) +
                          " is the value: put comments on lines of their own");
                continue;
            }
            const char kind = kKeys.at(key);
            // An empty value is not reported. Otherwise only the first character decides, so "yes"
            // reads as off and "10" reads as on.
            if (kind == 'b' && !value.empty() && value != "0" && value != "1") {
                c.add(kIni, where,
                      key + "=" + value + " is read as " + (value[0] == '1' ? "on" : "off") +
                          " (only the first character counts: 1 is on); write 1 or 0");
            } else if (kind == 'i') {
                int64_t n = 0;
                if (!integer_text(value, n))
                    c.add(kIni, where,
                          key + "=" + value + " is not an integer; its default would be used");
            } else if (kind == 'p') {
                int64_t port = 0;
                // A value that is not an integer is reported with the fallback port 8888, and one
                // outside 1..65535 is reported as such.
                if (!integer_text(value, port))
                    c.add(kIni, where,
                          "Port_WebServ=" + value + " is not an integer; port 8888 would be used");
                else if (port < 1 || port > 65535)
                    c.add(kIni, where, "Port_WebServ=" + value + " is outside 1..65535");
            }
        }
    }

    // Both servers on one port.
    auto web_on = ini.find("UseWebServer");
    auto web_port = ini.find("Port_WebServ");
    // integer_text leaves wport unchanged on failure, so a missing or invalid Port_WebServ means
    // 8888.
    int64_t wport = 8888;
    if (web_port != ini.end()) integer_text(web_port->second.value, wport);
    // Reported only when OPC UA is on and UseWebServer is present and reads as on. The location is
    // Port_WebServ's line when that key exists, and UseWebServer's line otherwise.
    if (opcua_on && web_on != ini.end() && ini_yes_no(web_on->second.value, false) &&
        wport == opcua_port)
        c.add(kIni,
              "line " + std::to_string(web_port != ini.end() ? web_port->second.line
                                                             : web_on->second.line),
              "the web server and the OPC UA server (config_server.cfg /Conf/OPC_UA_Port) both use "
              "port " +
                  std::to_string(wport));
    return c.r;
}

ConfigCheck check_config_dir(const std::string& dir, const DriverTable* drivers) {
    std::string base = dir;
    // A '/' is appended only when missing, so "cfg" and "cfg/" give the same paths; an empty dir
    // stays empty, which makes the paths relative.
    if (!base.empty() && base.back() != '/') base += '/';
    auto read = [](const std::string& path, std::string& out) {
        // Read in binary mode, so '\r' characters reach check_config_texts, which removes them
        // itself.
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::ostringstream ss;
        ss << in.rdbuf();
        out = ss.str();
        return true;
    };
    std::string cfg, ini;
    // Files named in device parameters are looked for beside the configuration checked.
    ParamsFileDirScope files_dir(base);
    bool have_cfg = read(base + kCfg, cfg);
    bool have_ini = read(base + kIni, ini);
    // A file that cannot be opened is passed as null and reported as missing.
    return check_config_texts(have_cfg ? &cfg : nullptr, have_ini ? &ini : nullptr, drivers);
}

}  // namespace velmord
