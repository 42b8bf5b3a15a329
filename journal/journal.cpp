#include "journal/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/metrics.h"
#include "journal/codec.h"
#include "journal/store.h"

// The store is one SQLite database in WAL mode with two views of the same changes:
//
//  chunks  the log: one row per flush (at most kChunkChanges changes), in seq order, each change
//          with its tag id. Sequential readers (cursors) read this; it is the source of truth.
//  series  per-tag blocks of up to kBlockChanges consecutive changes of one tag, indexed by tag
//          and time, for range reads. Built by the writer from the flushed changes; a tag's
//          newest changes wait in an open block in memory until it fills or ages, and a restart
//          after a crash rebuilds the open blocks from the log (each chunk row records from which
//          seq on blocks were still open).
//
// Both views are retained over the same seq range, oldest first.

namespace velmord::journal {

namespace {

constexpr size_t kChunkChanges = 1024;
constexpr uint32_t kBlockChanges = 256;
constexpr size_t kBlockBytes = 3000;  // keeps a block's row inside one 4 KiB page
constexpr auto kBlockAge = std::chrono::seconds(60);
constexpr auto kRetentionEvery = std::chrono::seconds(10);
// Changes kept in memory while the store cannot be written (full disk); older ones are dropped.
constexpr size_t kQueueLimit = 200000;
constexpr int64_t kApplicationId = 0x766c6d64;
constexpr int kFormat = 1;

using Clock = std::chrono::steady_clock;

struct Rec {
    Change c;
    bool has_value = true;
};

struct OpenBlock {
    std::string data;
    CodecState st;
    uint64_t seq_first = 0;
    uint64_t seq_last = 0;
    int64_t t0 = 0;
    int64_t t_min = 0;
    int64_t t_max = 0;
    uint32_t n = 0;
    Clock::time_point opened{};
};

void block_append(OpenBlock& b, const Change& c, bool has_value) {
    if (b.n == 0) {
        b.data.clear();
        b.seq_first = c.seq;
        b.t0 = c.time_ms;
        b.st = CodecState{c.seq - 1, c.time_ms};
        b.t_min = b.t_max = c.time_ms;
        b.opened = Clock::now();
    }
    encode_change(b.data, b.st, c, has_value, false);
    b.seq_last = c.seq;
    b.t_min = std::min(b.t_min, c.time_ms);
    b.t_max = std::max(b.t_max, c.time_ms);
    ++b.n;
}

bool block_full(const OpenBlock& b) {
    return b.n >= kBlockChanges || b.data.size() >= kBlockBytes;
}

// New states of the blocks a flush touches, kept from flush to flush so that their entries and
// buffers are reused: at 100 000 changes/s most tags are touched by every flush, and a fresh
// map with a fresh copy of each block cost more than the rest of the flush together.
struct Staged {
    struct Entry {
        OpenBlock block;
        bool live = false;  // touched by the current flush
    };
    std::unordered_map<uint32_t, Entry> blocks;
    std::vector<uint32_t> touched;  // tag ids with live entries

    // The live entry of `id`, made from the open block `from` (or empty) when not live yet.
    OpenBlock& stage(uint32_t id, const OpenBlock* from) {
        Entry& e = blocks[id];
        if (!e.live) {
            if (from)
                e.block = *from;  // assignment: reuses the entry's buffer
            else
                e.block.n = 0;
            e.live = true;
            touched.push_back(id);
        }
        return e.block;
    }
    OpenBlock* find(uint32_t id) {
        auto it = blocks.find(id);
        return it != blocks.end() && it->second.live ? &it->second.block : nullptr;
    }
    // Ends the flush; the entries stay for the next one.
    void finish() {
        for (uint32_t id : touched) blocks[id].live = false;
        touched.clear();
    }
};

// The tag table's view of a tag: its id and the last recorded state.
// Small, so that recording a reply's worth of tags touches few cache lines.
struct TagSlot {
    double number = 0;
    uint64_t u64 = 0;
    std::unique_ptr<std::string> text;  // Text tags only
    uint32_t tag_id = 0;
    ValueKind kind = ValueKind::Double;
    bool recorded = false;  // something recorded this run
    bool last_good = false;
    bool has_value = false;  // a good value seen
};

struct State {
    std::atomic<bool> running{false};
    Settings settings;
    std::string path;

    // Writer side: the batch filled by journal_record.
    std::mutex batch_mu;
    std::condition_variable batch_cv;
    std::vector<Rec> batch;
    bool accepting = false;
    bool stop_requested = false;
    uint64_t next_seq = 1;
    std::vector<TagSlot> slots;  // by tag number

    // Tag ids.
    std::mutex ids_mu;
    std::unordered_map<std::string, uint32_t> id_by_key;
    std::unordered_map<uint32_t, int32_t> no_by_id;
    uint32_t max_tag_id = 0;

    // The writer's connection and thread.
    std::mutex wdb_mu;
    Db wdb;
    std::unique_ptr<Stmt> ins_block;  // prepared on wdb; reset before it closes
    std::unique_ptr<Stmt> ins_chunk;
    std::thread writer;
    // Changes taken from the batch and waiting for the store. Only the writer changes it, under
    // mem_mu (which readers hold to read it); the writer reads it without.
    std::mutex mem_mu;
    std::vector<Rec> queue;
    Staged staged;           // writer only
    bool write_failing = false;
    uint64_t dropped_while_failing = 0;
    Clock::time_point last_retention{};
    Clock::time_point last_age_check{};

    // Open blocks: mutated by the writer under open_mu, read by range readers.
    std::mutex open_mu;
    std::unordered_map<uint32_t, OpenBlock> open;

    // What is flushed.
    std::mutex flushed_mu;
    std::condition_variable flushed_cv;
    std::atomic<uint64_t> last_flushed{0};  // set under mem_mu, with the queue emptied
    std::atomic<uint64_t> floor_seq{1};  // first seq still retained
    std::atomic<int64_t> oldest_ms{0};

    // What is recorded, and the readers waiting for it (see wait_recorded_after).
    std::atomic<uint64_t> last_recorded{0};
    std::atomic<bool> live_waiting{false};
    std::mutex live_mu;
    std::condition_variable live_cv;

    // Cursors: name -> position.
    std::mutex cursors_mu;
    std::map<std::string, uint64_t> cursors;
    std::map<std::string, uint64_t> cursors_dirty;
    std::map<std::string, uint64_t> unsent_dropped;  // not yet logged
    std::map<std::string, Clock::time_point> unsent_logged;

    // Reader connections.
    std::mutex pool_mu;
    std::vector<Db> pool;
    std::vector<Db> mapped_pool;  // range readers'

