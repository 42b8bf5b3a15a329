// The OPC UA client driver's parameters, registration and row of the driver table.
#include "drivers/opcua_client/opcua_client.h"

#include <cctype>
#include <charconv>

#include "config/device_params.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/driver_record.h"
#include "drivers/opcua_client/opcua_client_state.h"

namespace velmord {

namespace {

// A key the entry lacks reads as an empty string.
std::string tag_text(const rapidjson::Value& tag, const char* key) {
    const rapidjson::Value* v = json_member(tag, key);
    return v != nullptr ? json_as_text(v) : std::string();
}

// A missing key reads as 0, so a tag without "Type" becomes Boolean and one without "NameSpace"
// uses namespace 0.
int32_t tag_int(const rapidjson::Value& tag, const char* key) {
    const rapidjson::Value* v = json_member(tag, key);
    return v != nullptr ? json_as_int(v) : 0;
}

// "n=85" → 85; anything that is not a whole decimal number reads as 0.
bool numeric_ident(const std::string& rest, int32_t& out) {
    // Zeroed first, so a refused text still leaves n=0 in the record.
    out = 0;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The whole text must be digits: "85x" stops the parse at 'x' and is refused, and so is a
    // leading '+', which from_chars does not take.
    if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty()) return false;
    out = v;
    return true;
}

// A number the library's int32 cannot carry (above 2147483647, or negative) would name another
// variable (i=0); such an entry is refused rather than mirrored from the wrong node.
bool ident_out_of_range(const std::string& rest) {
    // An empty "n=" is not out of range; it reads as n=0 and tag_problems warns about it.
    if (rest.empty()) return false;
    // "-5" is out of range. "-x" is not, so it falls through to be read as 0.
    if (rest[0] == '-') return rest.size() > 1 && std::isdigit(static_cast<unsigned char>(rest[1]));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // Parsed as int64, so a number too long even for 64 bits is still caught here instead of
    // passing as a parse error.
    if (ec == std::errc::result_out_of_range) return true;
    // "2147483648" parses and exceeds the limit. "12ab" does not end at the last character, so it
    // is not out of range and later reads as 0.
    return ec == std::errc() && p == rest.data() + rest.size() && v > 2147483647;
}

}  // namespace

TOPCUA_clienst_drivers read_opcua_client_params(const rapidjson::Value& entry) {
    TOPCUA_clienst_drivers r;
    if (auto v = param_text(entry, "Name_dev")) r.Name_dev = *v;
    if (auto v = param_text(entry, "Connection_String")) r.Connection_String = *v;
    if (auto v = param_text(entry, "Login")) r.Login = *v;
    if (auto v = param_text(entry, "Password")) r.Password = *v;
    if (auto v = param_true(entry, "Use_Password")) r.Use_Password = *v;
    // The three texts are sent to the library joined in one buffer. For example 100 + 50 + 201 =
    // 351 bytes goes over 350 and is refused.
    if (r.Login.size() + r.Password.size() + r.Connection_String.size() > kUaCredentialBytes)
        throw DeviceRefused("Login, Password and Connection_String are longer than " +
                            std::to_string(kUaCredentialBytes) + " bytes together");
    if (const rapidjson::Value* tags = entry_tags(entry)) {
        for (const auto& t : tags->GetArray()) {
            TUA_tag_th a;
            a.NameSpace = tag_int(t, "NameSpace");
            std::string ident = tag_text(t, "Ident");
            // The library takes the namespace index as 16 bits: a larger one would wrap.
            if (a.NameSpace < 0 || a.NameSpace > 65535)
                throw DeviceRefused("tag \"" + tag_text(t, "Name") + "\": NameSpace " +
                                    std::to_string(a.NameSpace) + " is outside 0..65535");
            // Checked before the parse: a number that does not fit must refuse the device, not
            // quietly become 0.
            if (ident.rfind("n=", 0) == 0 && ident_out_of_range(ident.substr(2)))
                throw DeviceRefused("tag \"" + tag_text(t, "Name") + "\": Ident \"" +
                                    ident.substr(0, 40) + "\" is outside n=0..n=2147483647");
            if (ident.rfind("n=", 0) == 0) {
                // The result is ignored, so an unreadable number keeps Ident_num 0. The same text
                // is reported by tag_problems.
                numeric_ident(ident.substr(2), a.Ident_num);
                a.Ident_is_num = 1;
            } else {
                // Only identifiers without the "n=" prefix land here. The prefix test is
                // case-sensitive, so "N=5" is a text identifier.
                if (ident.size() > kUaIdentBytes)
                    throw DeviceRefused("tag \"" + tag_text(t, "Name") +
                                        "\": Ident is longer than " +
                                        std::to_string(kUaIdentBytes) + " bytes");
                a.Ident_str = ident;
                a.Ident_is_num = 0;
            }
            a.Name = tag_text(t, "Name");
            // This is only the starting type. Once the remote type is seen, the client thread
            // overwrites Tag_type with it for write-backs.
            a.Tag_type = tag_int(t, "Type") == 0 ? kUaBoolean : kUaDouble;
            r.Tags.push_back(std::move(a));
        }
    }
    // Kept equal to Tags.size(). The threads index Tags by positions 1..Ua_tag_count.
    r.Ua_tag_count = static_cast<int32_t>(r.Tags.size());
    return r;
}

