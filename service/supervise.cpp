/*
 * Finds running copies of this program by the executable each one runs, and keeps a heartbeat
 * block in named shared memory that one service process renews and a watchdog process reads. A
 * process is identified by its pid together with its start time from /proc/<pid>/stat, so a pid
 * that a new process reused after the service ended is not taken for the service. The service
 * calls claim() once and then beat() from its loop, while the watchdog maps the same block through
 * its own Heartbeat and calls stale_service(). The block's fields are atomics because both
 * processes read and write them without a lock.
 */
#include "service/supervise.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace velmord {

namespace {

std::string read_link(const std::string& path) {
    char buf[4096];
    // One byte of the buffer is held back, and the length readlink returns is used as it is, since
    // readlink adds no terminator; 0 or -1 (process gone, no permission) gives an empty string.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string s(buf, static_cast<size_t>(n));
    // The kernel adds this suffix when the running file was unlinked or replaced, so
    // "/opt/x/velmord (deleted)" becomes "/opt/x/velmord" and matches the current path; the strict
    // size check keeps a path that is only the suffix.
    static const std::string kDeleted = " (deleted)";
    if (s.size() > kDeleted.size() &&
        s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        s.resize(s.size() - kDeleted.size());
    return s;
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is the same for every process on the host, so a beat stamped by one process
    // can be aged by another; for example, 3 s and 500 ns gives 3000000500.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

std::string process_executable(pid_t pid) {
    return read_link("/proc/" + std::to_string(pid) + "/exe");
}

std::string own_executable() {
    return read_link("/proc/self/exe");
}

std::vector<pid_t> program_processes(const std::string& exe) {
    std::vector<pid_t> out;
    if (exe.empty()) return out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        // Only names made entirely of digits, with a nonzero first digit, are process directories;
        // entries such as self, net or sys are skipped.
        if (*n < '1' || *n > '9' || std::strspn(n, "0123456789") != std::strlen(n)) continue;
        pid_t pid = static_cast<pid_t>(std::atol(n));
        // A process that ends during the scan, or that belongs to another user, gives an empty
        // path and is left out.
        if (process_executable(pid) == exe) out.push_back(pid);
    }
    ::closedir(d);
    // readdir returns entries in no set order, so the ids are sorted to give an ascending list.
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t process_start_time(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return 0;
    char buf[1024];
    // At most 1023 bytes are read, so the terminator always fits.
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name in parentheses may hold blanks: count fields after its closing one.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    ++p;
    // Field 3 (state) follows; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != '\0' && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    // When the line ends before field 22, p rests on the terminator and strtoull returns 0, the
    // same value as for a missing process.
    return std::strtoull(p, nullptr, 10);
}

struct HeartbeatBlock {
    std::atomic<int32_t> pid;
    std::atomic<uint64_t> start_time;
    std::atomic<int64_t> beat_ns;  // CLOCK_MONOTONIC, the same clock for every process
};

std::string heartbeat_name(const std::string& exe) {
    // FNV-1a of the path: one block per installed copy, whatever the length of its path.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : exe) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "/velmord-heartbeat-%016llx",
                  static_cast<unsigned long long>(h));
    return buf;
}

Heartbeat::Heartbeat(const std::string& exe) {
    if (exe.empty()) return;
    // Every process that passes the same executable path opens the same object, so the service and
    // the watchdog meet in one block; O_CREAT lets whichever starts first create it.
    int fd = ::shm_open(heartbeat_name(exe).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    // A new object has size 0 and is grown to one block; an object already at least that size is
    // left alone, so a block in use is never cut.
    if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(sizeof(HeartbeatBlock)) &&
                                  ::ftruncate(fd, sizeof(HeartbeatBlock)) != 0)) {
        ::close(fd);
        return;
    }
    void* p = ::mmap(nullptr, sizeof(HeartbeatBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return;
    // A fresh object reads as zeros, which is a block nobody has claimed.
    block_ = static_cast<HeartbeatBlock*>(p);
}

Heartbeat::~Heartbeat() {
    if (block_ != nullptr) ::munmap(block_, sizeof(HeartbeatBlock));
}

void Heartbeat::claim() {
    if (block_ == nullptr) return;
    // The stamp and the start time are stored before the pid, so a watchdog that loads the new pid
    // also finds this process's beat and not the previous owner's.
    block_->beat_ns = monotonic_ns();
    block_->start_time = process_start_time(::getpid());
    block_->pid = ::getpid();
}

void Heartbeat::beat() {
    if (block_ == nullptr) return;
    // When the block names another pid, or none yet, this process takes it over through claim()
    // instead of only renewing the stamp.
    if (block_->pid.load() != ::getpid()) {
        claim();
        return;
    }
    block_->beat_ns = monotonic_ns();
}

pid_t Heartbeat::stale_service(const std::string& exe, std::chrono::milliseconds limit) const {
    if (block_ == nullptr) return 0;
    pid_t pid = block_->pid.load();
    // Pid 0 means the block was never claimed, since a fresh object is all zeros; the watchdog
    // never reports its own process.
    if (pid <= 0 || pid == ::getpid()) return 0;
    int64_t age_ns = monotonic_ns() - block_->beat_ns.load();
    // A beat no older than limit is healthy: a limit of 5000 ms is 5000000000 ns, so an age of
    // 4900000000 ns returns 0.
    if (age_ns <= std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()) return 0;
    // The pid must still be the service that wrote the block.
    if (process_executable(pid) != exe) return 0;
    // A different start time means the pid now belongs to a process started after the service
    // ended, so the block counts as abandoned.
    if (process_start_time(pid) != block_->start_time.load()) return 0;
    return pid;
}

}  // namespace velmord
