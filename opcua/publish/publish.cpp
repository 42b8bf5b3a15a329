#include "opcua/publish/publish.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/cp1251.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/paths.h"
#include "base/translit.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/active_drivers.h"
#include "history/history.h"
#include "journal/journal.h"

namespace velmord {

namespace {

using create_din_arrays_fn = int32_t (*)(int32_t, int32_t);
using add_new_group_fn = int32_t (*)(int32_t, int32_t, const char*);
using add_new_perem_fn = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                     const char*);
using write_cb_fn = int32_t (*)(int32_t);
using server_fn = void* (*)(int32_t, int32_t, int32_t, int32_t, write_cb_fn, const char*);
using setrunning_fn = bool (*)(bool);
using set_val_fn = int32_t (*)(int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t);
using set_quality_fn = int32_t (*)(int32_t, uint32_t, int64_t, int64_t);
using set_string_fn = int32_t (*)(uint32_t, uint32_t, uint32_t, int32_t, const char*);
using get_int_fn = int32_t (*)(int32_t);
using get_double_fn = double (*)(int32_t);
using get_bool_fn = bool (*)(int32_t);
using get_string_fn = int32_t (*)(int32_t, char*, int32_t);
using set_option_fn = int32_t (*)(int32_t, const char*, int32_t, const char*);
using log_cb_fn = void (*)(int32_t, const char*, int32_t);
using set_log_cb_fn = void (*)(log_cb_fn);
using counters_fn = int32_t (*)(uint64_t*, int32_t);
using write_async_cb_fn = void (*)(int32_t, uint64_t);
using set_write_async_fn = void (*)(write_async_cb_fn);
using write_done_fn = int32_t (*)(uint64_t, uint32_t);
using set_history_cb_fn = void (*)(decltype(&velmord_history_for_opcua));

// The loaded server library. Publish calls hold `lock` shared; unloading holds it exclusively,
// so the library never goes away under a call in progress.
struct ServerLibrary {
    std::shared_mutex lock;
    void* handle = nullptr;
    create_din_arrays_fn create_din_arrays = nullptr;
    add_new_group_fn add_new_group = nullptr;
    add_new_perem_fn Add_new_perem = nullptr;
    server_fn UA_ServerNetworkLayerTCP_dll = nullptr;
    setrunning_fn setrunning_bool = nullptr;
    set_val_fn Set_new_val_to_perem = nullptr;
    set_quality_fn Set_new_quality_to_perem = nullptr;
    set_string_fn Set_new_string_to_perem = nullptr;
    get_int_fn get_int32_valwrite_by_index = nullptr;
    get_double_fn get_double_valwrite_by_index = nullptr;
    get_bool_fn get_bool_valwrite_by_index = nullptr;
    get_string_fn get_string_valwrite_dll = nullptr;
    set_option_fn set_server_option_dll = nullptr;
    set_log_cb_fn set_log_callback_dll = nullptr;
    counters_fn get_server_counters_dll = nullptr;
    // Writes answered with their outcome (libraries without them get the plain callback).
    set_write_async_fn set_write_async_callback_dll = nullptr;
    write_done_fn write_done_dll = nullptr;
    set_history_cb_fn set_history_callback_dll = nullptr;

