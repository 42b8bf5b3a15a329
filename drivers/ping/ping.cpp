/*
 * Reads a ping device's JSON entry into a TPing_poll, registers one Boolean tag per host, and
 * polls those hosts on the device's own thread. Each cycle opens a fresh IcmpEcho, pings every
 * tag's host up to kPingAttempts times, and reports each result; then the cycle pauses for the
 * interval. Each echo waits at least the time-out floor, which is one atomic shared by all
 * threads. When no ICMP socket opens, every tag is reported bad, and the device's no_socket_logged
 * flag limits the log line to once per outage.
 */
#include "drivers/ping/ping.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/metrics.h"
#include "config/settings.h"
#include "config/tags.h"

namespace velmord {

namespace {

// Milliseconds, atomic so that a test can lower the floor while polling threads read it.
std::atomic<int64_t> g_timeout_floor_ms{kPingTimeoutFloor.count()};

// The pause is slept in slices so that a stop request does not wait for a long interval.
void pause_unless_stopped(const TPolling_dev_thread& th, std::chrono::milliseconds pause) {
    // The deadline is on the steady clock, so changes of the wall clock neither stretch nor cut
    // the pause.
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!th.terminated()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Each slice is at most 100 ms, so a stop is seen within about 100 ms; a 10 s pause takes
        // about 100 slices.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(100)));
    }
}

}  // namespace

std::chrono::milliseconds ping_timeout_floor() {
    return std::chrono::milliseconds(g_timeout_floor_ms.load());
}

void set_ping_timeout_floor(std::chrono::milliseconds floor) {
    g_timeout_floor_ms.store(floor.count());
}

TPing_poll ping_read_params(const rapidjson::Value& entry) {
    TPing_poll d;
    if (const rapidjson::Value* params = json_member(entry, "Params");
        params != nullptr && params->IsArray()) {
        for (const auto& p : params->GetArray()) {
            const rapidjson::Value* n = json_member(p, "Name");
            if (n == nullptr || !n->IsString()) continue;
            const std::string name(n->GetString(), n->GetStringLength());
            const rapidjson::Value* v = json_member(p, "Value");
            if (name == "Name_dev") {
                d.Name_dev = json_as_text(v);
            } else if (name == "Comment_rus") {
                d.Comment_rus = json_as_text(v);
            } else if (name == "interval") {
                d.interval = json_as_int(v);
            } else if (name == "repeat_count") {
                d.repeat_count = json_as_int(v);
                // A count of 0 or below becomes 1, so "-3" and 0 both end as 1.
                if (d.repeat_count <= 0) d.repeat_count = 1;
            }
        }
    }
    // Every array element becomes a tag, whatever members it lacks; tag_problems in the driver
    // description names the ones that can never be true.
    if (const rapidjson::Value* tags = json_member(entry, "tags");
        tags != nullptr && tags->IsArray()) {
        for (const auto& t : tags->GetArray()) {
            TPing_poll_arr a;
            a.Name = json_as_text(json_member(t, "Name"));
            a.IP = json_as_text(json_member(t, "IP"));
            a.Timeout = json_as_int(json_member(t, "Timeout"));
            d.tags.push_back(std::move(a));
        }
    }
    // Kept equal to tags.size(); ping_setup_device returns it as the number of registered tags.
    d.tag_count = static_cast<int32_t>(d.tags.size());
    return d;
}

int32_t ping_setup_device(int32_t dev_pos, const TPing_poll& params) {
    TPolling_dev_thread* th = create_polling_thread(params.Name_dev, kLinkNone);
    auto dev = std::make_shared<TPing_poll>(params);
    // One slot per tag plus a spare at the end; only the first member of the tag slots is set
    // here.
    dev->tag_map.assign(dev->tags.size() + 1, TOutPointers_p{});
    for (size_t i = 0; i < dev->tags.size(); ++i) {
        const TPing_poll_arr& t = dev->tags[i];
        // The id returned for tag i is what ping_cycle later passes to report_tag, so tag_map[i]
        // must match tags[i].
        dev->tag_map[i].first =
            register_tag(static_cast<uint64_t>(dev_pos), i, t.Name, t.IP, kUaBoolean);
    }
    // Attached only after tag_map is filled, because ping_cycle reads tag_map[i].first for every
    // tag.
    th->attach_device({kDrvPing, dev});
    return dev->tag_count;
}

