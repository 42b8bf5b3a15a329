// libopcua3.so: registers the daemon's groups and tags as OPC UA nodes, runs the server on
// the calling thread, takes value updates from any thread, and reports client writes.
#include "opcua3.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cp1251.h"
#include "crypto.h"
#include "library_state.h"
#include "node_ids.h"
#include "tcp_server.h"
#include "text.h"

namespace opcua3 {

// A function-local static is built once, on the first call, even when first calls race. Every
// exported function and the server thread share this one instance.
LibraryState& state() {
    static LibraryState s;
    return s;
}

// Each line goes to stderr first and then, if one is set, to the daemon's log callback. The
// callback gets the bytes with their length.
void log_line(int32_t level, const std::string& text) {
    std::fprintf(stderr, "opcua3: %s\n", text.c_str());
    if (opcua3_log_callback cb = state().log_callback.load())
        cb(level, text.data(), static_cast<int32_t>(text.size()));
}

// The stack's lines: refused log-ins and connections dropped at a limit are worth the
// operator's attention, the rest (session time-outs and the like) is information.
void stack_log_line(const std::string& text) {
    // rfind(prefix, 0) == 0 is a starts-with test, while "limit" is matched anywhere in the line.
    // Any other text is logged at info level.
    bool warn = text.rfind("log-in refused", 0) == 0 || text.find("limit") != std::string::npos ||
                text.rfind("internal error", 0) == 0;
    log_line(warn ? kLogWarning : kLogInfo, text);
}

// The barrier at every exported function: no exception may unwind into the daemon's frames.
template <typename R, typename F>
R guarded(const char* what, R fallback, F&& f) noexcept {
    // Returns f()'s own result when it does not throw. Otherwise it logs and returns the caller's
    // fallback, so the function stays noexcept and never reaches std::terminate through an
    // escaping exception.
    try {
        return f();
    } catch (const std::exception& e) {
        // The logging is wrapped too, because building the message or calling the log callback can
        // itself throw.
        try {
            log_line(kLogError, std::string(what) + ": unexpected error: " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log_line(kLogError, std::string(what) + ": unexpected error");
        } catch (...) {
        }
    }
    return fallback;
}

namespace {

// Names are cut to this many bytes of Windows-1251 input before conversion, so the UTF-8 result
// may be longer.
constexpr int32_t kMaxNameBytes = 99;
// Passed to utf8_well_formed as its size argument for texts set by Set_new_string_to_perem.
constexpr int32_t kMaxTextBytes = 249;
// The limit applies to the user name and password together, not to each one.
constexpr int32_t kCredentialBuffer = 100;
// Used both as the retry pause and, divided by 1000, in the "every 5 s" log text.
constexpr int kListenRetryMs = 5000;

// Maps the daemon's registration type codes to built-in types. For example, code 11 gives String.
// Any other code gives Null, which Add_new_perem registers as Double after logging a warning.
ua::Builtin builtin_of(int32_t code) {
    switch (code) {
        case 0:
            return ua::Builtin::Boolean;
        case 5:
            return ua::Builtin::Int32;
        case 6:
            return ua::Builtin::UInt32;
        case 8:
            return ua::Builtin::UInt64;
        case 10:
            return ua::Builtin::Double;
        case 11:
            return ua::Builtin::String;
        default:
            return ua::Builtin::Null;
    }
}

// A null pointer or a length of zero or less gives an empty name. build_address_space then names
// the node "Group_<id>" or "Tag_<index>".
std::string name_from(const char* p, int32_t len) {
    if (!p || len <= 0) return {};
    return cp1251_to_utf8(std::string_view(p, static_cast<size_t>(std::min(len, kMaxNameBytes))));
}

// dladdr on one of this library's own exported functions finds the loaded file's path. The
// directory is returned with its slash, so "/a/b/libopcua3.so" gives "/a/b/".
std::string library_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&create_din_arrays), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) return path.substr(0, slash + 1);
    }
    // Used when the lookup fails or the path has no slash. The default pki directory then becomes
    // "./pki/".
    return "./";
}

// NaN gives 0 and out-of-range values saturate. Other values truncate toward zero: 3.9 gives 3,
// -3.9 gives -3, and 3e9 gives INT32_MAX.
int32_t clamp_int32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Runs for each client write to a variable's slot. It turns the first scalar into every view the
// getters offer (int, double, bool, text) and then hands the write to the daemon. An empty variant
// is treated as a default Scalar.
void on_client_write(int32_t slot, const ua::Variant& v, ua::ServerConfig::WriteDone done) {
    LibraryState& s = state();
    WrittenValue w;
    const ua::Scalar& x = v.values.empty() ? ua::Scalar{} : v.values.front();
    double d = 0;
    if (auto* p = std::get_if<bool>(&x))
        d = *p ? 1 : 0;
    else if (auto* p = std::get_if<int64_t>(&x))
        d = static_cast<double>(*p);
    else if (auto* p = std::get_if<uint64_t>(&x))
        d = static_cast<double>(*p);
    else if (auto* p = std::get_if<double>(&x))
        d = *p;
    else if (auto* p = std::get_if<std::string>(&x)) {
        char* end = nullptr;
        d = std::strtod(p->c_str(), &end);
        // Trailing characters or an empty string give 0. "12.5" gives 12.5, but "12abc" gives 0
        // because strtod stops at 'a'.
        if (!end || *end != '\0' || p->empty()) d = 0;
    }
    w.d = d;
    if (auto* p = std::get_if<int64_t>(&x))
        w.i = clamp_int32(static_cast<double>(*p));
    else
        w.i = clamp_int32(d);
    // b follows d, not i, so a Double 0.5 gives i 0 but b true.
    w.b = d != 0;
    if (auto* p = std::get_if<bool>(&x)) w.b = *p;
    // Only String writes set has_text, so get_string_valwrite_dll reports -1 for numeric writes.
    if (auto* p = std::get_if<std::string>(&x)) {
        w.has_text = true;
        w.text = *p;
    }
    opcua3_write_callback cb;
    opcua3_write_async_callback async_cb;
    uint64_t id = 0;
    {
        // The value is stored and both callbacks are read under one lock, so they match the state
        // a concurrent reset or setter leaves. written grows on demand when slot lies past its
        // end.
        std::lock_guard lock(s.written_mutex);
        if (static_cast<size_t>(slot) >= s.written.size())
            s.written.resize(static_cast<size_t>(slot) + 1);
        s.written[static_cast<size_t>(slot)] = w;
        cb = s.write_callback;
        async_cb = s.write_async_callback;
        // The done handler is parked under a fresh id. Ids start at 1 and only grow, so a late
        // answer to an older write cannot match a newer one.
        if (async_cb) {
            id = s.next_write_id++;
            s.open_writes.emplace(id, std::move(done));
        }
    }
    // The callbacks run after the lock is released, so the daemon may call the getters or
    // write_done_dll from inside them without blocking on written_mutex.
    if (async_cb) {
        async_cb(slot, id);  // the answer comes through write_done_dll, maybe already has
        return;
    }
    // Without an async callback the client is answered Good right after the synchronous callback
    // returns, and also when no callback is set at all.
    if (cb) cb(slot);
    done(ua::status::Good);
}