    // Status.
    std::atomic<uint64_t> recorded{0};
    std::atomic<uint64_t> flushed{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> retained{0};
    std::mutex err_mu;
    std::string last_error;
    std::atomic<bool> damaged{false};
};

State& st() {
    static State* s = new State;  // never destroyed: drivers may record while the process ends
    return *s;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void journal_log(int level, const std::string& text) {
    append_log_line(service_log_stamp(std::chrono::system_clock::now()) + " Journal: " + text,
                    "log_service.txt");
    log_line(level, "Journal: " + text);
}

void set_error(const std::string& e) {
    std::lock_guard<std::mutex> g(st().err_mu);
    st().last_error = e;
}

bool is_damage(int rc) {
    int p = rc & 0xff;
    return p == SQLITE_CORRUPT || p == SQLITE_NOTADB;
}

// ---- opening -----------------------------------------------------------------------------------

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tags(tag_id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS chunks(first_seq INTEGER PRIMARY KEY, last_seq INTEGER NOT NULL,"
    " n INTEGER NOT NULL, t0 INTEGER NOT NULL, t_min INTEGER NOT NULL, t_max INTEGER NOT NULL,"
    " open_from INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS series(id INTEGER PRIMARY KEY, tag_id INTEGER NOT NULL,"
    " seq_first INTEGER NOT NULL, seq_last INTEGER NOT NULL, t0 INTEGER NOT NULL,"
    " t_min INTEGER NOT NULL, t_max INTEGER NOT NULL, n INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS series_tag_time ON series(tag_id, t_max);"
    "CREATE INDEX IF NOT EXISTS series_seq ON series(seq_last);"
    "CREATE TABLE IF NOT EXISTS cursors(name BLOB PRIMARY KEY, seq INTEGER NOT NULL);";

int64_t meta_get(sqlite3* db, const char* key, int64_t def) {
    Stmt s(db, "SELECT value FROM meta WHERE key=?");
    s.bind(1, std::string_view(key));
    return s.step() == SQLITE_ROW ? s.i64(0) : def;
}

int meta_set(sqlite3* db, const char* key, int64_t v) {
    Stmt s(db,
           "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
           "value=excluded.value");
    s.bind(1, std::string_view(key)).bind(2, v);
    int rc = s.step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int64_t query_i64(sqlite3* db, const char* sql, int64_t def, int* rc_out = nullptr) {
    Stmt s(db, sql);
    int rc = s.step();
    if (rc_out) *rc_out = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    return rc == SQLITE_ROW && !s.is_null(0) ? s.i64(0) : def;
}

void tune_writer(Db& db) {
    db.exec("PRAGMA journal_mode=WAL");
    // Every flush is synced: a flushed change survives a power cut as well as a kill.
    db.exec("PRAGMA synchronous=FULL");
    db.exec("PRAGMA journal_size_limit=4194304");
    db.exec("PRAGMA cache_size=-8192");
    sqlite3_busy_timeout(db.get(), 5000);
}

// Opens and checks the store; SQLITE_OK when it can be used as it is.
int open_checked(const std::string& path, Db& db, std::string& why) {
    int rc = db.open(path, false, why);
    if (rc != SQLITE_OK) return rc;
    sqlite3_busy_timeout(db.get(), 5000);
    Stmt chk(db.get(), "PRAGMA quick_check");
    rc = chk.step();
    if (rc != SQLITE_ROW) {
        why = db.errmsg();
        return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    }
    std::string res = chk.text(0);
    if (res != "ok") {
        // The check's report spans lines; one line of it is enough for the log.
        for (char& ch : res)
            if (ch == '\n' || ch == '\r') ch = ' ';
        why = res.substr(0, 160);
        return SQLITE_CORRUPT;
    }
    int64_t app = query_i64(db.get(), "PRAGMA application_id", 0);
    int64_t tables =
        query_i64(db.get(), "SELECT count(*) FROM sqlite_schema WHERE type='table'", 0);
    if (app != kApplicationId && tables > 0) {
        why = "not a journal file";
        return SQLITE_NOTADB;
    }
    if (tables > 0 && meta_get(db.get(), "format", 0) != kFormat) {
        why = "unknown journal format";
        return SQLITE_NOTADB;
    }
    return SQLITE_OK;
}

int create_schema(Db& db, std::string& why) {
    tune_writer(db);
    int rc = db.exec(kSchema, &why);
    if (rc != SQLITE_OK) return rc;
    if (meta_get(db.get(), "format", 0) == kFormat) return SQLITE_OK;
    db.exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
    return meta_set(db.get(), "format", kFormat);
}

std::string aside_name(const std::string& path) {
    char buf[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return path + ".damaged-" + buf;
}

// Only the newest damaged copy is kept beside the store.
void remove_old_aside_copies(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p(path);
    std::string prefix = p.filename().string() + ".damaged-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
        std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) fs::remove(e.path(), ec);
    }
}

// Copies what can still be read from a damaged store into a fresh one: tag ids, cursors and every
// log chunk that reads back whole. Series are rebuilt from the log afterwards.
uint64_t salvage(const std::string& from, Db& to, uint32_t& max_tag_id, uint64_t& last_seq) {
    Db bad;
    std::string why;
    if (bad.open(from, true, why) != SQLITE_OK) return 0;
    sqlite3_busy_timeout(bad.get(), 1000);
    to.exec("BEGIN");
    {
        Stmt s(bad.get(), "SELECT tag_id, key FROM tags");
        Stmt ins(to.get(), "INSERT OR IGNORE INTO tags(tag_id, key) VALUES(?,?)");
        while (s.ok() && s.step() == SQLITE_ROW) {
            ins.bind(1, s.i64(0)).bind_blob(2, s.blob(1));
            ins.step();
            ins.reset();
            max_tag_id = std::max<uint32_t>(max_tag_id, static_cast<uint32_t>(s.i64(0)));
        }
    }
    {
        Stmt s(bad.get(), "SELECT name, seq FROM cursors");
        Stmt ins(to.get(), "INSERT OR IGNORE INTO cursors(name, seq) VALUES(?,?)");
        while (s.ok() && s.step() == SQLITE_ROW) {
            ins.bind_blob(1, s.blob(0)).bind(2, s.i64(1));
            ins.step();
            ins.reset();
        }
    }
    last_seq = static_cast<uint64_t>(std::max<int64_t>(0, meta_get(bad.get(), "last_seq", 0)));
    uint64_t saved = 0;
    Stmt s(bad.get(),
           "SELECT first_seq, last_seq, n, t0, t_min, t_max, data FROM chunks WHERE first_seq > ? "
           "ORDER BY first_seq");
    Stmt ins(to.get(),
             "INSERT OR IGNORE INTO chunks(first_seq, last_seq, n, t0, t_min, t_max, open_from, "
             "data) VALUES(?,?,?,?,?,?,?,?)");
    int64_t after = -1;
    std::vector<Change> tmp;
    // Whether a scan that starts past `from` gets going at all.
    auto readable_past = [&](int64_t from) {
        s.reset();
        s.bind(1, from);
        int rc = s.step();
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    // A damaged page ends a scan. Step past it with growing strides, then narrow down to the first
    // place a scan works again, so that no more than the damaged pages themselves is lost.
    for (int restarts = 0; s.ok() && restarts < 200; ++restarts) {
        s.reset();
        s.bind(1, after);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            int64_t first = s.i64(0);
            after = first;
            tmp.clear();
            std::string_view data = s.blob(6);
            bool ok = decode_all(data, CodecState{static_cast<uint64_t>(first) - 1, s.i64(3)}, true,
                                 tmp) &&
                      !tmp.empty() && tmp.front().seq == static_cast<uint64_t>(first) &&
                      tmp.back().seq == static_cast<uint64_t>(s.i64(1)) &&
                      tmp.size() == static_cast<size_t>(s.i64(2));
            if (!ok) continue;
            for (const auto& c : tmp) max_tag_id = std::max(max_tag_id, c.tag_id);
            ins.bind(1, first).bind(2, s.i64(1)).bind(3, s.i64(2)).bind(4, s.i64(3));
            ins.bind(5, s.i64(4)).bind(6, s.i64(5)).bind(7, first).bind_blob(8, data);
            if (ins.step() == SQLITE_DONE) saved += tmp.size();
            ins.reset();
            last_seq = std::max(last_seq, static_cast<uint64_t>(s.i64(1)));
        }
        if (rc == SQLITE_DONE) break;
        int64_t lo = after;  // a scan past lo fails
        int64_t hi = -1;     // a scan past hi works
        for (int64_t stride = 1; stride > 0 && stride < (int64_t{1} << 62); stride *= 2) {
            if (readable_past(lo + stride)) {
                hi = lo + stride;
                break;
            }
        }
        if (hi < 0) break;
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            (readable_past(mid) ? hi : lo) = mid;
        }
        after = hi;
    }
    // Blocks are rebuilt from the whole salvaged log.
    to.exec("UPDATE chunks SET open_from = (SELECT MIN(first_seq) FROM chunks)");
    meta_set(to.get(), "last_seq", static_cast<int64_t>(last_seq));
    meta_set(to.get(), "next_tag_id", static_cast<int64_t>(max_tag_id) + 1);
    to.exec("COMMIT");
    return saved;
}

// Writes a sealed block.
int insert_block(State& s, uint32_t tag_id, const OpenBlock& b) {
    if (!s.ins_block)
        s.ins_block = std::make_unique<Stmt>(
            s.wdb.get(),
            "INSERT INTO series(tag_id, seq_first, seq_last, t0, t_min, t_max, n, data) "
            "VALUES(?,?,?,?,?,?,?,?)");
    Stmt& ins = *s.ins_block;
    ins.bind(1, tag_id).bind(2, static_cast<int64_t>(b.seq_first));
    ins.bind(3, static_cast<int64_t>(b.seq_last)).bind(4, b.t0).bind(5, b.t_min);
    ins.bind(6, b.t_max).bind(7, b.n).bind_blob(8, b.data);
    int rc = ins.step();
    ins.reset();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void close_writer_db(State& s) {
    s.ins_block.reset();
    s.ins_chunk.reset();
    s.wdb.close();
}

// Rebuilds the open blocks from the log after an unclean stop: every change from the last
// chunk's open_from on that no sealed block holds yet. Full blocks are sealed on the way.
int rebuild_open_blocks(State& s, std::string& why) {
    sqlite3* db = s.wdb.get();
    int rc = SQLITE_OK;
    int64_t from =
        query_i64(db, "SELECT open_from FROM chunks ORDER BY first_seq DESC LIMIT 1", -1, &rc);
    if (rc != SQLITE_OK) {
        why = s.wdb.errmsg();
        return rc;
    }
    if (from < 0) return SQLITE_OK;
    std::unordered_map<uint32_t, uint64_t> sealed;
    {
        Stmt q(db, "SELECT tag_id, MAX(seq_last) FROM series WHERE seq_last >= ? GROUP BY tag_id");
        q.bind(1, from);
        while ((rc = q.step()) == SQLITE_ROW)
            sealed[static_cast<uint32_t>(q.i64(0))] = static_cast<uint64_t>(q.i64(1));
        if (rc != SQLITE_DONE) {
            why = s.wdb.errmsg();
            return rc;
        }
    }
    Stmt q(db,
           "SELECT first_seq, t0, data FROM chunks WHERE last_seq >= ? AND first_seq >= "
           "COALESCE((SELECT MAX(first_seq) FROM chunks WHERE first_seq <= ?), 0) "
           "ORDER BY first_seq");
    q.bind(1, from).bind(2, from);
    s.wdb.exec("BEGIN");
    Change c;
    while ((rc = q.step()) == SQLITE_ROW) {
        Decoder d(q.blob(2), CodecState{static_cast<uint64_t>(q.i64(0)) - 1, q.i64(1)}, true);
        bool has_value = true;
        while (d.next(c, &has_value)) {
            if (c.seq < static_cast<uint64_t>(from)) continue;
            auto it = sealed.find(c.tag_id);
            if (it != sealed.end() && c.seq <= it->second) continue;
            OpenBlock& b = s.open[c.tag_id];
            block_append(b, c, has_value);
            if (block_full(b)) {
                int irc = insert_block(s, c.tag_id, b);
                if (irc != SQLITE_OK) {
                    rc = irc;
                    break;
                }
                b = OpenBlock{};
            }
        }
        if (rc != SQLITE_ROW) break;
    }
    if (rc != SQLITE_DONE) {
        why = s.wdb.errmsg();
        s.wdb.exec("ROLLBACK");
        s.open.clear();
        return rc;
    }
    for (auto it = s.open.begin(); it != s.open.end();)
        it = it->second.n == 0 ? s.open.erase(it) : std::next(it);
    return s.wdb.exec("COMMIT");
}

// Loads ids, cursors and positions from an opened store.
int load_state(State& s, std::string& why) {
    sqlite3* db = s.wdb.get();
    int rc;
    {
        Stmt q(db, "SELECT tag_id, key FROM tags");
        while ((rc = q.step()) == SQLITE_ROW) {
            auto id = static_cast<uint32_t>(q.i64(0));
            s.id_by_key[std::string(q.blob(1))] = id;
            s.max_tag_id = std::max(s.max_tag_id, id);
        }
        if (rc != SQLITE_DONE) return why = s.wdb.errmsg(), rc;
    }
    s.max_tag_id = std::max<uint32_t>(s.max_tag_id, static_cast<uint32_t>(std::max<int64_t>(
                                                        0, meta_get(db, "next_tag_id", 1) - 1)));
    {
        Stmt q(db, "SELECT name, seq FROM cursors");
        while ((rc = q.step()) == SQLITE_ROW)
            s.cursors[std::string(q.blob(0))] = static_cast<uint64_t>(q.i64(1));
        if (rc != SQLITE_DONE) return why = s.wdb.errmsg(), rc;
    }
    int64_t last = std::max<int64_t>(meta_get(db, "last_seq", 0),
                                     query_i64(db, "SELECT MAX(last_seq) FROM chunks", 0, &rc));
    if (rc != SQLITE_OK) return why = s.wdb.errmsg(), rc;
    s.last_flushed = static_cast<uint64_t>(last);
    s.next_seq = static_cast<uint64_t>(last) + 1;
    s.floor_seq =
        static_cast<uint64_t>(query_i64(db, "SELECT MIN(first_seq) FROM chunks", last + 1, &rc));
    s.retained = static_cast<uint64_t>(query_i64(db, "SELECT SUM(n) FROM chunks", 0, &rc));
    s.oldest_ms = query_i64(db, "SELECT t_min FROM chunks ORDER BY first_seq LIMIT 1", 0, &rc);
    if (rc != SQLITE_OK) return why = s.wdb.errmsg(), rc;
    return rebuild_open_blocks(s, why);
}

// ---- readers
// -------------------------------------------------------------------------------------

class Reader {
  public:
    // `mapped`: a connection of the range readers, which read the file through a mapping of it.
    explicit Reader(bool mapped = false) : mapped_(mapped) {
        auto& s = st();
        std::lock_guard<std::mutex> g(s.pool_mu);
        std::vector<Db>& pool = mapped ? s.mapped_pool : s.pool;
        if (!pool.empty()) {
            db_ = std::move(pool.back());
            pool.pop_back();
        }
        if (!db_) {
            std::string why;
            if (db_.open(s.path, true, why) != SQLITE_OK) {
                db_.close();
                return;
            }
            sqlite3_busy_timeout(db_.get(), 5000);
            db_.exec("PRAGMA cache_size=-4096");
            // A range read touches a page or so per block, all over the file (blocks of all
            // tags lie in the order they were sealed): through a mapping, each costs no system
            // call and no copy. The mapped pages are the file's cached pages, shared and
            // given back under memory pressure.
            if (mapped && sizeof(void*) >= 8) db_.exec("PRAGMA mmap_size=1073741824");
        }
    }
    ~Reader() {
        if (!db_) return;
        auto& s = st();
        std::lock_guard<std::mutex> g(s.pool_mu);
        std::vector<Db>& pool = mapped_ ? s.mapped_pool : s.pool;
        if (s.running && pool.size() < 8) pool.push_back(std::move(db_));
    }
    sqlite3* get() const { return db_.get(); }
    explicit operator bool() const { return static_cast<bool>(db_); }
    void note(int rc) {
        if (rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_OK) return;
        if (is_damage(rc) && !st().damaged.exchange(true)) {
            journal_log(5, "the store file is damaged (" + std::string(sqlite3_errstr(rc)) +
                               "); history stays readable up to the damage, and the store is "
                               "repaired at the next start");
            set_error(std::string("damaged: ") + sqlite3_errstr(rc));
        }
    }

  private:
    Db db_;
    bool mapped_ = false;
};

// Reads log changes with seq > after, at most max (0: no limit), through `db`.
int read_log(sqlite3* db, uint64_t after, size_t max, std::vector<Change>& out) {
    Stmt q(db,
           "SELECT first_seq, t0, data FROM chunks WHERE first_seq >= "
           "COALESCE((SELECT MAX(first_seq) FROM chunks WHERE first_seq <= ?1), 0) "
           "ORDER BY first_seq");
    q.bind(1, static_cast<int64_t>(after + 1));
    int rc;
    Change c;
    while ((rc = q.step()) == SQLITE_ROW) {
        Decoder d(q.blob(2), CodecState{static_cast<uint64_t>(q.i64(0)) - 1, q.i64(1)}, true);
        while (d.next(c)) {
            if (c.seq <= after) continue;
            out.push_back(c);
            if (max != 0 && out.size() >= max) return SQLITE_DONE;
        }
        if (d.failed()) return SQLITE_CORRUPT;
    }
    return rc;
}

// Appends the changes of `recs` (in seq order) after `after` to `out`, up to `max` in all.
void copy_after(const std::vector<Rec>& recs, uint64_t after, size_t max, std::vector<Change>& out) {
    auto it = std::upper_bound(recs.begin(), recs.end(), after,
                               [](uint64_t seq, const Rec& r) { return seq < r.c.seq; });
    for (; it != recs.end() && (max == 0 || out.size() < max); ++it) out.push_back(it->c);
}

// The changes after `after`, at most `max` (0: no limit), flushed or not: from the store up to
// the last flush, then from memory. Unless the store fails, it returns fewer than `max` only
// when it has given every change recorded before it returned (changes lost to a failing store
// excepted).
int read_changes(uint64_t after, size_t max, std::vector<Change>& out) {
    auto& s = st();
    uint64_t x = after;
    for (;;) {
        uint64_t flushed;
        {
            std::lock_guard<std::mutex> m(s.mem_mu);
            flushed = s.last_flushed.load();
            if (x >= flushed) {
                copy_after(s.queue, x, max, out);
                if (max == 0 || out.size() < max) {
                    std::lock_guard<std::mutex> g(s.batch_mu);
                    copy_after(s.batch, x, max, out);
                }
                return SQLITE_OK;
            }
        }
        // (x, flushed] is in the store; a flush meanwhile only moves more there.
        Reader r;
        if (!r) return SQLITE_CANTOPEN;
        const size_t had = out.size();
        const int rc = read_log(r.get(), x, max, out);
        r.note(rc);
        if (rc != SQLITE_DONE) return rc;
        if (max != 0 && out.size() >= max) return SQLITE_OK;
        x = std::max(flushed, out.size() > had ? out.back().seq : x);
    }
}

struct BlockCopy {
    std::string data;
    uint64_t seq_first = 0;
    int64_t t0 = 0;
    int64_t t_min = 0;
    int64_t t_max = 0;
    uint64_t seq_last = 0;
    uint32_t n = 0;
    bool present = false;
};

BlockCopy copy_open_block(uint32_t tag_id) {
    auto& s = st();
    BlockCopy b;
    std::lock_guard<std::mutex> g(s.open_mu);
    auto it = s.open.find(tag_id);
    if (it == s.open.end() || it->second.n == 0) return b;
    b.data = it->second.data;
    b.seq_first = it->second.seq_first;
    b.t0 = it->second.t0;
    b.t_min = it->second.t_min;
    b.t_max = it->second.t_max;
    b.n = it->second.n;
    b.seq_last = it->second.seq_last;
    b.present = true;
    return b;
}

// Decodes a series block, calling f for each change; false when malformed.
template <typename F>
bool for_each_in_block(std::string_view data, uint64_t seq_first, int64_t t0, uint32_t tag_id,
                       F&& f) {
    Decoder d(data, CodecState{seq_first - 1, t0}, false);
    Change c;
    c.tag_id = tag_id;
    while (d.next(c)) f(c);
    return !d.failed();
}

bool before(const Change& a, const Change& b) {
    return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.seq < b.seq;
}

// ---- writer
// --------------------------------------------------------------------------------------

// Drops the oldest waiting changes beyond the memory limit.
void trim_queue(State& s) {
    if (s.queue.size() <= kQueueLimit) return;
    size_t n = s.queue.size() - kQueueLimit;
    std::lock_guard<std::mutex> m(s.mem_mu);
    s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
    s.dropped += n;
    s.dropped_while_failing += n;
}

int write_chunks(State& s, const std::vector<Rec>& recs, uint64_t open_from) {
    if (!s.ins_chunk)
        s.ins_chunk = std::make_unique<Stmt>(
            s.wdb.get(),
            "INSERT INTO chunks(first_seq, last_seq, n, t0, t_min, t_max, open_from, data) "
            "VALUES(?,?,?,?,?,?,?,?)");
    Stmt* ins = s.ins_chunk.get();
    std::string data;
    for (size_t i = 0; i < recs.size(); i += kChunkChanges) {
        size_t end = std::min(recs.size(), i + kChunkChanges);
        const Change& first = recs[i].c;
        CodecState cs{first.seq - 1, first.time_ms};
        data.clear();
        int64_t t_min = first.time_ms;
        int64_t t_max = first.time_ms;
        for (size_t j = i; j < end; ++j) {
            encode_change(data, cs, recs[j].c, recs[j].has_value, true);
            t_min = std::min(t_min, recs[j].c.time_ms);
            t_max = std::max(t_max, recs[j].c.time_ms);
        }
        ins->bind(1, static_cast<int64_t>(first.seq));
        ins->bind(2, static_cast<int64_t>(recs[end - 1].c.seq));
        ins->bind(3, static_cast<int64_t>(end - i)).bind(4, first.time_ms).bind(5, t_min);
        ins->bind(6, t_max).bind(7, static_cast<int64_t>(open_from)).bind_blob(8, data);
        int rc = ins->step();
        ins->reset();
        if (rc != SQLITE_DONE) return rc;
    }
    return SQLITE_OK;
}

struct RetentionPlan {
    uint64_t new_floor = 0;  // 0: nothing to drop
    uint64_t changes = 0;
    int64_t oldest_ms = 0;
};

// Which oldest chunks go: those older than the age limit, then as many more as bring the store
// back under 90 % of its size limit.
RetentionPlan plan_retention(State& s, bool force_size) {
    RetentionPlan p;
    sqlite3* db = s.wdb.get();
    int64_t page = query_i64(db, "PRAGMA page_size", 4096);
    int64_t pages = query_i64(db, "PRAGMA page_count", 0);
    int64_t free_pages = query_i64(db, "PRAGMA freelist_count", 0);
    int64_t used = (pages - free_pages) * page;
    int64_t max_bytes = s.settings.max_mb * 1024 * 1024;
    uint64_t retained = s.retained.load();
    uint64_t drop_for_size = 0;
    if (retained > 0 && (used > max_bytes || force_size)) {
        double per_change = static_cast<double>(used) / static_cast<double>(retained);
        double target = force_size ? used * 0.9 : max_bytes * 0.9;
        drop_for_size = static_cast<uint64_t>((used - target) / per_change) + 1;
    }
    int64_t cutoff = now_ms() - static_cast<int64_t>(s.settings.retention_days) * 86400000LL;
    Stmt q(db, "SELECT first_seq, last_seq, n, t_max, t_min FROM chunks ORDER BY first_seq");
    while (q.step() == SQLITE_ROW) {
        bool old = q.i64(3) < cutoff;
        if (!old && p.changes >= drop_for_size) {
            p.oldest_ms = q.i64(4);
            if (p.changes > 0) p.new_floor = static_cast<uint64_t>(q.i64(0));
            return p;
        }
        p.changes += static_cast<uint64_t>(q.i64(2));
        p.new_floor = static_cast<uint64_t>(q.i64(1)) + 1;
    }
    // Everything goes.
    if (p.changes > 0) p.new_floor = std::max(p.new_floor, s.last_flushed.load() + 1);
    return p;
}

int apply_retention(State& s, const RetentionPlan& p) {
    sqlite3* db = s.wdb.get();
    Stmt d1(db, "DELETE FROM chunks WHERE first_seq < ?");
    d1.bind(1, static_cast<int64_t>(p.new_floor));
    int rc = d1.step();
    if (rc != SQLITE_DONE) return rc;
    Stmt d2(db, "DELETE FROM series WHERE seq_last < ?");
    d2.bind(1, static_cast<int64_t>(p.new_floor));
    rc = d2.step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// One line when retention drops changes a reader has not finished with; while it goes on (a
// reader away for long), one line a minute with the count since the last.
void report_unsent(State& s, uint64_t new_floor, bool final = false) {
    std::lock_guard<std::mutex> g(s.cursors_mu);
    auto now = Clock::now();
    for (const auto& [name, pos] : s.cursors) {
        if (new_floor != 0 && pos + 1 < new_floor)
            s.unsent_dropped[name] += new_floor - 1 - std::max(pos, s.floor_seq.load() - 1);
    }
    for (auto& [name, n] : s.unsent_dropped) {
        if (n == 0) continue;
        auto& last = s.unsent_logged[name];
        if (!final && last != Clock::time_point{} && now - last < std::chrono::minutes(1)) continue;
        journal_log(4, "retention dropped " + std::to_string(n) +
                           " changes not yet sent by reader " + name);
        last = now;
        n = 0;
    }
}

void run_retention(State& s, bool force_size) {
    RetentionPlan p = plan_retention(s, force_size);
    if (p.new_floor == 0 || p.new_floor <= s.floor_seq.load()) return;
    if (s.wdb.exec("BEGIN IMMEDIATE") != SQLITE_OK) return;
    if (apply_retention(s, p) != SQLITE_OK || s.wdb.exec("COMMIT") != SQLITE_OK) {
        s.wdb.exec("ROLLBACK");
        return;
    }
    report_unsent(s, p.new_floor);
    s.floor_seq = p.new_floor;
    s.retained -= std::min<uint64_t>(p.changes, s.retained.load());
    s.oldest_ms = p.oldest_ms;
}

void note_write_failure(State& s, int rc, const std::string& msg) {
    if (is_damage(rc)) {
        if (!s.damaged.exchange(true))
            journal_log(5, "the store file is damaged (" + msg +
                               "); journaling stops until the next start, which repairs it; "
                               "live values go on");
        set_error("damaged: " + msg);
        return;
    }
    if (!s.write_failing) {
        journal_log(5, "cannot write the store (" + msg + "); changes wait in memory (up to " +
                           std::to_string(kQueueLimit) + ") and live values go on");
        s.write_failing = true;
        s.dropped_while_failing = 0;
    }
    set_error(msg);
}

// Writes the waiting changes and cursor positions in one transaction; seals blocks.
void flush(State& s, bool final) {
    {
        std::lock_guard<std::mutex> m(s.mem_mu);
        std::lock_guard<std::mutex> g(s.batch_mu);
        if (s.queue.empty()) {
            s.queue.swap(s.batch);
        } else {
            s.queue.insert(s.queue.end(), std::make_move_iterator(s.batch.begin()),
                           std::make_move_iterator(s.batch.end()));
            s.batch.clear();
        }
    }
    if (s.damaged) {
        // Nothing more goes into a damaged file.
        std::lock_guard<std::mutex> m(s.mem_mu);
        s.dropped += s.queue.size();
        s.queue.clear();
        return;
    }
    std::map<std::string, uint64_t> cursors;
    {
        std::lock_guard<std::mutex> g(s.cursors_mu);
        cursors.swap(s.cursors_dirty);
    }
    auto now = Clock::now();
    bool age_check = final || now - s.last_age_check >= std::chrono::seconds(1);
    if (s.queue.empty() && cursors.empty() && !age_check) return;

    std::lock_guard<std::mutex> wg(s.wdb_mu);
    sqlite3* db = s.wdb.get();
    Staged& staged = s.staged;
    struct Finish {
        Staged& st;
        ~Finish() { st.finish(); }
    } finish{staged};
    int rc = s.wdb.exec("BEGIN IMMEDIATE");
    // Per-tag blocks: new states of the touched tags, full ones written. A block reset after
    // its insert starts empty (n = 0) and is opened again by the next change.
    for (const Rec& r : s.queue) {
        if (rc != SQLITE_OK) break;
        OpenBlock* b = staged.find(r.c.tag_id);
        if (b == nullptr) {
            auto o = s.open.find(r.c.tag_id);
            b = &staged.stage(r.c.tag_id, o == s.open.end() ? nullptr : &o->second);
        }
        block_append(*b, r.c, r.has_value);
        if (block_full(*b)) {
            rc = insert_block(s, r.c.tag_id, *b);
            b->n = 0;
        }
    }
    if (age_check && rc == SQLITE_OK) {
        for (auto& [id, o] : s.open) {
            if (staged.find(id)) continue;
            if (o.n > 0 && (final || now - o.opened >= kBlockAge)) {
                rc = insert_block(s, id, o);
                if (rc != SQLITE_OK) break;
                staged.stage(id, nullptr);
            }
        }
        for (uint32_t id : staged.touched) {
            if (rc != SQLITE_OK) break;
            OpenBlock& b = *staged.find(id);
            if (b.n > 0 && (final || now - b.opened >= kBlockAge)) {
                rc = insert_block(s, id, b);
                b.n = 0;
            }
        }
    }
    // From which seq on the blocks are open after this flush.
    uint64_t open_from = s.queue.empty() ? s.last_flushed.load() + 1 : s.queue.back().c.seq + 1;
    for (const auto& [id, o] : s.open)
        if (o.n > 0 && !staged.find(id)) open_from = std::min(open_from, o.seq_first);
    for (uint32_t id : staged.touched) {
        const OpenBlock& b = *staged.find(id);
        if (b.n > 0) open_from = std::min(open_from, b.seq_first);
    }
    if (rc == SQLITE_OK && !s.queue.empty()) rc = write_chunks(s, s.queue, open_from);
    if (rc == SQLITE_OK && !s.queue.empty())
        rc = meta_set(db, "last_seq", static_cast<int64_t>(s.queue.back().c.seq));
    // A reader may have finished with changes not yet in the store. The position stored never
    // passes the last change this transaction writes: after a kill, the seqs of the changes
    // lost are given again to new changes, and a stored position past them would skip those.
    // The rest of the way is stored with a later flush.
    const uint64_t through = s.queue.empty() ? s.last_flushed.load() : s.queue.back().c.seq;
    if (rc == SQLITE_OK && !cursors.empty()) {
        Stmt up(db,
                "INSERT INTO cursors(name, seq) VALUES(?,?) ON CONFLICT(name) DO UPDATE SET "
                "seq=excluded.seq");
        for (const auto& [name, pos] : cursors) {
            up.bind_blob(1, name).bind(2, static_cast<int64_t>(std::min(pos, through)));
            rc = up.step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
            up.reset();
            if (rc != SQLITE_OK) break;
        }
    }
    if (rc == SQLITE_OK) rc = s.wdb.exec("COMMIT");
    if (rc != SQLITE_OK) {
        std::string msg = sqlite3_errstr(rc);
        s.wdb.exec("ROLLBACK");
        {
            // Positions go back to wait for the next try, unless a newer commit came meanwhile.
            std::lock_guard<std::mutex> g(s.cursors_mu);
            for (auto& [name, pos] : cursors) s.cursors_dirty.emplace(name, pos);
        }
        note_write_failure(s, rc, msg);
        trim_queue(s);
        return;
    }
    if (age_check) s.last_age_check = now;
    {
        std::lock_guard<std::mutex> g(s.cursors_mu);
        for (const auto& [name, pos] : cursors)
            if (pos > through) s.cursors_dirty.emplace(name, pos);
    }
    if (s.write_failing) {
        journal_log(
            3, "writing the store again" + (s.dropped_while_failing
                                                ? "; " + std::to_string(s.dropped_while_failing) +
                                                      " changes were dropped meanwhile"
                                                : std::string()));
        s.write_failing = false;
        set_error("");
    }
    {
        std::lock_guard<std::mutex> g(s.open_mu);
        for (uint32_t id : staged.touched) {
            OpenBlock& b = *staged.find(id);
            if (b.n == 0)
                s.open.erase(id);
            else
                std::swap(s.open[id], b);  // the staged entry keeps the old buffer for reuse
        }
    }
    if (!s.queue.empty()) {
        uint64_t n = s.queue.size();
        uint64_t last = s.queue.back().c.seq;
        if (s.oldest_ms == 0) s.oldest_ms = s.queue.front().c.time_ms;
        s.flushed += n;
        s.retained += n;
        {
            // Readers take the changes up to last_flushed from the store, the rest from memory.
            std::lock_guard<std::mutex> m(s.mem_mu);
            std::lock_guard<std::mutex> g(s.flushed_mu);
            s.last_flushed = last;
            s.queue.clear();
        }
        s.flushed_cv.notify_all();
    }
}

void writer_loop() {
    auto& s = st();
    auto period = std::chrono::milliseconds(std::max(1, s.settings.flush_ms));
    auto next = Clock::now() + period;
    for (;;) {
        bool stopping;
        {
            std::unique_lock<std::mutex> g(s.batch_mu);
            s.batch_cv.wait_until(g, next, [&] { return s.stop_requested; });
            stopping = s.stop_requested;
        }
        next = Clock::now() + period;
        uint64_t before = s.flushed.load();
        flush(s, stopping);
        if (stopping) break;
        // Size is checked after every write (two header reads), age every few seconds.
        if (s.flushed.load() != before || Clock::now() - s.last_retention >= kRetentionEvery) {
            std::lock_guard<std::mutex> g(s.wdb_mu);
            run_retention(s, false);
            s.last_retention = Clock::now();
        }
    }
    report_unsent(s, 0, true);
    std::lock_guard<std::mutex> g(s.wdb_mu);
    s.wdb.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

bool same_value(const TagSlot& t, ValueKind kind, double number, uint64_t u64,
                const std::string* text) {
    if (!t.has_value || t.kind != kind) return false;
    switch (kind) {
        case ValueKind::UInt64:
            return t.u64 == u64;
        case ValueKind::Text:
            return text != nullptr && t.text != nullptr && *t.text == *text;
        default:
            return std::memcmp(&t.number, &number, sizeof number) == 0;
    }
}

void write_journal_metrics(MetricsText& m) {
    Status s = journal_status();
    m.family("velmord_journal_running", "gauge", "1 while the change journal runs.");
    m.sample("velmord_journal_running", s.running ? 1.0 : 0.0);
    m.family("velmord_journal_changes_recorded_total", "counter",
             "Tag changes handed to the change journal.");
    m.sample("velmord_journal_changes_recorded_total", s.recorded);
    m.family("velmord_journal_changes_flushed_total", "counter",
             "Tag changes written to the journal's store.");
    m.sample("velmord_journal_changes_flushed_total", s.flushed);
    m.family("velmord_journal_changes_dropped_total", "counter",
             "Tag changes lost because the store could not be written.");
    m.sample("velmord_journal_changes_dropped_total", s.dropped);
    m.family("velmord_journal_changes_retained", "gauge", "Tag changes kept in the store.");
    m.sample("velmord_journal_changes_retained", s.retained);
    m.family("velmord_journal_store_bytes", "gauge", "Size of the journal's files on disk.");
    m.sample("velmord_journal_store_bytes", static_cast<uint64_t>(std::max<int64_t>(0, s.bytes)));
    m.family("velmord_journal_healthy", "gauge",
             "1 when the journal's last write or read succeeded.");
    m.sample("velmord_journal_healthy", s.running && s.last_error.empty() ? 1.0 : 0.0);
    int64_t oldest = oldest_retained_ms();
    if (oldest > 0) {
        m.family("velmord_journal_oldest_change_timestamp_seconds", "gauge",
                 "Unix time of the oldest change the journal keeps.");
        m.sample("velmord_journal_oldest_change_timestamp_seconds",
                 static_cast<double>(oldest) / 1000.0);
    }
}

}  // namespace

// ---- public interface
// ----------------------------------------------------------------------------

int Db::open(const std::string& path, bool read_only, std::string& error) {
    close();
    int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    flags |= SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        close();
    }
    return rc;
}

void Db::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

int Db::exec(const char* sql, std::string* error) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK && error) *error = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return rc;
}

std::string tag_key(const std::string& device_folder, const std::string& tag_name) {
    return device_folder + "/" + tag_name;
}

bool start_journal(const std::string& dir, const Settings& settings) {
    auto& s = st();
    if (s.running) stop_journal();
    // A fresh state for this run.
    {
        std::lock_guard<std::mutex> g(s.batch_mu);
        s.batch.clear();
        s.accepting = false;
        s.stop_requested = false;
        s.next_seq = 1;
        s.slots.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.ids_mu);
        s.id_by_key.clear();
        s.no_by_id.clear();
        s.max_tag_id = 0;
    }
    {
        std::lock_guard<std::mutex> g(s.open_mu);
        s.open.clear();
    }
    s.staged = Staged{};
    {
        std::lock_guard<std::mutex> g(s.cursors_mu);
        s.cursors.clear();
        s.cursors_dirty.clear();
        s.unsent_dropped.clear();
        s.unsent_logged.clear();
    }
    s.queue.clear();
    s.write_failing = false;
    s.last_flushed = 0;
    s.last_recorded = 0;
    s.floor_seq = 1;
    s.oldest_ms = 0;
    s.recorded = s.flushed = s.dropped = s.retained = 0;
    s.damaged = false;
    set_error("");
    s.settings = settings;
    add_metrics_writer("journal", write_journal_metrics);
    if (!settings.enabled) return false;
    s.path = dir;
    if (!s.path.empty() && s.path.back() != '/') s.path += '/';
    s.path += "journal.db";

    std::string why;
    int rc = open_checked(s.path, s.wdb, why);
    if (rc == SQLITE_OK) rc = create_schema(s.wdb, why);
    if (rc == SQLITE_OK) rc = load_state(s, why);
    if (rc != SQLITE_OK && (is_damage(rc) || (rc & 0xff) == SQLITE_ERROR)) {
        // Set the damaged file aside and carry what it still holds into a new one.
        close_writer_db(s);
        {
            std::lock_guard<std::mutex> g(s.open_mu);
            s.open.clear();
        }
        s.id_by_key.clear();
        s.cursors.clear();
        remove_old_aside_copies(s.path);
        std::string aside = aside_name(s.path);
        std::rename(s.path.c_str(), aside.c_str());
        std::rename((s.path + "-wal").c_str(), (aside + "-wal").c_str());
        std::remove((s.path + "-shm").c_str());
        std::string why2;
        rc = s.wdb.open(s.path, false, why2);
        if (rc == SQLITE_OK) rc = create_schema(s.wdb, why2);
        uint64_t saved = 0;
        if (rc == SQLITE_OK) {
            uint32_t max_id = 0;
            uint64_t last_seq = 0;
            saved = salvage(aside, s.wdb, max_id, last_seq);
            rc = load_state(s, why2);
        }
        journal_log(5, "the store file was damaged (" + why + "); set aside as " +
                           aside.substr(aside.rfind('/') + 1) + ", " + std::to_string(saved) +
                           " changes carried into a new store");
        if (rc != SQLITE_OK) why = why2;
    }
    if (rc != SQLITE_OK) {
        journal_log(5, "cannot open the store " + s.path.substr(s.path.rfind('/') + 1) + " (" +
                           why + "); running without a journal");
        set_error(why);
        close_writer_db(s);
        return false;
    }
    s.last_retention = Clock::now();
    s.last_age_check = Clock::now();
    run_retention(s, false);
    {
        std::lock_guard<std::mutex> g(s.batch_mu);
        s.next_seq = s.last_flushed.load() + 1;
        s.last_recorded = s.last_flushed.load();
        s.accepting = true;
    }
    s.running = true;
    s.writer = std::thread(writer_loop);
    return true;
}

void stop_journal() {
    auto& s = st();
    if (!s.running) return;
    {
        std::lock_guard<std::mutex> g(s.batch_mu);
        s.stop_requested = true;
        s.accepting = false;
    }
    s.batch_cv.notify_all();
    s.writer.join();
    {
        std::lock_guard<std::mutex> g(s.flushed_mu);
        std::lock_guard<std::mutex> l(s.live_mu);
        s.running = false;
    }
    s.flushed_cv.notify_all();
    s.live_cv.notify_all();
    {
        std::lock_guard<std::mutex> g(s.pool_mu);
        s.pool.clear();
        s.mapped_pool.clear();
    }
    std::lock_guard<std::mutex> g(s.wdb_mu);
    close_writer_db(s);
}

bool journal_running() {
    return st().running;
}

void bind_tags(const std::vector<std::string>& tag_keys) {
    auto& s = st();
    if (!s.running) return;
    std::vector<uint32_t> ids(tag_keys.size(), 0);
    {
        std::lock_guard<std::mutex> wg(s.wdb_mu);
        std::lock_guard<std::mutex> g(s.ids_mu);
        std::vector<std::pair<uint32_t, const std::string*>> added;
        // Two tags of one name in one device would share a history: the second is "<key>#2".
        std::vector<std::string> keys;
        keys.reserve(tag_keys.size());
        std::unordered_map<std::string, int> seen;
        for (const auto& k : tag_keys) {
            int n = ++seen[k];
            keys.push_back(n == 1 ? k : k + "#" + std::to_string(n));
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            auto it = s.id_by_key.find(keys[i]);
            if (it == s.id_by_key.end()) {
                it = s.id_by_key.emplace(keys[i], ++s.max_tag_id).first;
                added.emplace_back(it->second, &keys[i]);
            }
            ids[i] = it->second;
        }
        if (!added.empty()) {
            int rc = s.wdb.exec("BEGIN IMMEDIATE");
            Stmt ins(s.wdb.get(), "INSERT OR IGNORE INTO tags(tag_id, key) VALUES(?,?)");
            for (const auto& [id, key] : added) {
                if (rc != SQLITE_OK) break;
                ins.bind(1, id).bind_blob(2, *key);
                rc = ins.step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(s.wdb.get());
                ins.reset();
            }
            if (rc == SQLITE_OK) rc = meta_set(s.wdb.get(), "next_tag_id", s.max_tag_id + 1);
            if (rc == SQLITE_OK) rc = s.wdb.exec("COMMIT");
            if (rc != SQLITE_OK) {
                s.wdb.exec("ROLLBACK");
                // Ids stay valid for this run; the names are written with the next start.
                journal_log(
                    4, std::string("cannot record new tag names (") + sqlite3_errstr(rc) + ")");
            }
        }
        s.no_by_id.clear();
        for (size_t i = 0; i < ids.size(); ++i) s.no_by_id[ids[i]] = static_cast<int32_t>(i + 1);
    }
    std::lock_guard<std::mutex> g(s.batch_mu);
    s.slots = std::vector<TagSlot>(tag_keys.size() + 1);
    for (size_t i = 0; i < ids.size(); ++i) s.slots[i + 1].tag_id = ids[i];
}

uint32_t tag_id_of(const std::string& key) {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.ids_mu);
    auto it = s.id_by_key.find(key);
    return it == s.id_by_key.end() ? 0 : it->second;
}

uint32_t tag_id_of_tag_no(int32_t tag_no) {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.batch_mu);
    if (tag_no < 1 || static_cast<size_t>(tag_no) >= s.slots.size()) return 0;
    return s.slots[static_cast<size_t>(tag_no)].tag_id;
}

int32_t tag_no_of_tag_id(uint32_t tag_id) {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.ids_mu);
    auto it = s.no_by_id.find(tag_id);
    return it == s.no_by_id.end() ? 0 : it->second;
}

