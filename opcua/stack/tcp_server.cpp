#include "tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ua {

namespace {
// A newcomer at the connection limit may push out a connection that has never carried a
// session (ServerCore::connection_to_give_way), not one that began its set-up a moment ago.
constexpr std::chrono::milliseconds kGiveWayAge(200);

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string peer_address(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    }
    return text;
}

void release_if_large(std::string& s) {
    if (s.empty() && s.capacity() > 256 * 1024) std::string().swap(s);
}
}  // namespace

TcpServer::TcpServer(ServerCore& core) : core_(core) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A long change log wakes this loop, which then hands the changes to their items.
    if (ValueStore* store = core_.value_store()) store->set_wake([this] { wake(); });
}

TcpServer::~TcpServer() {
    if (ValueStore* store = core_.value_store()) store->set_wake({});
    for (auto& [fd, s] : sockets_) {
        core_.close_connection(s.connection);
        ::close(fd);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool TcpServer::listen(uint16_t port, std::string& error) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    bool ok = false;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!ok) ::close(fd);
    }
    if (!ok) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            error = "bind port " + std::to_string(port) + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    if (::listen(fd, 64) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    set_nonblocking(fd);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_fd_ = fd;
    return true;
}

void TcpServer::wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void TcpServer::run(const std::atomic<bool>& running) {
    while (running.load()) run_once(100);
}

void TcpServer::note_refusal(const std::string& what) {
    refusals_++;
    last_refusal_ = what;
    auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_log_ < std::chrono::seconds(10)) return;
    last_refusal_log_ = now;
    core_.log("connection refused at a limit: " + what +
              (refusals_ > 1 ? " (" + std::to_string(refusals_) + " refusals)" : ""));
    refusals_ = 0;
}

void TcpServer::accept_all() {
    const ServerConfig& cfg = core_.config();
    for (int n = 0; n < 256; ++n) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string peer = peer_address(addr);
        auto refuse = [&](const char* reason) {
            std::string err = encode_error(status::BadTcpServerTooBusy, reason);
            (void)!::send(fd, err.data(), err.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            note_refusal(std::string(reason) + " (" + peer + ")");
        };
        // One address cannot take every connection: the others stay reachable.
        if (cfg.max_connections_per_address &&
            per_address_[peer] >= cfg.max_connections_per_address) {
            refuse("too many connections from this address");
            continue;
        }
        if (core_.connection_count() >= cfg.max_connections) {
            // Full: a connection that has never carried a session gives way, the oldest first.
            uint64_t victim =
                core_.connection_to_give_way(std::chrono::steady_clock::now(), kGiveWayAge, peer);
            int victim_fd = -1;
            for (auto& [vfd, vs] : sockets_)
                if (vs.connection == victim) victim_fd = vfd;
            if (victim == 0 || victim_fd < 0) {
                refuse("too many connections");
                continue;
            }
            if (Connection* c = core_.connection(victim))
                c->fail(status::BadTcpServerTooBusy, "connection given up for a newer one");
            flush(sockets_[victim_fd]);
            close_socket(victim_fd);
        }
        Socket s;
        s.fd = fd;
        s.peer = peer;
        Connection& c = core_.open_connection();
        c.set_peer(peer);
        s.connection = c.id();
        per_address_[peer]++;
        sockets_.emplace(fd, std::move(s));
    }
}