    std::atomic<bool> opcua_server_running{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> server_reported_error{false};

    struct LogBudget {
        std::mutex mu;
        double tokens = 20;
        std::chrono::steady_clock::time_point last{};
        uint64_t suppressed = 0;
    };
    LogBudget log_budget;
    LogBudget write_log_budget;  // failed writes: a client's flood leaves the others' lines
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool thread_done = true;
};

// Never destroyed: the detached server thread may still be finishing when the process exits.
ServerLibrary& lib() {
    static ServerLibrary* l = new ServerLibrary;
    return *l;
}

void unload_library_locked(ServerLibrary& l) {
    if (l.handle != nullptr) dlclose(l.handle);
    l.handle = nullptr;
    l.create_din_arrays = nullptr;
    l.add_new_group = nullptr;
    l.Add_new_perem = nullptr;
    l.UA_ServerNetworkLayerTCP_dll = nullptr;
    l.setrunning_bool = nullptr;
    l.Set_new_val_to_perem = nullptr;
    l.Set_new_quality_to_perem = nullptr;
    l.Set_new_string_to_perem = nullptr;
    l.get_int32_valwrite_by_index = nullptr;
    l.get_double_valwrite_by_index = nullptr;
    l.get_bool_valwrite_by_index = nullptr;
    l.get_string_valwrite_dll = nullptr;
    l.set_server_option_dll = nullptr;
    l.set_log_callback_dll = nullptr;
    l.get_server_counters_dll = nullptr;
    l.set_write_async_callback_dll = nullptr;
    l.write_done_dll = nullptr;
    l.set_history_callback_dll = nullptr;
}

template <typename F>
bool lookup(void* h, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(h, name));
    return out != nullptr;
}

// Loads the library; false with the reason in why when it cannot.
bool load_library(ServerLibrary& l, std::string& why) {
    std::string path = paths().Program_dir + "libopcua3.so";
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = dlerror();
        why = e != nullptr ? e : "cannot load " + path;
        return false;
    }
    l.handle = h;
    bool ok = lookup(h, "create_din_arrays", l.create_din_arrays) &&
              lookup(h, "add_new_group", l.add_new_group) &&
              lookup(h, "Add_new_perem", l.Add_new_perem) &&
              lookup(h, "UA_ServerNetworkLayerTCP_dll", l.UA_ServerNetworkLayerTCP_dll) &&
              lookup(h, "setrunning_bool", l.setrunning_bool) &&
              lookup(h, "Set_new_val_to_perem", l.Set_new_val_to_perem) &&
              lookup(h, "Set_new_quality_to_perem", l.Set_new_quality_to_perem) &&
              lookup(h, "get_int32_valwrite_by_index", l.get_int32_valwrite_by_index) &&
              lookup(h, "get_double_valwrite_by_index", l.get_double_valwrite_by_index) &&
              lookup(h, "get_bool_valwrite_by_index", l.get_bool_valwrite_by_index);
    // Optional entry points.
    lookup(h, "Set_new_string_to_perem", l.Set_new_string_to_perem);
    lookup(h, "set_server_option_dll", l.set_server_option_dll);
    lookup(h, "set_log_callback_dll", l.set_log_callback_dll);
    lookup(h, "get_server_counters_dll", l.get_server_counters_dll);
    lookup(h, "set_history_callback_dll", l.set_history_callback_dll);
    lookup(h, "get_string_valwrite_dll", l.get_string_valwrite_dll);
    if (!lookup(h, "set_write_async_callback_dll", l.set_write_async_callback_dll) ||
        !lookup(h, "write_done_dll", l.write_done_dll)) {
        l.set_write_async_callback_dll = nullptr;
        l.write_done_dll = nullptr;
    }
    if (!ok) {
        // A library without its core entry points cannot serve; run without OPC UA.
        why = path + " lacks an entry point of the server interface";
        unload_library_locked(l);
        return false;
    }
    return true;
}

// A line of the OPC UA server in log_service.txt. The file is never rotated, so a client that
// provokes lines (refused log-ins) gets only a few in a row: a burst of 20, then one line per
// 30 s, and a count of what was left out.
void opcua_log(const std::string& text, ServerLibrary::LogBudget& b = lib().log_budget) {
    std::string left_out;
    {
        std::lock_guard<std::mutex> g(b.mu);
        auto now = std::chrono::steady_clock::now();
        if (b.last == std::chrono::steady_clock::time_point{}) b.last = now;
        b.tokens =
            std::min(20.0, b.tokens + std::chrono::duration<double>(now - b.last).count() / 30.0);
        b.last = now;
        if (b.tokens < 1) {
            ++b.suppressed;
            return;
        }
        b.tokens -= 1;
        if (b.suppressed > 0)
            left_out = " OPC UA: " + std::to_string(b.suppressed) + " lines left out";
        b.suppressed = 0;
    }
    auto stamp = service_log_stamp(std::chrono::system_clock::now());
    if (!left_out.empty()) append_log_line(stamp + left_out, "log_service.txt");
    append_log_line(stamp + text, "log_service.txt");
    log_line(4, text.substr(std::min(text.find_first_not_of(' '), text.size())));
}