namespace {

// Appends a change to the batch; false when it is not one (a repeat, an unknown tag, ...). The
// caller holds batch_mu.
bool record_held(State& s, int32_t tag_no, bool good, ValueKind kind, double number, uint64_t u64,
                 const std::string* text, std::chrono::system_clock::time_point time) {
    // Numbers within their kind's range, so that they code as integers.
    if (kind == ValueKind::Boolean) number = number != 0 ? 1 : 0;
    if (kind == ValueKind::UInt64) number = static_cast<double>(u64);
    if (kind == ValueKind::Int32)
        number =
            std::isnan(number) ? 0 : std::trunc(std::clamp(number, -2147483648.0, 2147483647.0));
    if (kind == ValueKind::UInt32)
        number = std::isnan(number) ? 0 : std::trunc(std::clamp(number, 0.0, 4294967295.0));
    if (!s.accepting || tag_no < 1 || static_cast<size_t>(tag_no) >= s.slots.size()) return false;
    TagSlot& t = s.slots[static_cast<size_t>(tag_no)];
    if (t.tag_id == 0) return false;
    if (good) {
        if (t.recorded && t.last_good && same_value(t, kind, number, u64, text)) return false;
        t.has_value = true;
        t.kind = kind;
        t.number = number;
        t.u64 = u64;
        if (kind == ValueKind::Text) {
            if (t.text == nullptr) t.text = std::make_unique<std::string>();
            t.text->assign(text != nullptr ? *text : std::string());
        }
    } else if (t.recorded && !t.last_good) {
        return false;
    }
    t.recorded = true;
    t.last_good = good;
    // A writer that has fallen far behind (a stalled disk) costs changes, not memory.
    if (s.batch.size() >= kQueueLimit) {
        ++s.dropped;
        return false;
    }
    Rec& r = s.batch.emplace_back();
    r.c.seq = s.next_seq++;
    r.c.tag_id = t.tag_id;
    r.c.time_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    r.c.good = good;
    r.has_value = t.has_value;
    r.c.kind = t.has_value ? t.kind : kind;
    r.c.number = t.number;
    r.c.u64 = t.u64;
    if (r.c.kind == ValueKind::Text && t.text != nullptr) r.c.text = *t.text;
    s.recorded.fetch_add(1, std::memory_order_relaxed);
    // Sequentially consistent, as live_waiting is: a reader that starts waiting either sees
    // this seq or is seen waiting.
    s.last_recorded.store(r.c.seq);
    return true;
}

}  // namespace

