// Change journal benchmark: sustained appends, CPU share and bytes per change of the journal
// against a plain append-only file written with the same batching in the same run, then range
// reads for history.
//
//   journal_bench [seconds=10] [rate=100000] [tags=10000] [dir=/tmp]
//
// Append phase (once with meter-like values, once with random doubles): one producer thread
// records `rate` changes a second, in steps of one millisecond, round-robin over `tags` tags,
// each value a change. The journal flushes every 100 ms. The reference is a writer thread that
// takes the same kind of batch under the same kind of lock every 100 ms, codes it with the
// journal's own log coding and appends it to a file with one fdatasync per flush (the journal
// syncs every flush too). CPU share: process CPU time over wall time, producer included.
// Bytes per change: the files on disk after a clean stop over the changes kept.
//
// Read phase: a day of 1 Hz values of 20 tags (one of them read back whole: 86 400 values, then
// one hour of it), and a week of 1 000 tags at one change every 10 minutes (every tag's week read).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/codec.h"
#include "journal/journal.h"

using namespace velmord::journal;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t dir_bytes(const std::string& dir) {
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    return n;
}

// Values: meter-like readings in hundredths that move a little, or random doubles.
struct Values {
    bool meter;
    uint64_t seed = 88172645463325252ull;
    std::vector<int64_t> level;
    explicit Values(bool m, int tags) : meter(m), level(static_cast<size_t>(tags), 2300000) {}
    double next(int tag) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        if (!meter) return static_cast<double>(seed >> 11) * (1.0 / 9007199254740992.0) * 1000.0;
        level[static_cast<size_t>(tag)] += 1 + static_cast<int64_t>(seed % 50);
        return static_cast<double>(level[static_cast<size_t>(tag)]) / 100.0;
    }
};

// Calls `record(tag, value)` `rate` times a second for `seconds`, in steps of 1 ms.
template <typename F>
uint64_t produce(double seconds, int rate, int tags, bool meter, F record) {
    Values v(meter, tags);
    const int per_ms = rate / 1000;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t n = 0;
    int tag = 0;
    for (auto step = start; step < end; step += std::chrono::milliseconds(1)) {
        for (int i = 0; i < per_ms; ++i) {
            record(tag, v.next(tag));
            tag = (tag + 1) % tags;
            ++n;
        }
        std::this_thread::sleep_until(step + std::chrono::milliseconds(1));
    }
    return n;
}

struct Result {
    double seconds = 0, cpu = 0;
    uint64_t changes = 0;
    int64_t bytes = 0;
};

Result run_journal(const std::string& dir, double seconds, int rate, int tags, bool meter) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Settings s;
    s.max_mb = 1 << 20;
    if (!start_journal(dir, s)) {
        std::fprintf(stderr, "cannot start the journal in %s\n", dir.c_str());
        std::exit(1);
    }
    std::vector<std::string> keys;
    for (int t = 0; t < tags; ++t) keys.push_back("Bench/t" + std::to_string(t));
    bind_tags(keys);
    Result r;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    r.changes = produce(seconds, rate, tags, meter, [](int tag, double v) {
        journal_record(tag + 1, true, ValueKind::Double, v, 0, nullptr,
                       std::chrono::system_clock::now());
    });
    // Until everything is written.
    while (journal_status().flushed < journal_status().recorded)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    Status st = journal_status();
    if (st.flushed != r.changes || st.dropped != 0)
        std::fprintf(stderr, "journal: flushed %llu of %llu, dropped %llu\n",
                     static_cast<unsigned long long>(st.flushed),
                     static_cast<unsigned long long>(r.changes),
                     static_cast<unsigned long long>(st.dropped));
    stop_journal();
    r.bytes = dir_bytes(dir);
    return r;
}

