#pragma once
// The change journal: every change of every tag, appended in batches to one durable store in the
// program directory, read back by readers that keep their own position (the northbound publisher
// by a durable cursor, the OPC UA history and the web charts by time range).
//
// Writers never wait for the disk: journal_record() copies the change into an in-memory batch
// (one short mutex), and the journal's own thread writes the batch every Flush_ms. Cursor
// readers see a change as soon as it is recorded (from memory until it is flushed, from the store
// after), so that publishing does not wait for the flush; a durable cursor position never passes
// the last flushed change. Range readers see flushed changes only. Sequence numbers are assigned
// when a change is recorded, increase by one per change and give the order of every change of a
// tag; across restarts they go on from the last flushed change, so a kill gives the seqs of the
// changes it lost to new ones.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmord::journal {

// What kind of value a change carries; the numeric kinds keep the tag table's types so that a
// reader can publish exactly what the live path published.
enum class ValueKind : uint8_t {
    Boolean = 0,
    Int32 = 1,
    UInt32 = 2,
    UInt64 = 3,
    Double = 4,
    Text = 5,
};

struct Change {
    uint64_t seq = 0;        // journal-wide, assigned at record time
    uint32_t tag_id = 0;     // the journal's stable id of the tag (see tag_id_of)
    int64_t time_ms = 0;     // source time, milliseconds since 1970-01-01 UTC
    bool good = false;       // quality; a bad change keeps the last good value (or none)
    ValueKind kind = ValueKind::Double;
    double number = 0.0;     // Boolean (0/1), Int32, UInt32, Double
    uint64_t u64 = 0;        // UInt64
    std::string text;        // Text: the bytes as published to OPC UA
};

struct Settings {
    bool enabled = true;
    int flush_ms = 100;
    int retention_days = 7;
    int64_t max_mb = 1024;
};

// A tag's stable identity in the journal: "<device folder name>/<tag name>" (the OPC UA folder
// name of the device and the tag's name), so that history survives a reordered configuration.
std::string tag_key(const std::string& device_folder, const std::string& tag_name);

// --- lifecycle (main thread) -------------------------------------------------------------------

// Opens (or creates, or recovers) the journal in `dir` and starts its writer thread. A store that
// cannot be opened or repaired is set aside with a log line and a new one is started; false only
// when no journal can run at all (the service then keeps running on live values).
bool start_journal(const std::string& dir, const Settings& settings);
// Writes what is pending and stops the writer thread. Readers must be gone.
void stop_journal();
bool journal_running();

// Binds the tag table's tag numbers of this run to stable ids (call after the tags are
// registered, before the drivers start). tag_keys[i] is the key of tag number i + 1.
void bind_tags(const std::vector<std::string>& tag_keys);
// The stable id of a key, or 0 when the journal has never seen it.
uint32_t tag_id_of(const std::string& key);
// The stable id of a tag number of this run, or 0.
uint32_t tag_id_of_tag_no(int32_t tag_no);
// Tag number of this run for a stable id, or 0 when the tag is not in the current configuration.
int32_t tag_no_of_tag_id(uint32_t tag_id);

// --- writer side (any thread, may be called under Tags_lock; never blocks on the disk) -----------

// Records one change of tag `tag_no`. No-op when the journal is not running.
void journal_record(int32_t tag_no, bool good, ValueKind kind, double number, uint64_t u64,
                    const std::string* text, std::chrono::system_clock::time_point time);

// A numeric change for journal_record_numbers.
struct NumberChange {
    int32_t tag_no = 0;
    bool good = false;
    ValueKind kind = ValueKind::Double;
    double number = 0.0;
    uint64_t u64 = 0;
};
// Records changes of one moment (a driver's reply) as journal_record does, one at a time, in
// order, under one hold of the batch lock.
void journal_record_numbers(const NumberChange* changes, size_t count,
                            std::chrono::system_clock::time_point time);

// --- sequential readers (northbound): durable cursors ------------------------------------------

class Cursor {
public:
    virtual ~Cursor() = default;
    // Position: the seq of the last change this reader has finished with (0: none yet).
    virtual uint64_t position() const = 0;
    // Up to `max` (0: no limit) changes after position() (or after `after`, when given), in seq
    // order, flushed or not. Fewer than `max` only when every change recorded so far is given
    // (or the store cannot be read). Does not move the cursor.
    virtual std::vector<Change> read(size_t max, std::optional<uint64_t> after = {}) = 0;
    // Marks everything up to `seq` done; made durable with the flushes, never past the last
    // flushed change (after a kill the reader resumes there, and may see again what it had).
    virtual void commit(uint64_t seq) = 0;
};

// Opens the named cursor ("northbound.0", ...), creating it at the journal's current end when new
// (a new reader does not replay the whole retained history). Null when the journal is not running.
std::unique_ptr<Cursor> open_cursor(const std::string& name);
// The seq of the last flushed change (0 when empty).
uint64_t last_flushed_seq();
// Waits until a change after `seq` is flushed, or the time-out, or stop_journal(); true if there
// is one.
bool wait_flushed_after(uint64_t seq, std::chrono::milliseconds timeout);
// The seq of the last recorded change, flushed or not: what a cursor can read up to.
uint64_t last_recorded_seq();
// Waits until a change after `seq` is recorded, or the time-out, or stop_journal(); true if there
// is one. The first change recorded while a reader waits wakes it (one wake-up, not one per
// change; recording costs no system call while nobody waits).
bool wait_recorded_after(uint64_t seq, std::chrono::milliseconds timeout);
// Changes after `seq` not yet dropped (flushed or not), and the time of the oldest of them (0
// when none).
struct Backlog {
    uint64_t count = 0;
    int64_t oldest_time_ms = 0;
};
Backlog backlog_after(uint64_t seq);

// --- range readers (history, charts) -----------------------------------------------------------

struct RangeQuery {
    uint32_t tag_id = 0;
    int64_t from_ms = 0;   // inclusive
    int64_t to_ms = 0;     // inclusive; from_ms <= to_ms
    bool reverse = false;  // newest first
    size_t max = 0;        // 0: no limit
    // Continue after this change (seq of the last one returned), for continuation points.
    uint64_t after_seq = 0;
};
// The flushed changes of one tag in a time range, ordered by (time, seq) or its reverse.
std::vector<Change> read_range(const RangeQuery& q);
// The same changes handed to `visit` one by one (each valid only during its call) instead of
// returned in a vector: for readers that fold a range (aggregates, chart columns). Returns how
// many were visited.
size_t scan_range(const RangeQuery& q, const std::function<void(const Change&)>& visit);
// The last change of a tag at or before `time_ms` / the first at or after it (bounding values).
std::optional<Change> read_at_or_before(uint32_t tag_id, int64_t time_ms);
std::optional<Change> read_at_or_after(uint32_t tag_id, int64_t time_ms);
// How far back history goes (time of the oldest retained change, 0 when empty).
int64_t oldest_retained_ms();

// --- status --------------------------------------------------------------------------------------

struct Status {
    bool running = false;
    uint64_t recorded = 0;       // changes recorded since start
    uint64_t flushed = 0;        // changes written since start
    uint64_t dropped = 0;        // changes lost (store failure, full disk) since start
    uint64_t retained = 0;       // changes in the store
    int64_t bytes = 0;           // store size on disk
    std::string last_error;      // empty when healthy
};
Status journal_status();

}  // namespace velmord::journal
