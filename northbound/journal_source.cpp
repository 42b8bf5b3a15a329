/*
 * Adapts a named journal cursor to the ChangeSource interface that a northbound session reads
 * from. Reads, positions and commits go to that cursor. The latest sequence, waiting for new
 * changes, backlog and tag numbers come from journal-wide functions. journal_source returns null
 * when no cursor can be opened.
 */
#include "northbound/journal_source.h"

#include "journal/journal.h"

namespace velmord::northbound {

namespace {

class JournalSource : public ChangeSource {
public:
    explicit JournalSource(std::unique_ptr<journal::Cursor> c) : cursor_(std::move(c)) {}
    uint64_t position() override { return cursor_->position(); }
    std::vector<journal::Change> read(uint64_t after, size_t max) override {
        return cursor_->read(max, after);
    }
    void commit(uint64_t seq) override { cursor_->commit(seq); }
    uint64_t last_seq() override { return journal::last_recorded_seq(); }
    bool wait_after(uint64_t seq, std::chrono::milliseconds timeout) override {
        return journal::wait_recorded_after(seq, timeout);
    }
    journal::Backlog backlog(uint64_t after) override { return journal::backlog_after(after); }
    int32_t tag_no_of(uint32_t tag_id) override { return journal::tag_no_of_tag_id(tag_id); }

private:
    std::unique_ptr<journal::Cursor> cursor_;
};

}  // namespace

std::unique_ptr<ChangeSource> journal_source(const std::string& name) {
    auto c = journal::open_cursor(name);
    // A null cursor yields no source, so the Connection given it reports "no journal" and starts
    // no thread.
    if (!c) return nullptr;
    return std::make_unique<JournalSource>(std::move(c));
}

}  // namespace velmord::northbound
