#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/paths.h"

namespace velmord::journal {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using TP = std::chrono::system_clock::time_point;

TP at(int64_t ms) {
    return TP(milliseconds(ms));
}

// An hour ago, to the second: well inside the default retention.
const int64_t kT0 =
    std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        1000 * 1000 -
    3600000;

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/journal_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        set_install_path(dir_ + "/velmord");  // log lines go beside the store
        settings_.flush_ms = 20;
    }
    void TearDown() override {
        stop_journal();
        fs::remove_all(dir_);
    }
    bool start(std::vector<std::string> keys = {"Dev/a", "Dev/b", "Dev/c"}) {
        if (!start_journal(dir_, settings_)) return false;
        bind_tags(keys);
        return true;
    }
    static void rec(int32_t tag_no, double v, int64_t t, bool good = true) {
        journal_record(tag_no, good, ValueKind::Double, v, 0, nullptr, at(t));
    }
    // Waits until everything recorded so far is in the store.
    static void settle() {
        for (int i = 0; i < 500 && journal_status().flushed < journal_status().recorded; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(journal_status().flushed, journal_status().recorded);
    }
    std::string log_text() const {
        std::ifstream in(dir_ + "/log_service.txt");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<Change> all(uint32_t tag_id, bool reverse = false) const {
        RangeQuery q;
        q.tag_id = tag_id;
        q.from_ms = INT64_MIN / 2;
        q.to_ms = INT64_MAX / 2;
        q.reverse = reverse;
        return read_range(q);
    }

    std::string dir_;
    Settings settings_;
};

TEST_F(JournalTest, RecordsChangesNotRepeats) {
    ASSERT_TRUE(start());
    uint32_t a = tag_id_of_tag_no(1);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(tag_id_of("Dev/a"), a);
    EXPECT_EQ(tag_no_of_tag_id(a), 1);
    rec(1, 5.5, kT0);
    rec(1, 5.5, kT0 + 1);       // same value: not a change
    rec(1, 7, kT0 + 2, false);  // turns bad: keeps 5.5
    rec(1, 8, kT0 + 3, false);  // still bad: not a change
    rec(1, 5.5, kT0 + 4);       // good again, same value: a change of quality
    journal_record(2, true, ValueKind::Text, 0, 0, nullptr, at(kT0));  // no text: empty
    std::string t = "on";
    journal_record(2, true, ValueKind::Text, 0, 0, &t, at(kT0 + 1));
    journal_record(2, true, ValueKind::Text, 0, 0, &t, at(kT0 + 2));
    journal_record(3, false, ValueKind::UInt64, 0, 9, nullptr, at(kT0));  // bad, never good
    journal_record(3, true, ValueKind::UInt64, 0, 1ull << 60, nullptr, at(kT0 + 5));
    journal_record(99, true, ValueKind::Double, 1, 0, nullptr, at(kT0));  // unknown tag
    settle();
    auto ch = all(a);
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_TRUE(ch[0].good);
    EXPECT_EQ(ch[0].number, 5.5);
    EXPECT_FALSE(ch[1].good);
    EXPECT_EQ(ch[1].number, 5.5);
    EXPECT_EQ(ch[1].time_ms, kT0 + 2);
    EXPECT_TRUE(ch[2].good);
    auto texts = all(tag_id_of_tag_no(2));
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].text, "on");
    auto u = all(tag_id_of_tag_no(3));
    ASSERT_EQ(u.size(), 2u);
    EXPECT_FALSE(u[0].good);
    EXPECT_EQ(u[1].u64, 1ull << 60);
    EXPECT_EQ(u[1].kind, ValueKind::UInt64);
    EXPECT_EQ(journal_status().recorded, 7u);
    EXPECT_TRUE(journal_status().running);
}

