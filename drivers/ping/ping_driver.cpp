// The ping driver's description for the driver table.
#include "config/settings.h"
#include "drivers/driver_record.h"
#include "drivers/ping/ping.h"

namespace velmord {

namespace {

// Accepts an optional sign followed by at least one digit and nothing else; "+12" and "-0" pass,
// while "", "-", "1.5" and " 7" fail.
bool integer_text(const std::string& s) {
    size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Tags the reader takes but that can never be true: no host, or a time-out that is no number.
std::vector<std::string> tag_problems(const rapidjson::Value& entry) {
    std::vector<std::string> out;
    const rapidjson::Value* tags = json_member(entry, "tags");
    // When tags is missing or is not an array, no problems are reported.
    if (tags == nullptr || !tags->IsArray()) return out;
    for (rapidjson::SizeType i = 0; i < tags->Size(); ++i) {
        // The third tag, for example, is named "/tags/2" in its messages.
        const std::string at = "/tags/" + std::to_string(i);
        const rapidjson::Value& t = (*tags)[i];
        if (json_as_text(json_member(t, "IP")).empty())
            out.push_back(at + ": no \"IP\"; the tag is always false");
        const rapidjson::Value* timeout = json_member(t, "Timeout");
        // An absent Timeout is not reported; a present one is accepted when it is a JSON number or
        // text that integer_text accepts.
        if (timeout != nullptr && !timeout->IsNumber() && !integer_text(json_as_text(timeout)))
            out.push_back(at + "/Timeout: is " + json_as_text(timeout) +
                          ", not an integer; the shortest time-out is used");
    }
    return out;
}

}  // namespace

const TDriver& ping_driver() {
    // Built once, on the first call, as a function-local static, so every caller gets the same
    // object.
    static const TDriver d = [] {
        TDriver t;
        t.name = "ping";
        t.folder = "ping";
        t.drv_code = kDrvPing;
        t.read_params = read_device_record<ping_read_params>;
        t.setup_device = setup_device_record<ping_setup_device>;
        t.poll_device = ping_poll_device;
        t.params = {
            {"Name_dev", ParamKind::text},
            {"Comment_rus", ParamKind::text},
            {"interval", ParamKind::integer, 0, 86400},
            {"repeat_count", ParamKind::integer, 0, 100},
        };
        t.entry_problems = tag_problems;
        return t;
    }();
    return d;
}

}  // namespace velmord
