// The OPC UA client threads: loading libopcuacli4.so, one thread per client device that keeps
// its client connected and publishes the values that changed, the write-back, and the stop.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/metrics.h"
#include "base/paths.h"
#include "config/tags.h"
#include "drivers/opcua_client/opcua_client.h"
#include "drivers/opcua_client/opcua_client_state.h"
#include "opcua/publish/publish.h"

namespace velmord {

namespace {

constexpr size_t kClientThreadStack = 4 * 1024 * 1024;
// At stop: how long the threads may take to leave their library call, and the write-backs in
// progress to end, before the library is unloaded (after that it stays loaded).
constexpr auto kThreadsWaitLimit = std::chrono::seconds(12);
constexpr auto kWritesWaitLimit = std::chrono::seconds(6);
constexpr uint32_t kBadCertificateUntrusted = 0x801A0000;

void default_log(int32_t level, const std::string& text) {
    log_line(level, text);
    std::fflush(stdout);
}

void ua_log(int32_t level, const std::string& text) {
    OpcuaClientLogSink sink = ua_client_state().log.load();
    (sink ? sink : default_log)(level, text);
}

std::string hex_status(int64_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(code));
    return buf;
}

std::string client_name(const UaClient& c) {
    return "OPC UA client " + std::to_string(c.cli_no) + " (" + c.rec.Name_dev + ")";
}

void mark_all_bad(const UaClient& c) {
    auto& m = data_model();
    std::lock_guard<std::mutex> g(m.Tags_lock);
    for (const auto& t : c.rec.Tags) publish_tag_value(true, t.Tag_no, 0, 0, 0.0);
}

template <typename F>
bool lookup(void* h, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(h, name));
    return out != nullptr;
}

void clear_entry_points(UaClientLib& l) {
    l = UaClientLib{};
}

// Loads Program_dir + libopcuacli4.so with every entry point; the text of the failure, or empty.
std::string load_library(UaClientLib& l) {
    std::string path = paths().Program_dir + kUaClientLibName;
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = dlerror();
        return "cannot load " + path + ": " + (e ? e : "unknown error");
    }
    l.handle = h;
    const char* missing = nullptr;
    auto need = [&](const char* name, auto& out) {
        if (!lookup(h, name, out) && missing == nullptr) missing = name;
    };
    need("create_din_arrays_cli", l.create_din_arrays_cli);
    need("create_din_array_tag", l.create_din_array_tag);
    need("add_tag_to_cli_with_numeric_dll", l.add_tag_to_cli_with_numeric_dll);
    need("create_new_client_dll", l.create_new_client_dll);
    need("Subscriptions_manuallySendPublishRequest_dll",
         l.Subscriptions_manuallySendPublishRequest_dll);
    need("Get_is_changed_tag_dll", l.Get_is_changed_tag_dll);
    need("Get_type_tag_dll", l.Get_type_tag_dll);
    need("Get_status_tag_dll", l.Get_status_tag_dll);
    need("Get_bool_val_tag_dll", l.Get_bool_val_tag_dll);
    need("Get_int32_val_tag_dll", l.Get_int32_val_tag_dll);
    need("Get_double_val_tag_dll", l.Get_double_val_tag_dll);
    need("Get_server_timesamp_tag_dll", l.Get_server_timesamp_tag_dll);
    need("Get_source_timesamp_tag_dll", l.Get_source_timesamp_tag_dll);
    need("Delete_server_dll", l.Delete_server_dll);
    need("Delete_UA_subscription_dll", l.Delete_UA_subscription_dll);
    need("write_tag_dll", l.write_tag_dll);
    need("UA_getEndpoints_dll", l.UA_getEndpoints_dll);
    need("UA_connect_and_browse_dll", l.UA_connect_and_browse_dll);
    need("UA_get_bresp_resultssize_dll", l.UA_get_bresp_resultssize_dll);
    need("UA_get_bresp_results_referencessize_dll", l.UA_get_bresp_results_referencessize_dll);
    need("UA_get_info_ref_dll", l.UA_get_info_ref_dll);
    need("UA_free_breq_dll", l.UA_free_breq_dll);
    need("UA_free_client_dll", l.UA_free_client_dll);
    need("add_tag_to_cli_dll", l.add_tag_to_cli_dll);
    need("Get_monitor_id_tag_dll", l.Get_monitor_id_tag_dll);
    need("write_tag_highlevel_dll", l.write_tag_highlevel_dll);
    lookup(h, "free_din_arrays_cli", l.free_din_arrays_cli);
    if (missing != nullptr) {
        dlclose(h);
        clear_entry_points(l);
        return "cannot load " + path + ": no entry point " + missing;
    }
    return {};
}