// The caller must hold config_mutex. Groups become folders under Objects, then each defined
// variable becomes a node whose slot and numeric id are its index.
void build_address_space(ua::ServerCore& core) {
    LibraryState& s = state();
    const bool history = core.history() != nullptr;
    ua::AddressSpace& space = core.address_space();
    const ua::NodeId objects(0, ua::id::ObjectsFolder);
    for (const GroupDef& g : s.groups) {
        if (g.id == 0 && g.name.empty()) continue;  // device with an unknown driver
        // Example: an unnamed group 4 becomes "Group_4".
        std::string name = g.name.empty() ? "Group_" + std::to_string(g.id) : g.name;
        space.add_object(group_node_id(g.id), ua::QualifiedName{1, name}, objects,
                         ua::NodeId(0, ua::id::Organizes), ua::NodeId(0, ua::id::FolderType));
    }
    for (size_t index = 0; index < s.vars.size(); ++index) {
        const VarDef& v = s.vars[index];
        if (!v.defined) continue;
        std::string name = v.name.empty() ? "Tag_" + std::to_string(index) : v.name;
        ua::NodeId parent = group_node_id(v.group);
        ua::NodeId ref(0, ua::id::HasComponent);
        // A variable whose group was never added, or was skipped above, is placed under Objects
        // with Organizes instead of being left out.
        if (!space.find(parent)) {
            parent = objects;
            ref = ua::NodeId(0, ua::id::Organizes);
        }
        // The registered Builtin value serves as the data type's numeric id in namespace 0. A
        // value rank of -1 makes the variable a scalar.
        ua::Node* n = space.add_variable(variable_node_id(static_cast<int32_t>(index)),
                                         ua::QualifiedName{1, name}, parent, ref,
                                         ua::NodeId(0, ua::id::BaseDataVariableType),
                                         ua::NodeId(0, static_cast<uint32_t>(v.type)), -1, {});
        // A node the address space refuses is skipped, and the remaining variables still load.
        if (!n) continue;
        n->slot = static_cast<int32_t>(index);
        // HistoryRead is granted only to readable variables, and only when a history source was
        // set before this call. The history callback must therefore be set before the server
        // starts.
        n->access_level =
            static_cast<uint8_t>((v.read ? ua::kAccessRead : 0) | (v.write ? ua::kAccessWrite : 0) |
                                 (v.read && history ? ua::kAccessHistoryRead : 0));
    }
}

// HistoryRead's values from the daemon's history callback.
class CallbackHistory : public ua::HistorySource {
  public:
    // One daemon callback serves every query. The calls below pass mode 0 for a range, 1 for
    // at-or-before and 2 for at-or-after.
    explicit CallbackHistory(opcua3_history_callback cb) : cb_(cb) {}

    bool read_range(const Range& r, std::vector<ua::HistoryValue>& out) override {
        // The callback's count is int32, so a larger request is clamped to 0x7fffffff. Values
        // arrive through sink and are appended to out, and a negative return means failure.
        const int32_t max = r.max > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(r.max);
        return cb_(0, r.slot, r.from_ms, r.to_ms, r.reverse ? 1 : 0, r.after_seq, max, &out,
                   &CallbackHistory::sink) >= 0;
    }
    bool scan_range(const Range& r, const std::function<void(const ua::HistoryValue&)>& visit,
                    size_t& visited) override {
        // Values go from the sink to the visitor through one reused value, never a vector.
        struct Scan {
            // Holds a reference, so scan must not outlive this call. The callback must not keep
            // ctx after it returns.
            const std::function<void(const ua::HistoryValue&)>& visit;
            ua::HistoryValue value;
        } scan{visit, {}};
        // A negative count counts as zero visited and as failure, while zero values is still
        // success.
        const int32_t max = r.max > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(r.max);
        const int32_t n = cb_(0, r.slot, r.from_ms, r.to_ms, r.reverse ? 1 : 0, r.after_seq, max,
                              &scan, [](void* ctx, const opcua3_history_value* v) {
                                  if (!ctx || !v) return;
                                  auto& sc = *static_cast<Scan*>(ctx);
                                  // The same value is overwritten for each row, so the visitor
                                  // must copy anything it keeps.
                                  convert(*v, sc.value);
                                  sc.visit(sc.value);
                              });
        visited = n > 0 ? static_cast<size_t>(n) : 0;
        return n >= 0;
    }
    bool at_or_before(int32_t slot, int64_t t, ua::HistoryValue& out) override {
        return one(1, slot, t, out);
    }
    bool at_or_after(int32_t slot, int64_t t, ua::HistoryValue& out) override {
        return one(2, slot, t, out);
    }