TEST_F(JournalTest, AReplysChangesAreRecordedAsOneByOne) {
    ASSERT_TRUE(start());
    const NumberChange reply[] = {
        {1, true, ValueKind::Int32, 4, 0},
        {2, true, ValueKind::UInt64, 0, 1ull << 60},
        {1, true, ValueKind::Int32, 4, 0},  // a repeat: not a change
        {3, false, ValueKind::Double, 0, 0},
        {1, true, ValueKind::Int32, -3e10, 0},  // clamped to the kind's range
        {99, true, ValueKind::Double, 1, 0},    // unknown tag
    };
    journal_record_numbers(reply, std::size(reply), at(kT0));
    settle();
    EXPECT_EQ(journal_status().recorded, 4u);
    auto a = all(tag_id_of_tag_no(1));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, ValueKind::Int32);
    EXPECT_EQ(a[0].number, 4);
    EXPECT_EQ(a[1].number, -2147483648.0);
    EXPECT_LT(a[0].seq, a[1].seq);
    EXPECT_EQ(a[1].time_ms, kT0);
    auto b = all(tag_id_of_tag_no(2));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].u64, 1ull << 60);
    auto c = all(tag_id_of_tag_no(3));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_FALSE(c[0].good);
}

TEST_F(JournalTest, RangeReadsAcrossBlocksAndRestarts) {
    ASSERT_TRUE(start());
    uint32_t a = tag_id_of_tag_no(1);
    // 1000 changes of tag 1, interleaved with tag 2: several sealed blocks and an open one.
    for (int i = 0; i < 1000; ++i) {
        rec(1, i, kT0 + i * 1000);
        rec(2, -i, kT0 + i * 1000);
    }
    settle();
    auto check = [&] {
        auto ch = all(a);
        ASSERT_EQ(ch.size(), 1000u);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(ch[static_cast<size_t>(i)].number, i);
            ASSERT_EQ(ch[static_cast<size_t>(i)].tag_id, a);
            if (i > 0) {
                ASSERT_GT(ch[static_cast<size_t>(i)].seq, ch[static_cast<size_t>(i) - 1].seq);
            }
        }
        RangeQuery q;
        q.tag_id = a;
        q.from_ms = kT0 + 100 * 1000;
        q.to_ms = kT0 + 399 * 1000;
        q.max = 120;
        std::vector<Change> got;
        for (int page = 0; page < 10; ++page) {
            auto part = read_range(q);
            got.insert(got.end(), part.begin(), part.end());
            if (part.size() < q.max) break;
            q.after_seq = part.back().seq;
        }
        ASSERT_EQ(got.size(), 300u);
        EXPECT_EQ(got.front().number, 100);
        EXPECT_EQ(got.back().number, 399);
        q.after_seq = 0;
        q.reverse = true;
        q.max = 2;
        auto rev = read_range(q);
        ASSERT_EQ(rev.size(), 2u);
        EXPECT_EQ(rev[0].number, 399);
        EXPECT_EQ(rev[1].number, 398);
        auto b = read_at_or_before(a, kT0 + 500 * 1000 + 999);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->number, 500);
        auto f = read_at_or_after(a, kT0 + 500 * 1000 + 1);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->number, 501);
        EXPECT_FALSE(read_at_or_before(a, kT0 - 1));
        EXPECT_FALSE(read_at_or_after(a, kT0 + 1000 * 1000));
        q.from_ms = kT0 + 2000 * 1000;
        q.to_ms = kT0 + 3000 * 1000;
        EXPECT_TRUE(read_range(q).empty());
        EXPECT_EQ(oldest_retained_ms(), kT0);
    };
    check();
    // The same after a clean restart (every block sealed), and the ids stay.
    stop_journal();
    ASSERT_TRUE(start({"Dev/new", "Dev/a"}));
    EXPECT_EQ(tag_id_of_tag_no(2), a);
    EXPECT_NE(tag_id_of_tag_no(1), a);
    EXPECT_NE(tag_id_of_tag_no(1), 0u);
    check();
    EXPECT_EQ(journal_status().retained, 2000u);
}

