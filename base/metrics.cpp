/*
 * Builds the Prometheus text page and keeps the per-device exchange counters it reports.
 * MetricsText appends HELP/TYPE lines and samples to one string. Subsystems register plain
 * function pointers under a key, and write_metrics runs them in order against one MetricsText. The
 * device counters live in a table that prepare_device_stats sizes and resets, driver threads
 * update through count_device_exchange, and device_stats reads. Every counter is atomic, and the
 * count field decides which positions are in use.
 */
#include "base/metrics.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/cp1251.h"

namespace velmord {

void append_label_value(std::string& out, std::string_view value) {
    // Names and texts may be Windows-1251, so they are made UTF-8 before escaping. The three
    // escapes are the ones the text format defines for label values.
    std::string utf8 = utf8_for_display(value);
    for (char c : utf8) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
}

void MetricsText::labels(std::initializer_list<Label> labels) {
    // An empty list writes no braces at all, so the sample reads "name value".
    if (labels.size() == 0) return;
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        append_label_value(out_, v);
        out_ += '"';
    }
    out_ += '}';
}

void MetricsText::value(double v) {
    char buf[40];
    if (std::isnan(v)) {
        out_ += " NaN\n";
        return;
    }
    if (std::isinf(v)) {
        out_ += v > 0 ? " +Inf\n" : " -Inf\n";
        return;
    }
    // Shortest text that reads back as the same number.
    buf[0] = ' ';
    // The end passed leaves one byte for the '\n', and 39 bytes exceed any shortest double text.
    // For example, 0.1 is written as " 0.1", not 0.10000000000000001.
    auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, v);
    *r.ptr++ = '\n';
    out_.append(buf, r.ptr);
}

void MetricsText::sample(std::string_view name, double v) {
    out_ += name;
    value(v);
}

void MetricsText::sample(std::string_view name, std::initializer_list<Label> l, double v) {
    out_ += name;
    labels(l);
    value(v);
}

void MetricsText::sample(std::string_view name, std::initializer_list<Label> l, uint64_t v) {
    out_ += name;
    labels(l);
    out_ += ' ';
    // Integers are written exactly, because through a double a counter above 2^53 would lose its
    // low digits.
    out_ += std::to_string(v);
    out_ += '\n';
}

void MetricsText::sample(std::string_view name, uint64_t v) {
    sample(name, {}, v);
}

namespace {

struct Writers {
    std::mutex lock;
    std::vector<std::pair<std::string, MetricsWriter>> list;
};

Writers& writers() {
    static Writers w;
    return w;
}

struct DeviceStats {
    std::atomic<uint64_t> exchanges{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<int32_t> link{-1};
    std::atomic<int64_t> last_good_ms{0};
};

// Grows only: a larger table replaces the old one, which is left allocated, so a thread of an
// earlier start (tests) that still counts never writes into freed memory.
struct DeviceTable {
    std::mutex lock;
    std::atomic<DeviceStats*> stats{nullptr};
    size_t capacity = 0;
    // Arrays outgrown by a larger configuration: readers may still hold them, so they are
    // kept (reachable) rather than freed.
    std::vector<std::unique_ptr<DeviceStats[]>> arrays;
    std::atomic<size_t> count{0};
};

DeviceTable& device_table() {
    static DeviceTable t;
    return t;
}

}  // namespace

void add_metrics_writer(const char* key, MetricsWriter writer) {
    auto& w = writers();
    std::lock_guard<std::mutex> g(w.lock);
    for (auto& [k, fn] : w.list) {
        if (k == key) {
            // A known key keeps its place in the order and only swaps the function.
            fn = writer;
            return;
        }
    }
    w.list.emplace_back(key, writer);
}

void write_metrics(MetricsText& out) {
    // The writers are copied under the lock and run outside it. A slow writer then does not hold
    // up registration, and a writer may itself call add_metrics_writer without deadlock.
    std::vector<MetricsWriter> list;
    {
        auto& w = writers();
        std::lock_guard<std::mutex> g(w.lock);
        for (auto& [k, fn] : w.list) list.push_back(fn);
    }
    for (MetricsWriter fn : list) fn(out);
}

void prepare_device_stats(size_t devices) {
    auto& t = device_table();
    std::lock_guard<std::mutex> g(t.lock);
    // The count goes to zero first, so counting and reading threads see every position as out of
    // range while the records are reset.
    t.count.store(0, std::memory_order_release);
    // The table only grows. For example, after prepare_device_stats(10), a call with 4 reuses the
    // array, resets positions 0..3 and leaves 4..9 unused.
    if (devices > t.capacity) {
        t.arrays.emplace_back(new DeviceStats[devices]);
        t.stats.store(t.arrays.back().get(), std::memory_order_release);
        t.capacity = devices;
    }
    DeviceStats* a = t.stats.load(std::memory_order_acquire);
    for (size_t i = 0; i < devices; ++i) {
        a[i].exchanges = 0;
        a[i].failed = 0;
        a[i].link = -1;
        a[i].last_good_ms = 0;
    }
    // The count is published last, with release ordering. A thread that sees the new count through
    // an acquire load also sees the new array and the reset records.
    t.count.store(devices, std::memory_order_release);
}

void count_device_exchange(int32_t dev_pos, bool ok) {
    auto& t = device_table();
    if (dev_pos < 0 || static_cast<size_t>(dev_pos) >= t.count.load(std::memory_order_acquire))
        return;
    DeviceStats& s = t.stats.load(std::memory_order_acquire)[dev_pos];
    // Each field is updated on its own, and no ordering between them is relied on.
    s.exchanges.fetch_add(1, std::memory_order_relaxed);
    if (ok) {
        s.link.store(1, std::memory_order_relaxed);
        s.last_good_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                             std::memory_order_relaxed);
    } else {
        s.failed.fetch_add(1, std::memory_order_relaxed);
        s.link.store(0, std::memory_order_relaxed);
    }
}

DeviceStatsView device_stats(size_t dev_pos) {
    auto& t = device_table();
    DeviceStatsView v;
    // Out-of-range positions get the defaults, with link -1.
    if (dev_pos >= t.count.load(std::memory_order_acquire)) return v;
    const DeviceStats& s = t.stats.load(std::memory_order_acquire)[dev_pos];
    v.exchanges = s.exchanges.load(std::memory_order_relaxed);
    v.failed = s.failed.load(std::memory_order_relaxed);
    v.link = s.link.load(std::memory_order_relaxed);
    // Converts milliseconds to seconds; for example, 1500 gives 1.5. A 0, meaning no good exchange
    // yet, stays 0.
    v.last_good_s = static_cast<double>(s.last_good_ms.load(std::memory_order_relaxed)) / 1000.0;
    return v;
}

}  // namespace velmord
