// Change journal benchmark: sustained appends, CPU share and bytes per change of the journal
// (SQLite) against LMDB and a plain append-only file written with the same batching in the same
// run, then range reads for history.
//
//   journal_bench [seconds=10] [rate=100000] [tags=10000] [dir=/tmp]
//
// Append phase (once with meter-like values, once with random doubles): one producer thread
// records `rate` changes a second, in steps of one millisecond, round-robin over `tags` tags,
// each value a change. The journal flushes every 100 ms. The others are a writer thread that
// takes the same kind of batch under the same kind of lock every 100 ms and codes it with the
// journal's own coding: LMDB keeps the journal's two views (log chunks, per-tag blocks sealed
// as the journal seals them) in one transaction per flush, synced at commit; the plain file
// gets the log chunks appended with one fdatasync per flush (the journal syncs every flush
// too). CPU share: process CPU time over wall time, producer included; per change: the same
// CPU time over the changes. Bytes per change: the files on disk after a clean stop over the
// changes kept. Read back after the stop: the whole log in seq order (the journal through a
// cursor in reads of 2 000, the others decoding chunk by chunk), and every change of one
// tag (by the per-tag view; the plain file has none and is scanned).
//
// Read phase: a day of 1 Hz values of 20 tags (one of them read back whole: 86 400 values, then
// one hour of it), and a week of 1 000 tags at one change every 10 minutes (every tag's week read).
#include <fcntl.h>
#include <lmdb.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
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
    // Read back after the run: the whole log in seq order, and every change of tag 1.
    double log_ms = 0, tag_ms = 0;
    size_t log_read = 0, tag_read = 0;
};

template <typename F>
double timed_ms(F f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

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
    // Read back after a restart: the whole log through a cursor, and tag 1 by time range.
    start_journal(dir, s);
    bind_tags(keys);
    // In reads of 2 000 changes, as the northbound publisher reads.
    r.log_ms = timed_ms([&] {
        auto cur = open_cursor("bench");
        uint64_t after = 0;
        for (;;) {
            auto got = cur->read(2000, after);
            if (got.empty()) break;
            r.log_read += got.size();
            after = got.back().seq;
        }
    });
    r.tag_ms = timed_ms([&] {
        RangeQuery q;
        q.tag_id = tag_id_of("Bench/t0");
        q.from_ms = 0;
        q.to_ms = INT64_MAX / 2;
        r.tag_read = read_range(q).size();
    });
    stop_journal();
    return r;
}

// A store written by the batched writer below: the batch of one flush, and the last call.
struct Sink {
    virtual ~Sink() = default;
    virtual void write(const std::vector<Change>& batch) = 0;
    virtual void close() = 0;
};

// The changes of a batch in the journal's log chunks (at most 1 024 changes each).
template <typename F>
void for_each_chunk(const std::vector<Change>& batch, std::string& out, F f) {
    for (size_t i = 0; i < batch.size(); i += 1024) {
        const size_t end = std::min(batch.size(), i + 1024);
        CodecState cs{batch[i].seq - 1, batch[i].time_ms};
        out.clear();
        for (size_t j = i; j < end; ++j) encode_change(out, cs, batch[j], true, true);
        f(batch[i], batch[end - 1], end - i);
    }
}

void check(int rc, const char* what) {
    if (rc != MDB_SUCCESS) {
        std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
        std::exit(1);
    }
}

void put_be(std::string& k, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) k += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t get_be(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
    return v;
}

// Row headers as the journal's tables keep them (8 bytes a field).
void put_fields(std::string& v, std::initializer_list<int64_t> fields) {
    for (int64_t f : fields) v.append(reinterpret_cast<const char*>(&f), 8);
}

// The reference: the log chunks appended to a file, one fdatasync per flush.
struct PlainSink : Sink {
    int fd = -1;
    std::string out, all;
    explicit PlainSink(const std::string& dir) {
        fd = ::open((dir + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) std::exit(1);
    }
    void write(const std::vector<Change>& batch) override {
        all.clear();
        // Each chunk behind a header (first seq, first time, length), so that it reads back.
        for_each_chunk(batch, out, [&](const Change& first, const Change&, size_t) {
            put_fields(all, {static_cast<int64_t>(first.seq), first.time_ms,
                             static_cast<int64_t>(out.size())});
            all += out;
        });
        if (::write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) std::exit(1);
        ::fdatasync(fd);
    }
    void close() override { ::close(fd); }
};

int64_t field(const MDB_val& v, int i) {
    int64_t f;
    std::memcpy(&f, static_cast<const char*>(v.mv_data) + 8 * i, 8);
    return f;
}

// LMDB with the journal's two views: "log", the log chunks keyed by first seq (appended), and
// "series", per-tag blocks of up to 256 changes (3 000 bytes) keyed by tag id and first seq,
// the open blocks kept in memory between flushes as the journal keeps them. One write
// transaction per flush, synced at commit (LMDB's default).
constexpr uint32_t kBlockChanges = 256;
constexpr size_t kBlockBytes = 3000;

struct LmdbSink : Sink {
    MDB_env* env = nullptr;
    MDB_dbi log = 0, series = 0;
    struct Block {
        std::string data;
        CodecState st;
        uint64_t first = 0, last = 0;
        int64_t t0 = 0, t_min = 0, t_max = 0;
        uint32_t n = 0;
    };
    std::vector<Block> open;  // by tag id
    std::string out, key, val;

