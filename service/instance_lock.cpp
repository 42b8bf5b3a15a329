/*
 * Keeps one advisory flock on the lock file in the program directory for the life of the process.
 * take_instance_lock opens the file, locks it without waiting and keeps the descriptor in g_fd.
 * note_instance_owner overwrites the file with this process's id and role, which a refused start
 * reads back to name the holder. release_instance_lock closes the descriptor, and closing it drops
 * the lock.
 */
#include "service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmord {

namespace {

// Descriptor of the held lock, or -1 when none is held.
int g_fd = -1;

std::string read_holder(int fd) {
    char buf[256];
    // Reads at most 255 bytes from offset 0; trailing newlines are cut so the note fits inside the
    // message's parentheses.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::string();
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

bool take_instance_lock(const std::string& dir, std::string& message) {
    message.clear();
    // A second call while the lock is held succeeds without reopening the file.
    if (g_fd >= 0) return true;
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    const std::string path = base + kInstanceLockFile;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        message = "cannot open the lock file " + path + ": " + std::strerror(errno) +
                  "; starting without protection against a second service";
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            const std::string holder = read_holder(fd);
            message = "another velmord service runs from " + base +
                      (holder.empty() ? std::string() : " (" + holder + ")") + ", holding " +
                      path + "; not starting a second one";
        } else {
            message = "cannot lock " + path + ": " + std::strerror(err);
        }
        close(fd);
        return false;
    }
    g_fd = fd;
    return true;
}

void note_instance_owner(const std::string& role) {
    if (g_fd < 0) return;
    const std::string text = "process " + std::to_string(getpid()) + ", " + role + "\n";
    // The file is truncated first so that a shorter note leaves no tail of an older one.
    if (ftruncate(g_fd, 0) == 0) {
        ssize_t w = pwrite(g_fd, text.data(), text.size(), 0);
        (void)w;  // the lock works without the note; the note only names the holder
    }
}

void release_instance_lock() {
    if (g_fd < 0) return;
    close(g_fd);
    g_fd = -1;
}

}  // namespace velmord