// Lines from the server library: errors and warnings go to log_service.txt, everything to
// standard output (the console in the foreground).
// Runs on the library's threads: nothing may unwind into its frames.
void library_log(int32_t level, const char* text, int32_t len) noexcept {
    if (text == nullptr || len <= 0) return;
    try {
        std::string t(text, static_cast<size_t>(std::min(len, 1000)));
        if (level == 0) lib().server_reported_error = true;
        if (level <= 1)
            opcua_log(" OPC UA: " + t);
        else
            log_line(2, "OPC UA: " + t);
    } catch (...) {
        // A line lost for lack of memory; the server goes on.
    }
}

// A tag takes writes only when its driver passes them on to the device.
bool tag_has_write_back(int32_t drv_code) {
    const auto drivers = active_drivers();
    if (!drivers) return false;
    const TDriver* drv = driver_by_code(*drivers, drv_code);
    return drv != nullptr && drv->write_back_async != nullptr;
}

// Longest String value the server library takes, in bytes.
constexpr size_t kMaxOpcuaTextBytes = 249;

// The journal's copy of a numeric reading in the tag's registered type (the one the server
// keeps), converted the way the server converts it; String tags are not numeric changes.
journal::NumberChange journal_change_of(bool bad, int32_t tag_no, uint64_t ua_type,
                                        int32_t int_value, double d) {
    using journal::ValueKind;
    journal::NumberChange c;
    c.tag_no = tag_no;
    c.good = !bad;
    switch (ua_type) {
        case kUaBoolean:
            c.kind = ValueKind::Boolean;
            c.number = int_value != 0 ? 1 : 0;
            break;
        case kUaInt32:
            c.kind = ValueKind::Int32;
            c.number = int_value;
            break;
        case kUaUInt32:
            c.kind = ValueKind::UInt32;
            c.number = d <= 0 || std::isnan(d) ? 0
                       : d >= 4294967295.0     ? 4294967295.0
                                               : std::round(d);
            break;
        case kUaUInt64:
            c.kind = ValueKind::UInt64;
            c.u64 = d <= 0 || std::isnan(d)       ? 0
                    : d >= 18446744073709551615.0 ? UINT64_MAX
                                                  : static_cast<uint64_t>(std::round(d));
            break;
        default:
            c.kind = ValueKind::Double;
            c.number = d;
            break;
    }
    return c;
}

void journal_number(bool bad, int32_t tag_no, uint64_t ua_type, int32_t int_value, double d,
                    std::chrono::system_clock::time_point now) {
    if (ua_type == kUaString) {
        std::string text = format_written_double(d);
        journal::journal_record(tag_no, !bad, journal::ValueKind::Text, 0, 0, &text, now);
        return;
    }
    const journal::NumberChange c = journal_change_of(bad, tag_no, ua_type, int_value, d);
    journal::journal_record(tag_no, c.good, c.kind, c.number, c.u64, nullptr, now);
}

int64_t now_ua() {
    return to_ua_datetime(std::chrono::system_clock::now());
}

// Text from the configuration made safe for a log line.
std::string printable(const std::string& in) {
    std::string out;
    for (unsigned char c : in) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    return out;
}

bool set_option(ServerLibrary& l, const std::string& key, const std::string& value) {
    if (l.set_server_option_dll == nullptr) return false;
    return l.set_server_option_dll(static_cast<int32_t>(key.size()), key.data(),
                                   static_cast<int32_t>(value.size()), value.data()) == 0;
}