int32_t register_opcua_client(int32_t dev_pos, const TOPCUA_clienst_drivers& rec) {
    auto& s = ua_client_state();
    auto client = std::make_unique<UaClient>();
    client->rec = rec;
    // Client numbers follow registration order from 1, and the library gets cli_no - 1. They
    // restart only after reset_opcua_clients clears the list.
    int32_t cli_no = static_cast<int32_t>(s.clients.size()) + 1;
    client->cli_no = cli_no;
    client->dev_pos = dev_pos;
    for (int32_t k = 1; k <= rec.Ua_tag_count; ++k) {
        TUA_tag_th& t = client->rec.Tags[static_cast<size_t>(k - 1)];
        TagExtras extras;
        extras.Drv_code = kDrvOpcuaClient;
        extras.Ua_cli_no = cli_no;
        // Position k (from 1) becomes the tag's address, and it comes back as Tag_pos in
        // write_back_async.
        t.Tag_no = register_tag(static_cast<uint64_t>(dev_pos), static_cast<uint64_t>(k), t.Name,
                                t.Name, t.Tag_type, extras);
    }
    // One flag per tag, so the "not a number" line is logged once per tag.
    client->non_numeric_logged.assign(static_cast<size_t>(rec.Ua_tag_count), false);
    s.clients.push_back(std::move(client));
    return rec.Ua_tag_count;
}

namespace {

// The write is either queued for the client's thread or answered at once through `done`.
void write_back_async(const TAll_tags_of_opc& tag, const WrittenValue& v, WriteDone done) {
    opcua_client_write_back(tag.Ua_cli_no, static_cast<int32_t>(tag.Tag_pos), v.double_value,
                            v.int_value, v.bool_value, std::move(done));
}

std::vector<std::string> tag_problems(const rapidjson::Value& entry) {
    std::vector<std::string> out;
    const rapidjson::Value* tags = entry_tags(entry);
    if (tags == nullptr) return out;
    for (rapidjson::SizeType i = 0; i < tags->Size(); ++i) {
        const auto& t = (*tags)[i];
        // Non-object entries are skipped without a message.
        if (!t.IsObject()) continue;
        std::string ident = tag_text(t, "Ident");
        int32_t n = 0;
        std::string at = "/tags/" + std::to_string(i) + ": ";
        if (ident.rfind("n=", 0) == 0 && !numeric_ident(ident.substr(2), n))
            out.push_back(at + "Ident \"" + ident + "\" has no number after \"n=\"; read as n=0");
        // With no Ident, the tag is still registered with an empty text identifier.
        if (ident.empty()) out.push_back(at + "no Ident; the tag names no remote variable");
    }
    return out;
}

}  // namespace

const TDriver& opcua_client_driver() {
    // Built once on first use. The static's initialization is thread-safe.
    static const TDriver d = [] {
        TDriver t;
        t.name = "OPC UA";
        t.folder = "opcua_client";
        t.drv_code = kDrvOpcuaClient;
        // Clients of an earlier walk are stopped and dropped before this walk registers new ones,
        // so numbering starts again at 1.
        t.before_walk = reset_opcua_clients;
        t.read_params = read_device_record<read_opcua_client_params>;
        t.setup_device = setup_device_record<register_opcua_client>;
        t.start_at = DriverStart::before_opcua_server;
        t.start = start_opcua_clients;
        t.stop = stop_opcua_clients;
        t.write_back_async = write_back_async;
        t.secret_params = {"Login", "Password"};
        t.params = {{"Name_dev", ParamKind::text},
                    {"Connection_String", ParamKind::text},
                    {"Login", ParamKind::text},
                    {"Password", ParamKind::text},
                    {"Use_Password", ParamKind::yes_no}};
        t.entry_problems = tag_problems;
        return t;
    }();
    return d;
}

}  // namespace velmord