  private:
    // Asks for at most one value with from and to both set to t. It succeeds only when the
    // callback reports a positive count and actually delivered a value.
    bool one(int32_t mode, int32_t slot, int64_t t, ua::HistoryValue& out) {
        std::vector<ua::HistoryValue> got;
        if (cb_(mode, slot, t, t, 0, 0, 1, &got, &CallbackHistory::sink) <= 0 || got.empty())
            return false;
        out = std::move(got.front());
        return true;
    }
    // Appends each delivered value to the vector passed as ctx. Null pointers are ignored.
    static void sink(void* ctx, const opcua3_history_value* v) {
        if (!ctx || !v) return;
        auto& out = *static_cast<std::vector<ua::HistoryValue>*>(ctx);
        convert(*v, out.emplace_back());
    }
    // The history callback's type codes differ from builtin_of's registration codes. Here 1 is
    // Boolean and 11 is Double, while at registration 0 is Boolean and 11 is String. Unknown codes
    // give Null.
    static void convert(const opcua3_history_value& value, ua::HistoryValue& h) {
        const opcua3_history_value* v = &value;
        h.time_ms = v->time_ms;
        h.seq = v->seq;
        h.good = v->good != 0;
        switch (v->type) {
            case 1:
                h.type = ua::Builtin::Boolean;
                break;
            case 6:
                h.type = ua::Builtin::Int32;
                break;
            case 7:
                h.type = ua::Builtin::UInt32;
                break;
            case 9:
                h.type = ua::Builtin::UInt64;
                break;
            case 11:
                h.type = ua::Builtin::Double;
                break;
            case 12:
                h.type = ua::Builtin::String;
                break;
            default:
                h.type = ua::Builtin::Null;
                break;
        }
        h.number = v->number;
        h.u64 = v->u64;
        // Text is copied only for String values with a positive length. Otherwise it is cleared,
        // so a reused value from scan_range keeps no earlier row's text.
        if (h.type == ua::Builtin::String && v->text && v->text_len > 0)
            h.text.assign(v->text, static_cast<size_t>(v->text_len));
        else
            h.text.clear();
    }
    opcua3_history_callback cb_;
};

// Limits against hostile clients that set_server_option_dll takes: key, lowest, highest value.
struct LimitKey {
    // key is matched exactly against set_server_option_dll's key. min and max bound the value
    // inclusively.
    const char* key;
    uint64_t min, max;
};
// A value outside its row's range makes set_server_option_dll return -1 and leaves any earlier
// value of that key in place.
constexpr LimitKey kLimitKeys[] = {
    {"max_connections", 2, 10000},
    {"max_connections_per_address", 0, 10000},  // 0: no limit per address
    {"setup_timeout_ms", 1000, 600000},
    {"message_timeout_ms", 1000, 600000},
    {"unauthenticated_message_size", 8192, 1u << 30},
    {"unauthenticated_chunk_count", 1, 100000},
    {"max_pending_input", 65536, 1ull << 32},
    {"output_pause", 65536, 1u << 30},
    {"output_drop", 65536, 1ull << 32},
    {"max_pending_output", 65536, 1ull << 32},
    {"unactivated_session_timeout_ms", 1000, 3600000},
    {"orphan_grace_ms", 0, 3600000},
    {"max_channel_lifetime_ms", 10000, 86400000},
    {"write_timeout_ms", 100, 600000},
};

// Called only with keys and values already checked against kLimitKeys. Every key sent through u32
// has a maximum of at most 1 << 30, so that cast loses nothing. An unknown key changes nothing.
void apply_limit(ua::ServerConfig& c, const std::string& key, uint64_t v) {
    auto u32 = [v] { return static_cast<uint32_t>(v); };
    if (key == "max_connections")
        c.max_connections = u32();
    else if (key == "max_connections_per_address")
        c.max_connections_per_address = u32();
    else if (key == "setup_timeout_ms")
        c.setup_timeout_ms = u32();
    else if (key == "message_timeout_ms")
        c.message_timeout_ms = u32();
    else if (key == "unauthenticated_message_size")
        c.unauthenticated_message_size = u32();
    else if (key == "unauthenticated_chunk_count")
        c.unauthenticated_chunk_count = u32();
    else if (key == "max_pending_input")
        c.max_pending_input = static_cast<size_t>(v);
    else if (key == "output_pause")
        c.output_pause = static_cast<size_t>(v);
    else if (key == "output_drop")
        c.output_drop = static_cast<size_t>(v);
    else if (key == "max_pending_output")
        c.max_pending_output = static_cast<size_t>(v);
    else if (key == "unactivated_session_timeout_ms")
        c.unactivated_session_timeout_ms = static_cast<double>(v);
    else if (key == "orphan_grace_ms")
        c.orphan_grace_ms = static_cast<double>(v);
    else if (key == "max_channel_lifetime_ms")
        c.max_channel_lifetime_ms = u32();
    else if (key == "write_timeout_ms")
        c.write_timeout_ms = u32();
}

// Names and addresses clients may use to reach us; they go into a new certificate's
// subjectAltName so that clients checking the host name find theirs.
std::vector<std::string> host_names() {
    std::vector<std::string> names;
    auto add = [&](const std::string& n) {
        if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    };
    char buf[256] = {};
    // One byte is held back so the buffer stays zero-terminated even when gethostname truncates a
    // long name.
    if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) add(buf);
    add("localhost");
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                          sizeof text);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
                // Link-local IPv6 addresses are left out of the list.
                if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
                inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            }
            // For other address families text stays empty, and add ignores it.
            add(text);
        }
        // getifaddrs allocates the list, and it is freed only when that call succeeded.
        freeifaddrs(list);
    }
    add("127.0.0.1");
    return names;
}

}  // namespace

// String id "G<n>" in namespace 1. Group 7 gives ns=1;s=G7, which never collides with the numeric
// variable ids in the same namespace.
ua::NodeId group_node_id(int32_t group_id) {
    return ua::NodeId::string_id(1, "G" + std::to_string(group_id));
}
// Variable 42 gives ns=1;i=42.
ua::NodeId variable_node_id(int32_t index) {
    return ua::NodeId(1, static_cast<uint32_t>(index));
}