void server_thread_run() {
    auto& l = lib();
    auto& s = settings();
    std::string creds = s.OPC_UA_username + s.OPC_UA_password;
    // Only this thread unloads the library, after the call below has returned; so the call runs
    // without the lock, and the write callback, which arrives on this thread too, takes it alone.
    server_fn serve = nullptr;
    {
        std::shared_lock<std::shared_mutex> g(l.lock);
        serve = l.UA_ServerNetworkLayerTCP_dll;
    }
    if (serve != nullptr) {
        try {
            serve(s.OPC_UA_Port, s.OPC_UA_by_pwd ? 1 : 0,
                  static_cast<int32_t>(s.OPC_UA_username.size()),
                  static_cast<int32_t>(s.OPC_UA_password.size()), &write_perem_callback,
                  creds.data());
        } catch (...) {
            // The library catches its own faults; this keeps a foreign one from ending the daemon.
            opcua_log(" OPC UA server ended by an unexpected error");
        }
    }
    // A server that ends by itself has told why when it could (the library's own line).
    if (!l.stop_requested.load() && !l.server_reported_error.load())
        opcua_log(" OPC UA server stopped; running without it");
    // Wipe the copy of the credentials before the memory is released.
    volatile char* p = creds.data();
    for (size_t i = 0; i < creds.size(); ++i) p[i] = 0;
    {
        std::unique_lock<std::shared_mutex> g(l.lock);
        l.opcua_server_running = false;
        unload_library_locked(l);
    }
    // Notified under the lock: once the waiter sees thread_done this thread no longer touches
    // the condition variable.
    std::lock_guard<std::mutex> g(l.done_mutex);
    l.thread_done = true;
    l.done_cv.notify_all();
}

}  // namespace

int64_t to_ua_datetime(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    int64_t secs = ms / 1000;
    int64_t milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        secs -= 1;
    }
    return secs * 10000000LL + milli * 10000LL + 116444736000000000LL;
}

bool opcua_server_is_running() {
    return lib().opcua_server_running.load();
}

namespace {

void write_opcua_metrics(MetricsText& m) {
    OpcuaServerCounters c;
    if (!opcua_server_counters(c)) return;
    m.family("velmord_opcua_sessions", "gauge", "OPC UA sessions open.");
    m.sample("velmord_opcua_sessions", c.sessions);
    m.family("velmord_opcua_subscriptions", "gauge", "OPC UA subscriptions.");
    m.sample("velmord_opcua_subscriptions", c.subscriptions);
    m.family("velmord_opcua_monitored_items", "gauge", "OPC UA monitored items.");
    m.sample("velmord_opcua_monitored_items", c.monitored_items);
    m.family("velmord_opcua_notifications_sent_total", "counter",
             "Data-change notifications sent to OPC UA clients.");
    m.sample("velmord_opcua_notifications_sent_total", c.notifications_sent);
    m.family("velmord_opcua_login_refused_total", "counter",
             "OPC UA session activations refused for their identity.");
    m.sample("velmord_opcua_login_refused_total", c.refused_logins);
}

}  // namespace

