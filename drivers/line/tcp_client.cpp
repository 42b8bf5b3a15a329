/*
 * Implements the blocking client on a non-blocking socket. Every wait goes through wait_fd, which
 * polls in slices of at most 100 ms so that the cancel flag is checked between slices, and a set
 * flag ends the wait with TcpError. connect tries each resolved address in turn and keeps the
 * first one that connects within the connect time-out. read_byte serves bytes from the in_ buffer
 * and refills it with a single recv of up to 4096 bytes once it is used up. close_io drops only
 * the socket while disconnect also drops buffered bytes, so connected() and waiting() still count
 * bytes received before the peer closed.
 */
#include "drivers/line/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velmord {

namespace {
// Once the owner sets the stop flag, a running wait notices it after at most this long.
constexpr int32_t kWaitSliceMs = 100;  // how often a wait looks at the stop flag

// Measured on the monotonic clock, so changes to the wall clock neither stretch nor cut a wait.
int64_t ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}
}  // namespace

TcpClient::TcpClient(std::string host, uint16_t port, int32_t read_timeout_ms,
                     int32_t connect_timeout_ms)
    : host_(std::move(host)),
      port_(port),
      read_timeout_ms_(read_timeout_ms),
      connect_timeout_ms_(connect_timeout_ms) {}

TcpClient::~TcpClient() {
    disconnect();
}

// The deadline is counted from t0, so retries after EINTR do not restart it. Each poll waits the
// smaller of the time left and one slice: a 250 ms time-out polls 100, 100 and 50 ms, then makes
// one last 0 ms poll before returning false. A time-out of 0 or less makes a single poll that does
// not wait.
bool TcpClient::wait_fd(short events, int32_t timeout_ms) {
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled()) throw TcpError("cancelled");
        int64_t left = timeout_ms - ms_since(t0);
        if (left < 0) left = 0;
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) throw TcpError(std::string("poll: ") + std::strerror(errno));
        // Reached only after a poll with no wait has found nothing, so readiness that arrives
        // right at the deadline still counts.
        if (left == 0) return false;
    }
}

void TcpClient::connect() {
    // Dropping the old connection also clears its buffered bytes, so stale bytes cannot be read as
    // a reply on the new connection.
    disconnect();
    addrinfo hints{};
    // AF_UNSPEC lets the host resolve to IPv4 or IPv6 addresses; they are tried in the order
    // returned.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port_text = std::to_string(port_);
    int gai = ::getaddrinfo(host_.c_str(), port_text.c_str(), &hints, &res);
    if (gai != 0 || !res) throw TcpError(std::string("resolve: ") + gai_strerror(gai));
    // Holds the reason for the latest failed address; when every address fails, the final error
    // names it.
    std::string last_error = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        // Turning Nagle off sends short request frames at once instead of holding them back to
        // coalesce; a failure of setsockopt is ignored.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno != EINPROGRESS) {
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // The connect is still in progress. fd_ is set only for the wait, because wait_fd polls
        // fd_. It is cleared afterwards, so a failed attempt never leaves fd_ on a closed socket.
        if (r != 0) {
            fd_ = fd;
            bool ready = false;
            // A cancel or a poll error ends the whole call: this socket is closed, the address
            // list is freed and the TcpError is passed on, with no further address tried.
            try {
                ready = wait_fd(POLLOUT, connect_timeout_ms_);
            } catch (...) {
                ::close(fd);
                fd_ = -1;
                ::freeaddrinfo(res);
                throw;
            }
            fd_ = -1;
            int err = 0;
            socklen_t len = sizeof err;
            if (!ready) {
                last_error = "connect time-out";
                ::close(fd);
                continue;
            }
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_error = std::strerror(err);
                ::close(fd);
                continue;
            }
        }
        fd_ = fd;
        ::freeaddrinfo(res);
        return;
    }
    ::freeaddrinfo(res);
    throw TcpError("connect " + host_ + ":" + port_text + ": " + last_error);
}

// Unread buffered bytes count as connected even without a socket. Otherwise a one-byte peek that
// does not wait decides: data or EAGAIN means the connection is alive, while 0 (an orderly close)
// or another error means it has gone.
bool TcpClient::connected() {
    if (in_pos_ < in_.size()) return true;
    if (fd_ < 0) return false;
    char c;
    ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return true;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    close_io();  // the peer closed or the connection failed
    return false;
}

void TcpClient::close_io() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TcpClient::disconnect() {
    close_io();
    in_.clear();
    in_pos_ = 0;
}

// MSG_NOSIGNAL makes a broken connection come back as an error instead of raising SIGPIPE. A
// partial send continues from where it stopped, and a full send buffer is waited on for up to the
// read time-out.
void TcpClient::write(const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        if (fd_ < 0) throw TcpError("not connected");
        ssize_t r = ::send(fd_, data + done, length - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_fd(POLLOUT, read_timeout_ms_)) throw TcpError("write time-out");
            continue;
        }
        std::string e = std::strerror(errno);
        // The socket is closed before throwing, so has_io() turns false after a hard write error.
        close_io();
        throw TcpError("write: " + e);
    }
}

// Buffered bytes are returned first, and the socket is read only once in_ is used up. The read
// time-out covers the whole wait for the next chunk, measured from t0, so each EAGAIN retry gets
// only the time that is left.
uint8_t TcpClient::read_byte() {
    if (in_pos_ >= in_.size()) {
        in_.clear();
        in_pos_ = 0;
        if (fd_ < 0) throw TcpError("not connected");
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            char chunk[4096];
            ssize_t r = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (r > 0) {
                in_.assign(chunk, static_cast<size_t>(r));
                break;
            }
            // A zero-byte recv means the peer closed the connection in order.
            if (r == 0) {
                close_io();
                throw TcpError("connection closed by peer");
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                std::string e = std::strerror(errno);
                close_io();
                throw TcpError("read: " + e);
            }
            int64_t left = read_timeout_ms_ - ms_since(t0);
            if (left <= 0 || !wait_fd(POLLIN, static_cast<int32_t>(left)))
                throw TcpError("read time-out");
        }
    }
    return static_cast<uint8_t>(in_[in_pos_++]);
}

// Counts the buffered bytes plus whatever recv returns without waiting. At most 64 reads of 4096
// bytes are made, so one call takes no more than 262144 bytes from the socket.
size_t TcpClient::discard_input() {
    size_t dropped = in_.size() - in_pos_;
    in_.clear();
    in_pos_ = 0;
    // Bounded: a peer that floods the line cannot keep the caller here.
    for (int round = 0; fd_ >= 0 && round < 64; ++round) {
        char chunk[4096];
        ssize_t r = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r > 0) {
            dropped += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) close_io();  // the peer has closed: the next read reports it as usual
        break;
    }
    return dropped;
}

// FIONREAD gives the number of bytes queued in the kernel; if the ioctl fails, nothing is counted
// as queued.
size_t TcpClient::waiting() {
    size_t n = in_.size() - in_pos_;
    if (fd_ >= 0) {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) n += static_cast<size_t>(queued);
    }
    return n;
}

}  // namespace velmord