namespace {

// A reader waits: wake it, once (no system call while none waits).
void wake_live_reader(State& s) {
    if (s.live_waiting.load() && s.live_waiting.exchange(false)) {
        { std::lock_guard<std::mutex> l(s.live_mu); }
        s.live_cv.notify_all();
    }
}

}  // namespace

void journal_record(int32_t tag_no, bool good, ValueKind kind, double number, uint64_t u64,
                    const std::string* text, std::chrono::system_clock::time_point time) {
    auto& s = st();
    if (!s.running.load(std::memory_order_relaxed)) return;
    bool recorded = false;
    {
        std::lock_guard<std::mutex> g(s.batch_mu);
        recorded = record_held(s, tag_no, good, kind, number, u64, text, time);
    }
    if (recorded) wake_live_reader(s);
}

void journal_record_numbers(const NumberChange* changes, size_t count,
                            std::chrono::system_clock::time_point time) {
    auto& s = st();
    if (count == 0 || !s.running.load(std::memory_order_relaxed)) return;
    bool recorded = false;
    {
        std::lock_guard<std::mutex> g(s.batch_mu);
        for (size_t i = 0; i < count; ++i) {
            const NumberChange& c = changes[i];
            recorded |= record_held(s, c.tag_no, c.good, c.kind, c.number, c.u64, nullptr, time);
        }
    }
    if (recorded) wake_live_reader(s);
}