void start_opcua_server() {
    auto& l = lib();
    auto& s = settings();
    auto& m = data_model();
    l.opcua_server_running = false;
    l.stop_requested = false;
    l.server_reported_error = false;
    if (!s.OPC_UA_use) return;
    // User name and password travel in one 100-byte buffer of the library's interface.
    if (s.OPC_UA_username.size() + s.OPC_UA_password.size() > 100) {
        opcua_log(
            " OPC UA server not started: OPC_UA_username and OPC_UA_password are longer "
            "than 100 bytes together");
        return;
    }
    add_metrics_writer("opcua", write_opcua_metrics);
    {
        std::unique_lock<std::shared_mutex> g(l.lock);
        std::string why;
        if (!load_library(l, why)) {
            s.OPC_UA_use = false;
            // The operator must learn why clients find no server.
            g.unlock();
            opcua_log(" OPC UA server not started: " + why);
            return;
        }
        if (l.set_log_callback_dll != nullptr) l.set_log_callback_dll(&library_log);
        if (l.set_write_async_callback_dll != nullptr)
            l.set_write_async_callback_dll(&write_perem_async_callback);
        // HistoryRead reads the change journal, while one is kept.
        if (l.set_history_callback_dll != nullptr)
            l.set_history_callback_dll(history::available() ? &velmord_history_for_opcua : nullptr);
        set_option(l, "pki_dir", paths().Program_dir + "pki/");
        set_option(l, "allow_plain_password", s.OPC_UA_allow_plain_password ? "1" : "0");
        for (const auto& [key, value] : s.OPC_UA_limits)
            if (!set_option(l, key, value))
                opcua_log(" OPC UA: OPC_UA_limits." + printable(key.substr(0, 64)) + " = " +
                          printable(value.substr(0, 32)) +
                          " refused (unknown or out of range); default kept");
        set_option(l, "security_policies", s.OPC_UA_security_policies);
        set_option(l, "security_modes", s.OPC_UA_security_modes);
        set_option(l, "offer_none", s.OPC_UA_offer_none ? "1" : "0");
        set_option(l, "accept_untrusted_certificates",
                   s.OPC_UA_accept_untrusted_certificates ? "1" : "0");
        set_option(l, "certificate_validity_days", std::to_string(s.OPC_UA_certificate_days));
        set_option(l, "certificate_host_names", s.OPC_UA_certificate_hosts);
        l.create_din_arrays(m.count_tags + 3, m.count_devices + 4);
        for (int32_t i = 0; i < m.count_devices; ++i) {
            const auto& g = m.All_groups_OPC_UA[static_cast<size_t>(i)];
            l.add_new_group(static_cast<int32_t>(g.Name.size()), g.Group_id, g.Name.data());
        }
        for (int32_t t = 1; t <= m.count_tags; ++t) {
            const auto& tag = m.All_tags_of_opc[static_cast<size_t>(t)];
            std::string name = translit_name(tag.Name);
            // A tag without a name still needs a browse name that clients can tell apart.
            if (name.empty()) name = "Tag_" + std::to_string(t);
            int32_t group_id = 0;
            if (tag.Dev_pos < m.All_groups_OPC_UA.size())
                group_id = m.All_groups_OPC_UA[tag.Dev_pos].Group_id;
            // Only tags whose driver can pass a value on to its device take writes; for the
            // others a write would be answered Good and change nothing.
            bool writable = s.OPC_UA_writable && tag_has_write_back(tag.Drv_code);
            l.Add_new_perem(static_cast<int32_t>(name.size()), t, static_cast<int32_t>(tag.UA_type),
                            group_id, 1, writable ? 1 : 0, name.data());
        }
    }
    {
        std::lock_guard<std::mutex> g(l.done_mutex);
        l.thread_done = false;
    }
    // Marked running before the thread exists, so a server call that returns at once leaves it
    // false.
    l.opcua_server_running = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 4u << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void*) -> void* {
            server_thread_run();
            return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::unique_lock<std::shared_mutex> g(l.lock);
        l.opcua_server_running = false;
        unload_library_locked(l);
        std::lock_guard<std::mutex> d(l.done_mutex);
        l.thread_done = true;
    }
}

void stop_opcua_server() {
    auto& l = lib();
    if (!(l.opcua_server_running && settings().OPC_UA_use)) return;
    l.stop_requested = true;
    std::shared_lock<std::shared_mutex> g(l.lock);
    if (l.setrunning_bool != nullptr) l.setrunning_bool(false);
}

void wait_opcua_server_stopped(std::chrono::milliseconds limit) {
    auto& l = lib();
    std::unique_lock<std::mutex> g(l.done_mutex);
    l.done_cv.wait_for(g, limit, [&] { return l.thread_done; });
}

void publish_tag_value(bool bad, int32_t tag_no, int32_t type_code, int32_t int_value,
                       double double_value) {
    publish_tag_value(bad, tag_no, type_code, int_value, double_value,
                      std::chrono::system_clock::now());
}

