/*
 * Drives Milur 307 meters on a polling thread. milur_read_params turns a JSON device entry into a
 * TMilur, and milur_setup_device copies it onto the line's thread and registers its tags.
 * milur_poll_device then runs one pass per meter: it opens the line, sends the session request
 * through check_meter_link, reads each configured tag with retries and reports it, and finally
 * checks the meter clock when it is due. Every exchange shares the thread's Req_area and
 * Reply_area, so each request is built just before its exchange, and replies are matched against
 * the request still held in Req_area.
 */
#include "drivers/milur307/milur.h"

#include <ctime>
#include <memory>

#include "base/log.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/meter_common/meter_common.h"

namespace velmord {

namespace {

const TMilur305TagList& thread_tags(const TPolling_dev_thread& th) {
    return meter_thread_tags(th, kDrvMilur307, milur_tag_list());
}

// One exchange of the request in Req_area; the reply lands in Reply_area.
void exchange(TPolling_dev_thread& th) {
    th.thread_send_bytes(th.Req_area.data(), th.Req_len);
    th.Reply_len = th.thread_receive_bytes(th.Reply_area.data());
    // A negative receive result counts as an empty reply, and an overlong one is cut to the buffer
    // size, so later checks never index past Reply_area.
    if (th.Reply_len < 0) th.Reply_len = 0;
    if (th.Reply_len > kExchangeBufferSize) th.Reply_len = kExchangeBufferSize;
}

}  // namespace

TMilur milur_read_params(const rapidjson::Value& entry) {
    TMilur d;
    const rapidjson::Value* params = json_member(entry, "Params");
    if (params != nullptr && params->IsArray()) {
        for (const auto& p : params->GetArray()) {
            const rapidjson::Value* n = json_member(p, "Name");
            if (n == nullptr || !n->IsString()) continue;
            std::string name(n->GetString(), n->GetStringLength());
            const rapidjson::Value* v = json_member(p, "Value");
            // Line settings taken by read_meter_line_param skip the driver's own names below.
            if (read_meter_line_param(name, v, d)) continue;
            if (name == "password") {
                auto pw = milur_parse_password(json_as_text(v));
                // A password that does not parse to six bytes leaves six zero bytes instead of
                // failing the entry.
                d.password = pw ? *pw : MilurPassword{};
            } else if (name == "Address") {
                // Only the low byte is kept, so 257 becomes address 1.
                d.Address = static_cast<uint8_t>(json_as_int(v) & 0xFF);
            } else if (name == "razmernost_energy") {
                // Any other text, or none, gives 0.01 kWh per counter step.
                d.energy_factor = json_as_text(v) == "0.001_kVt*h" ? 0.001 : 0.01;
            } else if (name == "access") {
                d.access = json_as_text(v) == "administrator" ? 1 : 0;
            }
        }
    }
    // Numbers outside 0..kHighest go to rejected_numbers instead of Numbers, and tag_count counts
    // only the accepted ones.
    read_meter_tag_numbers(
        entry, [](int32_t n) { return TMilur305TagList::defined(n); }, d.Numbers,
        d.rejected_numbers);
    d.tag_count = static_cast<int32_t>(d.Numbers.size());
    return d;
}

bool milur_clock_sync_due(std::chrono::system_clock::time_point last,
                          std::chrono::system_clock::time_point now) {
    // Strictly later than last plus the interval; with last at the epoch, as setup leaves it, the
    // first check is due at once.
    return now > last + kMilurClockSyncInterval;
}

bool milur_clock_needs_set(const std::tm& meter, const std::tm& host) {
    const int64_t off = wall_seconds(meter) - wall_seconds(host);
    // Example: meter 12:00:11, host 12:00:00 gives off 11, which is beyond 10, so the clock is
    // set; an offset of exactly 10 s leaves it alone.
    return off < -kMilurClockToleranceSeconds || off > kMilurClockToleranceSeconds;
}

int32_t milur_setup_device(int32_t dev_pos, int32_t drv_code, const TMilur& params) {
    // Rejected numbers are logged once here and cleared on the thread's copy below.
    log_rejected_tag_numbers("Milur_307", params.Name_dev, params.rejected_numbers);
    TPolling_dev_thread* th = meter_line_thread(params.port_text, params.Over_tcp, params.tcp_port);

    auto dev = std::make_shared<TMilur>(params);
    dev->rejected_numbers.clear();
    dev->link_lost = false;
    // The thread's copy starts with the link marked good and no clock check done, so the first
    // pass with a good link reads the clock.
    dev->last_clock_sync = {};
    const TMilur305TagList& list = milur_tag_list();
    // The lambda returns references into milur_tag_list, which is built once and read-only
    // afterwards.
    dev->alarm_tags = register_meter_tags(
        dev_pos, dev->Numbers,
        [&list](int32_t n) {
            const TMilurParams& def = list.at(n);
            return std::tie(def.Name, def.Comment);
        },
        dev->tag_map);
    attach_meter(*th, drv_code, dev);
    return dev->tag_count;
}

void milur_check_reply(TPolling_dev_thread& th) {
    // Req_error is set when the reply is short, fails its check bytes, or does not echo the
    // request's address and command.
    th.Req_error = !milur_session_ok(th.Reply_area.data(), th.Reply_len) ||
                   !milur_reply_to(th.Reply_area.data(), th.Reply_len, th.Req_area.data());
}

bool milur_sync_clock(TMilur& dev, TPolling_dev_thread& th) {
    th.Req_len = milur_read_clock_frame(th.Req_area.data(), dev.Address);
    exchange(th);
    // No clock reply: the setting is not done and the next pass with a good link tries again.
    if (!milur_reply_to(th.Reply_area.data(), th.Reply_len, th.Req_area.data()) ||
        !milur_clock_reply_ok(th.Reply_area.data(), th.Reply_len))
        return false;
    auto meter = milur_clock_of_reply(th.Reply_area.data(), th.Reply_len);
    if (!meter) return false;
    // A clock within tolerance counts as synchronised, so no set request is sent.
    if (!milur_clock_needs_set(*meter, local_now())) return true;
    // The set frame takes the host time afresh, after the read exchange.
    th.Req_len = milur_set_clock_frame(th.Req_area.data(), dev.Address, local_now());
    exchange(th);
    return true;
}

void milur_poll_device(int32_t dev_index, TPolling_dev_thread& th) {
    // Out-of-range indices and devices whose section is no TMilur are skipped without touching the
    // line.
    if (dev_index < 0 || static_cast<size_t>(dev_index) >= th.Devices.size()) return;
    TMilur* dp = th.Devices[static_cast<size_t>(dev_index)].section<TMilur>();
    if (dp == nullptr) return;
    TMilur& d = *dp;
    const TMilur305TagList& tags = thread_tags(th);

    if (!open_meter_line(th, d, dev_index)) return;

    th.Req_error = false;
    // Attempts run from 0 to attempts_last, so repeat_count 1 gives two tries and a negative count
    // gives one.
    const int32_t attempts_last = d.repeat_count < 0 ? 0 : d.repeat_count;

    // The session request opens the link.
    const bool go_on = check_meter_link(th, d, attempts_last, [&] {
        th.Reply_wait_ms = d.timeout_dev;
        th.Req_len = milur_session_frame(th.Req_area.data(), d.Address, d.access, d.password);
        exchange(th);
        // Preset to failure, so an empty reply fails the session without touching Link_error.
        th.Req_error = true;
        if (th.Reply_len >= 1) {
            milur_check_reply(th);
            th.Link_error = th.Req_error;
        }
        return th.Req_error;
    });
    if (!go_on) return;

    for (size_t j = 0; j < d.Numbers.size(); ++j) {
        const int32_t n = d.Numbers[j];
        // Number 0 is the Alarm tag, which has no read request.
        if (n < 1) continue;
        const TMilurParams& def = tags.at(n);
        th.Cur_tag_idx = static_cast<int32_t>(j);
        th.Cur_tag_no = d.tag_map[j].first;
        for (int32_t a = 0; a <= attempts_last; ++a) {
            double value = 0.0;
            th.Req_len =
                milur_read_frame(th.Req_area.data(), d.Address, def.command, def.parameter_id);
            th.Req_error = true;
            // With the link down, no request goes out and the tag ends up reported as an error
            // with value 0.
            if (!th.Link_error) {
                exchange(th);
                if (th.Reply_len >= 1 && milur_read_reply_ok(th.Reply_area.data(), th.Reply_len,
                                                             th.Req_area.data(), def.length)) {
                    th.Req_error = false;
                    value = milur_decode_value(th.Reply_area.data() + kMilurDataOffset,
                                               def.parameter_id, def.length, def.energy,
                                               d.energy_factor);
                }
            }
            th.Cur_value = value;
            // Failures retry until the last attempt; each tag is reported exactly once, with the
            // last attempt's error flag and value.
            if (th.Req_error && a < attempts_last) continue;
            report_tag(th.Req_error, d.tag_map[j].first, kUaDouble, value, round_to_int32(value));
            break;
        }
    }

    auto now = std::chrono::system_clock::now();
    // The clock is touched only over a good link and only for meters configured to synchronise.
    if (!th.Link_error && d.IsSynchrTime && milur_clock_sync_due(d.last_clock_sync, now)) {
        // last_clock_sync moves only on success, so a failed read is retried on the next pass; it
        // takes the time after both exchanges.
        if (milur_sync_clock(d, th)) d.last_clock_sync = std::chrono::system_clock::now();
    }
}

}  // namespace velmord
