/*
 * Builds SNMP device records, registers their tags on a polling thread and runs the polling
 * cycles. snmp_prepare_device corrects the parameters and parses each tag's OID once.
 * snmp_setup_device then registers the tags in order and attaches the shared record to a new
 * polling thread. Each cycle of snmp_poll_device calls snmp_read_device, which opens one
 * SnmpSession, reads the tags group by group and publishes every tag, then pauses until the next
 * cycle.
 */
#include "drivers/snmp/snmp.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cp1251.h"
#include "base/log.h"
#include "base/metrics.h"
#include "config/tags.h"
#include "opcua/publish/publish.h"

namespace velmord {

namespace {

void log_device(const Tsnmp_poll& p, const std::string& what) {
    service_log_line(4, "SNMP device \"" + p.Name_dev + "\": " + what);
}

// Sleeps in short slices so that a stop request ends the wait.
void pause(const TPolling_dev_thread& th, std::chrono::milliseconds total) {
    // The deadline is fixed once and the wait sleeps at most 50 ms at a time. A 1100 ms pause
    // therefore checks for a stop about 22 times, and a thread already terminated returns at once.
    const auto until = std::chrono::steady_clock::now() + total;
    while (!th.terminated()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
}

void publish_reading(bool bad, int32_t tag_no, int32_t type_code, const SnmpReading& r) {
    // String and UInt64 tags are published under Tags_lock and only while pollers run. Every other
    // type goes to report_tag with the double and its value rounded to int32.
    if (type_code == kUaString || type_code == kUaUInt64) {
        DataModel& dm = data_model();
        if (!dm.Pollers_running.load()) return;
        std::lock_guard<std::mutex> lock(dm.Tags_lock);
        if (type_code == kUaString) {
            // Octet strings carry no encoding: UTF-8 when they are UTF-8, else the program's
            // own code page.
            publish_tag_text(bad, tag_no, type_code, utf8_for_display(r.text));
        } else {
            publish_tag_uint64(bad, tag_no, type_code, r.u64);
        }
        return;
    }
    report_tag(bad, tag_no, type_code, r.number, snmp_round_int32(r.number));
}

}  // namespace

TSnmpDevice snmp_prepare_device(Tsnmp_poll params) {
    TSnmpDevice dev;
    dev.params = std::move(params);
    Tsnmp_poll& p = dev.params;
    if (p.Max_zap_in_packet < 1) {
        dev.notes.push_back("Max_zap_in_packet " + std::to_string(p.Max_zap_in_packet) +
                            " is below 1; 1 is used");
        p.Max_zap_in_packet = 1;
    }
    if (p.Timeout < 1) p.Timeout = kSnmpDefaultTimeoutMs;
    if (p.Povtor_zapros < 0) p.Povtor_zapros = 0;
    // The fault is only noted here; the session later refuses to open, so every request of the
    // device fails.
    if (std::string fault = snmp_settings_fault(p); !fault.empty()) {
        dev.notes.push_back(fault + "; its tags stay bad");
    }
    for (const Tsnmp_poll_arr& t : p.tags) {
        std::optional<std::vector<uint32_t>> parsed = snmp_parse_oid(t.OID);
        if (!parsed) {
            dev.notes.push_back("tag \"" + t.Name + "\": \"" + t.OID + "\" is no numeric OID");
            // An empty entry keeps oids aligned with tags by index; snmp_read_device never asks
            // for it, so the tag is published bad.
            dev.oids.emplace_back();
        } else {
            dev.oids.emplace_back(SnmpOid(parsed->begin(), parsed->end()));
        }
        dev.type_codes.push_back(snmp_type_code(t.Type_tag));
    }
    return dev;
}

int32_t snmp_setup_device(int32_t dev_pos, const TSnmpDevice& prepared) {
    snmp_library_init();
    auto dev = std::make_shared<TSnmpDevice>(prepared);
    Tsnmp_poll& p = dev->params;
    for (const std::string& note : dev->notes) log_device(p, note);
    // Entry i holds the registered number of tag i; snmp_read_device reads it by the same index.
    p.tag_map.assign(p.tags.size() + 1, TOutPointers_p_snmp{});
    for (size_t i = 0; i < p.tags.size(); ++i) {
        p.tag_map[i].first = register_tag(static_cast<uint64_t>(dev_pos), i, p.tags[i].Name,
                                          p.tags[i].OID, dev->type_codes[i]);
    }
    TPolling_dev_thread* th = create_polling_thread(p.Name_dev, kLinkNone);
    Tdev_pollig_th d;
    d.Drv_code = kDrvSnmp;
    d.Section = dev;
    th->attach_device(std::move(d));
    return p.tag_count;
}

int32_t snmp_read_device(const TSnmpDevice& dev, const std::atomic<bool>* stop, int32_t dev_pos) {
    const Tsnmp_poll& p = dev.params;
    if (p.tags.empty()) return 0;
    int32_t requests = 0;
    SnmpSession session(p, stop);
    const size_t n = p.tags.size();
    // The step is clamped again, so a device that skipped preparation still gets groups of at
    // least one tag.
    const size_t step = static_cast<size_t>(std::max(p.Max_zap_in_packet, 1));
    static const SnmpReading kNone{};
    // With 5 tags and a step of 2, the groups are tags 0–1, 2–3 and 4.
    for (size_t first = 0; first < n; first += step) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
        const size_t last = std::min(n, first + step);
        std::vector<const SnmpOid*> asked;
        std::vector<size_t> asked_tag;
        for (size_t i = first; i < last; ++i) {
            if (dev.oids[i]) {
                asked.push_back(&*dev.oids[i]);
                asked_tag.push_back(i);
            }
        }
        SnmpGroupResult res;
        // A group with no valid OID sends nothing and is not counted; res keeps failed true, so
        // its tags publish bad.
        if (!asked.empty()) {
            res = session.get(asked);
            count_device_exchange(dev_pos, !res.failed);
        }
        requests += res.requests;
        // Readings come back only for the asked OIDs, so they are mapped back by tag position; a
        // tag left without a reading publishes bad with the empty kNone.
        std::vector<const SnmpReading*> of_tag(last - first, nullptr);
        for (size_t k = 0; k < asked_tag.size() && k < res.readings.size(); ++k) {
            of_tag[asked_tag[k] - first] = &res.readings[k];
        }
        for (size_t i = first; i < last; ++i) {
            const SnmpReading* r = of_tag[i - first];
            const bool bad = res.failed || r == nullptr || r->missing;
            publish_reading(bad, p.tag_map[i].first, dev.type_codes[i], r != nullptr ? *r : kNone);
        }
    }
    return requests;
}

void snmp_poll_device(int32_t, TPolling_dev_thread& th) {
    // Only the thread's first device is polled; without one, the thread waits 1 s and returns.
    const TSnmpDevice* dev = th.Devices.empty() ? nullptr : th.Devices[0].section<TSnmpDevice>();
    if (dev == nullptr) {
        pause(th, std::chrono::milliseconds(1000));
        return;
    }
    // An Interval of 5 gives a pause of 5000 + 100 = 5100 ms.
    const auto interval =
        std::chrono::milliseconds(static_cast<int64_t>(dev->params.Interval) * 1000) +
        kSnmpPauseExtra;
    try {
        snmp_read_device(*dev, &th.stop_flag(), th.Cur_dev_pos);
    } catch (...) {
        // The pause also comes before the exception is rethrown, so a failing device is not
        // retried without a wait.
        pause(th, interval);
        throw;
    }
    pause(th, interval);
}

}  // namespace velmord
