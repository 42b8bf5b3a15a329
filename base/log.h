#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmord {

// Appends one line (and a line feed) to Program_dir + file_name. Never fails the caller.
void append_log_line(const std::string& line, const std::string& file_name);

// "YYYY-MM-DD hh:mm:ss TAG text\r\n" on standard output, and also in the log file when one is
// set (daemon mode, where standard output is /dev/null).
void log_line(int32_t level, const std::string& text);

// A line an operator must see: with the service log's time stamp in log_service.txt, and through
// log_line on standard output (the journal) or, in daemon mode, in the daemon's log file.
void service_log_line(int32_t level, const std::string& text);

// From now on log_line also appends its lines to Program_dir + file_name (UTF-8, as on standard
// output). When the file would grow past max_bytes it becomes file_name + ".1" (replacing the
// one before) and a new file starts. An empty name stops it.
void set_log_file(const std::string& file_name, size_t max_bytes);
inline constexpr const char* kDaemonLogFile = "log_velmord.txt";
inline constexpr size_t kDaemonLogFileMax = 1024 * 1024;
void log_lines(int32_t level, const std::vector<std::string>& lines);
const char* log_level_tag(int32_t level);
std::string format_log_line(std::chrono::system_clock::time_point t, int32_t level,
                            const std::string& text);

// Runs "/bin/sh -c command_line", fills output with its standard output split into lines and
// returns the exit status; -1 for an empty command line. Level 7 logs nothing.
int32_t call_external_prog(int32_t level, const std::string& command_line,
                           std::vector<std::string>& output);

// Time stamp of the service log: "d-m-yy hh:mm:ss", or "d-m-yy" alone at exactly 00:00:00.
std::string service_log_stamp(std::chrono::system_clock::time_point t);
// Time stamp of the thread logs: "dd.mm.yyyy hh:nn:ss.zzz".
std::string thread_log_stamp(std::chrono::system_clock::time_point t);

}  // namespace velmord