// ---- cursors
// -------------------------------------------------------------------------------------

namespace {

class CursorImpl : public Cursor {
  public:
    explicit CursorImpl(std::string name) : name_(std::move(name)) {}
    uint64_t position() const override {
        auto& s = st();
        std::lock_guard<std::mutex> g(s.cursors_mu);
        auto it = s.cursors.find(name_);
        return it == s.cursors.end() ? 0 : it->second;
    }
    std::vector<Change> read(size_t max, std::optional<uint64_t> after) override {
        std::vector<Change> out;
        if (!st().running) return out;
        read_changes(after ? *after : position(), max, out);
        return out;
    }
    void commit(uint64_t seq) override {
        auto& s = st();
        std::lock_guard<std::mutex> g(s.cursors_mu);
        uint64_t& pos = s.cursors[name_];
        if (seq <= pos) return;
        pos = seq;
        s.cursors_dirty[name_] = seq;
    }

  private:
    std::string name_;
};

}  // namespace

std::unique_ptr<Cursor> open_cursor(const std::string& name) {
    auto& s = st();
    if (!s.running) return nullptr;
    {
        std::lock_guard<std::mutex> g(s.cursors_mu);
        if (!s.cursors.count(name)) {
            uint64_t end = s.last_recorded.load();
            s.cursors[name] = end;
            s.cursors_dirty[name] = end;
        }
    }
    return std::make_unique<CursorImpl>(name);
}

