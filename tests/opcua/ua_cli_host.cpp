// Drives libopcuacli4.so through its C interface, loaded with dlopen as the daemon does, for the
// client interoperability tests.
//
// Usage: ua_cli_host --lib PATH --url URL [--user U --password P] [--security 0|1]
//                    [--tag NS:IDENT]... [--seconds N] [--write POS=VALUE] [--endpoints]
//                    [--bench NS:FIRST:COUNT --cycle MS]
// IDENT is "n=NUMBER" (numeric) or any text (passed whole as the text identifier). Prints:
//   endpoints COUNT / connect STATUS / value POS TYPE STATUS DOUBLE / write POS STATUS /
//   lost / done   (STATUS as 8 hex digits)
// Exit code 0 when connected, 1 otherwise.
// --bench monitors COUNT numeric ids from FIRST and polls every MS like the driver, taking each
// value as the wall-clock milliseconds of its change; it prints instead of value lines:
//   bench VALUES SECONDS MEDIAN_MS P99_MS THREAD_CPU_S
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Looks up one entry point and casts it to the function pointer type F. A missing symbol ends the
// process with exit code 2, the same code as a failed dlopen, which keeps it apart from the 1 of a
// failed connect.
template <typename F>
F sym(void* h, const char* name) {
    void* p = dlsym(h, name);
    if (!p) {
        std::printf("error missing %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F>(p);
}

// The cast keeps only the low 32 bits, so a negative int32 status such as INT32_MIN prints as
// 80000000 and is not sign-extended. Eight digits and the terminator fit the buffer.
std::string hex(int64_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<uint32_t>(v));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string lib, url, user, password;
    int security = 1;
    double seconds = 3;
    bool endpoints = false;
    int bench_ns = 0, bench_first = 0, bench_count = 0, cycle_ms = 100;
    std::vector<std::pair<int, std::string>> tags;
    std::vector<std::pair<int, double>> writes;
    // Every option except --endpoints takes the next argument as its value, unknown options
    // included. A last option with no value gets an empty string. --tag and --bench append, so tag
    // positions follow their order on the command line.
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--endpoints") {
            endpoints = true;
            continue;
        }
        ++i;
        if (k == "--lib") lib = v;
        if (k == "--url") url = v;
        if (k == "--user") user = v;
        if (k == "--password") password = v;
        if (k == "--security") security = std::atoi(v.c_str());
        if (k == "--seconds") seconds = std::atof(v.c_str());
        if (k == "--cycle") cycle_ms = std::atoi(v.c_str());
        if (k == "--bench") {
            // For example "3:1000:4" adds n=1000 to n=1003 in namespace 3. If sscanf matches
            // nothing, bench_count keeps its earlier value and no tags are added.
            std::sscanf(v.c_str(), "%d:%d:%d", &bench_ns, &bench_first, &bench_count);
            for (int n = 0; n < bench_count; ++n)
                tags.emplace_back(bench_ns, "n=" + std::to_string(bench_first + n));
        }
        if (k == "--tag") {
            // Without a colon, find returns npos: the namespace is atoi of the whole text, and
            // npos + 1 wraps to 0, so the identifier is the whole text too. "Temp" gives namespace
            // 0 and identifier "Temp".
            size_t colon = v.find(':');
            tags.emplace_back(std::atoi(v.substr(0, colon).c_str()), v.substr(colon + 1));
        }
        if (k == "--write") {
            // The position before '=' is the tag position p used when registering, so "2=7.5"
            // writes 7.5 to the third tag.
            size_t eq = v.find('=');
            writes.emplace_back(std::atoi(v.substr(0, eq).c_str()),
                                std::atof(v.substr(eq + 1).c_str()));
        }
    }
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::printf("error %s\n", dlerror());
        return 2;
    }
    auto arrays = sym<int32_t (*)(int32_t)>(h, "create_din_arrays_cli");
    auto tag_array = sym<int32_t (*)(int32_t, int32_t)>(h, "create_din_array_tag");
    auto add_tag =
        sym<int32_t (*)(int32_t, int32_t, uint16_t, int32_t, int32_t, int32_t, const char*)>(
            h, "add_tag_to_cli_with_numeric_dll");
    auto create = sym<int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                  int32_t, const char*)>(h, "create_new_client_dll");
    auto publish = sym<int32_t (*)(int32_t)>(h, "Subscriptions_manuallySendPublishRequest_dll");
    auto changed = sym<bool (*)(int32_t, int32_t)>(h, "Get_is_changed_tag_dll");
    auto type = sym<int32_t (*)(int32_t, int32_t)>(h, "Get_type_tag_dll");
    auto status = sym<int32_t (*)(int32_t, int32_t)>(h, "Get_status_tag_dll");
    auto dbl = sym<double (*)(int32_t, int32_t)>(h, "Get_double_val_tag_dll");
    auto del = sym<int32_t (*)(int32_t)>(h, "Delete_UA_subscription_dll");
    auto write =
        sym<int32_t (*)(int32_t, int32_t, int32_t, double, int32_t, bool)>(h, "write_tag_dll");
    auto get_endpoints =
        sym<int32_t (*)(int32_t, const char*, char*, int32_t)>(h, "UA_getEndpoints_dll");

    if (endpoints) {
        char buf[4096];
        // Only the returned count is printed. The buffer just gives the library room for its text.
        int32_t n = get_endpoints(static_cast<int32_t>(url.size()), url.data(), buf, sizeof buf);
        std::printf("endpoints %d\n", n);
    }
    // Tags are registered by position p before the client is created. The same p is used later for
    // writes and for every Get_*_tag_dll query.
    arrays(1);
    tag_array(0, static_cast<int32_t>(tags.size()));
    for (size_t p = 0; p < tags.size(); ++p) {
        const std::string& id = tags[p].second;
        // The "n=" prefix selects the numeric form, with flag 1 and the parsed number and no text.
        // Any other identifier goes as flag 0 with its length and bytes, without a terminator.
        if (id.rfind("n=", 0) == 0)
            add_tag(0, static_cast<int32_t>(p), static_cast<uint16_t>(tags[p].first), 1,
                    std::atoi(id.c_str() + 2), 0, nullptr);
        else
            add_tag(0, static_cast<int32_t>(p), static_cast<uint16_t>(tags[p].first), 0, 0,
                    static_cast<int32_t>(id.size()), id.data());
    }
    // User, password and URL share one buffer and are split by the three lengths. With user "op"
    // and password "pw", bytes 0-1 are the user, bytes 2-3 the password and the rest the URL. The
    // first argument is 1 only when a user was given.
    std::string buf = user + password + url;
    int32_t rc = create(user.empty() ? 0 : 1, 0, 250, static_cast<int32_t>(user.size()),
                        static_cast<int32_t>(password.size()), static_cast<int32_t>(url.size()),
                        security, 0, buf.data());
    std::printf("connect %s\n", hex(rc).c_str());
    std::fflush(stdout);
    if (rc != 0) return 1;
    for (const auto& [pos, value] : writes)
        std::printf("write %d %s\n", pos, hex(write(0, pos, 10, value, 0, false)).c_str());
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    if (bench_count > 0) {
        // Values that arrive in the first second are the initial ones: not counted.
        auto counted_from = start + std::chrono::seconds(1);
        std::vector<double> delays;
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        while (std::chrono::steady_clock::now() < until) {
            // A publish result above 1 counts as a lost connection and ends the loop early. The
            // bench line is still printed from what was collected.
            if (publish(0) > 1) {
                std::printf("lost\n");
                break;
            }
            bool counting = std::chrono::steady_clock::now() >= counted_from;
            // The wall clock is used here because each value is the wall-clock milliseconds of its
            // change. The loop deadline uses the steady clock. A delay therefore includes up to
            // one cycle_ms of polling wait.
            double now_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            // Only the first bench_count positions are polled. This matches the bench tags only
            // when --bench comes before any --tag.
            for (int32_t p = 0; p < bench_count; ++p)
                if (changed(0, p)) {
                    double v = dbl(0, p);
                    if (counting) delays.push_back(now_ms - v);
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(cycle_ms));
        }
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        // RUSAGE_THREAD measures user plus system time of this calling thread only, so time spent
        // on other threads does not count.
        auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        double cpu = secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) -
                     secs(before.ru_stime);
        std::sort(delays.begin(), delays.end());
        // Takes the sorted element at the truncated index q·(n−1). With 201 delays, p99 is index
        // 198 and the median is index 100. With no delays both are 0.
        auto at = [&](double q) {
            return delays.empty() ? 0.0 : delays[static_cast<size_t>(q * (delays.size() - 1))];
        };
        // The window reported is seconds − 1, because the first second is not counted.
        std::printf("bench %zu %.3f %.1f %.1f %.3f\n", delays.size(), seconds - 1, at(0.5),
                    at(0.99), cpu);
        del(0);
        return 0;
    }
    // Without --bench, every changed tag is printed with its type, status and double value. This
    // loop polls every 100 ms and ignores --cycle.
    while (std::chrono::steady_clock::now() < until) {
        if (publish(0) > 1) {
            std::printf("lost\n");
            break;
        }
        for (size_t p = 0; p < tags.size(); ++p) {
            int32_t pos = static_cast<int32_t>(p);
            if (changed(0, pos))
                std::printf("value %d %d %s %.17g\n", pos, type(0, pos),
                            hex(status(0, pos)).c_str(), dbl(0, pos));
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    del(0);
    std::printf("done\n");
    return 0;
}