// Sleeps, waking early when the client is told to stop; true when it is.
bool sleep_or_stop(UaClient& c, std::chrono::milliseconds d) {
    auto& s = ua_client_state();
    std::unique_lock<std::mutex> g(s.threads_mutex);
    return s.threads_cv.wait_for(g, d, [&] { return c.stop.load(); });
}

// The pause between two passes of a connected client, cut short by a write; true on stop.
bool sleep_cycle(UaClient& c, std::chrono::milliseconds d) {
    auto& s = ua_client_state();
    std::unique_lock<std::mutex> g(s.threads_mutex);
    s.threads_cv.wait_for(g, d, [&] { return c.stop.load() || c.writes_waiting.load(); });
    return c.stop.load();
}

void answer(const WriteDone& done, uint32_t status) {
    try {
        done(status);
    } catch (...) {
        // The caller's answer path is its own; the client thread goes on.
    }
}

// What the library's write result means to the writer.
uint32_t write_result_status(int32_t rc) {
    if (rc == 0) return write_status::Good;
    if (rc == 3) return write_status::BadNotConnected;
    if (rc == -1) return write_status::BadNodeIdUnknown;
    return static_cast<uint32_t>(rc);  // the remote server's status, or why the request failed
}

// Writes the queued values to the remote server (on the client thread: the one that talks to
// it), or answers them BadNotConnected while there is no connection.
void serve_writes(UaClient& c) {
    auto& s = ua_client_state();
    std::deque<QueuedWrite> batch;
    {
        std::lock_guard<std::mutex> g(c.writes_mutex);
        batch.swap(c.writes);
        c.writes_waiting = false;
    }
    for (QueuedWrite& w : batch) {
        uint32_t status = write_status::BadNotConnected;
        if (c.Connected && s.ua_clients_running) {
            std::shared_lock<std::shared_timed_mutex> g(s.lib_lock);
            if (s.lib.write_tag_dll != nullptr) {
                const TUA_tag_th& t = c.rec.Tags[static_cast<size_t>(w.pos - 1)];
                // The remote type once known, else the configured one.
                status = write_result_status(
                    s.lib.write_tag_dll(c.cli_no - 1, w.pos - 1, t.Tag_type, w.d, w.i, w.b));
            }
        }
        answer(w.done, status);
    }
}

// At the end of the client thread: no more writes, the waiting ones answered.
void close_writes(UaClient& c, uint32_t status) {
    std::deque<QueuedWrite> left;
    {
        std::lock_guard<std::mutex> g(c.writes_mutex);
        c.writes_open = false;
        left.swap(c.writes);
        c.writes_waiting = false;
    }
    for (QueuedWrite& w : left) answer(w.done, status);
}

// One line per change of a client's connection state (connected, lost, refused with its
// status), not one per attempt.
void log_connect_result(UaClient& c, int32_t rc) {
    if (rc == c.last_logged) return;
    c.last_logged = rc;
    if (rc == 0)
        ua_log(2, client_name(c) + ": connected to " + c.rec.Connection_String);
    else if (static_cast<uint32_t>(rc) == kBadCertificateUntrusted)
        ua_log(4, client_name(c) + ": cannot connect to " + c.rec.Connection_String +
                      ": the server's certificate is not trusted (status " + hex_status(rc) +
                      "); it was put in pki_client/rejected/certs of the program directory: move " +
                      "it to pki_client/trusted/certs to trust the server; trying again every " +
                      "second");
    else
        ua_log(4, client_name(c) + ": cannot connect to " + c.rec.Connection_String + ": status " +
                      hex_status(rc) + "; trying again every second");
}

