/*
 * Writes the program's log lines. log_line stamps a line, converts its text to UTF-8 and puts it
 * on standard output. Once set_log_file has named a file, log_line also writes to that
 * size-limited file under Program_dir, which rotates to a single ".1" copy. append_log_line and
 * service_log_line append to fixed files with no rotation and no conversion. One LogFile, guarded
 * by its mutex, holds the file name and limit shared by set_log_file and every writing thread.
 * call_external_prog runs a shell command, collects its standard output as lines and logs them
 * through log_line when the command fails.
 */
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/cp1251.h"
#include "base/paths.h"

extern char** environ;

namespace velmord {

namespace {

std::tm local_tm(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tmv{};
    localtime_r(&tt, &tmv);
    return tmv;
}

}  // namespace

void append_log_line(const std::string& line, const std::string& file_name) {
    std::string path = paths().Program_dir + file_name;
    // The file is opened and closed for each line, so a file moved or deleted meanwhile is simply
    // created again. O_APPEND puts each write at the current end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string data = line;
    data.push_back('\n');
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A write interrupted by a signal is retried. Any other error drops the rest of the
            // line without a report.
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

const char* log_level_tag(int32_t level) {
    switch (level) {
        case 1:
            return "DBG";
        case 2:
            return "INF";
        case 3:
            return "SUC";
        case 4:
            return "WRN";
        case 5:
            return "ERR";
        case 6:
            return "URG";
        default:
            // Unknown levels get three spaces so the text after the tag stays in the same column.
            return "   ";
    }
}

std::string format_log_line(std::chrono::system_clock::time_point t, int32_t level,
                            const std::string& text) {
    std::tm tmv = local_tm(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    std::string out = buf;
    out += ' ';
    out += log_level_tag(level);
    out += ' ';
    out += text;
    out += "\r\n";
    return out;
}

namespace {

struct LogFile {
    std::mutex mu;
    std::string name;
    size_t max_bytes = 0;
};

LogFile& log_file() {
    static LogFile* f = new LogFile;  // lines may come from threads still running at exit
    return *f;
}

void write_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Appends one line to the log file, moving a full file aside first. Errors are swallowed.
void append_to_log_file(const std::string& line) {
    LogFile& f = log_file();
    // The lock covers the size check, rename and write together, so two threads cannot both rotate
    // the file or mix their lines.
    std::lock_guard<std::mutex> g(f.mu);
    if (f.name.empty()) return;
    const std::string path = paths().Program_dir + f.name;
    struct stat st {};
    // When the file exists and this line would take it past max_bytes, the file is first renamed
    // to ".1", replacing any earlier one. For example, with a limit of 1048576, a 1048500-byte
    // file and a 100-byte line, the line starts a new file. A missing file skips the rename, and a
    // line longer than the limit is still written whole.
    if (::stat(path.c_str(), &st) == 0 &&
        static_cast<size_t>(st.st_size) + line.size() > f.max_bytes)
        ::rename(path.c_str(), (path + ".1").c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

}  // namespace

void set_log_file(const std::string& file_name, size_t max_bytes) {
    LogFile& f = log_file();
    std::lock_guard<std::mutex> g(f.mu);
    // An empty name makes append_to_log_file return at once, which turns the file off.
    f.name = file_name;
    f.max_bytes = max_bytes;
}

void log_line(int32_t level, const std::string& text) {
    // Standard output goes to a terminal or the journal, both UTF-8; names and texts of the
    // configuration are Windows-1251 bytes, converted here (the other log files keep their
    // bytes; the daemon's log file takes these lines as they are, with a plain line feed).
    std::string line =
        format_log_line(std::chrono::system_clock::now(), level, utf8_for_display(text));
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Under systemd standard output is a pipe and fully buffered: a line must reach the journal
    // when it is written, not when a buffer fills or the service ends.
    std::fflush(stdout);
    // format_log_line ends with "\r\n", so erasing the byte before the last leaves a plain line
    // feed for the file.
    line.erase(line.size() - 2, 1);  // the '\r'
    append_to_log_file(line);
}

void service_log_line(int32_t level, const std::string& text) {
    // The service log keeps the caller's bytes unconverted and uses its own stamp format. The same
    // text then also goes through log_line.
    append_log_line(service_log_stamp(std::chrono::system_clock::now()) + " " + text,
                    "log_service.txt");
    log_line(level, text);
}

void log_lines(int32_t level, const std::vector<std::string>& lines) {
    for (const auto& l : lines) log_line(level, l);
    std::fflush(stdout);
}

namespace {

std::vector<std::string> split_lines(const std::string& buf) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < buf.size()) {
        size_t nl = buf.find('\n', start);
        size_t end = nl == std::string::npos ? buf.size() : nl;
        size_t e = end;
        // One '\r' before each '\n' is dropped, and a final line feed adds no empty line. For
        // example, "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and "b".
        if (e > start && buf[e - 1] == '\r') --e;
        out.emplace_back(buf.substr(start, e - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

int32_t call_external_prog(int32_t level, const std::string& command_line,
                           std::vector<std::string>& output) {
    int32_t status = -1;
    if (command_line.empty()) {
        if (level != 7) log_line(5, "call_external_prog: empty cmdline " + command_line);
        return -1;
    }
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the shell, and the dup2 action gives the shell a copy
    // as descriptor 1 that survives exec. Only standard output is captured; standard error stays
    // the parent's.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        output.clear();
        status = -1;
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        const char* argv[] = {"/bin/sh", "-c", command_line.c_str(), nullptr};
        pid_t pid = -1;
        int rc =
            posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        std::string buf;
        if (rc != 0) {
            status = -1;
        } else {
            // Read until the pipe closes (every writer gone), then reap the shell.
            char chunk[2048];
            // All output is read before waitpid. Waiting first could block for good on a child
            // that fills the pipe and waits for it to drain.
            for (;;) {
                ssize_t n = ::read(fds[0], chunk, sizeof chunk);
                if (n > 0) {
                    buf.append(chunk, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            int ws = 0;
            pid_t w;
            do {
                w = ::waitpid(pid, &ws, 0);
            } while (w < 0 && errno == EINTR);
            if (w < 0) {
                status = -1;
            } else if (WIFEXITED(ws)) {
                status = WEXITSTATUS(ws);
            } else if (WIFSIGNALED(ws)) {
                // Gives a shell-style status for a killed child; for example, SIGKILL (9) gives
                // 137. A child that neither exited nor was signalled leaves status at -1.
                status = 128 + WTERMSIG(ws);
            }
        }
        ::close(fds[0]);
        output = split_lines(buf);
    }
    // Any nonzero status, including the -1 of a failed pipe, spawn or wait, logs the command and
    // its output unless level is 7.
    if (status != 0 && level != 7) {
        log_line(level, "call_external_prog: " + command_line);
        log_lines(level, output);
    }
    return status;
}

std::string service_log_stamp(std::chrono::system_clock::time_point t) {
    std::tm tmv = local_tm(t);
    char buf[48];
    // At exactly midnight the time part is left out. Otherwise day and month are unpadded, and the
    // year is tm_year % 100 printed with two digits.
    if (tmv.tm_hour == 0 && tmv.tm_min == 0 && tmv.tm_sec == 0) {
        std::snprintf(buf, sizeof buf, "%d-%d-%02d", tmv.tm_mday, tmv.tm_mon + 1,
                      tmv.tm_year % 100);
    } else {
        std::snprintf(buf, sizeof buf, "%d-%d-%02d %02d:%02d:%02d", tmv.tm_mday, tmv.tm_mon + 1,
                      tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    return buf;
}

std::string thread_log_stamp(std::chrono::system_clock::time_point t) {
    std::tm tmv = local_tm(t);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // Times before the epoch give a negative remainder. For example, -1 ms gives -1, which is
    // shown as 999.
    if (ms < 0) ms += 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d.%03d", tmv.tm_mday,
                  tmv.tm_mon + 1, tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

}  // namespace velmord