// Clears registrations, written values, write callbacks, open writes and options. The log and
// history callbacks, the stats and the server pointer are kept. Locks are taken config_mutex first
// and written_mutex second, the same order as create_din_arrays.
void LibraryState::reset() {
    std::lock_guard lock(config_mutex);
    groups.clear();
    vars.clear();
    store.resize(0);
    {
        std::lock_guard wl(written_mutex);
        written.clear();
        write_callback = nullptr;
        write_async_callback = nullptr;
        open_writes.clear();
    }
    running = true;
    options = Options{};
}

}  // namespace opcua3

using opcua3::state;

extern "C" {

// Sizes the variable, store and written arrays to the given count and drops every earlier variable
// and group. Add_new_perem grows the arrays when an index lies beyond this count. Negative sizes
// return -1.
static int32_t create_din_arrays_unguarded(int32_t razmer_All_vars, int32_t razmer_All_groups) {
    auto& s = state();
    if (razmer_All_vars < 0 || razmer_All_groups < 0) return -1;
    std::lock_guard lock(s.config_mutex);
    s.vars.assign(static_cast<size_t>(razmer_All_vars), opcua3::VarDef{});
    s.groups.clear();
    // Only reserves space; groups come from add_new_group.
    s.groups.reserve(static_cast<size_t>(razmer_All_groups));
    s.store.resize(static_cast<size_t>(razmer_All_vars));
    std::lock_guard wl(s.written_mutex);
    s.written.assign(static_cast<size_t>(razmer_All_vars), opcua3::WrittenValue{});
    return 0;
}

// A repeated id returns -1 and keeps the first name.
static int32_t add_new_group_unguarded(int32_t len, int32_t index_g, const char* name) {
    auto& s = state();
    std::lock_guard lock(s.config_mutex);
    for (const auto& g : s.groups)
        if (g.id == index_g) return -1;
    s.groups.push_back(opcua3::GroupDef{index_g, opcua3::name_from(name, len)});
    return 0;
}

// Accepts indexes 1 to 10000000, so index 0 is never registered. Registering an index again
// overwrites its definition. With 100 created, index 500 grows vars and store to 501 entries.
static int32_t Add_new_perem_unguarded(int32_t len_str_perem, int32_t index_perem,
                                       int32_t UA_TYPE_OF_Perem, int32_t GROUPID,
                                       int32_t readaccess, int32_t writeaccess, const char* name) {
    auto& s = state();
    if (index_perem < 1 || index_perem > 10000000) return -1;
    ua::Builtin type = opcua3::builtin_of(UA_TYPE_OF_Perem);
    if (type == ua::Builtin::Null) {
        opcua3::log_line(opcua3::kLogWarning,
                         "variable " + std::to_string(index_perem) + ": unknown type code " +
                             std::to_string(UA_TYPE_OF_Perem) + ", registered as Double");
        type = ua::Builtin::Double;
    }
    std::lock_guard lock(s.config_mutex);
    auto idx = static_cast<size_t>(index_perem);
    if (idx >= s.vars.size()) {
        s.vars.resize(idx + 1);
        s.store.resize(idx + 1);
    }
    opcua3::VarDef& v = s.vars[idx];
    v.defined = true;
    v.type = static_cast<int32_t>(type);
    v.group = GROUPID;
    v.read = readaccess != 0;
    v.write = writeaccess != 0;
    v.name = opcua3::name_from(name, len_str_perem);
    // The store's type is what the value setters check, and slots of type Null are refused there.
    s.store.set_type(idx, type);
    return 0;
}

// Validates its arguments, builds the configuration and address space, then serves on the calling
// thread until running turns false. It always returns nullptr.
static void* UA_ServerNetworkLayerTCP_dll_unguarded(int32_t port1, int32_t disbleAnonymousLogin1,
                                                    int32_t len_str_user, int32_t len_str_pwd,
                                                    opcua3_write_callback point_callback_func_write,
                                                    const char* user_and_password) {
    auto& s = state();
    // user_and_password holds the user bytes and then the password bytes back to back. With
    // lengths 5 and 3, bytes 0-4 are the user and 5-7 the password.
    if (len_str_user < 0 || len_str_pwd < 0 ||
        len_str_user + len_str_pwd > opcua3::kCredentialBuffer) {
        opcua3::log_line(
            opcua3::kLogError,
            "user name and password longer than 100 bytes together: server not started");
        return nullptr;
    }
    // A null buffer is allowed only when both lengths are zero.
    if ((len_str_user + len_str_pwd) > 0 && !user_and_password) return nullptr;
    if (port1 <= 0 || port1 > 65535) {
        opcua3::log_line(opcua3::kLogError,
                         "invalid port " + std::to_string(port1) + ": server not started");
        return nullptr;
    }
    // Options are copied under the config lock, so set_server_option_dll calls made after this
    // point do not affect this run. Zero-valued options leave cfg's own defaults.
    ua::ServerConfig cfg;
    uint32_t validity_days = 0;
    std::vector<std::string> extra_hosts;
    {
        std::lock_guard lock(s.config_mutex);
        const opcua3::Options& o = s.options;
        cfg.port = static_cast<uint16_t>(port1);
        cfg.allow_anonymous = disbleAnonymousLogin1 == 0;
        if (user_and_password) {
            cfg.user.assign(user_and_password, static_cast<size_t>(len_str_user));
            cfg.password.assign(user_and_password + len_str_user, static_cast<size_t>(len_str_pwd));
        }
        cfg.allow_plain_password = o.allow_plain_password;
        if (!o.application_uri.empty()) cfg.application_uri = o.application_uri;
        if (o.max_sessions) cfg.max_sessions = o.max_sessions;
        if (o.max_subscriptions_per_session)
            cfg.max_subscriptions_per_session = o.max_subscriptions_per_session;
        if (o.max_monitored_items) cfg.max_monitored_items = o.max_monitored_items;
        if (o.max_message_size) cfg.max_message_size = o.max_message_size;
        if (o.max_publish_requests) cfg.max_publish_requests = o.max_publish_requests;
        cfg.pki_dir = o.pki_dir.empty() ? opcua3::library_dir() + "pki/" : o.pki_dir;
        // Limits are applied in the order they were first set; a later setting of the same key
        // replaced its value in place.
        for (const auto& [key, value] : o.limits) opcua3::apply_limit(cfg, key, value);
        // Policies change only when the security_policies key was given. An explicitly empty list
        // is kept as given.
        if (o.policies_set) cfg.security_policies = o.security_policies;
        cfg.offer_sign = o.offer_sign;
        cfg.offer_sign_and_encrypt = o.offer_sign_and_encrypt;
        cfg.offer_none = o.offer_none;
        cfg.accept_untrusted_certificates = o.accept_untrusted_certificates;
        validity_days = o.certificate_validity_days;
        extra_hosts = o.certificate_host_names;
    }
    cfg.host_names = opcua3::host_names();
    cfg.host_names.insert(cfg.host_names.end(), extra_hosts.begin(), extra_hosts.end());
    cfg.log = opcua3::stack_log_line;
    // Every client write goes through on_client_write.
    cfg.on_write_async = opcua3::on_client_write;
    if (!cfg.allow_anonymous && cfg.user.empty())
        opcua3::log_line(opcua3::kLogWarning,
                         "anonymous log-in disabled and no user name set: nobody can log in");
    {
        // Taken under written_mutex because on_client_write reads the callback under the same
        // lock.
        std::lock_guard wl(s.written_mutex);
        s.write_callback = point_callback_func_write;
    }

    std::shared_ptr<ServerCertificate> cert;
    // A validity of 0 means 3650 days. Failure is not fatal: the server runs without a
    // certificate.
    if (auto c = load_or_create_server_certificate(cfg.pki_dir, cfg.application_uri, cfg.host_names,
                                                   validity_days ? int(validity_days) : 3650))
        cert = std::make_shared<ServerCertificate>(std::move(*c));
    else
        opcua3::log_line(opcua3::kLogWarning, "no application certificate under " + cfg.pki_dir +
                                                  ": user names only with allow_plain_password");

    // The core reads s.store directly, so values set from other threads reach clients without any
    // copy step.
    ua::ServerCore core(cfg, &s.store);
    core.set_certificate(cert);
    core.set_stats(&s.stats);
    // Kept on this frame so it outlives core's use of it.
    std::unique_ptr<opcua3::CallbackHistory> history;
    if (opcua3_history_callback cb = s.history_callback.load()) {
        history = std::make_unique<opcua3::CallbackHistory>(cb);
        core.set_history(history.get());
    }
    {
        // Built under the config lock so registrations on other threads cannot change the vectors
        // mid-walk. Variables added afterwards do not appear until the next start.
        std::lock_guard lock(s.config_mutex);
        opcua3::build_address_space(core);
    }
    ua::TcpServer server(core);
    // Published so setrunning_bool can wake the loop. It is cleared below before server is
    // destroyed.
    s.server.store(&server);
    // A port that is taken (an old copy still ending, another program) is tried again every
    // few seconds instead of leaving the service without its server for good.
    std::string error;
    bool listening = false;
    // Retries until listen succeeds or running turns false. Only the first failure and a later
    // success are logged. If stopped before listening, the serving loop below does not run either.
    for (int attempt = 0; s.running.load() && !listening; ++attempt) {
        listening = server.listen(static_cast<uint16_t>(port1), error);
        if (listening) {
            if (attempt > 0)
                opcua3::log_line(opcua3::kLogError, "listening on port " + std::to_string(port1));
            break;
        }
        if (attempt == 0)
            opcua3::log_line(opcua3::kLogError,
                             "cannot listen: " + error + "; trying again every " +
                                 std::to_string(opcua3::kListenRetryMs / 1000) + " s");
        // Waits in 100 ms steps so a stop request is noticed within about 100 ms.
        for (int waited = 0; waited < opcua3::kListenRetryMs && s.running.load(); waited += 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Counts consecutive failed rounds, and any successful round sets it back to zero.
    int faults = 0;
    while (s.running.load()) {
        try {
            server.run_once(100);
            faults = 0;
        } catch (const std::exception& e) {
            // One round failed as a whole; the next one starts afresh. A fault that repeats at
            // once is not logged every round.
            if (faults++ < 3)
                opcua3::log_line(opcua3::kLogError, std::string("server round: ") + e.what());
            // The first three consecutive failures are logged and followed by a 1 ms pause. From
            // the fourth on (faults 4 and up) nothing is logged and the pause is 100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(faults > 3 ? 100 : 1));
        }
    }
    {
        // setrunning_bool calls wake() while holding wake_mutex. After this block no thread can
        // still be using the pointer to this stack-local server.
        std::lock_guard lock(s.wake_mutex);
        s.server.store(nullptr);
    }
    {
        // Writes still waiting can no longer be answered; late outcomes find nothing.
        std::map<uint64_t, std::function<void(uint32_t)>> dropped;
        // The handlers are swapped out under the lock. dropped is declared before the lock, so it
        // is destroyed after the lock is released. write_done_dll then returns -1 for their ids.
        std::lock_guard wl(s.written_mutex);
        dropped.swap(s.open_writes);
    }
    return nullptr;
}

// The flag is stored before the wake, so the woken loop sees it. The return value repeats the
// argument, which is also the guarded fallback.
static bool setrunning_bool_unguarded(bool running) {
    auto& s = state();
    s.running.store(running);
    // Wake the server thread so that it sees the flag at once.
    std::lock_guard lock(s.wake_mutex);
    if (ua::TcpServer* server = s.server.load()) server->wake();
    return running;
}

bool getrunning_bool(void) {
    return state().running.load();
}

// The registered type decides how the value is stored, and i, u and d are all passed on to
// set_number. Negative or unregistered indexes return -1.
static int32_t Set_new_val_to_perem_unguarded(int32_t type_val_0_10, int32_t index_of_perem,
                                              int32_t bool_val, double d, uint32_t quality,
                                              int64_t sourceTimestamp, int64_t serverTimestamp) {
    auto& s = state();
    if (index_of_perem < 0) return -1;
    auto idx = static_cast<size_t>(index_of_perem);
    ua::Builtin type = s.store.type(idx);
    if (type == ua::Builtin::Null) return -1;
    (void)type_val_0_10;  // the registered type decides
    int64_t i = bool_val;
    uint64_t u = 0;
    ua::DateTime server_ts = serverTimestamp;
    switch (type) {
        case ua::Builtin::Boolean:
            i = bool_val != 0;
            break;
        case ua::Builtin::UInt32:
            // NaN or values of 0 or less give 0, values at or above 4294967295 saturate, and the
            // rest round half away from zero: 2.5 gives 3 and 7.4 gives 7.
            u = d <= 0 || std::isnan(d) ? 0
                : d >= 4294967295.0     ? 0xFFFFFFFFu
                                        : static_cast<uint64_t>(std::llround(d));
            break;
        case ua::Builtin::UInt64:
            u = static_cast<uint64_t>(serverTimestamp);  // the value travels in this argument
            // The server timestamp argument carried the value, so the current time takes its
            // place.
            server_ts = ua::now_datetime();
            break;
        case ua::Builtin::String: {
            char buf[64];
            // String variables get d formatted with up to 15 significant digits: 0.1 gives "0.1",
            // and 1e20 gives "1e+20".
            std::snprintf(buf, sizeof buf, "%.15g", d);
            return s.store.set_text(idx, buf, quality, sourceTimestamp, server_ts) ? 0 : -1;
        }
        default:
            break;
    }
    return s.store.set_number(idx, i, u, d, quality, sourceTimestamp, server_ts) ? 0 : -1;
}

// Changes only the status and timestamps; the value is left as it was.
static int32_t Set_new_quality_to_perem_unguarded(int32_t index_of_perem, uint32_t quality,
                                                  int64_t sourceTimestamp,
                                                  int64_t serverTimestamp) {
    auto& s = state();
    if (index_of_perem < 0) return -1;
    auto idx = static_cast<size_t>(index_of_perem);
    ua::Builtin type = s.store.type(idx);
    if (type == ua::Builtin::Null) return -1;
    // For UInt64 variables the last argument carries the reading, not a time.
    ua::DateTime server_ts = type == ua::Builtin::UInt64 ? ua::now_datetime() : serverTimestamp;
    return s.store.set_status(idx, quality, sourceTimestamp, server_ts) ? 0 : -1;
}

static int32_t Set_new_string_to_perem_unguarded(uint32_t type_val_0_10, uint32_t index_of_perem,
                                                 uint32_t quality, int32_t len_str_p,
                                                 const char* text) {
    auto& s = state();
    (void)type_val_0_10;
    // Indexes above 0x7FFFFFFF, negative lengths, or a positive length with a null pointer return
    // -1. Only variables registered as String accept text.
    if (index_of_perem > 0x7FFFFFFFu || len_str_p < 0 || (len_str_p > 0 && !text)) return -1;
    auto idx = static_cast<size_t>(index_of_perem);
    if (s.store.type(idx) != ua::Builtin::String) return -1;
    // The text is UTF-8 by contract: kept byte for byte, never guessed at.
    std::string value = velmord::utf8_well_formed(
        std::string_view(text ? text : "", static_cast<size_t>(std::min(len_str_p, 4096))),
        static_cast<size_t>(opcua3::kMaxTextBytes));
    // Both timestamps are the current time; this setter takes no timestamp arguments.
    ua::DateTime now = ua::now_datetime();
    return s.store.set_text(idx, value, quality, now, now) ? 0 : -1;
}

// Returns the last client-written value as int32. Unknown indexes return 0, and so do slots never
// written, which hold a default WrittenValue.
static int32_t get_int32_valwrite_by_index_unguarded(int32_t index_of_perem) {
    auto& s = state();
    std::lock_guard lock(s.written_mutex);
    if (index_of_perem < 0 || static_cast<size_t>(index_of_perem) >= s.written.size()) return 0;
    return s.written[static_cast<size_t>(index_of_perem)].i;
}

static double get_double_valwrite_by_index_unguarded(int32_t index_of_perem) {
    auto& s = state();
    std::lock_guard lock(s.written_mutex);
    if (index_of_perem < 0 || static_cast<size_t>(index_of_perem) >= s.written.size()) return 0;
    return s.written[static_cast<size_t>(index_of_perem)].d;
}

static bool get_bool_valwrite_by_index_unguarded(int32_t index_of_perem) {
    auto& s = state();
    std::lock_guard lock(s.written_mutex);
    if (index_of_perem < 0 || static_cast<size_t>(index_of_perem) >= s.written.size()) return false;
    return s.written[static_cast<size_t>(index_of_perem)].b;
}

// Copies at most out_len bytes with no terminating zero and returns the full length, so a shorter
// result than the return value shows truncation. For 300 bytes of text and out_len 100, 100 bytes
// are copied and 300 is returned. -1 means no String was written.
static int32_t get_string_valwrite_dll_unguarded(int32_t index_of_perem, char* out,
                                                 int32_t out_len) {
    auto& s = state();
    std::lock_guard lock(s.written_mutex);
    if (index_of_perem < 0 || static_cast<size_t>(index_of_perem) >= s.written.size()) return -1;
    const opcua3::WrittenValue& w = s.written[static_cast<size_t>(index_of_perem)];
    if (!w.has_text) return -1;
    if (out != nullptr && out_len > 0)
        std::memcpy(out, w.text.data(), std::min(w.text.size(), static_cast<size_t>(out_len)));
    return static_cast<int32_t>(
        std::min<size_t>(w.text.size(), std::numeric_limits<int32_t>::max()));
}

int32_t DLL_add(int32_t a, int32_t b) {
    // The sum is formed in 64 bits, so the addition itself cannot overflow int32; narrowing back
    // keeps its low 32 bits.
    return static_cast<int32_t>(static_cast<int64_t>(a) + b);
}

// Does nothing; nodes are built from the registrations when the server starts.
int32_t Add_All_perem_to_serv(void) {
    return 0;
}

// Order: sessions, subscriptions, monitored items, notifications sent, refused log-ins. min(count,
// 5) values are copied, so count 3 fills and returns the first three. Each counter is loaded
// separately, not as one snapshot.
int32_t get_server_counters_dll(uint64_t* values, int32_t count) {
    if (!values || count <= 0) return 0;
    const ua::ServerStats& st = state().stats;
    const uint64_t all[] = {
        st.sessions.load(std::memory_order_relaxed),
        st.subscriptions.load(std::memory_order_relaxed),
        st.monitored_items.load(std::memory_order_relaxed),
        st.notifications_sent.load(std::memory_order_relaxed),
        st.refused_logins.load(std::memory_order_relaxed),
    };
    int32_t n = std::min<int32_t>(count, static_cast<int32_t>(std::size(all)));
    for (int32_t i = 0; i < n; ++i) values[i] = all[i];
    return n;
}

// Stores one option under the config lock for the next server start. Keys are 1 to 64 bytes and
// values 0 to 4096 bytes. It returns 0 when accepted and -1 for an unknown key or a bad value.
static int32_t set_server_option_dll_unguarded(int32_t len_key, const char* key, int32_t len_val,
                                               const char* val) {
    if (!key || len_key <= 0 || len_key > 64 || len_val < 0 || len_val > 4096 ||
        (len_val > 0 && !val))
        return -1;
    std::string k(key, static_cast<size_t>(len_key));
    std::string v(val ? val : "", static_cast<size_t>(len_val));
    auto& s = state();
    std::lock_guard lock(s.config_mutex);
    opcua3::Options& o = s.options;
    auto number = [&](uint32_t& out, uint64_t min, uint64_t max) {
        // At most 10 plain digits, so strtoull cannot overflow, and signs or spaces are refused.
        // Every maximum passed here fits uint32.
        if (v.empty() || v.size() > 10) return -1;
        for (char ch : v)
            if (ch < '0' || ch > '9') return -1;
        uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
        if (n < min || n > max) return -1;
        out = static_cast<uint32_t>(n);
        return 0;
    };
    if (k == "pki_dir") {
        if (v.empty()) return -1;
        // A trailing slash is added when missing: "/etc/pki" gives "/etc/pki/".
        o.pki_dir = v.back() == '/' ? v : v + "/";
        return 0;
    }
    if (k == "application_uri") {
        if (v.empty()) return -1;
        o.application_uri = v;
        return 0;
    }
    if (k == "allow_plain_password") {
        if (v != "0" && v != "1") return -1;
        o.allow_plain_password = v == "1";
        return 0;
    }
    auto flag = [&](bool& out) {
        if (v != "0" && v != "1") return -1;
        out = v == "1";
        return 0;
    };
    // Splits on commas, trims only spaces, and drops empty items: " a, ,b " gives {"a", "b"}, and
    // an empty value gives an empty list.
    auto list = [&] {
        std::vector<std::string> items;
        size_t start = 0;
        // Looping while start <= size also takes the item after the last comma; the loop ends when
        // start passes the end.
        while (start <= v.size()) {
            size_t comma = v.find(',', start);
            if (comma == std::string::npos) comma = v.size();
            std::string item = v.substr(start, comma - start);
            while (!item.empty() && item.front() == ' ') item.erase(0, 1);
            while (!item.empty() && item.back() == ' ') item.pop_back();
            if (!item.empty()) items.push_back(item);
            start = comma + 1;
        }
        return items;
    };
    if (k == "security_policies") {
        // Short names, comma separated: Basic256Sha256, Aes128_Sha256_RsaOaep,
        // Aes256_Sha256_RsaPss; empty for none but the unsecured endpoint.
        std::vector<std::string> uris;
        for (const auto& name : list()) {
            std::string uri = "http://opcfoundation.org/UA/SecurityPolicy#" + name;
            // One bad name refuses the whole option, and the earlier list stays because uris is
            // assigned only at the end. "None" is refused here by name.
            if (name == "None" || !ua::is_known_security_policy(uri)) return -1;
            uris.push_back(uri);
        }
        o.security_policies = uris;
        o.policies_set = true;
        return 0;
    }
    // Listed modes are turned on and unlisted ones off, so "Sign" alone disables SignAndEncrypt. A
    // list with no modes returns -1.
    if (k == "security_modes") {
        bool sign = false, encrypt = false;
        for (const auto& m : list()) {
            if (m == "Sign")
                sign = true;
            else if (m == "SignAndEncrypt")
                encrypt = true;
            else
                return -1;
        }
        if (!sign && !encrypt) return -1;
        o.offer_sign = sign;
        o.offer_sign_and_encrypt = encrypt;
        return 0;
    }
    if (k == "offer_none") return flag(o.offer_none);
    if (k == "accept_untrusted_certificates") return flag(o.accept_untrusted_certificates);
    if (k == "certificate_validity_days") return number(o.certificate_validity_days, 1, 36500);
    if (k == "certificate_host_names") {
        // Any list is accepted; an empty value clears the extra names.
        o.certificate_host_names = list();
        return 0;
    }
    if (k == "max_sessions") return number(o.max_sessions, 2, 10000);
    if (k == "max_subscriptions_per_session")
        return number(o.max_subscriptions_per_session, 1, 10000);
    if (k == "max_monitored_items") return number(o.max_monitored_items, 2, 100000000);
    if (k == "max_message_size") return number(o.max_message_size, 65536, 1u << 30);
    if (k == "max_publish_requests") return number(o.max_publish_requests, 2, 10000);
    for (const auto& lk : opcua3::kLimitKeys) {
        if (k != lk.key) continue;
        // Up to 12 digits keeps strtoull from overflowing, and the table range then bounds the
        // value. A key set again replaces its entry rather than adding a second one.
        if (v.empty() || v.size() > 12) return -1;
        for (char ch : v)
            if (ch < '0' || ch > '9') return -1;
        uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
        if (n < lk.min || n > lk.max) return -1;
        for (auto& [key, value] : o.limits)
            if (key == k) {
                value = n;
                return 0;
            }
        o.limits.emplace_back(k, n);
        return 0;
    }
    return -1;
}

// The log callback takes effect at once for every later log_line, including from the server
// thread.
void set_log_callback_dll(opcua3_log_callback callback) {
    state().log_callback.store(callback);
}

// Read only when the server starts, so a change during a run takes effect at the next start.
void set_history_callback_dll(opcua3_history_callback callback) {
    state().history_callback.store(callback);
}

// Exported entry points: each behind the exception barrier.
int32_t create_din_arrays(int32_t razmer_All_vars, int32_t razmer_All_groups) {
    return opcua3::guarded<int32_t>("create_din_arrays", -1, [&] {
        return create_din_arrays_unguarded(razmer_All_vars, razmer_All_groups);
    });
}

int32_t add_new_group(int32_t len, int32_t index_g, const char* name) {
    return opcua3::guarded<int32_t>("add_new_group", -1,
                                    [&] { return add_new_group_unguarded(len, index_g, name); });
}

int32_t Add_new_perem(int32_t len_str_perem, int32_t index_perem, int32_t UA_TYPE_OF_Perem,
                      int32_t GROUPID, int32_t readaccess, int32_t writeaccess, const char* name) {
    return opcua3::guarded<int32_t>("Add_new_perem", -1, [&] {
        return Add_new_perem_unguarded(len_str_perem, index_perem, UA_TYPE_OF_Perem, GROUPID,
                                       readaccess, writeaccess, name);
    });
}

void* UA_ServerNetworkLayerTCP_dll(int32_t port1, int32_t disbleAnonymousLogin1,
                                   int32_t len_str_user, int32_t len_str_pwd,
                                   opcua3_write_callback point_callback_func_write,
                                   const char* user_and_password) {
    // The fallback nullptr equals the normal return, so an exception during setup simply ends the
    // call after logging. Exceptions inside a serving round are caught in the loop instead.
    return opcua3::guarded<void*>("UA_ServerNetworkLayerTCP_dll", static_cast<void*>(nullptr), [&] {
        return UA_ServerNetworkLayerTCP_dll_unguarded(port1, disbleAnonymousLogin1, len_str_user,
                                                      len_str_pwd, point_callback_func_write,
                                                      user_and_password);
    });
}

bool setrunning_bool(bool running) {
    // The fallback is the requested value, matching what a normal return gives.
    return opcua3::guarded<bool>("setrunning_bool", running,
                                 [&] { return setrunning_bool_unguarded(running); });
}

int32_t Set_new_val_to_perem(int32_t type_val_0_10, int32_t index_of_perem, int32_t bool_val,
                             double d, uint32_t quality, int64_t sourceTimestamp,
                             int64_t serverTimestamp) {
    return opcua3::guarded<int32_t>("Set_new_val_to_perem", -1, [&] {
        return Set_new_val_to_perem_unguarded(type_val_0_10, index_of_perem, bool_val, d, quality,
                                              sourceTimestamp, serverTimestamp);
    });
}

int32_t Set_new_quality_to_perem(int32_t index_of_perem, uint32_t quality, int64_t sourceTimestamp,
                                 int64_t serverTimestamp) {
    return opcua3::guarded<int32_t>("Set_new_quality_to_perem", -1, [&] {
        return Set_new_quality_to_perem_unguarded(index_of_perem, quality, sourceTimestamp,
                                                  serverTimestamp);
    });
}

int32_t Set_new_string_to_perem(uint32_t type_val_0_10, uint32_t index_of_perem, uint32_t quality,
                                int32_t len_str_p, const char* text) {
    return opcua3::guarded<int32_t>("Set_new_string_to_perem", -1, [&] {
        return Set_new_string_to_perem_unguarded(type_val_0_10, index_of_perem, quality, len_str_p,
                                                 text);
    });
}

int32_t get_int32_valwrite_by_index(int32_t index_of_perem) {
    return opcua3::guarded<int32_t>("get_int32_valwrite_by_index", 0, [&] {
        return get_int32_valwrite_by_index_unguarded(index_of_perem);
    });
}

double get_double_valwrite_by_index(int32_t index_of_perem) {
    return opcua3::guarded<double>("get_double_valwrite_by_index", 0.0, [&] {
        return get_double_valwrite_by_index_unguarded(index_of_perem);
    });
}

int32_t get_string_valwrite_dll(int32_t index_of_perem, char* out, int32_t out_len) {
    return opcua3::guarded<int32_t>("get_string_valwrite_dll", -1, [&] {
        return get_string_valwrite_dll_unguarded(index_of_perem, out, out_len);
    });
}

// Set under written_mutex, which on_client_write reads it under. While it is set, later client
// writes are answered through write_done_dll and the synchronous callback is skipped.
void set_write_async_callback_dll(opcua3_write_async_callback callback) {
    opcua3::guarded<int>("set_write_async_callback_dll", 0, [&] {
        std::lock_guard wl(state().written_mutex);
        state().write_async_callback = callback;
        return 0;
    });
}

// Returns -1 for an unknown id, an id already answered, or one dropped when the server stopped.
// The handler is taken out under the lock and run after it, so the call also works from inside the
// async callback itself.
int32_t write_done_dll(uint64_t write_id, uint32_t status) {
    return opcua3::guarded<int32_t>("write_done_dll", -1, [&]() -> int32_t {
        std::function<void(uint32_t)> done;
        {
            auto& s = state();
            std::lock_guard wl(s.written_mutex);
            auto it = s.open_writes.find(write_id);
            if (it == s.open_writes.end()) return -1;
            done = std::move(it->second);
            s.open_writes.erase(it);
        }
        // Each handler runs at most once, because it was erased from open_writes before this call.
        done(status);
        return 0;
    });
}

bool get_bool_valwrite_by_index(int32_t index_of_perem) {
    return opcua3::guarded<bool>("get_bool_valwrite_by_index", false, [&] {
        return get_bool_valwrite_by_index_unguarded(index_of_perem);
    });
}

int32_t set_server_option_dll(int32_t len_key, const char* key, int32_t len_val, const char* val) {
    return opcua3::guarded<int32_t>("set_server_option_dll", -1, [&] {
        return set_server_option_dll_unguarded(len_key, key, len_val, val);
    });
}

}  // extern "C"