bool connect_and_create_new_client(UaClient& c) {
    auto& s = ua_client_state();
    const int32_t cli = c.cli_no - 1;
    const auto started = std::chrono::steady_clock::now();
    c.connect_attempts += 1;
    int32_t rc = 4;
    {
        std::shared_lock<std::shared_timed_mutex> g(s.lib_lock);
        const UaClientLib& l = s.lib;
        for (int32_t p = 1; p <= c.rec.Ua_tag_count; ++p) {
            TUA_tag_th& t = c.rec.Tags[static_cast<size_t>(p - 1)];
            l.add_tag_to_cli_with_numeric_dll(
                cli, p - 1, static_cast<uint16_t>(t.NameSpace), t.Ident_is_num, t.Ident_num,
                static_cast<int32_t>(t.Ident_str.size()), t.Ident_str.data());
            t.Type_known = false;
        }
        if (s.ua_clients_running && l.create_new_client_dll != nullptr) {
            std::string buf = c.rec.Login + c.rec.Password + c.rec.Connection_String;
            rc = l.create_new_client_dll(
                c.rec.Use_Password ? 1 : 0, cli, 250, static_cast<int32_t>(c.rec.Login.size()),
                static_cast<int32_t>(c.rec.Password.size()),
                static_cast<int32_t>(c.rec.Connection_String.size()), 1, 0, buf.data());
        }
    }
    bool connected = rc == 0;
    if (s.ua_clients_running) {
        log_connect_result(c, rc);
        count_device_exchange(c.dev_pos, connected);
    }
    // The pause counts from the start of the attempt: one attempt about every second, also
    // when an attempt itself waited for an unanswered connect.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (spent < s.timing.connect_pause) sleep_or_stop(c, s.timing.connect_pause - spent);
    if (connected)
        for (auto& t : c.rec.Tags) t.Type_known = false;
    return connected;
}

bool is_numeric_code(int32_t type) {
    return type >= 0 && type <= 10;  // Boolean .. Double
}

// A new value of one tag as the library holds it.
struct ChangedValue {
    int32_t pos = 0;  // from 1
    int32_t type = -1;
    bool bad = false;
    bool b = false;
    int32_t i = 0;
    double d = 0.0;
};