uint64_t last_flushed_seq() {
    return st().last_flushed.load();
}

uint64_t last_recorded_seq() {
    return st().last_recorded.load();
}

bool wait_recorded_after(uint64_t seq, std::chrono::milliseconds timeout) {
    auto& s = st();
    const auto until = Clock::now() + timeout;
    std::unique_lock<std::mutex> l(s.live_mu);
    for (;;) {
        // Set again after every wake: the recorder that wakes the readers clears it.
        s.live_waiting.store(true);
        if (!s.running || s.last_recorded.load() > seq) break;
        if (s.live_cv.wait_until(l, until) == std::cv_status::timeout) break;
    }
    return s.running && s.last_recorded.load() > seq;
}

bool wait_flushed_after(uint64_t seq, std::chrono::milliseconds timeout) {
    auto& s = st();
    std::unique_lock<std::mutex> g(s.flushed_mu);
    s.flushed_cv.wait_for(g, timeout, [&] { return !s.running || s.last_flushed.load() > seq; });
    return s.running && s.last_flushed.load() > seq;
}

Backlog backlog_after(uint64_t seq) {
    auto& s = st();
    Backlog b;
    if (!s.running) return b;
    uint64_t last = s.last_recorded.load();
    uint64_t from = std::max(seq, s.floor_seq.load() - 1);
    if (from >= last) return b;
    b.count = last - from;
    std::vector<Change> first;
    read_changes(from, 1, first);
    if (!first.empty()) b.oldest_time_ms = first.front().time_ms;
    return b;
}

