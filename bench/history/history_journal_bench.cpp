// History benchmark over the real change journal: processed HistoryRead of many tags in one
// request, and the chart page of a week of 1 Hz values, each against the raw journal reads it
// stands on, in the same run.
//
//   UA_LIB=<libopcua3.so> history_journal_bench [tags=1000] [dir=/tmp] [rounds=5]
//
// The journal is filled in a temporary directory with source times spread over the past week,
// in time order as a service records them: `tags` tags at one change a minute, `tags` more at one
// change every ten minutes, and one tag at 1 Hz (604 800 changes) with a bad stretch of ten
// minutes every day. The server is the OPC UA server library loaded with dlopen and driven
// through its C interface, history read through the daemon's history callback bound to the
// journal, exactly as the daemon does; its loop runs on a thread of this process whose CPU time
// is read. The client is the stack's own, over loopback.
//
// 1. Hourly averages of the week (168 intervals) for all `tags` tags of one rate in ONE
//    HistoryRead (ReadProcessedDetails, Average): wall time, server CPU, against the floor:
//    journal::read_range of every tag's week plus the averages computed here (the answers are
//    checked against those).
// 2. The chart page (/chart.php, range=week) of the 1 Hz tag: render time and page size, against
//    reading the same week raw through journal::read_range.
// Then the journal is restarted (every block sealed, as after a restart of the service) and both
// are measured again.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/tags.h"
#include "history/history.h"
#include "journal/journal.h"
#include "opcua/stack/client.h"
#include "opcua/stack/history.h"
#include "opcua/stack/node_ids.h"
#include "opcua/stack/service_messages.h"
#include "web/history_pages.h"
#include "tests/lib/free_port.h"

using namespace velmord;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using CreateDinArrays = int32_t (*)(int32_t, int32_t);
using AddNewGroup = int32_t (*)(int32_t, int32_t, const char*);
using AddNewPerem = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char*);
using WriteCallback = int32_t (*)(int32_t);
using RunServer = void* (*)(int32_t, int32_t, int32_t, int32_t, WriteCallback, const char*);
using SetRunning = bool (*)(bool);
using SetHistory = void (*)(decltype(&velmord_history_for_opcua));

void* lib_handle = nullptr;

template <typename F>
F entry(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(lib_handle, name));
    if (!f) {
        std::fprintf(stderr, "entry point %s missing\n", name);
        std::exit(2);
    }
    return f;
}

int32_t on_write(int32_t) {
    return 0;
}

