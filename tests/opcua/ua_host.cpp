// Test host for the OPC UA server library: loads libopcua3.so with dlopen and drives it through
// its C interface the way the daemon does, so that outside clients can be tested against it.
//
// Usage: ua_host --lib PATH [--port N] [--user U] [--password P] [--by-pwd 0|1]
//                [--writable 0|1] [--pki DIR] [--option KEY=VALUE]... [--bench-vars N]
//                [--history N]
//
// With --history N the library reads history through its history callback: Voltage (5) holds
// N values one second apart ending at the start of the host, value k at the k-th second
// (0-based), with values 100..109 of bad quality; Counter (2) holds 1, 2, 3 as Int32 and then
// "x" as text (a tag whose type changed), a minute apart.
//
// Address space registered (group id, then variables by index):
//   80000 "Meter_1":  1 Online (Boolean), 2 Counter (Int32), 3 Status_word (UInt32),
//                     4 Energy_total (UInt64), 5 Voltage (Double), 6 Serial_no (String)
//   80001 "Pinger":   7 Ping_ms (Double)
//   80002 "Bench":    8 .. 7+N  V1 .. VN (Double), only with --bench-vars N
//
// Commands on standard input, one per line:
//   val IDX TYPE INT DOUBLE [SRC_TS SRV_TS]  Set_new_val_to_perem with quality Good
//   u64 IDX VALUE                            UInt64 value (travels in serverTimestamp)
//   bad IDX [SRC_TS SRV_TS]                  Set_new_quality_to_perem with quality Bad
//   str IDX TEXT...                          Set_new_string_to_perem with quality Good
//   burst COUNT FIRST NVARS                  COUNT Double values round robin over NVARS
//                                            variables from FIRST; the value is the call time
//                                            in microseconds (monotonic), the source time
//                                            stamp the wall clock of the call
//   seq IDX FIRST COUNT GAP_US               COUNT Double values FIRST, FIRST+1, ... into
//                                            IDX, GAP_US microseconds apart
//   stop                                     setrunning_bool(false), then exit
// End of input stops the server too. Output lines: "started", "write IDX I32 DOUBLE BOOL" for
// every write callback, "ok" after each command, "stopped" at the end.

#include <dlfcn.h>

#include "history/memory_backend.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using CreateDinArrays = int32_t (*)(int32_t, int32_t);
using AddNewGroup = int32_t (*)(int32_t, int32_t, const char*);
using AddNewPerem = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char*);
using WriteCallback = int32_t (*)(int32_t);
using RunServer = void* (*)(int32_t, int32_t, int32_t, int32_t, WriteCallback, const char*);
using SetRunning = bool (*)(bool);
using SetNewVal = int32_t (*)(int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t);
using SetNewQuality = int32_t (*)(int32_t, uint32_t, int64_t, int64_t);
using SetNewString = int32_t (*)(uint32_t, uint32_t, uint32_t, int32_t, const char*);
using GetInt32 = int32_t (*)(int32_t);
using GetDouble = double (*)(int32_t);
using GetBool = bool (*)(int32_t);
using SetOption = int32_t (*)(int32_t, const char*, int32_t, const char*);

struct Library {
    void* handle = nullptr;
    CreateDinArrays create_din_arrays = nullptr;
    AddNewGroup add_new_group = nullptr;
    AddNewPerem add_new_perem = nullptr;
    RunServer run_server = nullptr;
    SetRunning setrunning_bool = nullptr;
    SetNewVal set_new_val = nullptr;
    SetNewQuality set_new_quality = nullptr;
    SetNewString set_new_string = nullptr;
    GetInt32 get_int32 = nullptr;
    GetDouble get_double = nullptr;
    GetBool get_bool = nullptr;
    SetOption set_option = nullptr;
};