// The values that changed since the last pass: read from the library first, then published
// under Tags_lock, so that the table is never locked across a library call.
void publish_changes(UaClient& c, const UaClientLib& l) {
    const int32_t cli = c.cli_no - 1;
    std::vector<ChangedValue> changed;
    for (int32_t p = 1; p <= c.rec.Ua_tag_count; ++p) {
        if (!l.Get_is_changed_tag_dll(cli, p - 1)) continue;
        ChangedValue v;
        v.pos = p;
        // The type of this value: the remote variable may change its type, send an array or no
        // value at all; the last type seen must not stand for such a value.
        v.type = l.Get_type_tag_dll(cli, p - 1);
        v.bad = l.Get_status_tag_dll(cli, p - 1) != 0;
        if (v.type == kUaBoolean)
            v.b = l.Get_bool_val_tag_dll(cli, p - 1);
        else if (v.type == kUaInt32)
            v.i = l.Get_int32_val_tag_dll(cli, p - 1);
        else if (is_numeric_code(v.type))
            v.d = l.Get_double_val_tag_dll(cli, p - 1);
        if (is_numeric_code(v.type)) {
            l.Get_server_timesamp_tag_dll(cli, p - 1);
            l.Get_source_timesamp_tag_dll(cli, p - 1);
        }
        changed.push_back(v);
    }
    if (changed.empty()) return;
    std::vector<int32_t> not_numbers;  // positions to log, after the lock
    {
        auto& m = data_model();
        std::lock_guard<std::mutex> g(m.Tags_lock);
        for (const ChangedValue& v : changed) {
            TUA_tag_th& t = c.rec.Tags[static_cast<size_t>(v.pos - 1)];
            if (is_numeric_code(v.type)) {
                // The remote type, for the write-back (same thread).
                t.Tag_type = v.type;
                t.Type_known = true;
            }
            // A Boolean variable of ours shows whether the remote number is non-zero.
            const bool as_boolean =
                tag_no_valid(t.Tag_no) &&
                m.All_tags_of_opc[static_cast<size_t>(t.Tag_no)].UA_type == kUaBoolean;
            if (v.type == kUaBoolean) {
                publish_tag_value(v.bad, t.Tag_no, kUaBoolean, v.b ? 1 : 0, v.b ? 1.0 : 0.0);
            } else if (v.type == kUaInt32) {
                if (as_boolean)
                    publish_tag_value(v.bad, t.Tag_no, kUaBoolean, v.i != 0, v.i != 0 ? 1.0 : 0.0);
                else
                    publish_tag_value(v.bad, t.Tag_no, kUaInt32, v.i, static_cast<double>(v.i));
            } else if (is_numeric_code(v.type)) {
                // Double, and every other number (Float, SByte, Byte, Int16, UInt16, UInt32,
                // Int64, UInt64) as a double.
                if (as_boolean)
                    publish_tag_value(v.bad, t.Tag_no, kUaBoolean, v.d != 0, v.d != 0 ? 1.0 : 0.0);
                else
                    publish_tag_value(v.bad, t.Tag_no, kUaDouble, 0, v.d);
            } else {
                // No value, an array, or one that is not a number (text, bytes): bad, the value
                // kept. A bad status without a value is only a bad status.
                publish_tag_value(true, t.Tag_no, kUaDouble, 0, 0.0);
                if (!v.bad && !c.non_numeric_logged[static_cast<size_t>(v.pos - 1)]) {
                    c.non_numeric_logged[static_cast<size_t>(v.pos - 1)] = true;
                    not_numbers.push_back(v.pos);
                }
            }
        }
    }
    for (int32_t p : not_numbers) {
        const ChangedValue* v = nullptr;
        for (const auto& x : changed)
            if (x.pos == p) v = &x;
        const TUA_tag_th& t = c.rec.Tags[static_cast<size_t>(p - 1)];
        ua_log(4, client_name(c) + ": tag \"" + t.Name + "\": the remote value is not a number (" +
                      (v && v->type >= 0 ? "type code " + std::to_string(v->type)
                                         : std::string("an array or no value")) +
                      "); tag set bad");
    }
}

void client_thread(UaClient& c) {
    auto& s = ua_client_state();
    const int32_t cli = c.cli_no - 1;
    if (!sleep_or_stop(c, s.timing.start_delay)) {
        {
            std::shared_lock<std::shared_timed_mutex> g(s.lib_lock);
            s.lib.create_din_array_tag(cli, c.rec.Ua_tag_count);
        }
        c.Connected = false;
        mark_all_bad(c);
        {
            std::lock_guard<std::mutex> g(c.writes_mutex);
            c.writes_open = true;
        }
        while (!c.stop) {
            if (!c.Connected && s.ua_clients_running)
                c.Connected = connect_and_create_new_client(c);
            serve_writes(c);
            if (!c.Connected) {
                // Each attempt already waited; without the run flag wait here.
                if (!s.ua_clients_running && sleep_or_stop(c, s.timing.cycle)) break;
                continue;
            }
            int32_t status = 8;
            {
                std::shared_lock<std::shared_timed_mutex> g(s.lib_lock);
                const UaClientLib& l = s.lib;
                if (s.ua_clients_running && l.Subscriptions_manuallySendPublishRequest_dll)
                    status = l.Subscriptions_manuallySendPublishRequest_dll(cli);
                if (s.ua_clients_running && status <= 1) publish_changes(c, l);
                if (s.ua_clients_running) count_device_exchange(c.dev_pos, status <= 1);
                if (s.ua_clients_running && status > 1) {
                    c.Connected = false;
                    mark_all_bad(c);
                    l.Delete_server_dll(cli);
                    c.last_logged = -1;
                    ua_log(4, client_name(c) + ": connection to " + c.rec.Connection_String +
                                  " lost; tags set bad");
                }
            }
            serve_writes(c);
            if (sleep_cycle(c, s.timing.cycle)) break;
        }
    }
    close_writes(c, write_status::BadShutdown);
    std::lock_guard<std::mutex> g(s.threads_mutex);
    s.threads_running -= 1;
    s.threads_cv.notify_all();
}