TEST_F(JournalTest, ScansHandOverWhatRangeReadsReturn) {
    ASSERT_TRUE(start());
    const uint32_t a = tag_id_of_tag_no(1);
    // 2 000 changes of every kind with bad stretches, and a clock set back by a minute halfway
    // (stored out of time order), over several sealed blocks and an open one.
    const std::string words[] = {"on", "off", "\xd0\xb2\xd0\xba\xd0\xbb"};
    for (int i = 0; i < 2000; ++i) {
        const int64_t t = kT0 + i * 100 - (i >= 1000 ? 60'000 : 0);
        const bool good = i % 50 < 45;
        switch (i % 6) {
            case 0:
                journal_record(1, good, ValueKind::Int32, -i, 0, nullptr, at(t));
                break;
            case 1:
                journal_record(1, good, ValueKind::Boolean, i % 4 == 1, 0, nullptr, at(t));
                break;
            case 2:
                journal_record(1, good, ValueKind::UInt64, 0, (uint64_t{1} << 50) + i, nullptr,
                               at(t));
                break;
            case 3:
                journal_record(1, good, ValueKind::Text, 0, 0, &words[i % 3], at(t));
                break;
            default:
                rec(1, i * 0.125 + 1e-7, t, good);
        }
        rec(2, i, t);
    }
    settle();
    auto same = [](const Change& x, const Change& y) {
        return x.seq == y.seq && x.tag_id == y.tag_id && x.time_ms == y.time_ms &&
               x.good == y.good && x.kind == y.kind &&
               std::memcmp(&x.number, &y.number, sizeof x.number) == 0 && x.u64 == y.u64 &&
               x.text == y.text;
    };
    auto check = [&] {
        std::vector<Change> whole = all(a);
        ASSERT_GT(whole.size(), 1500u);
        for (size_t i = 1; i < whole.size(); ++i)
            ASSERT_TRUE(whole[i - 1].time_ms < whole[i].time_ms ||
                        (whole[i - 1].time_ms == whole[i].time_ms &&
                         whole[i - 1].seq < whole[i].seq));
        // Ranges with edges inside blocks, both ways, continued after a change that is there
        // and after one that is not, with and without a limit.
        const uint64_t inside = whole[700].seq, gone = whole[700].seq + 1'000'000;
        for (int64_t from : {kT0 - 70'000, kT0 + 12'345, kT0 + 99'950})
            for (int64_t len : {1, 33'333, 300'000})
                for (bool reverse : {false, true})
                    for (uint64_t after : {uint64_t{0}, inside, gone})
                        for (size_t max : {size_t{0}, size_t{1}, size_t{257}}) {
                            RangeQuery q{a, from, from + len, reverse, max, after};
                            SCOPED_TRACE(testing::Message() << from << "+" << len << " rev "
                                                            << reverse << " after " << after
                                                            << " max " << max);
                            const std::vector<Change> want = read_range(q);
                            std::vector<Change> got;
                            const size_t n = scan_range(q, [&](const Change& c) {
                                got.push_back(c);
                                // A visitor may read again.
                                if (got.size() == 3) {
                                    EXPECT_EQ(read_range(q).size(), want.size());
                                }
                            });
                            ASSERT_EQ(n, got.size());
                            ASSERT_EQ(got.size(), want.size());
                            for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << i;
                        }
        // The whole range as scanned equals the whole as read, changes of every kind in it.
        std::vector<Change> got;
        scan_range(RangeQuery{a, INT64_MIN / 2, INT64_MAX / 2, false, 0, 0},
                   [&](const Change& c) { got.push_back(c); });
        ASSERT_EQ(got.size(), whole.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], whole[i])) << i;
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Change& c) {
            return c.kind == ValueKind::Text && c.text == "on";
        }));
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Change& c) {
            return c.kind == ValueKind::UInt64 && c.u64 > (uint64_t{1} << 50);
        }));
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Change& c) { return !c.good; }));
    };
    check();
    stop_journal();  // every block sealed
    ASSERT_TRUE(start());
    check();
}