namespace {

// The server's and the tag record's part of a numeric reading; `server` is null when no loaded
// library takes values (else the caller holds its lock shared).
void publish_number(ServerLibrary* server, TAll_tags_of_opc& t, bool bad, int32_t tag_no,
                    int32_t type_code, int32_t int_value, double double_value, int64_t ua_at,
                    std::chrono::system_clock::time_point at) {
    if (server != nullptr) {
        if (bad)
            server->Set_new_quality_to_perem(tag_no, 0x80000000u, ua_at, ua_at);
        else
            server->Set_new_val_to_perem(type_code, tag_no, int_value, double_value, 0, ua_at,
                                         ua_at);
    }
    if (!bad) {
        t.Value = double_value;
        t.Int_value = int_value;
        t.Has_value = true;
    }
    t.Quality = bad ? kQualityBad : kQualityGood;
    t.Updated = at;
}

// The same for an unsigned 64-bit reading.
void publish_u64(ServerLibrary* server, TAll_tags_of_opc& t, bool bad, int32_t tag_no,
                 int32_t type_code, uint64_t value, int64_t ua_at,
                 std::chrono::system_clock::time_point at) {
    if (server != nullptr) {
        if (bad)
            server->Set_new_quality_to_perem(tag_no, 0x80000000u, ua_at,
                                             static_cast<int64_t>(value));
        else
            server->Set_new_val_to_perem(type_code, tag_no, 0, 0.0, 0, ua_at,
                                         static_cast<int64_t>(value));
    }
    if (!bad) {
        t.Value_u64 = value;
        t.Value = static_cast<double>(value);
        t.Has_value = true;
    }
    t.Quality = bad ? kQualityBad : kQualityGood;
    t.Updated = at;
}

// The library that takes values now, with its lock held shared in `g`; null when none does.
ServerLibrary* server_taking_values(std::shared_lock<std::shared_mutex>& g) {
    auto& l = lib();
    if (!(settings().OPC_UA_use && l.opcua_server_running)) return nullptr;
    g = std::shared_lock<std::shared_mutex>(l.lock);
    if (l.handle != nullptr) return &l;
    g.unlock();
    return nullptr;
}

}  // namespace

void publish_tag_value(bool bad, int32_t tag_no, int32_t type_code, int32_t int_value,
                       double double_value, std::chrono::system_clock::time_point at) {
    if (!tag_no_valid(tag_no)) return;
    auto& t = data_model().All_tags_of_opc[static_cast<size_t>(tag_no)];
    {
        std::shared_lock<std::shared_mutex> g;
        publish_number(server_taking_values(g), t, bad, tag_no, type_code, int_value, double_value,
                       to_ua_datetime(at), at);
    }
    journal_number(bad, tag_no, t.UA_type, int_value, double_value, at);
}

void publish_tag_text(bool bad, int32_t tag_no, int32_t type_code, const std::string& text_in) {
    auto& m = data_model();
    if (!tag_no_valid(tag_no)) return;
    const std::string text = bad ? std::string() : utf8_well_formed(text_in);
    auto& l = lib();
    if (settings().OPC_UA_use && l.opcua_server_running) {
        std::shared_lock<std::shared_mutex> g(l.lock);
        if (l.handle != nullptr && l.Set_new_string_to_perem != nullptr) {
            if (bad) {
                int64_t a = now_ua();
                int64_t b = now_ua();
                l.Set_new_quality_to_perem(tag_no, 0x80000000u, a, b);
            } else {
                const std::string cut = utf8_well_formed(text, kMaxOpcuaTextBytes);
                l.Set_new_string_to_perem(static_cast<uint32_t>(type_code),
                                          static_cast<uint32_t>(tag_no), 0,
                                          static_cast<int32_t>(cut.size()), cut.data());
            }
        }
    }
    auto& t = m.All_tags_of_opc[static_cast<size_t>(tag_no)];
    if (!bad) {
        t.Str_value = text;
        t.Has_value = true;
    }
    t.Quality = bad ? kQualityBad : kQualityGood;
    t.Updated = std::chrono::system_clock::now();

    journal::journal_record(tag_no, !bad, journal::ValueKind::Text, 0, 0, &text,
                            std::chrono::system_clock::now());
}

void publish_tag_uint64(bool bad, int32_t tag_no, int32_t type_code, uint64_t value) {
    publish_tag_uint64(bad, tag_no, type_code, value, std::chrono::system_clock::now());
}