// ---- range reads
// ---------------------------------------------------------------------------------

namespace {

// The flushed changes of q's tag and time range into the first elements of `out`, ordered by
// (time, seq); returns how many. Changes are decoded straight into the elements, which stay for
// the next read of a caller that keeps `out` (elements past the count are left as they are).
size_t collect_range(const RangeQuery& q, std::vector<Change>& out) {
    size_t n = 0;
    auto& s = st();
    if (!s.running || q.tag_id == 0 || q.from_ms > q.to_ms) return n;
    // The open block first: a block sealed meanwhile is then found in the store.
    BlockCopy open = copy_open_block(q.tag_id);
    uint64_t sealed_max = 0;
    // A block may straddle the retention floor; what is below it is gone.
    const uint64_t floor = s.floor_seq.load();
    // Whether the changes came out in (time, seq) order, checked as they come.
    bool sorted = true;
    // Decodes a block, keeping its changes in the range with seq >= min_seq; false when malformed.
    auto decode = [&](std::string_view data, uint64_t seq_first, int64_t t0, uint64_t min_seq,
                      size_t count) {
        // Room for the block's changes at once: growing by one would move every change held.
        if (out.size() < n + count) out.resize(n + count);
        Decoder d(data, CodecState{seq_first - 1, t0}, false);
        while (!d.at_end()) {
            if (n == out.size()) out.emplace_back();
            Change& c = out[n];
            if (!d.next(c)) break;
            c.tag_id = q.tag_id;
            if (c.time_ms >= q.from_ms && c.time_ms <= q.to_ms && c.seq >= min_seq) {
                if (n > 0 && sorted && before(c, out[n - 1])) sorted = false;
                ++n;
            }
        }
        return !d.failed();
    };
    {
        Reader r(true);
        if (!r) return n;
        Stmt st_(r.get(),
                 "SELECT seq_first, seq_last, t0, data, n FROM series WHERE tag_id=? AND t_max>=? "
                 "AND t_min<=?");
        st_.bind(1, q.tag_id).bind(2, q.from_ms).bind(3, q.to_ms);
        int rc;
        while ((rc = st_.step()) == SQLITE_ROW) {
            sealed_max = std::max(sealed_max, static_cast<uint64_t>(st_.i64(1)));
            const auto count =
                static_cast<size_t>(std::clamp<int64_t>(st_.i64(4), 0, kBlockChanges));
            if (!decode(st_.blob(3), static_cast<uint64_t>(st_.i64(0)), st_.i64(2), floor, count))
                rc = SQLITE_CORRUPT;
            if (rc != SQLITE_ROW) break;
        }
        r.note(rc);
    }
    if (open.present && open.t_max >= q.from_ms && open.t_min <= q.to_ms)
        decode(open.data, open.seq_first, open.t0, std::max(floor, sealed_max + 1), open.n);
    // Blocks are stored and decoded in seq order, which for one tag is nearly always time
    // order: sorted only when it is not.
    if (!sorted) std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), before);
    return n;
}

// Where a read continued after `after_seq` starts among the first n of `v` (counted in reading
// order; `backwards`: v holds them oldest first, read from the end), and whether the change
// itself is gone (retention), so that every change up to its seq is skipped instead.
size_t continue_at(const std::vector<Change>& v, size_t n, bool backwards, const RangeQuery& q,
                   bool& by_seq) {
    by_seq = false;
    if (q.after_seq == 0) return 0;
    for (size_t i = 0; i < n; ++i)
        if (v[backwards ? n - 1 - i : i].seq == q.after_seq) return i + 1;
    by_seq = true;
    return 0;
}

}  // namespace

std::vector<Change> read_range(const RangeQuery& q) {
    std::vector<Change> out;
    out.resize(collect_range(q, out));
    // (time, seq) is unique, so the reverse order is the forward one reversed.
    if (q.reverse) std::reverse(out.begin(), out.end());
    bool by_seq = false;
    const size_t from = continue_at(out, out.size(), false, q, by_seq);
    if (from > 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from));
    if (by_seq)
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const Change& c) {
                                     return q.reverse ? c.seq >= q.after_seq
                                                      : c.seq <= q.after_seq;
                                 }),
                  out.end());
    if (q.max != 0 && out.size() > q.max) out.resize(q.max);
    return out;
}

namespace {

// A block of a range read by a scan: where it lies, and its data copied into the scan's arena.
struct ScanBlock {
    uint64_t seq_first = 0, seq_last = 0;
    int64_t t0 = 0, t_min = 0, t_max = 0;
    uint64_t min_seq = 0;  // changes below are not read (retention, or sealed since copied)
    size_t at = 0, len = 0;
    uint32_t n = 0;
};

// What a scan keeps between reads on one thread.
struct ScanState {
    std::vector<Change> changes;  // a whole range (when blocks overlap in time) or one block
    std::vector<ScanBlock> blocks;
    std::string arena;
    bool in_use = false;
    void trim() {
        // The buffers of a very long range are not kept.
        if (changes.size() > (size_t{1} << 16)) std::vector<Change>().swap(changes);
        if (arena.capacity() > (size_t{1} << 22)) std::string().swap(arena);
        if (blocks.capacity() > (size_t{1} << 14)) std::vector<ScanBlock>().swap(blocks);
    }
};

// Visits the changes of a whole range collected into `buf`.
size_t visit_collected(const RangeQuery& q, std::vector<Change>& buf,
                       const std::function<void(const Change&)>& visit) {
    const size_t n = collect_range(q, buf);
    bool by_seq = false;
    size_t visited = 0;
    for (size_t i = continue_at(buf, n, q.reverse, q, by_seq);
         i < n && (q.max == 0 || visited < q.max); ++i) {
        const Change& c = buf[q.reverse ? n - 1 - i : i];
        if (by_seq && (q.reverse ? c.seq >= q.after_seq : c.seq <= q.after_seq)) continue;
        visit(c);
        ++visited;
    }
    return visited;
}

}  // namespace