Library lib;
std::mutex out_lock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> guard(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

template <typename F>
bool lookup(F& fn, const char* name, bool required = true) {
    fn = reinterpret_cast<F>(dlsym(lib.handle, name));
    if (!fn && required) std::fprintf(stderr, "ua_host: entry point %s missing\n", name);
    return fn != nullptr || !required;
}

// OPC UA DateTime of now: 100 ns units since 1601-01-01 UTC.
int64_t ua_now() {
    using namespace std::chrono;
    const int64_t since_1970 =
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return since_1970 + 116444736000000000LL;
}

int64_t mono_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int32_t on_write(int32_t index) {
    const int32_t i = lib.get_int32(index);
    const double d = lib.get_double(index);
    const bool b = lib.get_bool(index);
    char buf[128];
    std::snprintf(buf, sizeof buf, "write %d %d %.17g %d", index, i, d, b ? 1 : 0);
    say(buf);
    return 0;
}

struct Options {
    std::string lib_path;
    int port = 4840;
    std::string user;
    std::string password;
    bool by_pwd = false;
    bool writable = true;
    std::string pki_dir;
    std::vector<std::pair<std::string, std::string>> options;
    int bench_vars = 0;
    int history = 0;
};

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--lib")
            o.lib_path = v;
        else if (a == "--port")
            o.port = std::atoi(v.c_str());
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else if (a == "--by-pwd")
            o.by_pwd = v == "1";
        else if (a == "--writable")
            o.writable = v == "1";
        else if (a == "--pki")
            o.pki_dir = v;
        else if (a == "--bench-vars")
            o.bench_vars = std::atoi(v.c_str());
        else if (a == "--history")
            o.history = std::atoi(v.c_str());
        else if (a == "--option") {
            const auto eq = v.find('=');
            if (eq == std::string::npos) return false;
            o.options.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else
            return false;
    }
    return !o.lib_path.empty();
}