TEST_F(JournalTest, CursorsKeepTheirPositionAcrossRestarts) {
    ASSERT_TRUE(start());
    rec(1, 1, kT0);
    settle();
    auto c = open_cursor("northbound.0");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->position(), last_flushed_seq());  // a new reader starts at the end
    EXPECT_TRUE(c->read(10).empty());
    uint64_t start_seq = last_flushed_seq();
    for (int i = 0; i < 3000; ++i) rec(1 + i % 2, i, kT0 + i);
    ASSERT_TRUE(wait_flushed_after(start_seq + 2999, milliseconds(5000)));
    auto got = c->read(2500);
    ASSERT_EQ(got.size(), 2500u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].seq, start_seq + 1 + i);
    EXPECT_EQ(got[1].number, 1);
    EXPECT_EQ(c->position(), start_seq);  // reading does not move it
    auto peek = c->read(5, start_seq + 2998);
    ASSERT_EQ(peek.size(), 2u);
    c->commit(got.back().seq);
    Backlog b = backlog_after(c->position());
    EXPECT_EQ(b.count, 500u);
    EXPECT_EQ(b.oldest_time_ms, kT0 + 2500);
    EXPECT_FALSE(wait_flushed_after(last_flushed_seq(), milliseconds(30)));
    settle();
    std::this_thread::sleep_for(milliseconds(100));  // the commit goes out with a flush
    c.reset();
    stop_journal();
    ASSERT_TRUE(start());
    auto c2 = open_cursor("northbound.0");
    EXPECT_EQ(c2->position(), start_seq + 2500);
    auto rest = c2->read(1000);
    ASSERT_EQ(rest.size(), 500u);
    EXPECT_EQ(rest.front().seq, start_seq + 2501);
    // Sequence numbers go on from where they were.
    rec(1, 12345, kT0 + 5000);
    settle();
    EXPECT_EQ(last_flushed_seq(), start_seq + 3001);
}

// Cursor readers see a change as soon as it is recorded, long before the flush, and a reader
// that waits is woken by the first change.
TEST_F(JournalTest, CursorsReadChangesBeforeTheyAreFlushed) {
    settings_.flush_ms = 60000;  // no flush but the one at the stop
    ASSERT_TRUE(start());
    auto c = open_cursor("northbound.0");
    ASSERT_TRUE(c);
    EXPECT_FALSE(wait_recorded_after(0, milliseconds(20)));
    std::atomic<int64_t> woke_ms{-1};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        if (wait_recorded_after(0, milliseconds(20000)))
            woke_ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
                          .count();
    });
    std::this_thread::sleep_for(milliseconds(50));
    for (int i = 0; i < 10; ++i) rec(1 + i % 3, i, kT0 + i);
    waiter.join();
    EXPECT_GE(woke_ms, 0);
    EXPECT_LT(woke_ms, 5000);
    EXPECT_EQ(last_recorded_seq(), 10u);
    EXPECT_EQ(last_flushed_seq(), 0u);
    EXPECT_TRUE(all(tag_id_of_tag_no(1)).empty());  // range readers: flushed changes only
    auto got = c->read(0);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].number, static_cast<double>(i));
    }
    EXPECT_EQ(backlog_after(4).count, 6u);
    EXPECT_EQ(backlog_after(4).oldest_time_ms, kT0 + 4);
    c->commit(10);
    c.reset();
    stop_journal();  // writes the changes and the position

    ASSERT_TRUE(start());
    c = open_cursor("northbound.0");
    EXPECT_EQ(c->position(), 10u);
    for (int i = 0; i < 5; ++i) rec(1, 100 + i, kT0 + 100 + i);
    // Flushed and unflushed changes in one read, in order.
    auto both = c->read(0, 5);
    ASSERT_EQ(both.size(), 10u);
    for (size_t i = 0; i < both.size(); ++i) EXPECT_EQ(both[i].seq, 6 + i);
    EXPECT_EQ(both.back().number, 104);
    EXPECT_EQ(c->read(7, 5).back().seq, 12u);
    EXPECT_TRUE(c->read(10, 15).empty());
}