size_t scan_range(const RangeQuery& q, const std::function<void(const Change&)>& visit) {
    // Buffers per thread, kept between reads: readers fold range after range (a request of a
    // thousand tags), and fresh ones for each cost more than decoding into them.
    thread_local ScanState kept;
    if (kept.in_use) {  // a visitor that reads again
        std::vector<Change> own;
        return visit_collected(q, own, visit);
    }
    kept.in_use = true;
    struct Release {
        ScanState& s;
        ~Release() {
            s.trim();
            s.in_use = false;
        }
    } release{kept};
    auto& s = st();
    if (!s.running || q.tag_id == 0 || q.from_ms > q.to_ms) return 0;
    // A continued read looks for its change in the whole range.
    if (q.after_seq != 0) return visit_collected(q, kept.changes, visit);

    // The blocks of the range with a copy of their data; when they follow one another in time
    // (as a tag's blocks nearly always do), each is decoded, sorted in itself if it must be and
    // handed over in turn, without holding the range's changes at once.
    BlockCopy open = copy_open_block(q.tag_id);
    const uint64_t floor = s.floor_seq.load();
    std::vector<ScanBlock>& blocks = kept.blocks;
    std::string& arena = kept.arena;
    blocks.clear();
    arena.clear();
    uint64_t sealed_max = 0;
    Reader r(true);
    if (!r) return 0;
    int rc;
    {
        Stmt st_(r.get(),
                 "SELECT seq_first, seq_last, t0, data, n, t_min, t_max FROM series WHERE "
                 "tag_id=? AND t_max>=? AND t_min<=?");
        st_.bind(1, q.tag_id).bind(2, q.from_ms).bind(3, q.to_ms);
        while ((rc = st_.step()) == SQLITE_ROW) {
            ScanBlock& b = blocks.emplace_back();
            b.seq_first = static_cast<uint64_t>(st_.i64(0));
            b.seq_last = static_cast<uint64_t>(st_.i64(1));
            b.t0 = st_.i64(2);
            const std::string_view data = st_.blob(3);
            b.at = arena.size();
            b.len = data.size();
            arena.append(data);
            b.n = static_cast<uint32_t>(std::clamp<int64_t>(st_.i64(4), 0, kBlockChanges));
            b.t_min = st_.i64(5);
            b.t_max = st_.i64(6);
            b.min_seq = floor;
            sealed_max = std::max(sealed_max, b.seq_last);
        }
    }
    if (open.present && open.t_max >= q.from_ms && open.t_min <= q.to_ms) {
        ScanBlock& b = blocks.emplace_back();
        b.seq_first = open.seq_first;
        b.seq_last = open.seq_last;
        b.t0 = open.t0;
        b.at = arena.size();
        b.len = open.data.size();
        arena.append(open.data);
        b.n = open.n;
        b.t_min = open.t_min;
        b.t_max = open.t_max;
        b.min_seq = std::max(floor, sealed_max + 1);
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const ScanBlock& x, const ScanBlock& y) { return x.seq_first < y.seq_first; });
    for (size_t i = 1; i < blocks.size(); ++i) {
        const ScanBlock &x = blocks[i - 1], &y = blocks[i];
        // Equal times at the seam are in seq order: the later block's seqs are greater.
        if (x.t_max > y.t_min || x.seq_last >= y.seq_first) {
            r.note(rc);
            return visit_collected(q, kept.changes, visit);
        }
    }
    std::vector<Change>& buf = kept.changes;
    size_t visited = 0;
    bool damaged = false;
    for (size_t k = 0; k < blocks.size() && (q.max == 0 || visited < q.max); ++k) {
        const ScanBlock& b = blocks[q.reverse ? blocks.size() - 1 - k : k];
        // After damage only the open block (past every sealed one) is read, as a range read does.
        if (damaged && b.seq_first <= sealed_max) continue;
        if (buf.size() < b.n) buf.resize(b.n);
        Decoder d(std::string_view(arena).substr(b.at, b.len), CodecState{b.seq_first - 1, b.t0},
                  false);
        size_t n = 0;
        bool sorted = true;
        while (!d.at_end()) {
            if (n == buf.size()) buf.emplace_back();
            Change& c = buf[n];
            if (!d.next(c)) break;
            c.tag_id = q.tag_id;
            if (c.time_ms >= q.from_ms && c.time_ms <= q.to_ms && c.seq >= b.min_seq) {
                if (n > 0 && sorted && before(c, buf[n - 1])) sorted = false;
                ++n;
            }
        }
        if (d.failed()) {
            damaged = true;
            rc = SQLITE_CORRUPT;
        }
        if (!sorted) std::sort(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), before);
        for (size_t i = 0; i < n && (q.max == 0 || visited < q.max); ++i) {
            visit(buf[q.reverse ? n - 1 - i : i]);
            ++visited;
        }
    }
    r.note(rc);
    return visited;
}

namespace {

// The best change by `better` among blocks in store order `sql`, stopping when `done`.
template <typename Better, typename Done>
std::optional<Change> bound_search(uint32_t tag_id, int64_t time_ms, const char* sql, Better better,
                                   Done done) {
    auto& s = st();
    std::optional<Change> best;
    if (!s.running || tag_id == 0) return best;
    BlockCopy open = copy_open_block(tag_id);
    uint64_t sealed_max = 0;
    const uint64_t floor = s.floor_seq.load();
    auto consider = [&](const Change& c) {
        if (c.seq >= floor && better(c, best)) best = c;
    };
    {
        Reader r(true);
        if (!r) return best;
        Stmt q(r.get(), sql);
        q.bind(1, tag_id).bind(2, time_ms);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            if (best && done(*best, q.i64(4), q.i64(5))) break;
            sealed_max = std::max(sealed_max, static_cast<uint64_t>(q.i64(1)));
            if (!for_each_in_block(q.blob(3), static_cast<uint64_t>(q.i64(0)), q.i64(2), tag_id,
                                   consider))
                rc = SQLITE_CORRUPT;
            if (rc != SQLITE_ROW) break;
        }
        r.note(rc == SQLITE_ROW ? SQLITE_DONE : rc);
        // Blocks sealed after the open copy was taken hold newer seqs than any sealed one.
        Stmt m(r.get(), "SELECT MAX(seq_last) FROM series WHERE tag_id=?");
        m.bind(1, tag_id);
        if (m.step() == SQLITE_ROW) sealed_max = std::max<uint64_t>(sealed_max, m.i64(0));
    }
    if (open.present)
        for_each_in_block(open.data, open.seq_first, open.t0, tag_id, [&](const Change& c) {
            if (c.seq > sealed_max) consider(c);
        });
    return best;
}

}  // namespace

std::optional<Change> read_at_or_before(uint32_t tag_id, int64_t time_ms) {
    return bound_search(
        tag_id, time_ms,
        "SELECT seq_first, seq_last, t0, data, t_min, t_max FROM series WHERE tag_id=?1 AND "
        "t_min<=?2 ORDER BY t_max DESC",
        [&](const Change& c, const std::optional<Change>& best) {
            return c.time_ms <= time_ms && (!best || before(*best, c));
        },
        // Blocks come newest first: one that ends before the best cannot hold a later one.
        [](const Change& best, int64_t, int64_t t_max) { return t_max < best.time_ms; });
}

std::optional<Change> read_at_or_after(uint32_t tag_id, int64_t time_ms) {
    return bound_search(
        tag_id, time_ms,
        "SELECT seq_first, seq_last, t0, data, t_min, t_max FROM series WHERE tag_id=?1 AND "
        "t_max>=?2 ORDER BY t_max",
        [&](const Change& c, const std::optional<Change>& best) {
            return c.time_ms >= time_ms && (!best || before(c, *best));
        },
        // Blocks come oldest first; one that starts after the best cannot hold an earlier one
        // (a clock set back can make this miss a change in a still later block).
        [](const Change& best, int64_t t_min, int64_t) { return t_min > best.time_ms; });
}

int64_t oldest_retained_ms() {
    return st().running ? st().oldest_ms.load() : 0;
}

Status journal_status() {
    auto& s = st();
    Status out;
    out.running = s.running;
    out.recorded = s.recorded;
    out.flushed = s.flushed;
    out.dropped = s.dropped;
    out.retained = s.retained;
    if (!s.path.empty()) {
        struct stat sb {};
        if (::stat(s.path.c_str(), &sb) == 0) out.bytes += sb.st_size;
        if (::stat((s.path + "-wal").c_str(), &sb) == 0) out.bytes += sb.st_size;
    }
    std::lock_guard<std::mutex> g(s.err_mu);
    out.last_error = s.last_error;
    return out;
}

}  // namespace velmord::journal
