/*
 * Runs the server's network loop on one thread: one epoll set holds the listening socket, an
 * eventfd for wakes from other threads, a timerfd where epoll_pwait2 is missing, and every
 * accepted client socket, each told apart by the mark stored in its event. Each run_once round
 * waits, lets accept_all and read_from feed bytes into the core's Connection objects, calls the
 * core's tick for its timers, and then sends the output the core reports through serve_touched and
 * flush. Unsent output is kept per socket as a deque of whole buffers. Its byte counts drive
 * update_events, which pauses reading, and bound_output, which closes the heaviest connection when
 * the total runs over the configured bound. A socket and its connection are released together
 * through close_socket, which also keeps the per-address counts.
 */
#include "tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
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

// Used only for the listening socket; accepted sockets get SOCK_NONBLOCK from accept4 instead.
void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The text is the key of per_address_ and appears in logs. An IPv4 client reaching the dual-stack
// IPv6 socket arrives as a v4-mapped address, so its last four bytes are printed as plain IPv4,
// and the same client counts as one address whichever socket took it.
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

// Swapping with a fresh string is what frees the storage, since clear() keeps the capacity;
// buffers up to 256 KiB are kept so the next answers reuse them without allocating.
void release_if_large(std::string& s) {
    if (s.empty() && s.capacity() > 256 * 1024) std::string().swap(s);
}
}  // namespace

// Marks in epoll_event.data for the descriptors that are not sockets.
constexpr uint64_t kWakeMark = ~uint64_t{0};
// Socket descriptors are non-negative ints, so these three values at the top of the 64-bit range
// can never equal a socket's mark.
constexpr uint64_t kListenMark = ~uint64_t{0} - 1;
constexpr uint64_t kTimerMark = ~uint64_t{0} - 2;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#define VELMORD_HAVE_EPOLL_PWAIT2 1
#endif

// The eventfd joins the epoll set before the wake callbacks are installed below, so any wake()
// they cause lands in a watched descriptor.
TcpServer::TcpServer(ServerCore& core) : core_(core) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeMark;
    if (epoll_fd_ >= 0 && wake_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    // epoll_wait counts in milliseconds; epoll_pwait2 (Linux 5.11) takes the exact time. Where
    // it is missing a timer descriptor carries the deadline instead.
    bool pwait2 = false;
#ifdef VELMORD_HAVE_EPOLL_PWAIT2
    // A probe with a zero timeout: on a kernel without the system call it fails with ENOSYS, while
    // any other result, events, zero or another error, shows the call exists and no timer
    // descriptor is needed.
    epoll_event none[1];
    timespec zero{};
    pwait2 = epoll_fd_ >= 0 &&
             (epoll_pwait2(epoll_fd_, none, 1, &zero, nullptr) >= 0 || errno != ENOSYS);
#endif
    if (!pwait2 && epoll_fd_ >= 0) {
        // A one-shot relative timer on the monotonic clock that wait() arms with each round's
        // timeout; ev still asks for EPOLLIN, and only its mark changes.
        timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        ev.data.u64 = kTimerMark;
        if (timer_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev);
    }
    // A long change log wakes this loop, which then hands the changes to their items.
    if (ValueStore* store = core_.value_store()) store->set_wake([this] { wake(); });
    // So does the result of a write answered later.
    core_.set_wake([this] { wake(); });
}