// A reader may finish with changes not yet flushed; after a kill their seqs are given to new
// changes, so the stored position must not pass the last flushed change, or the reader would
// skip the new ones.
TEST_F(JournalTest, StoredPositionNeverPassesTheFlushedEnd) {
    settings_.flush_ms = 100;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!start()) _exit(2);
        auto cur = open_cursor("northbound.0");
        for (int i = 0; i < 100; ++i) rec(1 + i % 3, i, kT0 + i);
        if (!wait_flushed_after(99, milliseconds(10000))) _exit(3);
        for (int i = 0; i < 50; ++i) rec(1, 1000 + i, kT0 + 1000 + i);
        // Finished with all 150, of which 50 may not be flushed by the next flush.
        if (cur->read(0).size() != 150) _exit(4);
        cur->commit(150);
        if (!wait_flushed_after(149, milliseconds(10000))) _exit(5);
        // Finished with changes not recorded yet (a reader ahead of the store): flushes
        // happen meanwhile, and another unflushed change is lost with the kill.
        cur->commit(180);
        std::this_thread::sleep_for(milliseconds(350));
        rec(2, 5000, kT0 + 5000);
        kill(getpid(), SIGKILL);
        _exit(6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
    ASSERT_TRUE(start());
    auto cur = open_cursor("northbound.0");
    const uint64_t last = last_flushed_seq();
    ASSERT_GE(last, 150u);
    EXPECT_GE(cur->position(), 150u);
    ASSERT_LE(cur->position(), last);
    // The next changes take seqs the reader had committed to: none of them is skipped.
    for (int i = 0; i < 40; ++i) rec(3, 2000 + i, kT0 + 2000 + i);
    auto got = cur->read(0);
    ASSERT_EQ(got.size(), last - cur->position() + 40);
    EXPECT_EQ(got.back().number, 2039);
    EXPECT_EQ(got[got.size() - 40].number, 2000);
}

