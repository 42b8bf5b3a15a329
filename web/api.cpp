/*
 * Builds the web API's JSON answers for tags, devices, northbound connections and the journal, the
 * metrics text, and counts of answered HTTP statuses. For the tag list, a shared cache holds each
 * tag's fixed JSON start (number, device, name, type); it is used only while it still matches the
 * live tables, and is otherwise built per request. The changing fields of all tags are copied
 * under Tags_lock into a thread-local snapshot. Each thread keeps its last full answer, so runs of
 * tags whose snapshot did not change are copied from it in one piece. The device list and metrics
 * read the configuration's "devices" array by group position.
 */
#include "web/api.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/cp1251.h"
#include "base/metrics.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/active_drivers.h"
#include "northbound/northbound.h"
#include "web/buffers.h"
#include "web/pages.h"
#include "web/web_text.h"

namespace velmord::web {

namespace {

// ---- JSON text ----


template <class T>
void append_number(std::string& out, T v) {
    // to_chars gives the shortest round-trip form for a double; 32 bytes hold any 64-bit integer
    // and any such double.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";  // JSON has no NaN or infinity
        return;
    }
    append_number(out, v);
}

// Types with no entry here are listed as "Unknown" rather than dropped.
const char* type_name(uint64_t ua_type) {
    switch (ua_type) {
        case kUaBoolean:
            return "Boolean";
        case kUaInt32:
            return "Int32";
        case kUaUInt32:
            return "UInt32";
        case kUaUInt64:
            return "UInt64";
        case kUaDouble:
            return "Double";
        case kUaString:
            return "String";
        default:
            return "Unknown";
    }
}

// "YYYY-MM-DDThh:mm:ss.mmmZ"; the date and time of the previous call are reused within its second.
class StampWriter {
  public:
    void append(std::string& out, std::chrono::system_clock::time_point t) {
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        // Division truncates toward zero, so a time before the epoch needs the correction below,
        // e.g. -1 ms gives sec 0 and frac -1, then sec -1 and frac 999.
        int64_t sec = ms / 1000;
        int64_t frac = ms % 1000;
        if (frac < 0) {
            frac += 1000;
            --sec;
        }
        // gmtime_r and snprintf run only when the second changes; sec_ starts at INT64_MIN, so the
        // first call always formats. head_ ends with the '.' before the milliseconds.
        if (sec != sec_) {
            std::time_t tt = static_cast<std::time_t>(sec);
            std::tm tmv{};
            gmtime_r(&tt, &tmv);
            std::snprintf(head_, sizeof head_, "%04d-%02d-%02dT%02d:%02d:%02d.", tmv.tm_year + 1900,
                          tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
            sec_ = sec;
        }
        out += '"';
        out += head_;
        // Always three digits, e.g. frac 5 gives "005" and frac 123 gives "123".
        out.push_back(static_cast<char>('0' + frac / 100));
        out.push_back(static_cast<char>('0' + frac / 10 % 10));
        out.push_back(static_cast<char>('0' + frac % 10));
        out += "Z\"";
    }

  private:
    int64_t sec_ = INT64_MIN;
    char head_[64] = {};
};

// ---- cache of the fixed part of each tag's object ----

struct ApiCache {
    // Compared with the live table's data pointer: a reallocated table makes this cache stale.
    const TAll_tags_of_opc* table = nullptr;
    int32_t count_tags = 0;
    int32_t count_devices = 0;
    std::string text;             // per tag: {"number":n,"device":"..","name":"..","type":"..",
    // Tag i's fixed text is text[start[i], start[i + 1]); start[0] is unused and stays 0.
    std::vector<uint32_t> start;  // by tag number, and start[count + 1] the end
    std::vector<std::string> device_names;  // UTF-8, by device position
};

std::mutex g_cache_mutex;
// Replaced and reset under g_cache_mutex; readers hold a shared_ptr, so a replaced cache lives
// until its last reader is done.
std::shared_ptr<const ApiCache> g_cache;

std::shared_ptr<ApiCache> make_cache() {
    const DataModel& m = data_model();
    auto c = std::make_shared<ApiCache>();
    c->table = m.All_tags_of_opc.data();
    c->count_tags = m.count_tags;
    c->count_devices = m.count_devices;
    // Index 0 of the tag table is unused, so at most size - 1 tags are read, e.g. count_tags 60
    // with 61 slots gives 60; a count_tags past the table is cut to it, and an empty table gives
    // 0.
    const int32_t count = std::max(
        0, std::min<int32_t>(m.count_tags, static_cast<int32_t>(m.All_tags_of_opc.size()) - 1));
    // count + 2 slots: index 0 unused, 1..count for the tags, and count + 1 for the end of the
    // text.
    c->start.assign(static_cast<size_t>(count) + 2, 0);
    c->text.reserve(static_cast<size_t>(count) * 96);
    for (const auto& g : m.All_groups_OPC_UA) c->device_names.push_back(utf8_for_display(g.Name));
    static const std::string empty;
    for (int32_t i = 1; i <= count; ++i) {
        const TAll_tags_of_opc& tag = m.All_tags_of_opc[static_cast<size_t>(i)];
        c->start[static_cast<size_t>(i)] = static_cast<uint32_t>(c->text.size());
        c->text += "{\"number\":";
        append_number(c->text, i);
        c->text += ",\"device\":";
        // A tag whose device position is past the groups gets an empty device name.
        append_json_string(c->text, tag.Dev_pos < m.All_groups_OPC_UA.size()
                                        ? m.All_groups_OPC_UA[tag.Dev_pos].Name
                                        : empty);
        c->text += ",\"name\":";
        append_json_string(c->text, tag.Name);
        c->text += ",\"type\":\"";
        c->text += type_name(tag.UA_type);
        // Each fixed part ends after the type with a comma and no closing brace, so that quality,
        // value and timestamp can follow.
        c->text += "\",";
    }
    c->start[static_cast<size_t>(count) + 1] = static_cast<uint32_t>(c->text.size());
    return c;
}

// The stored cache is used only while the table pointer and both counts match the live model, so
// tables that grew or moved are never read through old offsets.
std::shared_ptr<const ApiCache> current_cache() {
    const DataModel& m = data_model();
    {
        std::lock_guard<std::mutex> g(g_cache_mutex);
        if (g_cache && g_cache->table == m.All_tags_of_opc.data() &&
            g_cache->count_tags == m.count_tags && g_cache->count_devices == m.count_devices)
            return g_cache;
    }
    return make_cache();  // tables without a server around them (tests): built per request
}

// What a tag's object needs of its changing fields, copied under Tags_lock.
struct TagSnap {
    uint64_t quality;
    double value;
    uint64_t value_u64;
    int32_t int_value;
    uint32_t str_off;
    uint32_t str_len;
    std::chrono::system_clock::time_point stamp;
};

// Two snapshots are equal when they would print the same object: quality and time must match, and
// for two bad tags nothing else counts. Boolean, Int32, UInt32 and Double are compared through the
// double.
bool same_snap(const TagSnap& a, std::string_view a_strings, const TagSnap& b,
               std::string_view b_strings, uint64_t ua_type) {
    if (a.quality != b.quality || a.stamp != b.stamp) return false;
    if (a.quality != kQualityGood) return true;  // a bad tag shows no value
    switch (ua_type) {
        case kUaString:
            return a_strings.substr(a.str_off, a.str_len) == b_strings.substr(b.str_off, b.str_len);
        case kUaUInt64:
            return a.value_u64 == b.value_u64;
        default:
            // Bit for bit: -0.0 and 0.0 print differently, and NaN never equals itself.
            return std::memcmp(&a.value, &b.value, sizeof a.value) == 0;
    }
}

// The last answer for all tags on this thread, with the snapshot it was made from. Between two
// requests most values have not changed: runs of tags whose snapshot is the same again are
// copied from it in one piece instead of being formatted anew.
struct LastAnswer {
    std::shared_ptr<const ApiCache> cache;  // the fixed parts it was built with
    // The last answer's snapshots, strings and text, indexed as in api_tags.
    std::vector<TagSnap> snaps;             // by tag number
    std::string strings;
    std::string text;
    // Offsets into text, which starts with '['; object[i + 1] is one past the comma after object
    // i.
    std::vector<uint32_t> object;  // by tag number: where its object starts; [count + 1]: end
};

// ---- HTTP status counts ----

constexpr std::array<unsigned, 11> kCountedStatus = {200, 204, 304, 400, 401, 403,
                                                     404, 405, 413, 500, 503};
std::array<std::atomic<uint64_t>, kCountedStatus.size() + 1> g_status_counts{};

}  // namespace

// Built outside the lock, so requests wait only for the pointer swap and not for the build.
void build_api_cache() {
    auto c = make_cache();
    std::lock_guard<std::mutex> g(g_cache_mutex);
    g_cache = std::move(c);
}

void drop_api_cache() {
    std::lock_guard<std::mutex> g(g_cache_mutex);
    g_cache.reset();
}

void count_http_status(unsigned status) {
    size_t i = 0;
    while (i < kCountedStatus.size() && kCountedStatus[i] != status) ++i;
    g_status_counts[i].fetch_add(1, std::memory_order_relaxed);
}

std::string api_tags(std::string_view query) {
    const DataModel& m = data_model();
    auto cache = current_cache();
    // The count comes from the cache, not from the live model, so the fixed parts and the snapshot
    // always cover the same tags.
    const int32_t count = static_cast<int32_t>(cache->start.size()) - 2;

    // ?device=NAME (form-encoded); other parameters are ignored.
    bool filter = false;
    int64_t wanted_dev = -1;
    // The whole query is decoded first, with '+' as a space.
    const std::string q = percent_decode(query, true);
    // The bound "<=" lets an empty query, and the part after the last '&', be read once.
    for (size_t pos = 0; pos <= q.size();) {
        size_t amp = q.find('&', pos);
        if (amp == std::string::npos) amp = q.size();
        std::string_view part = std::string_view(q).substr(pos, amp - pos);
        if (part.substr(0, 7) == "device=") {
            filter = true;
            const std::string name(part.substr(7));
            for (size_t g = 0; g < cache->device_names.size(); ++g) {
                const std::string& raw = m.All_groups_OPC_UA[g].Name;
                // The name may be the group's raw configuration name or its UTF-8 form; groups
                // with an empty name never match. An unknown name leaves wanted_dev at -1, which
                // no tag's position equals, so the answer is "[]".
                if (!raw.empty() && (raw == name || cache->device_names[g] == name)) {
                    wanted_dev = static_cast<int64_t>(g);
                    break;
                }
            }
        }
        pos = amp + 1;
    }

    // Thread-local buffers keep their capacity from call to call; slot 0 is unused.
    thread_local std::vector<TagSnap> snaps;
    thread_local std::string strings;
    snaps.resize(static_cast<size_t>(std::max(count, 0)) + 1);
    strings.clear();
    {
        // The lock is held only while the fields are copied; all formatting happens after it is
        // released.
        std::lock_guard<std::mutex> lock(data_model().Tags_lock);
        for (int32_t i = 1; i <= count; ++i) {
            const TAll_tags_of_opc& tag = m.All_tags_of_opc[static_cast<size_t>(i)];
            TagSnap& s = snaps[static_cast<size_t>(i)];
            // A tag without a value yet is bad (BadWaitingForInitialData on OPC UA). Polled tags
            // carry the store step's time, the others the publish step's.
            s.quality = tag.Has_value ? tag.Quality : kQualityBad;
            s.stamp = tag.Stamp != std::chrono::system_clock::time_point{} ? tag.Stamp : tag.Updated;
            // Fields the type does not use are zeroed, so nothing from an older snapshot in this
            // slot is left in them.
            s.str_len = 0;
            s.str_off = 0;
            s.value = 0;
            s.value_u64 = 0;
            s.int_value = 0;
            switch (tag.UA_type) {
                case kUaString:
                    s.str_off = static_cast<uint32_t>(strings.size());
                    strings += tag.Str_value;
                    s.str_len = static_cast<uint32_t>(tag.Str_value.size());
                    break;
                case kUaUInt64:
                    s.value_u64 = tag.Value_u64;
                    break;
                case kUaInt32:
                    s.int_value = tag.Int_value;
                    s.value = tag.Value;
                    break;
                default:
                    s.value = tag.Value;
                    break;
            }
        }
    }

    thread_local LastAnswer last;
    thread_local std::vector<uint32_t> object;
    // Reuse needs an unfiltered request and a last answer built with this same cache object, which
    // fixes the tag count and the fixed parts, with sizes that agree.
    const bool reuse = !filter && last.cache == cache && last.snaps.size() == snaps.size() &&
                       last.object.size() == snaps.size() + 1;
    // Filtered answers record no offsets and never become the last answer.
    if (!filter) object.assign(static_cast<size_t>(std::max(count, 0)) + 2, 0);

    // The pooled buffer may still hold an older answer, so it is cleared before use.
    std::string out = take_dirty_buffer();
    out.clear();
    // The fixed parts, about 72 bytes of values per tag, the strings twice over for escaping, and
    // the brackets.
    out.reserve(cache->text.size() + static_cast<size_t>(std::max(count, 0)) * 72 +
                strings.size() * 2 + 2);
    out += '[';
    StampWriter stamps;
    bool first = true;
    // A full build always becomes the new last answer; with reuse, the last answer is replaced
    // only when some tag was written anew.
    bool changed = !reuse;
    int32_t run = 0;  // first tag of the run of unchanged tags not yet copied, 0: none
    // Copies tags run .. i - 1 from the last answer, with the commas between them.
    auto flush_run = [&](int32_t i) {
        if (run == 0) return;
        const auto a = static_cast<size_t>(run), b = static_cast<size_t>(i);
        if (!first) out += ',';
        first = false;
        const uint32_t from = last.object[a];
        const uint32_t to =
            last.object[b] - (b < last.object.size() - 1 ? 1 : 0);  // less the comma
        // May be negative when the run moves toward the start; the new offsets of the copied
        // objects are the old ones plus shift.
        const auto shift = static_cast<int64_t>(out.size()) - from;
        for (size_t k = a; k < b; ++k)
            object[k] = static_cast<uint32_t>(static_cast<int64_t>(last.object[k]) + shift);
        out.append(last.text, from, to - from);
        run = 0;
    };
    for (int32_t i = 1; i <= count; ++i) {
        const TAll_tags_of_opc& tag = m.All_tags_of_opc[static_cast<size_t>(i)];
        if (filter && static_cast<int64_t>(tag.Dev_pos) != wanted_dev) continue;
        const auto k = static_cast<size_t>(i);
        const TagSnap& s = snaps[k];
        // An unchanged tag only extends the current run; it is written when the run is flushed.
        if (reuse && same_snap(s, strings, last.snaps[k], last.strings, tag.UA_type)) {
            if (run == 0) run = i;
            continue;
        }
        // The pending run is written before this tag, so the tags stay in number order.
        flush_run(i);
        changed = true;
        if (!first) out += ',';
        first = false;
        if (!filter) object[k] = static_cast<uint32_t>(out.size());
        // The fixed start ends with a comma, so the varying fields follow it directly.
        out.append(cache->text, cache->start[k], cache->start[k + 1] - cache->start[k]);
        // A bad tag still gets a timestamp after its null value.
        if (s.quality != kQualityGood) {
            out += "\"quality\":\"bad\",\"value\":null,\"timestamp\":";
        } else {
            out += "\"quality\":\"good\",\"value\":";
            switch (tag.UA_type) {
                // Any nonzero double is true.
                case kUaBoolean:
                    out += s.value != 0.0 ? "true" : "false";
                    break;
                case kUaString:
                    append_json_string(out, std::string_view(strings).substr(s.str_off, s.str_len),
                                       true);
                    break;
                case kUaUInt64:
                    append_number(out, s.value_u64);
                    break;
                case kUaUInt32:  // its double holds the whole unsigned value
                    // NaN and values of zero or less give 0, values at or above the UInt32 maximum
                    // give the maximum, and others are rounded, e.g. 3000000000.0 gives
                    // 3000000000.
                    append_number(out, !(s.value > 0)               ? uint32_t{0}
                                       : s.value >= 4294967295.0 ? uint32_t{4294967295u}
                                           : static_cast<uint32_t>(std::llround(s.value)));
                    break;
                case kUaInt32:
                    // Rounded from the double; a NaN or infinite value becomes null.
                    if (std::isfinite(s.value))
                        append_number(out, static_cast<int64_t>(std::llround(s.value)));
                    else
                        out += "null";
                    break;
                default:
                    append_double(out, s.value);
                    break;
            }
            out += ",\"timestamp\":";
        }
        // The zero time_point means no time was ever set.
        if (s.stamp == std::chrono::system_clock::time_point{})
            out += "null";
        else
            stamps.append(out, s.stamp);
        out += '}';
    }
    // Writes a run that reaches the last tag.
    flush_run(count + 1);
    if (!filter) {
        // The end of the last object, so that a run reaching it knows where to stop.
        object[static_cast<size_t>(std::max(count, 0)) + 1] = static_cast<uint32_t>(out.size());
        if (changed) {
            last.cache = cache;
            // Swapping hands this call's buffers to the last answer; the old ones become the
            // scratch buffers that the next call resizes or clears.
            last.snaps.swap(snaps);
            last.strings.swap(strings);
            last.object.swap(object);
            last.text.assign(out);
        }
    }
    // Appended after the text is saved, so the saved end offset is the end of the last object.
    out += "]\n";
    return out;
}

std::string api_devices() {
    const DataModel& m = data_model();
    const rapidjson::Value* devices = json_member(settings().Config_root, "devices");
    std::string out = "[";
    bool first = true;
    for (size_t g = 0; g < m.All_groups_OPC_UA.size(); ++g) {
        const TAll_groups_OPC_UA& grp = m.All_groups_OPC_UA[g];
        const rapidjson::Value* entry = nullptr;
        // The configuration entry is the one at the group's position; groups past the array get an
        // empty driver and no parameters.
        if (devices != nullptr && devices->IsArray() && g < devices->Size())
            entry = &(*devices)[static_cast<rapidjson::SizeType>(g)];
        if (!first) out += ',';
        first = false;
        out += "{\"position\":";
        append_number(out, g);
        out += ",\"name\":";
        append_json_string(out, grp.Name);
        const std::string driver = entry ? json_as_text(json_member(*entry, "Driver_Name")) : "";
        out += ",\"driver\":";
        append_json_string(out, driver);
        out += ",\"group_id\":";
        append_number(out, grp.Group_id);
        out += ",\"tags\":";
        append_number(out, grp.Tag_count);
        const DeviceStatsView st = device_stats(g);
        out += ",\"exchanges\":";
        append_number(out, st.exchanges);
        out += ",\"failed_exchanges\":";
        append_number(out, st.failed);
        out += ",\"link\":";
        // A negative link means no state is known and gives null; otherwise the answer is "up" or
        // "down".
        out += st.link < 0 ? "null" : (st.link ? "\"up\"" : "\"down\"");
        out += ",\"params\":{";
        bool first_param = true;
        const rapidjson::Value* params = entry ? json_member(*entry, "Params") : nullptr;
        if (params != nullptr && params->IsArray()) {
            for (const auto& p : params->GetArray()) {
                const std::string name = json_as_text(json_member(p, "Name"));
                // Parameters with no name, and secret ones, are left out entirely rather than
                // masked.
                if (name.empty() || is_secret_param(driver, name)) continue;
                if (!first_param) out += ',';
                first_param = false;
                append_json_string(out, name);
                out += ':';
                append_json_string(out, json_as_text(json_member(p, "Value")));
            }
        }
        out += "}}";
    }
    out += "]\n";
    return out;
}

std::string api_northbound() {
    std::string out = "[";
    bool first = true;
    for (const auto& c : northbound::status()) {
        if (!first) out += ',';
        first = false;
        out += "{\"connection\":";
        append_number(out, c.index);
        out += ",\"format\":";
        append_json_string(out, c.format);
        out += ",\"edge_node\":";
        append_json_string(out, c.edge_node);
        out += ",\"state\":";
        append_json_string(out, c.state);
        out += ",\"broker\":";
        append_json_string(out, c.broker);
        out += ",\"backlog\":";
        append_number(out, c.backlog);
        out += ",\"oldest_unsent_s\":";
        // A non-finite age becomes null.
        append_double(out, c.oldest_unsent_s);
        out += ",\"published\":";
        append_number(out, c.published);
        out += ",\"sessions\":";
        append_number(out, c.connects);
        out += ",\"last_error\":";
        append_json_string(out, c.last_error);
        out += '}';
    }
    out += "]\n";
    return out;
}

std::string api_journal() {
    const journal::Status s = journal::journal_status();
    const journal::Settings& j = settings().Journal;
    std::string out = "{\"enabled\":";
    out += j.enabled ? "true" : "false";
    out += ",\"running\":";
    out += s.running ? "true" : "false";
    out += ",\"recorded\":";
    append_number(out, s.recorded);
    out += ",\"flushed\":";
    append_number(out, s.flushed);
    out += ",\"dropped\":";
    append_number(out, s.dropped);
    out += ",\"retained\":";
    append_number(out, s.retained);
    out += ",\"bytes\":";
    append_number(out, s.bytes);
    out += ",\"last_seq\":";
    append_number(out, journal::last_flushed_seq());
    out += ",\"oldest_ms\":";
    const int64_t oldest = journal::oldest_retained_ms();
    // A value of zero or less means no retained record and gives null.
    if (oldest > 0)
        append_number(out, oldest);
    else
        out += "null";
    out += ",\"flush_ms\":";
    append_number(out, j.flush_ms);
    out += ",\"retention_days\":";
    append_number(out, j.retention_days);
    out += ",\"max_mb\":";
    append_number(out, j.max_mb);
    out += ",\"error\":";
    append_json_string(out, s.last_error);
    out += "}\n";
    return out;
}

namespace {

double process_start_seconds() {
    // Field 22 of /proc/self/stat: start time in clock ticks after boot.
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // At most 1023 bytes are read, so the terminator always fits.
    buf[n] = '\0';
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'; p + 2 skips ") ".
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long long start_ticks = 0;
    // After ')': state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime(22)
    if (std::sscanf(p + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                    "%*d %*d %llu",
                    &start_ticks) != 1)
        return 0;
    // If no btime line is found, boot stays 0 and the result is only the seconds since boot.
    double boot = 0;
    if (FILE* s = std::fopen("/proc/stat", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, s)) {
            unsigned long long bt = 0;
            if (std::sscanf(line, "btime %llu", &bt) == 1) {
                boot = static_cast<double>(bt);
                break;
            }
        }
        std::fclose(s);
    }
    return boot + static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The second field of statm is resident pages, multiplied by the page size; any failure gives 0.
uint64_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, rss = 0;
    int r = std::fscanf(f, "%llu %llu", &size, &rss);
    std::fclose(f);
    return r == 2 ? rss * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

uint64_t open_fds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    uint64_t n = 0;
    // Skips "." and ".." and any other name that starts with a dot.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

void write_own_metrics(MetricsText& m) {
    const DataModel& dm = data_model();
    const rapidjson::Value* devices = json_member(settings().Config_root, "devices");
    struct Dev {
        std::string pos, name, driver;
        DeviceStatsView st;
    };
    std::vector<Dev> list;
    for (size_t g = 0; g < dm.All_groups_OPC_UA.size(); ++g) {
        // Groups with Group_id 0 get no device metrics.
        if (dm.All_groups_OPC_UA[g].Group_id == 0) continue;  // entry without a driver
        Dev d;
        d.pos = std::to_string(g);
        d.name = dm.All_groups_OPC_UA[g].Name;
        if (devices != nullptr && devices->IsArray() && g < devices->Size())
            d.driver = json_as_text(
                json_member((*devices)[static_cast<rapidjson::SizeType>(g)], "Driver_Name"));
        d.st = device_stats(g);
        list.push_back(std::move(d));
    }
    // Every device sample carries the same position, device and driver labels.
    auto put = [&m](const char* name, const Dev& d, auto value) {
        m.sample(name, {{"position", d.pos}, {"device", d.name}, {"driver", d.driver}}, value);
    };
    m.family("velmord_device_exchanges_total", "counter",
             "Request and reply exchanges with the device.");
    for (const auto& d : list) put("velmord_device_exchanges_total", d, d.st.exchanges);
    m.family("velmord_device_exchanges_failed_total", "counter",
             "Exchanges with the device that got no reply.");
    for (const auto& d : list) put("velmord_device_exchanges_failed_total", d, d.st.failed);
    m.family("velmord_device_link_up", "gauge",
             "1 when the last exchange with the device got a reply, 0 when not or none yet.");
    for (const auto& d : list) put("velmord_device_link_up", d, d.st.link > 0 ? 1.0 : 0.0);
    m.family("velmord_device_last_good_poll_timestamp_seconds", "gauge",
             "Unix time of the last exchange with the device that got a reply.");
    // A device with no good exchange yet gets no sample rather than a 0.
    for (const auto& d : list)
        if (d.st.last_good_s > 0)
            put("velmord_device_last_good_poll_timestamp_seconds", d, d.st.last_good_s);

    uint64_t bad = 0;
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(data_model().Tags_lock);
        // The same bound as make_cache, read under the lock together with the qualities.
        count = std::max(0, std::min<int32_t>(dm.count_tags,
                                              static_cast<int32_t>(dm.All_tags_of_opc.size()) - 1));
        for (int32_t i = 1; i <= count; ++i)
            if (dm.All_tags_of_opc[static_cast<size_t>(i)].Quality != kQualityGood ||
                !dm.All_tags_of_opc[static_cast<size_t>(i)].Has_value)
                ++bad;
    }
    m.family("velmord_tags", "gauge", "Tags in the tag table.");
    m.sample("velmord_tags", static_cast<uint64_t>(count));
    m.family("velmord_tags_bad", "gauge", "Tags whose quality is bad or that have no value yet.");
    m.sample("velmord_tags_bad", bad);