double cpu_of(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu() {
    return cpu_of(CLOCK_PROCESS_CPUTIME_ID);
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using velmord::testing::free_port;

template <typename F>
double timed_ms(F f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Meter-like values: hundredths that climb a little each step, per tag.
struct Values {
    uint64_t seed = 88172645463325252ull;
    std::vector<int64_t> level;
    explicit Values(size_t tags) : level(tags, 2300000) {}
    double next(size_t tag) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        level[tag] += 1 + static_cast<int64_t>(seed % 50);
        return static_cast<double>(level[tag]) / 100.0;
    }
};

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kWeek = 7 * 24 * kHour;

struct Layout {
    int tags = 1000;
    int32_t minute_first() const { return 1; }
    int32_t ten_first() const { return tags + 1; }
    int32_t chart_tag() const { return 2 * tags + 1; }
    int32_t count() const { return 2 * tags + 1; }
};

// The server library on a thread of its own.
struct Server {
    std::thread thread;
    std::atomic<bool> started{false};
    clockid_t cpu_clock{};
    int port = 0;
    SetRunning set_running = nullptr;

    void start(const Layout& l) {
        auto create = entry<CreateDinArrays>("create_din_arrays");
        auto add_group = entry<AddNewGroup>("add_new_group");
        auto add_var = entry<AddNewPerem>("Add_new_perem");
        auto run = entry<RunServer>("UA_ServerNetworkLayerTCP_dll");
        set_running = entry<SetRunning>("setrunning_bool");
        auto set_history = entry<SetHistory>("set_history_callback_dll");
        create(l.count() + 3, 5);
        const std::string group = "Bench";
        add_group(static_cast<int32_t>(group.size()), 80000, group.data());
        for (int32_t i = 1; i <= l.count(); ++i) {
            const std::string name = "V" + std::to_string(i);
            add_var(static_cast<int32_t>(name.size()), i, kUaDouble, 80000, 1, 0, name.data());
        }
        set_history(&velmord_history_for_opcua);
        port = free_port();
        thread = std::thread([this, run] {
            pthread_getcpuclockid(pthread_self(), &cpu_clock);
            started = true;
            run(port, 0, 0, 0, &on_write, "");
        });
        while (!started) std::this_thread::yield();
    }
    void stop() {
        set_running(false);
        thread.join();
    }
    double cpu() const { return cpu_of(cpu_clock); }
};

ua::ExtensionObject processed_details(int64_t from, int64_t to, int nodes) {
    ua::ReadProcessedDetails d;
    d.start_time = ua::ms_to_datetime(from);
    d.end_time = ua::ms_to_datetime(to);
    d.processing_interval = static_cast<double>(kHour);
    // One aggregate per node read.
    d.aggregate_type.assign(static_cast<size_t>(nodes),
                            ua::NodeId(0, ua::id::AggregateFunction_Average));
    ua::Encoder e;
    d.encode(e);
    ua::ExtensionObject eo;
    eo.type_id = ua::NodeId(0, ua::id::ReadProcessedDetails_Encoding);
    eo.encoding = ua::ExtensionObject::Encoding::Binary;
    eo.body = e.take();
    return eo;
}

// Hourly averages of good values of every tag from journal::read_range: the floor.
std::vector<std::vector<double>> floor_averages(int32_t first, int tags, int64_t from, int64_t to,
                                                size_t& values) {
    const size_t hours = static_cast<size_t>((to - from) / kHour);
    std::vector<std::vector<double>> out(static_cast<size_t>(tags));
    values = 0;
    for (int k = 0; k < tags; ++k) {
        journal::RangeQuery q;
        q.tag_id = journal::tag_id_of_tag_no(first + k);
        q.from_ms = from;
        q.to_ms = to - 1;
        const auto changes = journal::read_range(q);
        values += changes.size();
        std::vector<double> sum(hours, 0.0), n(hours, 0.0);
        for (const auto& c : changes) {
            if (!c.good) continue;
            const size_t h = static_cast<size_t>((c.time_ms - from) / kHour);
            sum[h] += c.number;
            n[h] += 1;
        }
        auto& avg = out[static_cast<size_t>(k)];
        for (size_t h = 0; h < hours; ++h) avg.push_back(n[h] > 0 ? sum[h] / n[h] : NAN);
    }
    return out;
}

void processed(ua::Client& c, Server& s, const char* what, int32_t first, int tags, int64_t from,
               int64_t to, int rounds) {
    ua::HistoryReadRequest r;
    r.history_read_details = processed_details(from, to, tags);
    for (int k = 0; k < tags; ++k) {
        ua::HistoryReadValueId v;
        v.node_id = ua::NodeId(1, static_cast<uint32_t>(first + k));
        r.nodes_to_read.push_back(v);
    }
    std::vector<double> wall, cpu, floor_ms;
    ua::HistoryReadResponse resp;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = s.cpu();
        try {
            wall.push_back(timed_ms([&] { resp = c.call<ua::HistoryReadResponse>(r); }));
        } catch (const ua::ClientError& e) {
            std::printf("%s: HistoryRead failed: %s (0x%08X)\n", what, e.what(),
                        static_cast<unsigned>(e.code));
            return;
        }
        cpu.push_back(1e3 * (s.cpu() - c0));
    }
    size_t raw = 0;
    std::vector<std::vector<double>> expect;
    for (int i = 0; i < rounds; ++i)
        floor_ms.push_back(timed_ms([&] { expect = floor_averages(first, tags, from, to, raw); }));
    // The answers against the floor's averages.
    size_t values = 0, wrong = 0, bad_results = 0;
    if (resp.results.size() != static_cast<size_t>(tags)) ++bad_results;
    for (size_t k = 0; k < resp.results.size() && k < expect.size(); ++k) {
        const auto& res = resp.results[k];
        if (res.status_code != ua::status::Good || !res.continuation_point.empty()) {
            ++bad_results;
            continue;
        }
        ua::Decoder d(res.history_data.body);
        ua::HistoryData h;
        h.decode(d);
        values += h.data_values.size();
        if (h.data_values.size() != expect[k].size()) {
            ++wrong;
            continue;
        }
        for (size_t j = 0; j < h.data_values.size(); ++j) {
            const double want = expect[k][j];
            double got = NAN;
            const auto& dv = h.data_values[j];
            if (dv.value.type == ua::Builtin::Double && !dv.value.values.empty())
                got = std::get<double>(dv.value.values[0]);
            if (std::isnan(want) ? !std::isnan(got) && dv.status == ua::status::Good
                                 : std::fabs(got - want) > 1e-9 * std::fabs(want))
                ++wrong;
        }
    }
    const double w = median(wall), f = median(floor_ms);
    std::printf(
        "%-34s %6zu values from %8zu changes | HistoryRead %8.1f ms, server CPU %8.1f ms | "
        "journal floor %8.1f ms | ratio %.2f\n",
        what, values, raw, w, median(cpu), f, w / f);
    if (wrong || bad_results)
        std::printf("  MISMATCH: %zu values differ from the floor's averages, %zu results not Good\n",
                    wrong, bad_results);
}

void chart(const Layout& l, int64_t week0, int rounds) {
    const std::string query = "tag=" + std::to_string(l.chart_tag()) + "&range=week";
    std::string page;
    std::vector<double> render, cpu, floor_ms;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = process_cpu();
        render.push_back(timed_ms([&] { page = web::chart_page("/chart.php", query); }));
        cpu.push_back(1e3 * (process_cpu() - c0));
    }
    size_t raw = 0;
    for (int i = 0; i < rounds; ++i)
        floor_ms.push_back(timed_ms([&] {
            journal::RangeQuery q;
            q.tag_id = journal::tag_id_of_tag_no(l.chart_tag());
            q.from_ms = week0;
            q.to_ms = now_ms();
            raw = journal::read_range(q).size();
        }));
    const bool drawn = page.find("<svg") != std::string::npos;
    const double r = median(render), f = median(floor_ms);
    std::printf(
        "%-34s %zu changes | render %8.1f ms (CPU %6.1f ms), page %zu bytes%s | "
        "read_range %8.1f ms | ratio %.2f\n",
        "chart page, a week of 1 Hz", raw, r, median(cpu), page.size(), drawn ? "" : " NO SVG", f,
        r / f);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Layout l;
    l.tags = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string base = argc > 2 ? argv[2] : "/tmp";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const char* lib_path = std::getenv("UA_LIB");
    if (!lib_path || l.tags < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: UA_LIB=<libopcua3.so> history_journal_bench [tags] [dir] [rounds]\n");
        return 64;
    }
    lib_handle = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
    if (!lib_handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const std::string dir = base + "/history_bench_" + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);

    // The tag table (for the chart page's names) and the journal's keys, numbered alike.
    reset_data_model();
    auto& m = data_model();
    m.All_groups_OPC_UA.push_back(TAll_groups_OPC_UA{"Bench", "", 80000, 0});
    m.count_devices = 1;
    std::vector<std::string> keys;
    for (int32_t i = 1; i <= l.count(); ++i) {
        const std::string name = "V" + std::to_string(i);
        register_tag(0, static_cast<uint64_t>(i - 1), name, "", kUaDouble);
        keys.push_back(journal::tag_key("Bench", name));
    }
    journal::Settings js;
    js.max_mb = 1 << 20;
    js.retention_days = 8;
    if (!journal::start_journal(dir, js)) return 1;
    journal::bind_tags(keys);

    // A week up to a whole hour, recorded in time order.
    const int64_t end = now_ms() / kHour * kHour;
    const int64_t week0 = end - kWeek;
    Values v(static_cast<size_t>(l.count()));
    uint64_t n = 0;
    const double fill_cpu0 = process_cpu();
    const double fill_ms = timed_ms([&] {
        for (int64_t t = week0; t < end; t += 1000) {
            const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(t));
            // The 1 Hz tag: ten bad minutes a day.
            const bool bad = (t - week0) % (24 * kHour) < 600'000;
            journal::journal_record(l.chart_tag(), !bad, journal::ValueKind::Double,
                                    v.next(static_cast<size_t>(l.chart_tag() - 1)), 0, nullptr, at);
            ++n;
            if ((t - week0) % 60'000 == 0)
                for (int k = 0; k < l.tags; ++k, ++n)
                    journal::journal_record(l.minute_first() + k, true, journal::ValueKind::Double,
                                            v.next(static_cast<size_t>(k)), 0, nullptr, at);
            if ((t - week0) % 600'000 == 0)
                for (int k = 0; k < l.tags; ++k, ++n)
                    journal::journal_record(l.ten_first() + k, true, journal::ValueKind::Double,
                                            v.next(static_cast<size_t>(l.tags + k)), 0, nullptr,
                                            at);
            if ((t / 1000) % 64 == 0) {
                // Keep what waits for the writer within its bound.
                auto st = journal::journal_status();
                while (st.recorded - st.flushed > 100000) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    st = journal::journal_status();
                }
            }
        }
        while (journal::journal_status().flushed < journal::journal_status().recorded)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    const auto st = journal::journal_status();
    std::printf("journal: %llu changes recorded in %.1f s (%.2f us CPU each), %llu dropped, %.1f MB\n",
                static_cast<unsigned long long>(n), fill_ms / 1e3,
                1e6 * (process_cpu() - fill_cpu0) / static_cast<double>(n),
                static_cast<unsigned long long>(st.dropped), static_cast<double>(st.bytes) / 1e6);
    history::bind_journal(js.retention_days);

    Server server;
    server.start(l);
    ua::Client c;
    for (int attempt = 0;; ++attempt) {
        try {
            c.connect("opc.tcp://127.0.0.1:" + std::to_string(server.port));
            break;
        } catch (const std::exception& e) {
            if (attempt == 100) {
                std::fprintf(stderr, "cannot connect: %s\n", e.what());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    c.create_session("history bench");
    c.activate_session();

    const std::string minute = std::to_string(l.tags) + " tags, 1/min, hourly Average";
    const std::string ten = std::to_string(l.tags) + " tags, 1/10 min, hourly Average";
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            // As after a restart of the service: every block sealed and read from disk.
            history::set_backend(nullptr);
            journal::stop_journal();
            if (!journal::start_journal(dir, js)) return 1;
            journal::bind_tags(keys);
            history::bind_journal(js.retention_days);
        }
        std::printf("-- %s\n", pass == 0 ? "journal running" : "after a restart of the journal");
        processed(c, server, minute.c_str(), l.minute_first(), l.tags, week0, end, rounds);
        processed(c, server, ten.c_str(), l.ten_first(), l.tags, week0, end, rounds);
        chart(l, week0, rounds);
    }

    c.close();
    server.stop();
    history::set_backend(nullptr);
    journal::stop_journal();
    fs::remove_all(dir);
    return 0;
}