void TcpServer::read_from(Socket& s) {
    Connection* c = core_.connection(s.connection);
    const size_t pause = core_.config().output_pause;
    char buf[65536];
    for (int rounds = 0; rounds < 16 && c && !c->closing(); ++rounds) {
        // A client that does not take its answers is not read from until it does.
        if (s.pending_bytes + c->output().size() > pause) return;
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c->receive(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        c->close_quietly();  // peer closed or error
        return;
    }
}

void TcpServer::flush(Socket& s) {
    Connection* c = core_.connection(s.connection);
    if (c && !c->output().empty()) {
        s.pending.emplace_back().swap(c->output());
        s.pending_bytes += s.pending.back().size();
    }
    constexpr size_t kMaxIov = 32;
    while (s.pending_bytes > 0) {
        iovec iov[kMaxIov];
        size_t n = 0;
        for (auto it = s.pending.begin(); it != s.pending.end() && n < kMaxIov; ++it, ++n) {
            size_t skip = n == 0 ? s.pending_front : 0;
            iov[n].iov_base = it->data() + skip;
            iov[n].iov_len = it->size() - skip;
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        ssize_t sent = ::sendmsg(s.fd, &m, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (sent <= 0) {
            if (c) c->close_quietly();
            s.drop_pending();
            return;
        }
        auto left = static_cast<size_t>(sent);
        s.pending_bytes -= left;
        while (left > 0) {
            std::string& front = s.pending.front();
            size_t rest = front.size() - s.pending_front;
            if (left < rest) {
                s.pending_front += left;
                break;
            }
            left -= rest;
            s.pending_front = 0;
            // A sent buffer goes back to the connection for its next answers: no allocation
            // per answer in the steady state, and none kept after a large one.
            if (c && c->output().empty() && front.capacity() > c->output().capacity() &&
                front.capacity() <= 256 * 1024) {
                front.clear();
                c->output().swap(front);
            }
            s.pending.pop_front();
        }
    }
    if (c) release_if_large(c->output());
    if (s.pending_bytes > core_.config().output_drop && c) {
        core_.log("connection from " + s.peer + " closed: it does not read its answers");
        c->close_quietly();
    }
}

void TcpServer::bound_output() {
    const ServerConfig& cfg = core_.config();
    size_t total = 0;
    for (auto& [fd, s] : sockets_) total += s.pending_bytes;
    while (total > cfg.max_pending_output) {
        Socket* biggest = nullptr;
        for (auto& [fd, s] : sockets_) {
            Connection* c = core_.connection(s.connection);
            if (c && c->closing()) continue;
            if (!biggest || s.pending_bytes > biggest->pending_bytes) biggest = &s;
        }
        if (!biggest || biggest->pending_bytes == 0) break;
        total -= biggest->pending_bytes;
        core_.log("connection from " + biggest->peer +
                  " closed: unsent answers over the limit of all connections");
        if (Connection* c = core_.connection(biggest->connection)) c->close_quietly();
        biggest->drop_pending();
    }
    pending_output_ = total;
    // After a peak, hand the freed memory back to the system (at most every few seconds).
    output_peak_ = std::max(output_peak_, total + core_.pending_input());
    auto now = std::chrono::steady_clock::now();
    if (output_peak_ > 4 * 1024 * 1024 && total + core_.pending_input() < 1024 * 1024 &&
        now - last_trim_ > std::chrono::seconds(5)) {
        malloc_trim(0);
        last_trim_ = now;
        output_peak_ = 0;
    }
}

void TcpServer::close_socket(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    auto pa = per_address_.find(it->second.peer);
    if (pa != per_address_.end() && --pa->second == 0) per_address_.erase(pa);
    core_.close_connection(it->second.connection);
    ::close(fd);
    sockets_.erase(it);
}

void TcpServer::run_once(int max_wait_ms) {
    // Output of the previous round was flushed at its end; the core's next deadline then was
    // taken, so the wait keeps sub-millisecond precision.
    const size_t pause = core_.config().output_pause;
    auto wait =
        std::min<std::chrono::microseconds>(next_wait_, std::chrono::milliseconds(max_wait_ms));
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    timeout.tv_nsec = static_cast<long>(wait.count() % 1000000) * 1000;

    fds_.clear();
    if (wake_fd_ >= 0) fds_.push_back({wake_fd_, POLLIN, 0});
    if (listen_fd_ >= 0) fds_.push_back({listen_fd_, POLLIN, 0});
    for (auto& [fd, s] : sockets_) {
        short events = s.pending_bytes > pause ? 0 : POLLIN;
        if (s.pending_bytes) events |= POLLOUT;
        fds_.push_back({fd, events, 0});
    }
    int rc = ::ppoll(fds_.data(), fds_.size(), &timeout, nullptr);
    if (rc > 0) {
        for (const pollfd& p : fds_) {
            if (!p.revents) continue;
            if (p.fd == wake_fd_) {
                uint64_t v;
                (void)!::read(wake_fd_, &v, sizeof v);
            } else if (p.fd == listen_fd_) {
                accept_all();
            } else {
                auto it = sockets_.find(p.fd);
                if (it == sockets_.end()) continue;
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_from(it->second);
            }
        }
    }
    next_wait_ = core_.tick(std::chrono::steady_clock::now());
    std::vector<int> to_close;
    for (auto& [fd, s] : sockets_) flush(s);
    bound_output();
    for (auto& [fd, s] : sockets_) {
        Connection* c = core_.connection(s.connection);
        if (!c || c->closing()) to_close.push_back(fd);
    }
    for (int fd : to_close) close_socket(fd);
}

}  // namespace ua
