/*
 * Tests the logging helpers: the three time stamp formats, the level tags, appending lines to
 * files in the program directory, the size-capped log file with one previous copy, and
 * call_external_prog running shell commands with their standard output captured. TempDir makes a
 * fresh temporary directory the program directory through set_install_path and removes it
 * afterwards. Expected stamps are built from local time through mktime, so they hold in any time
 * zone.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/paths.h"

using namespace velmord;
namespace fs = std::filesystem;

namespace {

// tm_isdst = -1 lets mktime decide whether daylight saving applies, so a stamp formatted back in
// local time shows the same hour that was given.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s,
                                                 int ms = 0) {
    std::tm tmv{};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    tmv.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tmv)) +
           std::chrono::milliseconds(ms);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path dir;
    TempDir() {
        char tmpl[] = "/tmp/velmord-log-XXXXXX";
        // mkdtemp fills in the X's in place and returns the buffer, which is copied into dir
        // before tmpl goes out of scope.
        dir = mkdtemp(tmpl);
        // The install path names a file inside dir, so dir itself becomes the program directory
        // the log helpers write into.
        set_install_path((dir / "velmord").string());
    }
    ~TempDir() { fs::remove_all(dir); }
};

}  // namespace

// At exactly midnight the stamp is the date alone (1-1-25), and one second later it carries the
// time (10-10-26 00:00:01); day and month have no leading zero, while the year keeps two digits
// (09).
TEST(ServiceLogStamp, FormatsDayMonthShortYearAndMidnight) {
    struct Case {
        int y, mo, d, h, mi, s;
        const char* want;
    } cases[] = {
        {2024, 3, 5, 7, 8, 9, "5-3-24 07:08:09"},
        {2025, 1, 1, 0, 0, 0, "1-1-25"},
        {2025, 12, 31, 23, 59, 59, "31-12-25 23:59:59"},
        {2026, 10, 10, 0, 0, 1, "10-10-26 00:00:01"},
        {2009, 2, 3, 12, 0, 0, "3-2-09 12:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(service_log_stamp(local_time(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.want);
}

TEST(ThreadLogStamp, HasMillisecondsAndLeadingZeros) {
    EXPECT_EQ(thread_log_stamp(local_time(2024, 3, 5, 7, 8, 9, 45)), "05.03.2024 07:08:09.045");
}

TEST(LogLine, FormatAndLevelTags) {
    auto t = local_time(2024, 3, 5, 7, 8, 9);
    // Level 2 prints as INF, and a formatted line ends in CR LF.
    EXPECT_EQ(format_log_line(t, 2, "hello"), "2024-03-05 07:08:09 INF hello\r\n");
    const char* tags[] = {"   ", "DBG", "INF", "SUC", "WRN", "ERR", "URG", "   ", "   "};
    // Only levels 1 to 6 have a tag; 0, 7, 8 and negative levels give three blanks of the same
    // width.
    for (int level = 0; level <= 8; ++level) EXPECT_STREQ(log_level_tag(level), tags[level]);
    EXPECT_STREQ(log_level_tag(-3), "   ");
}

TEST(AppendLogLine, CreatesThenAppendsAndSkipsAnUnusableDirectory) {
    TempDir td;
    append_log_line("first", "x.txt");
    append_log_line("second", "x.txt");
    EXPECT_EQ(read_file(td.dir / "x.txt"), "first\nsecond\n");

    // A program directory that cannot hold files (here a regular file) loses the line quietly:
    // no exception, nothing written anywhere, and the next usable directory works again.
    std::ofstream(td.dir / "plain") << "unchanged";
    // The directory of this install path is a regular file, so x.txt cannot be opened inside it.
    set_install_path((td.dir / "plain" / "velmord").string());
    EXPECT_NO_THROW(append_log_line("lost", "x.txt"));
    EXPECT_EQ(read_file(td.dir / "plain"), "unchanged");
    set_install_path((td.dir / "velmord").string());
    append_log_line("third", "x.txt");
    EXPECT_EQ(read_file(td.dir / "x.txt"), "first\nsecond\nthird\n");
    // Only x.txt and plain exist, so the failed call created nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(td.dir), fs::directory_iterator()), 2);
}

// The daemon's log file: every leveled line, capped in size with one previous file kept.
TEST(LogFile, TakesLeveledLinesAndKeepsOnePreviousFile) {
    TempDir td;
    set_log_file("log.txt", 200);
    for (int i = 0; i < 10; ++i) log_line(4, "line " + std::to_string(i) + std::string(40, '.'));
    // An empty name turns the file off, so the next line reaches only the terminal.
    set_log_file("", 0);
    log_line(4, "not in the file");
    const std::string now = read_file(td.dir / "log.txt");
    const std::string before = read_file(td.dir / "log.txt.1");
    EXPECT_LE(now.size(), 200u);
    EXPECT_LE(before.size(), 200u);
    EXPECT_NE(now.find(" WRN line 9...."), std::string::npos) << now;
    EXPECT_NE(before.find(" WRN line 7...."), std::string::npos) << before;
    // Lines in the file end in a bare newline, unlike the CR LF of terminal lines.
    EXPECT_EQ(now.find('\r'), std::string::npos);
    EXPECT_EQ(now.find("not in the file"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(td.dir), fs::directory_iterator()), 2);
}

TEST(CallExternalProg, CapturesOutputAndStatus) {
    std::vector<std::string> out{"stale"};
    // The command's exit status is returned, and the old contents of out are replaced by one entry
    // per output line.
    EXPECT_EQ(call_external_prog(7, "printf 'a\\nb\\n'; exit 3", out), 3);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));

    // Large outputs are captured completely.
    EXPECT_EQ(call_external_prog(7, "seq 1 20000", out), 0);
    ASSERT_EQ(out.size(), 20000u);
    EXPECT_EQ(out.back(), "20000");

    // Standard error is not captured.
    EXPECT_EQ(call_external_prog(7, "echo err 1>&2; echo ok", out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"ok"}));
}

TEST(CallExternalProg, SilentPgrepWithoutMatch) {
    std::vector<std::string> out;
    testing::internal::CaptureStdout();
    // pgrep exits with 1 when nothing matches; at level 7 neither that status nor anything else
    // reaches standard output.
    EXPECT_EQ(call_external_prog(7, "pgrep zz-no-such-process-zz", out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CallExternalProg, EmptyCommandLogsErrorAndKeepsList) {
    std::vector<std::string> out{"kept"};
    testing::internal::CaptureStdout();
    // At level 4 an empty command is logged as ERR, -1 is returned and out is left untouched.
    EXPECT_EQ(call_external_prog(4, "", out), -1);
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, (std::vector<std::string>{"kept"}));
    ASSERT_GE(logged.size(), 20u);
    // The first 19 characters are the date and time stamp, which vary; the rest is fixed.
    EXPECT_EQ(logged.substr(19), " ERR call_external_prog: empty cmdline \r\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(call_external_prog(7, "", out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CallExternalProg, FailureLogsCommandAndOutputAtLevel) {
    std::vector<std::string> out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call_external_prog(4, "echo boom; exit 2", out), 2);
    std::string logged = testing::internal::GetCapturedStdout();
    // A nonzero status logs the command and then each line of its output, both at the caller's
    // level (4 prints as WRN).
    EXPECT_NE(logged.find(" WRN call_external_prog: echo boom; exit 2\r\n"), std::string::npos);
    EXPECT_NE(logged.find(" WRN boom\r\n"), std::string::npos);
}