std::chrono::milliseconds ping_effective_timeout(const TPing_poll_arr& tag) {
    // With the 5000 ms floor, a Timeout of 1000, 0 or -5 gives 5000 and 8000 gives 8000.
    return std::max(std::chrono::milliseconds(tag.Timeout), ping_timeout_floor());
}

std::chrono::milliseconds ping_pause(int32_t interval) {
    // Widened to 64 bits before multiplying by 1000, so a large interval cannot overflow; 30 gives
    // 30000 ms, and 0 or a negative value gives 1000 ms.
    const std::chrono::milliseconds asked(static_cast<int64_t>(interval) * 1000);
    return std::max(asked, kPingMinPause);
}

bool ping_host(IcmpEcho& echo, const TPing_poll_arr& tag, int32_t dev_pos) {
    in_addr addr{};
    // A name that does not resolve counts as one failed exchange, and no request is sent.
    if (!IcmpEcho::resolve(tag.IP, addr)) {
        count_device_exchange(dev_pos, false);
        return false;
    }
    const auto timeout = ping_effective_timeout(tag);
    // Each unanswered attempt waits the whole time-out, so a silent host costs three time-outs (15
    // s at the default floor). A host that answers the second request counts one failed and one
    // good exchange.
    for (int32_t a = 0; a < kPingAttempts; ++a) {
        const bool reply = echo.echo(addr, timeout) == EchoResult::reply;
        count_device_exchange(dev_pos, reply);
        if (reply) return true;
    }
    return false;
}

std::string ping_no_socket_text(const std::string& device, const IcmpSocketUnavailable& e) {
    std::string text = "Ping device \"" + device + "\": no ICMP socket (";
    text += "datagram: ";
    text += std::strerror(e.datagram_errno());
    text += ", raw: ";
    text += std::strerror(e.raw_errno());
    text += "); the service's group is outside net.ipv4.ping_group_range and it lacks "
            "CAP_NET_RAW. Hosts are bad until one of them is given";
    return text;
}

const TPing_poll* ping_cycle(const TPolling_dev_thread& th) {
    if (th.Devices.empty()) return nullptr;
    TPing_poll* d = th.Devices[0].section<TPing_poll>();
    if (d == nullptr) return nullptr;
    // Held in an optional so that the socket is opened anew each cycle and closed when the cycle
    // returns, and a failed open leaves it empty.
    std::optional<IcmpEcho> echo;
    try {
        echo.emplace();
    } catch (const IcmpSocketUnavailable& e) {
        // Not knowing is no answer: every host is bad, not false, until a socket opens.
        if (!d->no_socket_logged) {
            const std::string text = ping_no_socket_text(d->Name_dev, e);
            log_lines(5, {text});
            append_log_line(service_log_stamp(std::chrono::system_clock::now()) + " " + text,
                            "log_service.txt");
            d->no_socket_logged = true;
        }
        // The values 0.0 and 0 go with the bad report; the host's state is unknown rather than
        // false.
        for (size_t i = 0; i < d->tags.size(); ++i)
            report_tag(true, d->tag_map[i].first, kUaBoolean, 0.0, 0);
        // The device is still returned, so ping_poll_device pauses for the interval instead of
        // retrying at once.
        return d;
    }
    // Cleared once a socket opens, so a later outage is logged again.
    d->no_socket_logged = false;
    // A stop is checked between hosts; a host already being pinged still finishes its attempts.
    for (size_t i = 0; i < d->tags.size() && !th.terminated(); ++i) {
        const bool up = ping_host(*echo, d->tags[i], th.Cur_dev_pos);
        report_tag(false, d->tag_map[i].first, kUaBoolean, up ? 1.0 : 0.0, up ? 1 : 0);
    }
    return d;
}

void ping_poll_device(int32_t dev_index, TPolling_dev_thread& th) {
    (void)dev_index;  // a ping thread has one device
    // With no device, ping_cycle returns null and no pause is taken.
    if (const TPing_poll* d = ping_cycle(th)) pause_unless_stopped(th, ping_pause(d->interval));
}

}  // namespace velmord