    explicit LmdbSink(const std::string& dir, int tags) : open(static_cast<size_t>(tags) + 1) {
        check(mdb_env_create(&env), "create");
        check(mdb_env_set_maxdbs(env, 2), "maxdbs");
        check(mdb_env_set_mapsize(env, size_t{8} << 30), "mapsize");
        check(mdb_env_open(env, dir.c_str(), 0, 0644), "open");
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
        check(mdb_dbi_open(txn, "log", MDB_CREATE, &log), "dbi log");
        check(mdb_dbi_open(txn, "series", MDB_CREATE, &series), "dbi series");
        check(mdb_txn_commit(txn), "commit");
    }
    void seal(MDB_txn* txn, uint32_t tag, Block& b) {
        key.clear();
        put_be(key, tag, 4);
        put_be(key, b.first, 8);
        val.clear();
        put_fields(val, {static_cast<int64_t>(b.last), b.t0, b.t_min, b.t_max, b.n});
        val += b.data;
        MDB_val k{key.size(), key.data()}, v{val.size(), val.data()};
        check(mdb_put(txn, series, &k, &v, 0), "put series");
        b.n = 0;
    }
    void write(const std::vector<Change>& batch) override {
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
        for_each_chunk(batch, out, [&](const Change& first, const Change& last, size_t n) {
            key.clear();
            put_be(key, first.seq, 8);
            val.clear();
            put_fields(val, {static_cast<int64_t>(last.seq), static_cast<int64_t>(n),
                             first.time_ms});
            val += out;
            MDB_val k{key.size(), key.data()}, v{val.size(), val.data()};
            check(mdb_put(txn, log, &k, &v, MDB_APPEND), "put log");
        });
        for (const Change& c : batch) {
            Block& b = open[c.tag_id];
            if (b.n == 0) {
                b.data.clear();
                b.first = c.seq;
                b.t0 = b.t_min = b.t_max = c.time_ms;
                b.st = CodecState{c.seq - 1, c.time_ms};
            }
            encode_change(b.data, b.st, c, true, false);
            b.last = c.seq;
            b.t_min = std::min(b.t_min, c.time_ms);
            b.t_max = std::max(b.t_max, c.time_ms);
            if (++b.n >= kBlockChanges || b.data.size() >= kBlockBytes) seal(txn, c.tag_id, b);
        }
        check(mdb_txn_commit(txn), "commit");
    }
    void close() override {
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
        for (uint32_t t = 0; t < open.size(); ++t)
            if (open[t].n > 0) seal(txn, t, open[t]);
        check(mdb_txn_commit(txn), "commit");
        mdb_env_close(env);
    }
};

// The same batching as the journal's: one producer appends to a batch under a mutex, a writer
// thread takes the batch every 100 ms and hands it to the store.
Result run_batched(const std::string& dir, double seconds, int rate, int tags, bool meter,
                   Sink& sink) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Change> batch;
    bool stop = false;
    uint64_t next_seq = 1;
    std::thread writer([&] {
        std::vector<Change> mine;
        for (bool last = false; !last;) {
            {
                std::unique_lock<std::mutex> g(mu);
                cv.wait_for(g, std::chrono::milliseconds(100), [&] { return stop; });
                last = stop;
                mine.swap(batch);
            }
            if (!mine.empty()) sink.write(mine);
            mine.clear();
        }
        sink.close();
    });
    Result r;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    r.changes = produce(seconds, rate, tags, meter, [&](int tag, double v) {
        std::lock_guard<std::mutex> g(mu);
        Change& x = batch.emplace_back();
        x.seq = next_seq++;
        x.tag_id = static_cast<uint32_t>(tag + 1);
        x.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        x.good = true;
        x.number = v;
    });
    {
        std::lock_guard<std::mutex> g(mu);
        stop = true;
    }
    cv.notify_all();
    writer.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    r.bytes = dir_bytes(dir);
    return r;
}

template <typename F>
void for_each_plain_chunk(const std::string& data, F f) {
    for (size_t p = 0; p + 24 <= data.size();) {
        int64_t h[3];
        std::memcpy(h, data.data() + p, sizeof h);
        const size_t len = static_cast<size_t>(h[2]);
        if (p + 24 + len > data.size()) break;
        f(std::string_view(data.data() + p + 24, len),
          CodecState{static_cast<uint64_t>(h[0]) - 1, h[1]});
        p += 24 + len;
    }
}

