/*
 * Reads a Mercury 200 meter's settings from JSON, registers its tags, and polls it on a line
 * thread. Each pass runs a link check, then one read request per configured tag number with
 * retries, then an optional clock setting. Per-thread decoding state, the energy group values and
 * the answered flags, lives in TMerc200ThreadData, created on first use and kept in the thread's
 * Driver_data under kDrvMercury200. Each reply has the echoed request stripped and must match the
 * request before it is decoded. An energy reply reports every configured tag of its group at once
 * and marks them answered, so their own requests are skipped.
 */
#include "drivers/mercury200/merc200.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/log.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/transport.h"
#include "drivers/mercury200/merc200_proto.h"
#include "drivers/meter_common/meter_common.h"

namespace velmord {

namespace {

// Null, missing, non-numeric, out-of-range or partly numeric values give 0. Doubles are rounded,
// so 12.6 gives 13 and 1e19 gives 0. Strings must be whole decimal numbers: "42" gives 42 and
// "42x" gives 0.
int64_t json_as_int64(const rapidjson::Value* v) {
    if (v == nullptr || v->IsNull()) return 0;
    if (v->IsInt64()) return v->GetInt64();
    if (v->IsUint64()) return static_cast<int64_t>(v->GetUint64());
    if (v->IsNumber()) {
        double d = v->GetDouble();
        // Written as a negated test so that NaN also yields 0.
        if (!(std::fabs(d) < 9.2e18)) return 0;
        return static_cast<int64_t>(std::llround(d));
    }
    if (v->IsString()) {
        std::string s(v->GetString(), v->GetStringLength());
        char* end = nullptr;
        errno = 0;
        long long r = std::strtoll(s.c_str(), &end, 10);
        // end at the start means no digits were found; errno is set when the value overflows long
        // long.
        if (end == s.c_str() || *end != '\0' || errno != 0) return 0;
        return r;
    }
    return 0;
}

const TMerc200TagList& thread_tags(const TPolling_dev_thread& th) {
    return meter_thread_tags(th, kDrvMercury200, merc200_tag_list());
}

}  // namespace

std::unique_ptr<TThreadDriverData> merc200_make_thread_data() {
    return std::make_unique<TMerc200ThreadData>();
}

TMerc200ThreadData& merc200_thread_data(TPolling_dev_thread& th) {
    // The reference points at the object owned by the unique_ptr, not at the vector slot, so it
    // stays valid when Driver_data grows.
    if (auto* t = th.thread_data<TMerc200ThreadData>(kDrvMercury200)) return *t;
    auto data = std::make_unique<TMerc200ThreadData>();
    TMerc200ThreadData& ref = *data;
    th.Driver_data.emplace_back(kDrvMercury200, std::move(data));
    return ref;
}

TMerc200 merc200_read_params(const rapidjson::Value& entry) {
    TMerc200 d;
    const rapidjson::Value* params = json_member(entry, "Params");
    if (params != nullptr && params->IsArray()) {
        for (const auto& p : params->GetArray()) {
            const rapidjson::Value* n = json_member(p, "Name");
            if (n == nullptr || !n->IsString()) continue;
            std::string name(n->GetString(), n->GetStringLength());
            const rapidjson::Value* v = json_member(p, "Value");
            // Shared line parameters are taken first. Of the rest, only Address is read, and
            // unknown names are ignored.
            if (read_meter_line_param(name, v, d)) continue;
            if (name == "Address") d.Address = json_as_int64(v);
        }
    }
    // Numbers not defined in the tag list go to rejected_numbers, and tag_count counts only the
    // accepted ones.
    read_meter_tag_numbers(
        entry, [](int32_t n) { return TMerc200TagList::defined(n); }, d.Numbers,
        d.rejected_numbers);
    d.tag_count = static_cast<int32_t>(d.Numbers.size());
    return d;
}

bool merc200_clock_sync_due(std::chrono::system_clock::time_point last,
                            std::chrono::system_clock::time_point now) {
    // The test is strict. last_clock_sync starts at the epoch after setup, so the first check is
    // always due.
    return now > last + kMercClockSyncInterval;
}

int32_t merc200_setup_device(int32_t dev_pos, const TMerc200& params) {
    log_rejected_tag_numbers("Mercury_200", params.Name_dev, params.rejected_numbers);
    TPolling_dev_thread* th = meter_line_thread(params.port_text, params.Over_tcp, params.tcp_port);

    auto dev = std::make_shared<TMerc200>(params);
    // The rejected list was only needed for the log line above; the runtime fields start fresh.
    dev->rejected_numbers.clear();
    dev->link_lost = false;
    dev->last_clock_sync = {};
    dev->clock_sync_running = false;
    const TMerc200TagList& list = merc200_tag_list();
    dev->alarm_tags = register_meter_tags(
        dev_pos, dev->Numbers,
        [&list](int32_t n) {
            const TMerc200Params& def = list.at(n);
            return std::tie(def.name, def.comment);
        },
        dev->tag_map);
    attach_meter(*th, kDrvMercury200, dev);
    return dev->tag_count;
}

double merc200_decode_reply(const std::string& reply, int32_t number, TPolling_dev_thread& th) {
    const TMerc200Params& def = thread_tags(th).at(number);
    // Decoding fills the thread's Merc_group, which poll_device reads after an energy reply.
    Merc200Decoded d = merc200_decode(reply, def.reply_kind, merc200_thread_data(th).Merc_group);
    th.Req_error = d.error;
    return d.value;
}

bool merc200_sync_clock(TMerc200& dev, TPolling_dev_thread& th) {
    // Runs only inside the window poll_device opens by setting clock_sync_running.
    if (!dev.clock_sync_running) return false;
    const std::string read = merc200_read_clock_frame(dev.Address);
    th.thread_send_text(read);
    th.thread_receive_text();
    std::string r = th.Reply;
    strip_echo(read, r);
    // The set-clock request carries the meter's own day of week (byte 5 of its clock); without
    // a sound reply the meter would be given a made-up one, so the clock is left alone and the
    // setting is tried again on the next pass.
    if (r.size() < 12 || !frame_crc_ok(r) || !merc200_reply_matches(read, r)) return false;
    const uint8_t day_of_week = static_cast<uint8_t>(r[5]);
    // A day-of-week value above 7 is taken as an unsound reply.
    if (day_of_week > 7) return false;
    std::tm now = local_now();
    th.thread_send_text(merc200_set_clock_frame(dev.Address, day_of_week, now));
    th.thread_receive_text();
    // true once the set-clock request has gone out; its reply is not checked.
    return true;
}

void merc200_poll_device(int32_t dev_index, TPolling_dev_thread& th) {
    // An index out of range, or a device without a Mercury 200 section, makes the pass a no-op.
    if (dev_index < 0 || static_cast<size_t>(dev_index) >= th.Devices.size()) return;
    TMerc200* dp = th.Devices[static_cast<size_t>(dev_index)].section<TMerc200>();
    if (dp == nullptr) return;
    TMerc200& d = *dp;
    const TMerc200TagList& tags = thread_tags(th);
    TMerc200ThreadData& own = merc200_thread_data(th);
    std::array<bool, 201>& answered = own.answered;

    // The flags are cleared every pass so that group marks from the last pass do not skip tags;
    // slot 0 is not used.
    for (size_t n = 1; n < answered.size(); ++n) answered[n] = false;
    if (!open_meter_line(th, d, dev_index)) return;
    const bool trace = TPolling_dev_thread::trace_on();

    th.Req_error = false;
    th.Reply_wait_ms = d.timeout_dev;
    // Attempts run from 0 to attempts_last, so a repeat_count of 2 allows up to 3 requests per
    // tag.
    if (d.repeat_count <= 0) d.repeat_count = 1;
    const int32_t attempts_last = d.repeat_count;

    // Link check: any non-empty reply counts.
    const std::string check = merc200_link_check_frame(d.Address);
    // The lambda returns true for an empty reply after the echo is stripped, meaning no answer
    // came.
    const bool go_on = check_meter_link(th, d, attempts_last, [&] {
        th.thread_send_text(check);
        th.thread_receive_text();
        std::string r = th.Reply;
        strip_echo(check, r);
        return r.empty();
    });
    if (!go_on) return;

    for (size_t j = 0; j < d.Numbers.size(); ++j) {
        const int32_t n = d.Numbers[j];
        if (n < 1) continue;
        const TMerc200Params& def = tags.at(n);
        th.Cur_tag_idx = static_cast<int32_t>(j);
        th.Cur_tag_no = d.tag_map[j].first;
        for (int32_t a = 0; a <= attempts_last; ++a) {
            // A tag already filled by an earlier energy reply in this pass is not requested again.
            if (static_cast<size_t>(n) < answered.size() && answered[static_cast<size_t>(n)]) break;
            const std::string req = merc200_tag_read_frame(d.Address, def);
            std::string r;
            // With Link_error set, no request is sent and the empty reply is decoded.
            if (!th.Link_error) {
                th.thread_send_text(req);
                th.thread_receive_text();
                r = th.Reply;
                strip_echo(req, r);
                // A reply to another request (a late one) or from another meter is no reply.
                if (!merc200_reply_matches(req, r)) r.clear();
            }
            double value = merc200_decode_reply(r, n, th);
            if (th.Req_error) value = 0.0;
            th.Cur_value = value;
            // Errors are retried while attempts remain; the last attempt reports its result even
            // when it failed.
            if (th.Req_error && a < attempts_last) continue;

            if (def.reply_kind == kMercEnergyKind) {
                for (size_t j2 = 0; j2 < d.Numbers.size(); ++j2) {
                    for (size_t g = 0; g < 5; ++g) {
                        // For example, if the group lists tags 11 to 15 and the device is
                        // configured with 11 and 13, only those two are reported, from Merc_group
                        // slots 0 and 2.
                        if (def.group[g] != d.Numbers[j2]) continue;
                        double gv = own.Merc_group[g];
                        report_tag(th.Req_error, d.tag_map[j2].first, kUaDouble, gv,
                                   round_to_int32(gv));
                        if (static_cast<size_t>(def.group[g]) < answered.size())
                            answered[static_cast<size_t>(def.group[g])] = true;
                    }
                }
            } else {
                report_tag(th.Req_error, d.tag_map[j].first, kUaDouble, value,
                           round_to_int32(value));
            }
            break;
        }
    }

    auto now = std::chrono::system_clock::now();
    // A setting that got no usable clock reply (the link down included) is not done: the next
    // pass with a good link tries again.
    if (d.IsSynchrTime && !th.Link_error && merc200_clock_sync_due(d.last_clock_sync, now)) {
        d.clock_sync_running = true;
        const bool done = merc200_sync_clock(d, th);
        d.clock_sync_running = false;
        // The time is taken after the exchange, so the interval counts from the end of the
        // setting.
        if (done) d.last_clock_sync = std::chrono::system_clock::now();
    }

    if (trace) {
        th.add_log(" : Stop polling device  " + d.Name_dev + "  " + std::to_string(dev_index) +
                   " ");
    }
}

}  // namespace velmord
