#pragma once
// Pieces shared by the Mercury 200 and Milur 307 meter drivers: the parameters every meter on a
// serial line or a converter takes, the tag Numbers of a device entry, the line's polling thread,
// link and alarm reports, and small conversions.
#include <rapidjson/document.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"

namespace velmord {

// Nearest integer, halves to even, held to the int32 range; 0 for NaN.
int32_t round_to_int32(double v);

// The host's local date and time now.
std::tm local_now();

// Seconds of a wall-clock date and time from 1970-01-01 00:00 of the same clock (proleptic
// Gregorian calendar, no time zone rules involved, so two local times compare directly).
int64_t wall_seconds(const std::tm& t);

// Reports the meter's "Alarm" tags (1 while the meter does not answer), however many it has.
void report_meter_alarm(const std::vector<int32_t>& alarm_tags, bool lost);

// Reads one "Params" entry that every meter takes into d: "Name_dev", "Comment_rus", "Com_port",
// "BaudRate", "Parity", "Over_tcp", "IP_address" and "tcp_port" (these two only after "Over_tcp"
// "True"), "timeout_dev", "IsSynchrTime" and "repeat_count" (at least 1). False for other names.
template <class Meter>
bool read_meter_line_param(const std::string& name, const rapidjson::Value* v, Meter& d) {
    if (name == "Name_dev") {
        d.Name_dev = json_as_text(v);
    } else if (name == "Comment_rus") {
        d.Comment_rus = json_as_text(v);
    } else if (name == "Com_port") {
        d.port_text = serial_port_label(json_as_text(v));
    } else if (name == "BaudRate") {
        d.BaudRate = json_as_int(v);
    } else if (name == "Parity") {
        d.Parity = json_as_text(v);
    } else if (name == "Over_tcp") {
        d.Over_tcp = json_as_text(v) == "True" ? 1 : 0;
    } else if (name == "IP_address") {
        if (d.Over_tcp == 1) d.port_text = json_as_text(v);
    } else if (name == "tcp_port") {
        if (d.Over_tcp == 1) d.tcp_port = json_as_int(v);
    } else if (name == "timeout_dev") {
        d.timeout_dev = json_as_int(v);
    } else if (name == "IsSynchrTime") {
        d.IsSynchrTime = json_as_text(v) == "True";
    } else if (name == "repeat_count") {
        d.repeat_count = json_as_int(v);
        if (d.repeat_count <= 0) d.repeat_count = 1;
    } else {
        return false;
    }
    return true;
}

// Reads the "Number" of each element of the entry's "tags": negative ones are dropped, those that
// defined(n) accepts go to numbers, the others to rejected, each in configuration order.
template <class Defined>
void read_meter_tag_numbers(const rapidjson::Value& entry, Defined defined,
                            std::vector<int32_t>& numbers, std::vector<int32_t>& rejected) {
    const rapidjson::Value* tags = json_member(entry, "tags");
    if (tags == nullptr || !tags->IsArray()) return;
    for (const auto& t : tags->GetArray()) {
        int32_t n = json_as_int(json_member(t, "Number"));
        if (n < 0) continue;
        if (defined(n))
            numbers.push_back(n);
        else
            rejected.push_back(n);
    }
}

// Problems of a meter's line for the configuration check: a serial port ("Com_port" of a meter
// not "Over_tcp") that does not exist on this machine. They are advisory (marked with a leading
// '~'): a converter not plugged in yet is no reason to refuse an upload.
std::vector<std::string> meter_line_problems(const rapidjson::Value& entry);

// Problems of a meter entry for the configuration check: those of its line, and each "tags"
// element whose Number the driver's list does not define.
template <class Defined>
std::vector<std::string> meter_tag_problems(const rapidjson::Value& entry, Defined defined) {
    std::vector<std::string> out = meter_line_problems(entry);
    const rapidjson::Value* tags = json_member(entry, "tags");
    if (tags == nullptr || !tags->IsArray()) return out;
    for (rapidjson::SizeType i = 0; i < tags->Size(); ++i) {
        const rapidjson::Value* n = json_member((*tags)[i], "Number");
        if (n == nullptr) {
            out.push_back("/tags/" + std::to_string(i) + ": no \"Number\"");
            continue;
        }
        int32_t number = json_as_int(n);
        if (number < 0 || !defined(number))
            out.push_back("/tags/" + std::to_string(i) + ": tag Number " + json_as_text(n) +
                          " does not exist");
    }
    return out;
}

// The parameters every meter reads.
inline std::vector<TParamSpec> meter_line_param_specs() {
    return {
        {"Name_dev", ParamKind::text},
        {"Comment_rus", ParamKind::text},
        {"Com_port", ParamKind::text},
        {"BaudRate", ParamKind::integer, 300, 115200},
        {"Parity", ParamKind::text},
        {"Over_tcp", ParamKind::yes_no},
        {"IP_address", ParamKind::text},
        {"tcp_port", ParamKind::integer, 1, 65535},
        {"timeout_dev", ParamKind::integer, 1, 60000},
        {"IsSynchrTime", ParamKind::yes_no},
        {"repeat_count", ParamKind::integer, 0, 100},
    };
}

// One "log_service.txt" line for each rejected tag Number of a device of the named driver.
void log_rejected_tag_numbers(const std::string& driver_name, const std::string& name_dev,
                              const std::vector<int32_t>& rejected);

// The polling thread of the meter's line: the one already serving that port (or converter address
// and port), which then takes the meter's link kind, or a new one.
TPolling_dev_thread* meter_line_thread(const std::string& port_text, int32_t over_tcp,
                                       int32_t tcp_port);

// Writes the thread log line when the meter's link turns bad or good again; link_lost follows.
void log_meter_link_change(TPolling_dev_thread& th, bool link_error, bool& link_lost,
                           const std::string& name_dev);

// Registers one tag per configured Number, named and commented by def_of(n) (a pair or tuple of
// two texts): Number 0, the alarm, as Boolean, every other as Double. tag_map gets one element per
// tag plus a spare, the first number of element i being the tag number of tag i. Returns the tag
// numbers of every Number 0 (each shows the alarm), empty when there is none.
template <class Slot, class DefOf>
std::vector<int32_t> register_meter_tags(int32_t dev_pos, const std::vector<int32_t>& numbers,
                                         DefOf def_of, std::vector<Slot>& tag_map) {
    tag_map.assign(numbers.size() + 1, Slot{});
    std::vector<int32_t> alarm_tags;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const int32_t n = numbers[i];
        const auto [name, comment] = def_of(n);
        const int32_t tag_no = register_tag(static_cast<uint64_t>(dev_pos), i, name, comment,
                                            n == 0 ? kUaBoolean : kUaDouble);
        tag_map[i].first = tag_no;
        if (n == 0) alarm_tags.push_back(tag_no);
    }
    return alarm_tags;
}