// The wake callbacks capture this, so they are removed before the descriptors they write to are
// closed. Each connection is closed in the core before its socket.
TcpServer::~TcpServer() {
    if (ValueStore* store = core_.value_store()) store->set_wake({});
    core_.set_wake({});
    for (auto& [fd, s] : sockets_) {
        core_.close_connection(s.connection);
        ::close(fd);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (timer_fd_ >= 0) ::close(timer_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// Tries a single IPv6 socket with IPV6_V6ONLY off so it also takes IPv4 clients, and falls back to
// an IPv4-only socket when that one cannot be created or bound. SO_REUSEADDR lets a restart bind
// while old connections on the port linger in TIME_WAIT.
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
    // The backlog holds 64 connections not yet accepted; accept_all takes up to 256 per readiness
    // event.
    if (::listen(fd, 64) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Non-blocking, so accept_all's loop ends with accept4 failing once the queue is empty instead
    // of blocking the thread.
    set_nonblocking(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenMark;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Reads the bound port back, which differs from the argument when port is 0 and the kernel
    // picked one.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_fd_ = fd;
    return true;
}

// Adds 1 to the eventfd counter, which makes it readable and ends a waiting epoll call; several
// wakes before the loop reads it become a single event.
void TcpServer::wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void TcpServer::run(const std::atomic<bool>& running) {
    while (running.load()) run_once(100);
}

// Refusals inside the ten-second window only raise the counter. The next logged line carries the
// count, itself included, and resets it. Example: refusals at 0 s, 3 s and 11 s log the first
// alone, then the third with "(2 refusals)".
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

// At most 256 accepts per call, so a burst of connects cannot keep the loop from the existing
// sockets; epoll is level-triggered, so the listening socket is reported again on the next wait
// while clients still queue.
void TcpServer::accept_all() {
    const ServerConfig& cfg = core_.config();
    for (int n = 0; n < 256; ++n) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        // Turns off Nagle's algorithm, so small answers leave at once instead of waiting for
        // earlier data to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string peer = peer_address(addr);
        // Tells the client why with a UA TCP Error message sent without blocking, then closes. The
        // socket was never registered, so nothing else needs undoing.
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
        // At the limit, the core names a connection that has never carried a session and is older
        // than kGiveWayAge.
        if (core_.connection_count() >= cfg.max_connections) {
            // Full: a connection that has never carried a session gives way, the oldest first.
            uint64_t victim =
                core_.connection_to_give_way(std::chrono::steady_clock::now(), kGiveWayAge, peer);
            int victim_fd = -1;
            for (auto& [vfd, vs] : sockets_)
                if (vs.connection == victim) victim_fd = vfd;
            // 0 means the core found no such connection. A victim without a socket here cannot be
            // closed from this side, so the newcomer is refused in both cases.
            if (victim == 0 || victim_fd < 0) {
                refuse("too many connections");
                continue;
            }
            // The victim's failure reason gets one flush attempt before close_socket releases its
            // socket and connection, which frees a place for the newcomer.
            if (Connection* c = core_.connection(victim))
                c->fail(status::BadTcpServerTooBusy, "connection given up for a newer one");
            flush(sockets_[victim_fd]);
            close_socket(victim_fd);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The descriptor itself is the mark, which wait() uses to find the Socket.
        ev.data.u64 = static_cast<uint64_t>(fd);
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        Socket s;
        s.fd = fd;
        s.peer = peer;
        s.events = EPOLLIN;
        // The core owns the Connection. The Socket keeps its id and a pointer, and the connection
        // keeps the fd as its handle, so serve_touched can map it back to this socket.
        Connection& c = core_.open_connection();
        c.set_peer(peer);
        c.set_handle(fd);
        s.connection = c.id();
        s.conn = &c;
        // Counted only once the socket is registered, which pairs with the decrement in
        // close_socket.
        per_address_[peer]++;
        sockets_.emplace(fd, std::move(s));
    }
}

// Reads at most 16 buffers of 64 KiB per event, so one fast sender cannot hold up a round; data
// left in the socket is reported again by the level-triggered wait. Stops early when the
// connection is closing, or when its unsent output, queued here plus still inside the connection,
// is above output_pause.
void TcpServer::read_from(Socket& s) {
    Connection* c = s.conn;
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
        // EINTR ends this call like EAGAIN does; data still waiting is picked up on a later
        // readiness report.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        c->close_quietly();  // peer closed or error
        return;
    }
}

// Keeps the per-socket count and the total over all sockets moving together. Every change to
// pending_bytes goes through here except in close_socket, which subtracts a socket's remaining
// bytes from the total directly.
void TcpServer::add_pending(Socket& s, ptrdiff_t delta) {
    s.pending_bytes += delta;
    total_pending_ += delta;
}

// Example with output_pause at 1 MiB: 0 pending bytes gives EPOLLIN, 10 KiB gives EPOLLIN and
// EPOLLOUT, and 2 MiB gives EPOLLOUT alone, so the socket is not read until the client takes its
// answers. epoll_ctl runs only when the set changes.
void TcpServer::update_events(Socket& s) {
    uint32_t want = s.pending_bytes > core_.config().output_pause ? 0u : uint32_t{EPOLLIN};
    if (s.pending_bytes) want |= EPOLLOUT;
    if (want == s.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = static_cast<uint64_t>(s.fd);
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s.fd, &ev);
    s.events = want;
}

// The connection's output is moved whole to the back of the deque by swapping it with a new empty
// entry, so no bytes are copied and the connection starts its next answers in an empty buffer.
// Then up to 32 buffers go out per sendmsg until the kernel takes no more or nothing is left.
void TcpServer::flush(Socket& s) {
    Connection* c = s.conn;
    if (c && !c->output().empty()) {
        s.pending.emplace_back().swap(c->output());
        add_pending(s, static_cast<ptrdiff_t>(s.pending.back().size()));
    }
    constexpr size_t kMaxIov = 32;
    while (s.pending_bytes > 0) {
        iovec iov[kMaxIov];
        size_t n = 0;
        for (auto it = s.pending.begin(); it != s.pending.end() && n < kMaxIov; ++it, ++n) {
            // Only the front buffer can be partly sent; its first pending_front bytes are skipped.
            size_t skip = n == 0 ? s.pending_front : 0;
            iov[n].iov_base = it->data() + skip;
            iov[n].iov_len = it->size() - skip;
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        ssize_t sent = ::sendmsg(s.fd, &m, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        // Any other failure closes the connection quietly and drops its unsent bytes from both
        // counts.
        if (sent <= 0) {
            if (c) c->close_quietly();
            add_pending(s, -static_cast<ptrdiff_t>(s.pending_bytes));
            s.drop_pending();
            return;
        }
        // Walks the sent count over the buffers: each fully sent buffer is popped, and the one the
        // count ends inside keeps an offset. Example: buffers of 100 and 50 bytes with
        // pending_front 30 and 90 bytes sent: the first buffer's remaining 70 bytes are gone, and
        // the second gets pending_front 20.
        auto left = static_cast<size_t>(sent);
        add_pending(s, -static_cast<ptrdiff_t>(left));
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
                // Reached only when the connection's own buffer is empty and smaller, so no queued
                // answer is overwritten, and the larger capacity is kept, up to 256 KiB.
                front.clear();
                c->output().swap(front);
            }
            s.pending.pop_front();
        }
    }
    if (c) release_if_large(c->output());
    // Reading has already stopped at output_pause. A client whose unsent bytes still exceed
    // output_drop after this send is closed.
    if (s.pending_bytes > core_.config().output_drop && c) {
        core_.log("connection from " + s.peer + " closed: it does not read its answers");
        c->close_quietly();
    }
    update_events(s);
}

// Each pass closes the socket with the most unsent bytes among those not already closing, and
// removes its bytes at once. Example with a 10 MiB bound and sockets holding 8, 3 and 1 MiB: the 8
// MiB socket is closed, and the remaining 4 MiB pass.
void TcpServer::bound_output() {
    const ServerConfig& cfg = core_.config();
    while (total_pending_ > cfg.max_pending_output) {
        Socket* biggest = nullptr;
        for (auto& [fd, s] : sockets_) {
            if (s.conn && s.conn->closing()) continue;
            if (!biggest || s.pending_bytes > biggest->pending_bytes) biggest = &s;
        }
        if (!biggest || biggest->pending_bytes == 0) break;
        core_.log("connection from " + biggest->peer +
                  " closed: unsent answers over the limit of all connections");
        if (biggest->conn) biggest->conn->close_quietly();
        add_pending(*biggest, -static_cast<ptrdiff_t>(biggest->pending_bytes));
        biggest->drop_pending();
    }
    // pending_output_ is atomic, so other threads can read this figure through pending_output().
    const size_t total = total_pending_;
    pending_output_ = total;
    // After a peak, hand the freed memory back to the system (at most every few seconds).
    output_peak_ = std::max(output_peak_, total + core_.pending_input());
    auto now = std::chrono::steady_clock::now();
    // The peak counts output plus the core's pending input. A trim runs only when a peak above 4
    // MiB has fallen below 1 MiB and five seconds have passed since the last trim; the peak then
    // starts again from zero. malloc_trim(0) asks glibc to return free heap memory to the system.
    if (output_peak_ > 4 * 1024 * 1024 && total + core_.pending_input() < 1024 * 1024 &&
        now - last_trim_ > std::chrono::seconds(5)) {
        malloc_trim(0);
        last_trim_ = now;
        output_peak_ = 0;
    }
}

// Does nothing for an fd already closed. A peer's count is erased at zero, so per_address_ does
// not grow with every client ever seen. The socket's unsent bytes leave the total here directly,
// because the Socket is erased together with them.
void TcpServer::close_socket(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    auto pa = per_address_.find(it->second.peer);
    if (pa != per_address_.end() && --pa->second == 0) per_address_.erase(pa);
    total_pending_ -= it->second.pending_bytes;
    core_.close_connection(it->second.connection);
    ::close(fd);  // leaves the epoll set with it
    sockets_.erase(it);
}

// With epoll_pwait2 the timeout goes in as a timespec; example: 2,500,300 µs becomes 2 s and
// 500,300,000 ns. Events are then dispatched by their mark.
void TcpServer::wait(std::chrono::microseconds timeout) {
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    int n = 0;
    if (timer_fd_ < 0) {
#ifdef VELMORD_HAVE_EPOLL_PWAIT2
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
        ts.tv_nsec = static_cast<long>(timeout.count() % 1000000) * 1000;
        n = epoll_pwait2(epoll_fd_, events, kMaxEvents, &ts, nullptr);
#endif
    } else {
        // The timer carries the exact deadline; a zero wait needs none.
        if (timeout.count() > 0) {
            itimerspec it{};
            it.it_value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
            it.it_value.tv_nsec = static_cast<long>(timeout.count() % 1000000) * 1000;
            timerfd_settime(timer_fd_, 0, &it, nullptr);
            timer_armed_ = true;
        }
        // With the timer armed, the wait itself is unbounded and ends on the timer or on another
        // event; a zero timeout polls without blocking.
        n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout.count() > 0 ? -1 : 0);
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t mark = events[i].data.u64;
        const uint32_t ev = events[i].events;
        if (mark == kWakeMark) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        } else if (mark == kTimerMark) {
            uint64_t v;
            (void)!::read(timer_fd_, &v, sizeof v);
            timer_armed_ = false;
        } else if (mark == kListenMark) {
            accept_all();
        } else {
            auto it = sockets_.find(static_cast<int>(mark));
            if (it == sockets_.end()) continue;  // closed earlier in this round
            Socket& s = it->second;
            // Flushing comes before reading, so room freed in the kernel can lower the pending
            // bytes below the pause before read_from checks them.
            if (ev & EPOLLOUT) flush(s);
            if (ev & EPOLLIN) {
                read_from(s);
            } else if ((ev & (EPOLLHUP | EPOLLERR)) && s.conn) {
                s.conn->close_quietly();  // not reading (paused): nothing more will come
            }
        }
    }
    if (timer_armed_ && n > 0) {
        // Woken by something else: the next round sets the timer afresh.
        itimerspec off{};
        timerfd_settime(timer_fd_, 0, &off, nullptr);
        timer_armed_ = false;
    }
}

void TcpServer::serve_touched() {
    // Flushing may touch a connection again (a failed send closes it): a few passes.
    for (int pass = 0; pass < 4; ++pass) {
        core_.take_touched(touched_);
        if (touched_.empty()) return;
        for (Connection* c : touched_) {
            auto it = sockets_.find(c->handle());
            // The handle maps back to an fd, but the socket must still belong to this connection,
            // since a new client can reuse an fd number after a close.
            if (it == sockets_.end() || it->second.conn != c) continue;
            flush(it->second);
            // A closing connection is released only after its last output has had one send
            // attempt.
            if (c->closing()) close_socket(it->first);
        }
    }
}

// The order matters: the wait handles input, tick runs the core's timers, output is then sent and
// bounded, and sockets closed by the bound are released before the next wait.
void TcpServer::run_once(int max_wait_ms) {
    // Output of the previous round was sent at its end; the wait runs until the core's next
    // deadline, taken then, so it keeps sub-millisecond precision.
    auto timeout =
        std::min<std::chrono::microseconds>(next_wait_, std::chrono::milliseconds(max_wait_ms));
    wait(timeout);
    // The time until the core's next deadline is kept for the next round's wait. max_wait_ms still
    // caps it, so run() rechecks its flag.
    next_wait_ = core_.tick(std::chrono::steady_clock::now());
    serve_touched();
    bound_output();
    serve_touched();  // connections closed for the bound
}

}  // namespace ua