    m.family("velmord_http_requests_total", "counter", "Web requests answered, by status code.");
    // The "other" slot is included, and codes never counted give no sample.
    for (size_t i = 0; i <= kCountedStatus.size(); ++i) {
        const uint64_t n = g_status_counts[i].load(std::memory_order_relaxed);
        if (n == 0) continue;
        const std::string code =
            i < kCountedStatus.size() ? std::to_string(kCountedStatus[i]) : std::string("other");
        m.sample("velmord_http_requests_total", {{"code", code}}, n);
    }

    // Read from /proc once per process, on the first metrics request.
    static const double start = process_start_seconds();
    m.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch.");
    m.sample("process_start_time_seconds", start);
    m.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    m.sample("process_resident_memory_bytes", resident_bytes());
    m.family("process_open_fds", "gauge", "Number of open file descriptors.");
    m.sample("process_open_fds", open_fds());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    m.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    // Seconds and microseconds are summed apart, so the total is seconds plus a fraction.
    m.sample("process_cpu_seconds_total",
             static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
}

}  // namespace

std::string metrics_text() {
    MetricsText m;
    m.text().reserve(8192);
    write_own_metrics(m);
    // The process's own metrics come first, then those of write_metrics, in one text.
    write_metrics(m);
    return std::move(m.text());
}

// Names from the configuration: kept when UTF-8 already, else read as Windows-1251. Tag
// values (utf8_value): UTF-8 by the tag table's contract, never converted.
void append_json_string(std::string& out, std::string_view text, bool utf8_value) {
    const std::string utf8 = utf8_value ? std::string(text) : utf8_for_display(text);
    out += '"';
    for (char ch : utf8) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
}

}  // namespace velmord::web