// Attaches the meter's record (driver code and section) to its line's thread.
void attach_meter(TPolling_dev_thread& th, int32_t drv_code,
                  std::shared_ptr<TDriverSection> section);

// Start of a pass over a meter: the thread's line takes the meter's speed and parity, 8 data bits
// and 1 stop bit, Req_error set, and is opened. When the port cannot be opened or set up, the
// meter's alarm is reported and the result is false. Otherwise the trace gets its start line.
template <class Meter>
bool open_meter_line(TPolling_dev_thread& th, const Meter& d, int32_t dev_index) {
    th.Req_error = true;
    th.Baud = d.BaudRate;
    th.Parity = d.Parity;
    th.Data_bits = 8;
    th.Stop_bits = 1;
    if (!th.thread_open_port() || !th.thread_setup_port()) {
        report_meter_alarm(d.alarm_tags, true);
        return false;
    }
    if (TPolling_dev_thread::trace_on()) {
        th.add_log(" : Start polling device  " + d.Name_dev + "  " + std::to_string(dev_index) +
                   " ");
    }
    return true;
}

// The link check of a pass: probe() makes one attempt and returns true when it failed; up to
// attempts_last + 1 attempts until one succeeds. The result goes to Req_error and the meter's
// alarm. False when the thread is being stopped (the pass ends there: a line that no longer
// answers says nothing about the meter); otherwise Link_error takes the result and a change of
// the link is logged.
template <class Meter, class Probe>
bool check_meter_link(TPolling_dev_thread& th, Meter& d, int32_t attempts_last, Probe probe) {
    for (int32_t a = 0; a <= attempts_last; ++a) {
        th.Req_error = probe();
        if (th.Req_error && a < attempts_last) continue;
        report_meter_alarm(d.alarm_tags, th.Req_error);
        break;
    }
    if (th.terminated()) return false;
    th.Link_error = th.Req_error;
    log_meter_link_change(th, th.Link_error, d.link_lost, d.Name_dev);
    return true;
}

// A polling thread's own copy of a meter driver's tag list (the driver's make_thread_data hook
// builds it at thread start).
template <class TagList>
struct TMeterThreadTags : TThreadDriverData {
    TagList list;
};

template <class TagList>
std::unique_ptr<TThreadDriverData> make_meter_thread_tags() {
    return std::make_unique<TMeterThreadTags<TagList>>();
}

// The thread's copy of the tag list of driver drv_code, or shared when the thread has none.
template <class TagList>
const TagList& meter_thread_tags(const TPolling_dev_thread& th, int32_t drv_code,
                                 const TagList& shared) {
    if (auto* t = th.thread_data<TMeterThreadTags<TagList>>(drv_code)) return t->list;
    return shared;
}

// The line settings of a meter's device record (the polling driver's line_settings hook).
template <class Meter>
bool meter_line_settings(const Tdev_pollig_th& dev, int32_t& baud, std::string& parity) {
    const auto* d = dev.section<Meter>();
    if (d == nullptr) return false;
    baud = d->BaudRate;
    parity = d->Parity;
    return true;
}

}  // namespace velmord