struct Var {
    const char* name;
    int type;
    int group;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_args(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: ua_host --lib PATH [--port N] [--user U] [--password P] "
                     "[--by-pwd 0|1] [--writable 0|1] [--pki DIR] [--option KEY=VALUE] "
                     "[--bench-vars N]\n");
        return 64;
    }

    lib.handle = dlopen(opt.lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        std::fprintf(stderr, "ua_host: %s\n", dlerror());
        return 2;
    }
    bool ok = lookup(lib.create_din_arrays, "create_din_arrays") &&
              lookup(lib.add_new_group, "add_new_group") &&
              lookup(lib.add_new_perem, "Add_new_perem") &&
              lookup(lib.run_server, "UA_ServerNetworkLayerTCP_dll") &&
              lookup(lib.setrunning_bool, "setrunning_bool") &&
              lookup(lib.set_new_val, "Set_new_val_to_perem") &&
              lookup(lib.set_new_quality, "Set_new_quality_to_perem") &&
              lookup(lib.set_new_string, "Set_new_string_to_perem", false) &&
              lookup(lib.get_int32, "get_int32_valwrite_by_index") &&
              lookup(lib.get_double, "get_double_valwrite_by_index") &&
              lookup(lib.get_bool, "get_bool_valwrite_by_index") &&
              lookup(lib.set_option, "set_server_option_dll", false);
    if (!ok) return 2;

    // The daemon looks these up without calling them; a complete library has them.
    for (const char* name : {"DLL_add", "getrunning_bool", "Add_All_perem_to_serv"}) {
        if (!dlsym(lib.handle, name)) std::fprintf(stderr, "ua_host: note: %s missing\n", name);
    }

    std::vector<std::pair<int, std::string>> groups = {{80000, "Meter_1"}, {80001, "Pinger"}};
    std::vector<Var> vars = {
        {"Online", 0, 80000},       {"Counter", 5, 80000},  {"Status_word", 6, 80000},
        {"Energy_total", 8, 80000}, {"Voltage", 10, 80000}, {"Serial_no", 11, 80000},
        {"Ping_ms", 10, 80001},
    };
    std::vector<std::string> bench_names;
    if (opt.bench_vars > 0) {
        groups.emplace_back(80002, "Bench");
        bench_names.reserve(static_cast<size_t>(opt.bench_vars));
        for (int i = 1; i <= opt.bench_vars; ++i) bench_names.push_back("V" + std::to_string(i));
        for (const auto& n : bench_names) vars.push_back({n.c_str(), 10, 80002});
    }

    if (lib.set_option) {
        std::vector<std::pair<std::string, std::string>> all;
        if (!opt.pki_dir.empty()) all.emplace_back("pki_dir", opt.pki_dir);
        all.insert(all.end(), opt.options.begin(), opt.options.end());
        for (const auto& [k, v] : all) {
            const int32_t r = lib.set_option(static_cast<int32_t>(k.size()), k.data(),
                                             static_cast<int32_t>(v.size()), v.data());
            if (r != 0) std::fprintf(stderr, "ua_host: option %s refused (%d)\n", k.c_str(), r);
        }
    }

    lib.create_din_arrays(static_cast<int32_t>(vars.size()) + 3,
                          static_cast<int32_t>(groups.size()) + 4);
    for (const auto& [id, name] : groups) {
        lib.add_new_group(static_cast<int32_t>(name.size()), id, name.data());
    }
    for (size_t i = 0; i < vars.size(); ++i) {
        const auto len = static_cast<int32_t>(std::strlen(vars[i].name));
        lib.add_new_perem(len, static_cast<int32_t>(i + 1), vars[i].type, vars[i].group, 1,
                          opt.writable ? 1 : 0, vars[i].name);
    }

    velmord::history::MemoryHistory kept;
    if (opt.history > 0) {
        using velmord::journal::ValueKind;
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() / 1000 * 1000;
        const int64_t first = now - int64_t{opt.history} * 1000;
        for (int k = 0; k < opt.history; ++k)
            kept.add(5, first + int64_t{k} * 1000, k < 100 || k > 109, k);
        for (int k = 0; k < 3; ++k) kept.add(2, first + k * 60'000, true, k + 1, ValueKind::Int32);
        velmord::journal::Change text;
        text.tag_id = 2;
        text.time_ms = first + 3 * 60'000;
        text.good = true;
        text.kind = ValueKind::Text;
        text.text = "x";
        kept.add(text);
        velmord::history::set_backend(kept.backend());
        void (*set_history)(decltype(&velmord_history_for_opcua)) = nullptr;
        if (!lookup(set_history, "set_history_callback_dll")) return 2;
        set_history(&velmord_history_for_opcua);
        std::printf("history from %lld\n", static_cast<long long>(first));
        std::fflush(stdout);
    }

    // User name and password share one buffer, without terminators.
    const std::string credentials = opt.user + opt.password;
    std::atomic<bool> server_returned{false};
    std::thread server([&] {
        lib.run_server(opt.port, opt.by_pwd ? 1 : 0, static_cast<int32_t>(opt.user.size()),
                       static_cast<int32_t>(opt.password.size()), &on_write, credentials.data());
        server_returned = true;
        say("server returned");
    });
    say("started");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) continue;
        if (cmd == "stop") break;
        bool good = true;
        if (cmd == "val") {
            int idx = 0, type = 0, iv = 0;
            double d = 0;
            in >> idx >> type >> iv >> d;
            int64_t src = 0, srv = 0;
            if (!(in >> src >> srv)) src = srv = ua_now();
            lib.set_new_val(type, idx, iv, d, 0, src, srv);
        } else if (cmd == "u64") {
            int idx = 0;
            uint64_t v = 0;
            in >> idx >> v;
            lib.set_new_val(8, idx, 0, 0.0, 0, ua_now(), static_cast<int64_t>(v));
        } else if (cmd == "bad") {
            int idx = 0;
            in >> idx;
            int64_t src = 0, srv = 0;
            if (!(in >> src >> srv)) src = srv = ua_now();
            lib.set_new_quality(idx, 0x80000000u, src, srv);
        } else if (cmd == "str") {
            int idx = 0;
            in >> idx;
            std::string text;
            std::getline(in >> std::ws, text);
            if (lib.set_new_string) {
                lib.set_new_string(11, static_cast<uint32_t>(idx), 0,
                                   static_cast<int32_t>(text.size()), text.data());
            } else {
                good = false;
            }
        } else if (cmd == "seq") {
            int idx = 0;
            long count = 0, gap_us = 0;
            double first = 0;
            in >> idx >> first >> count >> gap_us;
            for (long k = 0; k < count; ++k) {
                if (k > 0 && gap_us > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
                lib.set_new_val(10, idx, 0, first + static_cast<double>(k), 0, ua_now(), ua_now());
            }
        } else if (cmd == "burst") {
            long count = 0;
            int first = 0, nvars = 1;
            in >> count >> first >> nvars;
            if (nvars < 1) nvars = 1;
            const int64_t t0 = mono_micros();
            for (long k = 0; k < count; ++k) {
                const int idx = first + static_cast<int>(k % nvars);
                lib.set_new_val(10, idx, 0, static_cast<double>(mono_micros()), 0, ua_now(),
                                ua_now());
            }
            char buf[96];
            std::snprintf(buf, sizeof buf, "burst %ld calls %lld us", count,
                          static_cast<long long>(mono_micros() - t0));
            say(buf);
        } else if (cmd == "now") {
            // The monotonic clock in microseconds, so a client can relate burst values to time.
            say("now " + std::to_string(mono_micros()));
        } else {
            good = false;
        }
        say(good ? "ok" : "error " + cmd);
    }

    lib.setrunning_bool(false);
    server.join();
    say("stopped");
    // The library is deliberately not unloaded: the daemon unloads it from its server thread,
    // which is tested there; here it would only hide late library threads from sanitizers.
    return server_returned ? 0 : 1;
}