TEST_F(JournalTest, RetentionDropsOldestAndTellsOfUnsentChanges) {
    settings_.retention_days = 1;
    ASSERT_TRUE(start());
    auto cur = open_cursor("northbound.0");
    int64_t now = std::chrono::duration_cast<milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    for (int i = 0; i < 100; ++i) rec(1, i, now - 3 * 86400000LL + i);  // three days old
    settle();
    for (int i = 0; i < 100; ++i) rec(1, 1000 + i, now + i);
    settle();
    cur.reset();
    stop_journal();
    ASSERT_TRUE(start());  // retention runs at start
    auto ch = all(tag_id_of_tag_no(1));
    ASSERT_EQ(ch.size(), 100u);
    EXPECT_EQ(ch.front().number, 1000);
    EXPECT_EQ(journal_status().retained, 100u);
    EXPECT_GE(oldest_retained_ms(), now);
    EXPECT_NE(log_text().find("retention dropped 100 changes not yet sent by reader northbound.0"),
              std::string::npos)
        << log_text();
    stop_journal();

    // By size: 1 MB holds far fewer than these changes of random values.
    settings_.retention_days = 7;
    settings_.max_mb = 1;
    const size_t size_phase_log = log_text().size();
    ASSERT_TRUE(start());
    uint64_t seed = 1;
    for (int i = 0; i < 400000; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        rec(1 + i % 3, static_cast<double>(seed >> 11) / 3.0, now + i);
        if (i % 50000 == 0) settle();
    }
    settle();
    stop_journal();
    ASSERT_TRUE(start());
    Status s = journal_status();
    EXPECT_LT(s.retained, 200000u);
    EXPECT_GT(s.retained, 10000u);
    // The file grows past the limit by at most one flush's worth (here bursts of 50 000).
    EXPECT_LT(s.bytes, 3 * 1024 * 1024);
    // Retention went on the whole time: a line about the reader now and then (the two runs of
    // this phase may each say it at their start and once more), not one per flush.
    size_t lines = 0;
    for (size_t p = size_phase_log;
         (p = log_text().find("not yet sent by reader", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_LE(lines, 3u);
    // What is left is the newest, without a hole.
    auto c = all(tag_id_of_tag_no(1));
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back().time_ms, now + 399999 - (399999 % 3));
}

// A child process records, waits until its changes are flushed, records more and kills itself.
// Everything flushed must come back, in order, with the open blocks rebuilt.
TEST_F(JournalTest, KillLosesNothingFlushed) {
    settings_.flush_ms = 50;
    const int kFlushed = 5000;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!start()) _exit(2);
        for (int i = 0; i < kFlushed; ++i) rec(1 + i % 3, i, kT0 + i);
        if (!wait_flushed_after(kFlushed - 1, milliseconds(10000))) _exit(3);
        for (int i = 0; i < 100; ++i) rec(1, -1 - i, kT0 + 100000 + i);  // may be lost
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
    ASSERT_TRUE(start());
    uint64_t last = last_flushed_seq();
    EXPECT_GE(last, static_cast<uint64_t>(kFlushed));
    auto cur = open_cursor("check");
    auto log = cur->read(0, 0);
    ASSERT_EQ(log.size(), last);
    for (size_t i = 0; i < log.size(); ++i) {
        ASSERT_EQ(log[i].seq, i + 1);
        if (i < static_cast<size_t>(kFlushed)) {
            ASSERT_EQ(log[i].number, static_cast<double>(i));
        }
    }
    for (int32_t t = 1; t <= 3; ++t) {
        auto ch = all(tag_id_of_tag_no(t));
        size_t expect = 0;
        for (const auto& c : log) expect += c.tag_id == tag_id_of_tag_no(t);
        ASSERT_EQ(ch.size(), expect) << t;
        for (size_t i = 1; i < ch.size(); ++i) ASSERT_LT(ch[i - 1].seq, ch[i].seq);
    }
    // New changes follow on.
    rec(2, 0.5, kT0 + 200000);
    settle();
    EXPECT_EQ(last_flushed_seq(), last + 1);
}

// The store's file stops growing (a file-size limit stands for a full disk): live recording
// goes on, changes wait, and once there is room again they are written, in order.
TEST_F(JournalTest, FullDiskKeepsRunningAndCatchesUp) {
    settings_.flush_ms = 20;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        auto fail = [](const char* what) {
            std::cerr << what << "\n";
            _exit(10);
        };
        if (!start()) fail("start");
        for (int i = 0; i < 100; ++i) rec(1, i, kT0 + i);
        settle();
        struct rlimit lim {};
        getrlimit(RLIMIT_FSIZE, &lim);
        struct rlimit small = lim;
        small.rlim_cur = 4096;  // nothing grows any more
        setrlimit(RLIMIT_FSIZE, &small);
        uint64_t seed = 7;
        for (int i = 0; i < 20000; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            rec(1 + i % 3, static_cast<double>(seed >> 11), kT0 + 1000 + i);
        }
        std::this_thread::sleep_for(milliseconds(300));
        Status s = journal_status();
        if (s.last_error.empty()) fail("no error shown");
        if (s.flushed >= s.recorded) fail("written past the limit");
        setrlimit(RLIMIT_FSIZE, &lim);
        for (int i = 0; i < 500 && journal_status().flushed < journal_status().recorded; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        s = journal_status();
        if (s.flushed != s.recorded || s.dropped != 0) fail("not caught up");
        if (!s.last_error.empty()) fail("error stays");
        auto cur = open_cursor("check");
        auto log = cur->read(0, 0);
        if (log.size() != 20100) fail("count");
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].seq != i + 1) fail("order");
        stop_journal();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("Journal: cannot write the store"), std::string::npos) << log;
    EXPECT_NE(log.find("Journal: writing the store again"), std::string::npos) << log;
}