void publish_tag_uint64(bool bad, int32_t tag_no, int32_t type_code, uint64_t value,
                        std::chrono::system_clock::time_point at) {
    if (!tag_no_valid(tag_no)) return;
    auto& t = data_model().All_tags_of_opc[static_cast<size_t>(tag_no)];
    {
        std::shared_lock<std::shared_mutex> g;
        publish_u64(server_taking_values(g), t, bad, tag_no, type_code, value, to_ua_datetime(at),
                    at);
    }
    journal::journal_record(tag_no, !bad, journal::ValueKind::UInt64, 0, value, nullptr, at);
}

ReadingBatch::ReadingBatch(std::chrono::system_clock::time_point at)
    : at_(at), ua_at_(to_ua_datetime(at)), journal_(journal::journal_running()) {
    server_taking_values(server_);
}

ReadingBatch::~ReadingBatch() {
    if (server_.owns_lock()) server_.unlock();
    if (!changes_.empty()) journal::journal_record_numbers(changes_.data(), changes_.size(), at_);
}

void ReadingBatch::number(bool bad, int32_t tag_no, int32_t type_code, int32_t int_value,
                          double value) {
    if (!tag_no_valid(tag_no)) return;
    auto& t = data_model().All_tags_of_opc[static_cast<size_t>(tag_no)];
    publish_number(server_.owns_lock() ? &lib() : nullptr, t, bad, tag_no, type_code, int_value,
                   value, ua_at_, at_);
    store_reading(t, bad, value, at_);
    if (!journal_) return;
    if (t.UA_type == kUaString)
        journal_number(bad, tag_no, t.UA_type, int_value, value, at_);
    else
        changes_.push_back(journal_change_of(bad, tag_no, t.UA_type, int_value, value));
}

void ReadingBatch::uint64(bool bad, int32_t tag_no, int32_t type_code, uint64_t value) {
    if (!tag_no_valid(tag_no)) return;
    auto& t = data_model().All_tags_of_opc[static_cast<size_t>(tag_no)];
    publish_u64(server_.owns_lock() ? &lib() : nullptr, t, bad, tag_no, type_code, value, ua_at_,
                at_);
    store_reading(t, bad, static_cast<double>(value), at_);
    if (!journal_) return;
    journal::NumberChange c;
    c.tag_no = tag_no;
    c.good = !bad;
    c.kind = journal::ValueKind::UInt64;
    c.u64 = value;
    changes_.push_back(c);
}

std::string format_written_double(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

namespace {

// The value a client wrote to variable `index`, read from the library (in the write callback,
// while the library still holds it). False when no library is loaded.
bool read_written_value(int32_t index, WrittenValue& v, std::string& text) {
    auto& l = lib();
    std::shared_lock<std::shared_mutex> g(l.lock);
    if (l.handle == nullptr) return false;
    v.int_value = l.get_int32_valwrite_by_index(index);
    v.double_value = l.get_double_valwrite_by_index(index);
    v.bool_value = l.get_bool_valwrite_by_index(index);
    v.text = nullptr;
    // A written text, where the library can hand it over; a longer one than the first try
    // takes is fetched again at its length.
    if (l.get_string_valwrite_dll != nullptr) {
        text.resize(256);
        int32_t n = l.get_string_valwrite_dll(index, text.data(), 256);
        if (n > 256) {
            text.resize(static_cast<size_t>(n));
            n = std::min(n, l.get_string_valwrite_dll(index, text.data(), n));
        }
        text.resize(static_cast<size_t>(std::max(n, 0)));
        if (n >= 0) v.text = &text;
    }
    return true;
}

}  // namespace

std::string write_status_text(uint32_t status) {
    switch (status) {
        case write_status::Good:
            return "Good";
        case write_status::BadInternalError:
            return "BadInternalError";
        case write_status::BadResourceUnavailable:
            return "BadResourceUnavailable";
        case write_status::BadCommunicationError:
            return "BadCommunicationError";
        case write_status::BadTimeout:
            return "BadTimeout";
        case write_status::BadShutdown:
            return "BadShutdown";
        case write_status::BadNodeIdUnknown:
            return "BadNodeIdUnknown";
        case write_status::BadNotWritable:
            return "BadNotWritable";
        case write_status::BadNotConnected:
            return "BadNotConnected";
        default: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08X", status);
            return buf;
        }
    }
}

