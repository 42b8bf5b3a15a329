#include "tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ua {

namespace {
// A client that does not read its answers: stop reading its requests above the first
// mark, drop it above the second.
constexpr size_t kPendingPause = 4 * 1024 * 1024;
constexpr size_t kPendingDrop = 64 * 1024 * 1024;

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
}  // namespace

TcpServer::TcpServer(ServerCore& core) : core_(core) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TcpServer::~TcpServer() {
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

void TcpServer::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (core_.connection_count() >= core_.config().max_connections) {
            std::string err = encode_error(status::BadTcpServerTooBusy, "too many connections");
            (void)!::write(fd, err.data(), err.size());
            ::close(fd);
            continue;
        }
        Socket s;
        s.fd = fd;
        s.connection = core_.open_connection().id();
        sockets_.emplace(fd, std::move(s));
    }
}

void TcpServer::read_from(Socket& s) {
    Connection* c = core_.connection(s.connection);
    char buf[65536];
    for (int rounds = 0; rounds < 16 && c && !c->closing(); ++rounds) {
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
        if (s.pending.empty())
            s.pending.swap(c->output());
        else {
            s.pending += c->output();
            c->output().clear();
        }
    }
    while (!s.pending.empty()) {
        ssize_t n = ::send(s.fd, s.pending.data(), s.pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            s.pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (c) c->close_quietly();
        s.pending.clear();
        return;
    }
    if (s.pending.size() > kPendingDrop && c) c->close_quietly();
}

void TcpServer::close_socket(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    core_.close_connection(it->second.connection);
    ::close(fd);
    sockets_.erase(it);
}

void TcpServer::run_once(int max_wait_ms) {
    auto wait = core_.tick(std::chrono::steady_clock::now());
    for (auto& [fd, s] : sockets_) flush(s);
    int timeout = static_cast<int>(std::min<int64_t>(wait.count(), max_wait_ms));

    std::vector<pollfd> fds;
    fds.reserve(sockets_.size() + 2);
    if (wake_fd_ >= 0) fds.push_back({wake_fd_, POLLIN, 0});
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& [fd, s] : sockets_) {
        short events = s.pending.size() > kPendingPause ? 0 : POLLIN;
        if (!s.pending.empty()) events |= POLLOUT;
        fds.push_back({fd, events, 0});
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc > 0) {
        for (const pollfd& p : fds) {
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
    core_.tick(std::chrono::steady_clock::now());
    std::vector<int> to_close;
    for (auto& [fd, s] : sockets_) {
        flush(s);
        Connection* c = core_.connection(s.connection);
        if (!c || c->closing()) to_close.push_back(fd);
    }
    for (int fd : to_close) close_socket(fd);
}

}  // namespace ua