TEST_F(JournalTest, DamagedFileIsSetAsideAndItsHistoryKept) {
    settings_.flush_ms = 10;
    ASSERT_TRUE(start());
    uint32_t a = tag_id_of_tag_no(1);
    auto cur = open_cursor("northbound.0");
    const int kN = 60000;
    for (int i = 0; i < kN; ++i) {
        rec(1 + i % 2, i * 0.25, kT0 + i);
        if (i % 5000 == 0) settle();
    }
    settle();
    cur->commit(100);
    std::this_thread::sleep_for(milliseconds(100));
    cur.reset();
    stop_journal();
    std::string path = dir_ + "/journal.db";
    auto size = fs::file_size(path);
    ASSERT_GT(size, 64u * 4096);
    {
        // Scribble over pages here and there: log, blocks and indexes are hit.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        std::string junk(2 * 4096, '\x5a');
        for (int tenth : {3, 5, 7, 9}) {
            f.seekp(static_cast<std::streamoff>(size * tenth / 10 / 4096 * 4096));
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
    }
    ASSERT_TRUE(start({"Dev/b", "Dev/a", "Dev/z"}));
    std::string log = log_text();
    EXPECT_NE(log.find("Journal: the store file was damaged"), std::string::npos) << log;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        std::string n = e.path().filename().string();
        bool side_file =
            n.size() > 4 && (n.substr(n.size() - 4) == "-wal" || n.substr(n.size() - 4) == "-shm");
        aside += n.rfind("journal.db.damaged-", 0) == 0 && !side_file;
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(tag_id_of_tag_no(2), a);  // ids kept
    uint32_t z = tag_id_of_tag_no(3);
    EXPECT_GT(z, std::max(a, tag_id_of_tag_no(1)));
    auto c = open_cursor("northbound.0");
    EXPECT_EQ(c->position(), 100u);
    // Most of the log survives; what survives is in order and readable by tag.
    auto rest = c->read(0);
    EXPECT_GT(rest.size(), static_cast<size_t>(kN) * 8 / 10);
    EXPECT_LT(rest.size(), static_cast<size_t>(kN));  // the damage did hit the log
    for (size_t i = 1; i < rest.size(); ++i) ASSERT_LT(rest[i - 1].seq, rest[i].seq);
    auto ch = all(a);
    EXPECT_GT(ch.size(), static_cast<size_t>(kN) / 2 * 8 / 10);
    for (const auto& x : ch) ASSERT_EQ(x.number, static_cast<double>(x.time_ms - kT0) * 0.25);
    // And it goes on.
    uint64_t last = last_flushed_seq();
    EXPECT_GE(last, static_cast<uint64_t>(kN));
    rec(3, 1, kT0 + kN);
    settle();
    EXPECT_EQ(last_flushed_seq(), last + 1);
}

TEST_F(JournalTest, OffOrUnusableMeansNoJournal) {
    settings_.enabled = false;
    EXPECT_FALSE(start());
    EXPECT_FALSE(journal_running());
    rec(1, 1, kT0);
    EXPECT_EQ(open_cursor("x"), nullptr);
    EXPECT_TRUE(read_range(RangeQuery{1, 0, 1, false, 0, 0}).empty());
    settings_.enabled = true;
    EXPECT_FALSE(start_journal(dir_ + "/missing/dir", settings_));
    EXPECT_FALSE(journal_status().last_error.empty());
    EXPECT_NE(log_text().find("Journal: cannot open the store"), std::string::npos);
}

TEST_F(JournalTest, ConcurrentWritersAndReaders) {
    ASSERT_TRUE(start({"D/0", "D/1", "D/2", "D/3"}));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> seen{0};
    auto c = open_cursor("r");
    ASSERT_EQ(c->position(), 0u);
    // The reader reads across flushes: from the store and from memory, without a gap.
    std::thread reader([&] {
        while (!done) {
            for (auto& ch : c->read(500)) {
                if (ch.seq != seen + 1) ADD_FAILURE() << "gap after " << seen;
                seen = ch.seq;
                c->commit(seen);
            }
            all(tag_id_of_tag_no(1));
            wait_recorded_after(seen, milliseconds(20));
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < 5000; ++i) rec(w + 1, i, kT0 + i);
        });
    for (auto& t : writers) t.join();
    for (int i = 0; i < 500 && seen < 20000; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(seen, 20000u);
    settle();
    done = true;
    reader.join();
    for (int32_t t = 1; t <= 4; ++t) EXPECT_EQ(all(tag_id_of_tag_no(t)).size(), 5000u);
}

}  // namespace
}  // namespace velmord::journal
