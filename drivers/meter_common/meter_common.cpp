/*
 * Shared helpers for the meter drivers: rounding to int32, the local time and a seconds count that
 * ignores time zones, alarm tag reports, log lines for rejected tag Numbers, a configuration check
 * that a meter's serial port exists as a character device, finding or creating the polling thread
 * of a meter's line, attaching a meter to it, and logging changes of its link. The link log keeps
 * no state of its own: the caller's link_lost flag records the last reported state, so a line is
 * written only when the state changes.
 */
#include "drivers/meter_common/meter_common.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "config/tags.h"

namespace velmord {

// nearbyint rounds in the current rounding mode, halves to even by default: 2.5 → 2. Out-of-range
// values are clamped: 3e9 → 2147483647. INT32_MAX and INT32_MIN are exact as doubles, so the
// comparisons hold at the edges.
int32_t round_to_int32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::nearbyint(v);
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a shared static buffer.
    localtime_r(&t, &tm);
    return tm;
}

// Counts days with a year that starts in March, which puts February's leap day at the year's end.
// For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468
// = 0.
int64_t wall_seconds(const std::tm& t) {
    int64_t y = static_cast<int64_t>(t.tm_year) + 1900;
    int64_t m = t.tm_mon + 1;
    y -= m <= 2 ? 1 : 0;
    // Rounds the 400-year era toward negative infinity, so years before 0 get the right era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    // The fields are used as given, without normalizing: tm_sec = 60 simply adds one more second.
    return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

void report_meter_alarm(const std::vector<int32_t>& alarm_tags, bool lost) {
    for (int32_t tag : alarm_tags)
        report_tag(false, tag, kUaBoolean, lost ? 1.0 : 0.0, lost ? 1 : 0);
}

void log_rejected_tag_numbers(const std::string& driver_name, const std::string& name_dev,
                              const std::vector<int32_t>& rejected) {
    for (int32_t n : rejected) {
        service_log_line(4, driver_name + " \"" + name_dev + "\": tag Number " +
                                std::to_string(n) + " is not defined; tag skipped");
    }
}

// Replays "Params" in order, as the driver reads them: the last Com_port and the last Over_tcp
// win, and port_at keeps the index of that Com_port for the message path. Each message starts with
// '~', which marks it as advisory.
std::vector<std::string> meter_line_problems(const rapidjson::Value& entry) {
    std::vector<std::string> out;
    const rapidjson::Value* params = json_member(entry, "Params");
    if (params == nullptr || !params->IsArray()) return out;
    // As the driver reads them: in order, a later duplicate wins.
    std::string port;
    int32_t port_at = -1;
    bool over_tcp = false;
    for (rapidjson::SizeType k = 0; k < params->Size(); ++k) {
        const std::string name = json_as_text(json_member((*params)[k], "Name"));
        const rapidjson::Value* v = json_member((*params)[k], "Value");
        if (name == "Com_port") {
            port = json_as_text(v);
            port_at = static_cast<int32_t>(k);
        } else if (name == "Over_tcp") {
            over_tcp = json_as_text(v) == "True";
        }
    }
    // Meters over TCP and entries without a port have no serial device to check.
    if (over_tcp || port.empty()) return out;
    // The port text goes through the same label conversion as when the driver reads Com_port, then
    // on to a device path.
    const std::string path = serial_device_path(serial_port_label(port));
    struct stat st {};
    // A failed stat means no such path; a path that exists but is not a character device is
    // reported as not a serial port.
    if (::stat(path.c_str(), &st) != 0)
        out.push_back("~/Params/" + std::to_string(port_at) + "/Value: serial port " + path +
                      " does not exist on this machine");
    else if (!S_ISCHR(st.st_mode))
        out.push_back("~/Params/" + std::to_string(port_at) + "/Value: " + path +
                      " is not a serial port (not a character device)");
    return out;
}

TPolling_dev_thread* meter_line_thread(const std::string& port_text, int32_t over_tcp,
                                       int32_t tcp_port) {
    // A matching thread takes this meter's link kind, so the meter attached last decides it for
    // the whole line. A new thread gets the address text only when the meter is over TCP.
    TPolling_dev_thread* th = find_meter_thread(port_text, over_tcp == 1, tcp_port);
    if (th != nullptr) {
        th->Link_kind = over_tcp;
        return th;
    }
    return create_polling_thread(port_text, over_tcp, over_tcp == 1 ? port_text : std::string(),
                                 tcp_port);
}

void attach_meter(TPolling_dev_thread& th, int32_t drv_code,
                  std::shared_ptr<TDriverSection> section) {
    Tdev_pollig_th rec;
    rec.Drv_code = drv_code;
    rec.Section = std::move(section);
    th.attach_device(std::move(rec));
}

void log_meter_link_change(TPolling_dev_thread& th, bool link_error, bool& link_lost,
                           const std::string& name_dev) {
    // Logs only when the state changes; link_lost is updated after the line is written.
    if (link_error == link_lost) return;
    th.add_log((link_error ? " : Device communication error " : " : Device communication OK ") +
               name_dev);
    link_lost = link_error;
}

}  // namespace velmord