void* client_thread_main(void* arg) {
    client_thread(*static_cast<UaClient*>(arg));
    return nullptr;
}

bool start_client_thread(UaClient& c) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kClientThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int r = pthread_create(&id, &attr, client_thread_main, &c);
    pthread_attr_destroy(&attr);
    return r == 0;
}

// Clients whose threads did not end within the stop's wait: kept, never freed under them.
std::vector<std::unique_ptr<UaClient>>& abandoned() {
    static auto* v = new std::vector<std::unique_ptr<UaClient>>;
    return *v;
}

}  // namespace

UaClientState& ua_client_state() {
    static UaClientState* s = new UaClientState;  // outlives threads left at process exit
    return *s;
}

void start_opcua_clients() {
    auto& s = ua_client_state();
    if (s.clients.empty()) return;
    {
        std::unique_lock<std::shared_timed_mutex> g(s.lib_lock);
        std::string error = load_library(s.lib);
        if (!error.empty()) {
            g.unlock();
            // Nothing can reach these tags: they say so instead of showing 0 as good.
            for (const auto& c : s.clients) mark_all_bad(*c);
            ua_log(5, "OPC UA clients not started: " + error);
            return;
        }
        s.ua_client_lib_loaded = true;
        s.lib.create_din_arrays_cli(static_cast<int32_t>(s.clients.size()));
    }
    s.ua_clients_running = true;
    for (auto& c : s.clients) {
        c->stop = false;
        {
            std::lock_guard<std::mutex> g(s.threads_mutex);
            s.threads_running += 1;
        }
        if (!start_client_thread(*c)) {
            std::lock_guard<std::mutex> g(s.threads_mutex);
            s.threads_running -= 1;
            ua_log(5, client_name(*c) + ": thread could not be started");
        }
    }
}

void stop_opcua_clients() {
    auto& s = ua_client_state();
    s.ua_clients_running = false;
    if (!s.ua_client_lib_loaded) return;
    bool threads_done = false;
    {
        std::unique_lock<std::mutex> g(s.threads_mutex);
        for (auto& c : s.clients) c->stop = true;
        s.threads_cv.notify_all();
        threads_done =
            s.threads_cv.wait_for(g, kThreadsWaitLimit, [&] { return s.threads_running == 0; });
    }
    if (!threads_done) {
        // A thread is still inside the library: unloading it would pull the code from under it.
        ua_log(4, "OPC UA clients: a client thread did not end in time; library left loaded");
        return;
    }
    {
        std::shared_lock<std::shared_timed_mutex> g(s.lib_lock);
        for (auto& c : s.clients) s.lib.Delete_UA_subscription_dll(c->cli_no - 1);
    }
    std::unique_lock<std::shared_timed_mutex> g(s.lib_lock, std::defer_lock);
    if (!g.try_lock_for(kWritesWaitLimit)) {
        ua_log(4,
               "OPC UA clients: a write to a remote server did not end in time; library left "
               "loaded");
        return;
    }
    s.lib.Subscriptions_manuallySendPublishRequest_dll = nullptr;
    // No thread is inside the library now: its tables go before it is unloaded.
    if (s.lib.free_din_arrays_cli != nullptr) s.lib.free_din_arrays_cli();
    if (s.lib.handle != nullptr) dlclose(s.lib.handle);
    clear_entry_points(s.lib);
    s.ua_client_lib_loaded = false;
}