// Writes from a library without answered writes: handed on, answered Good by the library.
extern "C" int32_t write_perem_callback(int32_t index) {
    try {
        WrittenValue v;
        std::string text;
        if (read_written_value(index, v, text)) write_tag(index, v, [](uint32_t) {});
    } catch (const std::exception& e) {
        // Never let an exception unwind into the library's frames.
        opcua_log(" OPC UA write to tag " + std::to_string(index) + " failed: " + e.what());
    } catch (...) {
        opcua_log(" OPC UA write to tag " + std::to_string(index) + " failed");
    }
    return 0;
}

// Writes answered with their outcome: runs on the server thread, which never waits here; the
// driver answers through write_done_dll from whichever thread learns the outcome.
extern "C" void write_perem_async_callback(int32_t index, uint64_t write_id) {
    auto answer = [write_id](uint32_t status) {
        auto& l = lib();
        std::shared_lock<std::shared_mutex> g(l.lock);
        if (l.handle != nullptr && l.write_done_dll != nullptr) l.write_done_dll(write_id, status);
    };
    try {
        WrittenValue v;
        std::string text;
        if (!read_written_value(index, v, text)) return;
        write_tag(index, v, answer);
    } catch (...) {
        // write_tag answers even when it fails; this only keeps exceptions out of the library.
        opcua_log(" OPC UA write to tag " + std::to_string(index) + " failed");
    }
}

void write_perem_to_device(int32_t tag_no, int32_t int_value, bool bool_value, double double_value,
                           const std::string* text) {
    WrittenValue v;
    v.int_value = int_value;
    v.bool_value = bool_value;
    v.double_value = double_value;
    v.text = text;
    write_tag(tag_no, v, [](uint32_t) {});
}

void write_tag(int32_t tag_no, const WrittenValue& value, WriteDone done) {
    auto& m = data_model();
    TAll_tags_of_opc tag;
    bool valid = false;
    {
        std::lock_guard<std::mutex> g(m.Tags_lock);
        valid = tag_no_valid(tag_no);
        if (valid) tag = m.All_tags_of_opc[static_cast<size_t>(tag_no)];
    }
    // `done` runs once whatever the driver does (answers twice, throws after answering), and a
    // failed write leaves one line saying why.
    struct Once {
        std::atomic<bool> answered{false};
        WriteDone done;
        std::string name;
    };
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    once->name = std::to_string(tag_no);
    if (valid) {
        // The name as the pages show it (Windows-1251), without control bytes.
        std::string name;
        for (char c : tag.Name.substr(0, 100))
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
        once->name += " \"" + name + "\"";
    }
    WriteDone answer = [once](uint32_t status) {
        if (once->answered.exchange(true)) return;
        if (status != write_status::Good)
            opcua_log(" OPC UA write to tag " + once->name + " failed: " +
                          write_status_text(status),
                      lib().write_log_budget);
        if (once->done) once->done(status);
    };
    if (!valid) {
        answer(write_status::BadNodeIdUnknown);
        return;
    }
    const auto drivers = active_drivers();
    const TDriver* drv = drivers ? driver_by_code(*drivers, tag.Drv_code) : nullptr;
    if (drv == nullptr || drv->write_back_async == nullptr) {
        answer(write_status::BadNotWritable);
        return;
    }
    try {
        drv->write_back_async(tag, value, answer);
    } catch (...) {
        answer(write_status::BadInternalError);
    }
}

bool opcua_server_counters(OpcuaServerCounters& out) {
    auto& l = lib();
    std::shared_lock<std::shared_mutex> g(l.lock);
    if (l.get_server_counters_dll == nullptr) return false;
    uint64_t v[5] = {};
    if (l.get_server_counters_dll(v, 5) != 5) return false;
    out.sessions = v[0];
    out.subscriptions = v[1];
    out.monitored_items = v[2];
    out.notifications_sent = v[3];
    out.refused_logins = v[4];
    return true;
}

}  // namespace velmord
