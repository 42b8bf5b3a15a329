// Plain loopback sockets for the tests that send what no client would (broken chunks, idle
// connections) and for watching a connection being closed by the server. Everything well
// formed goes through ua::Client.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "client.h"
#include "tcp_transport.h"

namespace ua::test {

// A TCP connection to 127.0.0.1:port (from `source` of 127.0.0.0/8 when given); -1 on failure.
inline int connect_raw(uint16_t port, const char* source = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, source, &b.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Owns a raw socket.
struct RawSocket {
    int fd = -1;
    RawSocket() = default;
    explicit RawSocket(int f) : fd(f) {}
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
};

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// True when the server closes the connection within the time (whatever it sends first).
inline bool closed_by_server(int fd, int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

// The client's connection closed by the server (the client is not used afterwards).
inline bool closed_by_server(Client& c, int timeout_ms = 3000) {
    return c.native_handle() >= 0 ? closed_by_server(c.native_handle(), timeout_ms) : true;
}

// Chunks of `message` on the client's channel (request id `request_id`), only the first
// `count` of them put on the wire: a request that never ends. The body must need more chunks.
inline void send_unfinished(Client& c, uint32_t request_id, std::string_view message,
                            size_t count) {
    std::string chunks = c.channel().encode_symmetric("MSG", request_id, message);
    size_t off = 0;
    for (size_t i = 0; i < count && off + 8 <= chunks.size(); ++i) {
        uint32_t size = parse_header(reinterpret_cast<const uint8_t*>(chunks.data() + off)).size;
        send_all(c.native_handle(), std::string_view(chunks).substr(off, size));
        off += size;
    }
}

}  // namespace ua::test