// The reference: the same batching into a plain file.
Result run_plain(const std::string& dir, double seconds, int rate, int tags, bool meter) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Rec {
        Change c;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Rec> batch;
    bool stop = false;
    uint64_t next_seq = 1;
    std::atomic<uint64_t> written{0};
    int fd = ::open((dir + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) std::exit(1);
    std::thread writer([&] {
        std::vector<Rec> mine;
        std::string out;
        for (bool last = false; !last;) {
            {
                std::unique_lock<std::mutex> g(mu);
                cv.wait_for(g, std::chrono::milliseconds(100), [&] { return stop; });
                last = stop;
                mine.swap(batch);
            }
            if (mine.empty()) continue;
            out.clear();
            for (size_t i = 0; i < mine.size(); i += 1024) {
                size_t end = std::min(mine.size(), i + 1024);
                CodecState cs{mine[i].c.seq - 1, mine[i].c.time_ms};
                for (size_t j = i; j < end; ++j) encode_change(out, cs, mine[j].c, true, true);
            }
            if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                std::exit(1);
            ::fdatasync(fd);
            written += mine.size();
            mine.clear();
        }
    });
    Result r;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    r.changes = produce(seconds, rate, tags, meter, [&](int tag, double v) {
        std::lock_guard<std::mutex> g(mu);
        Rec& x = batch.emplace_back();
        x.c.seq = next_seq++;
        x.c.tag_id = static_cast<uint32_t>(tag + 1);
        x.c.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        x.c.good = true;
        x.c.number = v;
    });
    {
        std::lock_guard<std::mutex> g(mu);
        stop = true;
    }
    cv.notify_all();
    writer.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    ::close(fd);
    r.bytes = dir_bytes(dir);
    return r;
}

void print_append(const char* values, const Result& j, const Result& p) {
    auto share = [](const Result& r) { return 100.0 * r.cpu / r.seconds; };
    auto per = [](const Result& r) { return static_cast<double>(r.bytes) / r.changes; };
    std::printf("%-14s %-12s %10.0f %9.1f %% %8.2f\n", values, "journal", j.changes / j.seconds,
                share(j), per(j));
    std::printf("%-14s %-12s %10.0f %9.1f %% %8.2f\n", values, "plain file", p.changes / p.seconds,
                share(p), per(p));
    std::printf("%-14s %-12s %10s %9.2fx %8.2fx\n", values, "ratio", "", j.cpu / p.cpu,
                per(j) / per(p));
}

template <typename F>
double timed_ms(F f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void read_phase(const std::string& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Settings s;
    s.max_mb = 1 << 20;
    start_journal(dir, s);
    // A day of 1 Hz values of 20 tags, ending now, recorded as fast as it goes.
    const int kDayTags = 20;
    // A week of 1 000 tags, one change every 10 minutes.
    const int kWeekTags = 1000;
    std::vector<std::string> keys;
    for (int t = 0; t < kDayTags; ++t) keys.push_back("Day/t" + std::to_string(t));
    for (int t = 0; t < kWeekTags; ++t) keys.push_back("Week/t" + std::to_string(t));
    bind_tags(keys);
    const int64_t end = now_ms() / 1000 * 1000;
    const int64_t day0 = end - 86400 * 1000LL;
    const int64_t week0 = end - 7 * 86400 * 1000LL;
    Values v(true, kDayTags + kWeekTags);
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    uint64_t n = 0;
    auto wait_flushed = [] {
        while (journal_status().flushed < journal_status().recorded)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    // In time order, the way a service would have recorded them.
    for (int64_t t = week0; t < end; t += 1000) {
        bool week_step = (t - week0) % 600000 == 0;
        if (t >= day0)
            for (int k = 0; k < kDayTags; ++k, ++n)
                journal_record(k + 1, true, ValueKind::Double, v.next(k), 0, nullptr,
                               std::chrono::system_clock::time_point(std::chrono::milliseconds(t)));
        if (week_step)
            for (int k = 0; k < kWeekTags; ++k, ++n)
                journal_record(kDayTags + k + 1, true, ValueKind::Double, v.next(kDayTags + k), 0,
                               nullptr,
                               std::chrono::system_clock::time_point(std::chrono::milliseconds(t)));
        if ((t / 1000) % 256 == 0) {
            // Keep what waits for the writer within its bound.
            Status st = journal_status();
            while (st.recorded - st.flushed > 100000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                st = journal_status();
            }
        }
    }
    wait_flushed();
    double fill_s = std::chrono::duration<double>(Clock::now() - t0).count();
    double fill_cpu = cpu_seconds() - cpu0;
    std::printf(
        "\nread phase: %llu changes recorded as fast as they go: %.0f changes/s, "
        "%.2f us CPU per change\n",
        static_cast<unsigned long long>(n), n / fill_s, 1e6 * fill_cpu / n);
    // Readers see the store after a restart too (all blocks sealed); read both ways.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            stop_journal();
            start_journal(dir, s);
            bind_tags(keys);
        }
        const char* when = pass == 0 ? "running" : "after a restart";
        size_t got = 0;
        RangeQuery q;
        q.tag_id = tag_id_of("Day/t7");
        q.from_ms = day0;
        q.to_ms = end;
        double day_ms = timed_ms([&] { got = read_range(q).size(); });
        std::printf("one tag, a day of 1 Hz (%s): %zu values in %.1f ms\n", when, got, day_ms);
        q.from_ms = end - 3600 * 1000;
        double hour_ms = timed_ms([&] { got = read_range(q).size(); });
        std::printf("one tag, the last hour (%s): %zu values in %.2f ms\n", when, got, hour_ms);
        q.from_ms = day0 + 3 * 3600 * 1000;
        q.to_ms = q.from_ms + 3600 * 1000;
        hour_ms = timed_ms([&] { got = read_range(q).size(); });
        std::printf("one tag, an hour 21 h ago (%s): %zu values in %.2f ms\n", when, got, hour_ms);
        size_t total = 0;
        double week_ms = timed_ms([&] {
            for (int k = 0; k < kWeekTags; ++k) {
                RangeQuery w;
                w.tag_id = tag_id_of("Week/t" + std::to_string(k));
                w.from_ms = week0;
                w.to_ms = end;
                total += read_range(w).size();
            }
        });
        std::printf("1 000 tags, a week each (%s): %zu values in %.1f ms\n", when, total, week_ms);
    }
    stop_journal();
    std::printf("store: %.1f MB, %.2f bytes per change\n", dir_bytes(dir) / 1e6,
                static_cast<double>(dir_bytes(dir)) / n);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    int rate = argc > 2 ? std::atoi(argv[2]) : 100000;
    int tags = argc > 3 ? std::atoi(argv[3]) : 10000;
    std::string base = argc > 4 ? argv[4] : "/tmp";
    std::string dir = base + "/journal_bench_" + std::to_string(getpid());
    std::printf("append phase: %d changes/s for %.0f s over %d tags, flush every 100 ms\n", rate,
                seconds, tags);
    std::printf("%-14s %-12s %10s %11s %8s\n", "values", "store", "changes/s", "CPU share",
                "B/change");
    for (bool meter : {true, false}) {
        Result j = run_journal(dir + "/j", seconds, rate, tags, meter);
        Result p = run_plain(dir + "/p", seconds, rate, tags, meter);
        print_append(meter ? "meter" : "random double", j, p);
    }
    read_phase(dir + "/r");
    fs::remove_all(dir);
    return 0;
}