Result run_plain(const std::string& dir, double seconds, int rate, int tags, bool meter) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    PlainSink sink(dir);
    Result r = run_batched(dir, seconds, rate, tags, meter, sink);
    // Read back: the whole log in order, and one tag's changes (a scan: no index).
    std::string data;
    {
        std::FILE* f = std::fopen((dir + "/plain.log").c_str(), "rb");
        char buf[1 << 16];
        size_t n;
        r.log_ms = timed_ms([&] {
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
            for_each_plain_chunk(data, [&](std::string_view chunk, CodecState cs) {
                Decoder d(chunk, cs, true);
                Change c;
                while (d.next(c)) ++r.log_read;
            });
        });
        std::fclose(f);
    }
    r.tag_ms = timed_ms([&] {
        r.tag_read = 0;
        for_each_plain_chunk(data, [&](std::string_view chunk, CodecState cs) {
            Decoder d(chunk, cs, true);
            Change c;
            while (d.next(c)) r.tag_read += c.tag_id == 1;
        });
    });
    return r;
}

Result run_lmdb(const std::string& dir, double seconds, int rate, int tags, bool meter) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Result r;
    {
        LmdbSink sink(dir, tags);
        r = run_batched(dir, seconds, rate, tags, meter, sink);
    }
    // Read back from a fresh environment: the whole log in order, then one tag's blocks.
    MDB_env* env;
    check(mdb_env_create(&env), "create");
    check(mdb_env_set_maxdbs(env, 2), "maxdbs");
    check(mdb_env_set_mapsize(env, size_t{8} << 30), "mapsize");
    check(mdb_env_open(env, dir.c_str(), MDB_RDONLY, 0644), "open");
    MDB_txn* txn;
    MDB_dbi log, series;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
    check(mdb_dbi_open(txn, "log", 0, &log), "dbi log");
    check(mdb_dbi_open(txn, "series", 0, &series), "dbi series");
    r.log_ms = timed_ms([&] {
        MDB_cursor* cur;
        check(mdb_cursor_open(txn, log, &cur), "cursor");
        MDB_val k, v;
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
             rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
            const uint64_t first = get_be(static_cast<const char*>(k.mv_data), 8);
            std::string_view data(static_cast<const char*>(v.mv_data) + 24, v.mv_size - 24);
            Decoder d(data, CodecState{first - 1, field(v, 2)}, true);
            Change c;
            while (d.next(c)) ++r.log_read;
        }
        mdb_cursor_close(cur);
    });
    r.tag_ms = timed_ms([&] {
        MDB_cursor* cur;
        check(mdb_cursor_open(txn, series, &cur), "cursor");
        std::string key;
        put_be(key, 1, 4);
        put_be(key, 0, 8);
        MDB_val k{key.size(), key.data()}, v;
        std::vector<Change> got;
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
             rc == MDB_SUCCESS && get_be(static_cast<const char*>(k.mv_data), 4) == 1;
             rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
            const uint64_t first = get_be(static_cast<const char*>(k.mv_data) + 4, 8);
            std::string_view data(static_cast<const char*>(v.mv_data) + 40, v.mv_size - 40);
            decode_all(data, CodecState{first - 1, field(v, 1)}, false, got);
        }
        r.tag_read = got.size();
        mdb_cursor_close(cur);
    });
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return r;
}

void print_append(const char* values, const Result& j, const Result& l, const Result& p) {
    auto share = [](const Result& r) { return 100.0 * r.cpu / r.seconds; };
    auto per = [](const Result& r) { return static_cast<double>(r.bytes) / r.changes; };
    auto line = [&](const char* store, const Result& r) {
        std::printf("%-14s %-12s %10.0f %9.1f %% %8.2f %8.2f %8.1f ms (%zu) %8.2f ms (%zu)\n",
                    values, store, r.changes / r.seconds, share(r), 1e6 * r.cpu / r.changes,
                    per(r), r.log_ms, r.log_read, r.tag_ms, r.tag_read);
    };
    line("journal", j);
    line("lmdb", l);
    line("plain file", p);
    std::printf("%-14s %-12s %10s %9.2fx %8s %7.2fx\n", values, "journal/plain", "",
                j.cpu / p.cpu, "", per(j) / per(p));
    std::printf("%-14s %-12s %10s %9.2fx %8s %7.2fx\n", values, "lmdb/plain", "", l.cpu / p.cpu,
                "", per(l) / per(p));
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
    std::printf("%-14s %-12s %10s %11s %8s %8s %18s %18s\n", "values", "store", "changes/s",
                "CPU share", "us/chg", "B/change", "read log (n)", "read tag 1 (n)");
    for (bool meter : {true, false}) {
        Result j = run_journal(dir + "/j", seconds, rate, tags, meter);
        Result l = run_lmdb(dir + "/l", seconds, rate, tags, meter);
        Result p = run_plain(dir + "/p", seconds, rate, tags, meter);
        print_append(meter ? "meter" : "random double", j, l, p);
    }
    read_phase(dir + "/r");
    fs::remove_all(dir);
    return 0;
}
