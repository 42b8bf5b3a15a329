/*
 * Builds the real-device fixtures that the line tests drive from the far end, and each read helper
 * waits at most the given milliseconds and returns whatever arrived, or an empty string. A test
 * writes and reads the master side of `Pty` while the code under test opens the slave by path.
 * `Listener` binds the loopback address and reports the port actually bound, so a client can dial
 * it before `accept_one`. `TempDir` lives only as long as its object, and `read_file` and
 * `split_lines` turn produced files into comparable lines.
 */
#pragma once
// Small real-line fixtures for the line tests: a pseudo-terminal pair, a loopback TCP listener and
// a scratch program directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmord::testing {

// Each int is narrowed to one char, so values 0..255 become raw bytes: {0x5A, 0xBB} gives a
// two-byte string, and embedded 0x00 bytes are kept.
inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// A pty pair; the code under test opens slave_path itself.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    Pty() {
        char name[256];
        // If openpty fails, slave_path stays empty and both descriptors stay -1, so the destructor
        // closes nothing.
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) slave_path = name;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    void write_master(const std::string& s) const {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = ::write(master, s.data() + done, s.size() - done);
            // A short write is resumed from `done`; an error or a zero-byte write stops the loop
            // and drops the rest.
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
    }
    // Everything that arrives within wait_ms.
    std::string read_master(int wait_ms) const {
        std::string out;
        // The deadline is fixed once, and each poll waits only for the time left, so the whole
        // call lasts about wait_ms unless a read fails first; it never returns early just because
        // data arrived.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[512];
            ssize_t r = ::read(master, buf, sizeof buf);
            // Once the slave side is closed, a read on the master fails and the loop ends with
            // what was read so far.
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
};

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int want_port = 0) { open(want_port); }
    ~Listener() { close(); }
    bool open(int want_port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the kernel for an ephemeral port; getsockname below reads the chosen number
        // back into `port`.
        a.sin_port = htons(static_cast<uint16_t>(want_port));
        // On bind failure `port` stays 0 and `fd` stays open until close() or the destructor.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return true;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Accepts one connection within wait_ms; -1 when none came.
    int accept_one(int wait_ms) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

inline std::string read_some(int fd, int wait_ms) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    // Only one read is made, so a reply split across two sends may come back as just its first
    // part; at most 1024 bytes are returned.
    if (::poll(&p, 1, wait_ms) <= 0) return out;
    char buf[1024];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) out.assign(buf, static_cast<size_t>(r));
    return out;
}

inline void write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t r = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "velmord-line-XXXXXX").string();
        // mkdtemp rewrites the X characters in place, so it needs a writable, NUL-terminated copy;
        // on failure `path` stays empty.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing, even when the path is empty
        // or already gone.
        std::filesystem::remove_all(path, ec);
    }
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            // A CR just before LF is dropped, so CRLF and LF files split the same way.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // A final line without a newline is kept, while a trailing newline adds no empty entry:
    // "a\n\nb" gives {"a", "", "b"}, but "a\n" gives {"a"}.
    if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace velmord::testing