void reset_opcua_clients() {
    auto& s = ua_client_state();
    stop_opcua_clients();
    bool threads_left;
    {
        std::lock_guard<std::mutex> g(s.threads_mutex);
        threads_left = s.threads_running != 0;
    }
    if (threads_left)
        for (auto& c : s.clients) abandoned().push_back(std::move(c));
    s.clients.clear();
}

void opcua_client_write_back(int32_t cli_no, int32_t tag_pos, double d, int32_t i, bool b,
                             WriteDone done) {
    auto& s = ua_client_state();
    // The int32 a server hands over is cut from the written number (21.7 → 21), while the library
    // rounds the double for an integer variable whose type it has not seen yet: the integer is
    // taken rounded from the double, so a write is rounded the same way before and after.
    if (std::isfinite(d))
        i = static_cast<int32_t>(std::clamp(std::round(d), -2147483648.0, 2147483647.0));
    if (cli_no < 1 || cli_no > static_cast<int32_t>(s.clients.size()))
        return answer(done, write_status::BadNodeIdUnknown);
    UaClient& c = *s.clients[static_cast<size_t>(cli_no - 1)];
    if (tag_pos < 1 || tag_pos > c.rec.Ua_tag_count)
        return answer(done, write_status::BadNodeIdUnknown);
    // Not connected: said at once rather than after the next connect attempt.
    if (!s.ua_clients_running || !c.Connected) return answer(done, write_status::BadNotConnected);
    uint32_t refused = write_status::Good;
    {
        std::lock_guard<std::mutex> g(c.writes_mutex);
        if (!c.writes_open)
            refused = write_status::BadNotConnected;
        else if (c.writes.size() >= kUaMaxQueuedWrites)
            refused = write_status::BadResourceUnavailable;
        else {
            c.writes.push_back(QueuedWrite{tag_pos, d, i, b, std::move(done)});
            c.writes_waiting = true;
        }
    }
    if (refused != write_status::Good) return answer(done, refused);
    // Wakes the client thread from its pause (taken so that the wake cannot fall between its
    // check and its wait).
    {
        std::lock_guard<std::mutex> g(s.threads_mutex);
    }
    s.threads_cv.notify_all();
}

int32_t count_ua_clients() {
    return static_cast<int32_t>(ua_client_state().clients.size());
}

bool ua_client_lib_loaded() {
    return ua_client_state().ua_client_lib_loaded;
}

bool opcua_client_connected(int32_t cli_no) {
    auto& s = ua_client_state();
    if (cli_no < 1 || cli_no > static_cast<int32_t>(s.clients.size())) return false;
    return s.clients[static_cast<size_t>(cli_no - 1)]->Connected;
}

uint64_t opcua_client_connect_attempts(int32_t cli_no) {
    auto& s = ua_client_state();
    if (cli_no < 1 || cli_no > static_cast<int32_t>(s.clients.size())) return 0;
    return s.clients[static_cast<size_t>(cli_no - 1)]->connect_attempts.load();
}

TOPCUA_clienst_drivers opcua_client_record(int32_t cli_no) {
    auto& s = ua_client_state();
    if (cli_no < 1 || cli_no > static_cast<int32_t>(s.clients.size())) return {};
    return s.clients[static_cast<size_t>(cli_no - 1)]->rec;
}

void set_opcua_client_timing(const OpcuaClientTiming& t) {
    ua_client_state().timing = t;
}

void set_opcua_client_log_sink(OpcuaClientLogSink sink) {
    ua_client_state().log = sink;
}

}  // namespace velmord
