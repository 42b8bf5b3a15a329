/*
 * Sends ICMP echo requests to an IPv4 address and waits, up to a time limit, for the matching
 * reply or ICMP error. The constructor opens a datagram ICMP socket, or a raw one if that is
 * refused, and derives the identifier and starting sequence number from a per-object cookie.
 * `echo` builds and sends one request, then polls until the deadline. Readable packets go to
 * `check_reply` and error-queue events go to `read_error_queue`. Only a packet they mark as
 * matched ends the wait; any other traffic is skipped. `resolve` turns a host name or dotted
 * address into the `in_addr` that `echo` takes.
 */
#include "drivers/ping/icmp_echo.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace velmord {

namespace {

constexpr size_t kHeaderSize = 8;    // type, code, checksum, identifier, sequence
constexpr size_t kPayloadSize = 48;  // cookie, then filler: 56 bytes of ICMP as ping(8) sends
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as a high
// byte, carries are folded back in, and the result is complemented. For example, the words 0x0800
// and 0x0001 sum to 0x0801, giving 0xF7FE.
uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Identifiers and cookies differ between the echo objects of this process and, with the process
// id and a random start, from those of other processes.
uint64_t next_cookie() {
    // The counter is seeded once per process and advanced atomically, so concurrent calls get
    // different values. The process id is XORed in from bit 40 up.
    static std::atomic<uint64_t> counter{std::random_device{}()};
    return (static_cast<uint64_t>(::getpid()) << 40) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
}

}  // namespace

IcmpSocketUnavailable::IcmpSocketUnavailable(int datagram_errno, int raw_errno)
    : std::system_error(raw_errno, std::generic_category(),
                        std::string("ICMP socket: datagram: ") + std::strerror(datagram_errno) +
                            ", raw"),
      datagram_errno_(datagram_errno),
      raw_errno_(raw_errno) {}

IcmpEcho::IcmpEcho() {
    cookie_ = next_cookie();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ >= 0) {
        kind_ = Kind::datagram;
        int on = 1;
        // Unreachable and TTL-exceeded answers arrive on the error queue.
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    } else {
        // Saved here because the raw `socket` call below overwrites errno. When both calls fail,
        // the exception carries both causes.
        const int datagram_errno = errno;
        fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0) throw IcmpSocketUnavailable(datagram_errno, errno);
        kind_ = Kind::raw;
        // Only echo replies and the errors that can answer a request wake this socket.
        icmp_filter filter{};
        // The filter drops each ICMP type whose bit is set, so inverting these three bits lets
        // only replies, unreachables and TTL-exceeded messages through.
        filter.data = ~((1u << kEchoReply) | (1u << kUnreachable) | (1u << kTimeExceeded));
        ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    // Folds the cookie's low 48 bits into the 16-bit identifier. The top 16 bits give the starting
    // sequence number, which `echo` increments before its first send.
    id_ = static_cast<uint16_t>(cookie_ ^ (cookie_ >> 16) ^ (cookie_ >> 32));
    seq_ = static_cast<uint16_t>(cookie_ >> 48);
}

IcmpEcho::~IcmpEcho() {
    if (fd_ >= 0) ::close(fd_);
}

bool IcmpEcho::resolve(const std::string& host, in_addr& out) {
    // An empty host fails at once. A dotted address is parsed without a lookup; anything else
    // takes the first IPv4 result of `getaddrinfo`.
    if (host.empty()) return false;
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

EchoResult IcmpEcho::check_reply(const uint8_t* data, size_t len, const in_addr& from,
                                 const in_addr& to, bool& matched) const {
    // Anything that is not an answer to the current request returns timeout with `matched` false,
    // so `echo` keeps waiting instead of ending early.
    matched = false;
    if (kind_ == Kind::raw) {
        // A raw socket sees the IP header and every ICMP message of the host.
        if (len < sizeof(iphdr)) return EchoResult::timeout;
        // The IHL field counts 32-bit words; 0x45 gives a 20-byte header, which is skipped before
        // the ICMP header is read.
        const size_t ihl = static_cast<size_t>(data[0] & 0x0F) * 4;
        if (ihl < sizeof(iphdr) || len < ihl + kHeaderSize) return EchoResult::timeout;
        data += ihl;
        len -= ihl;
    }
    if (len < kHeaderSize) return EchoResult::timeout;
    const uint8_t type = data[0];
    if (type == kEchoReply) {
        // A reply must carry the current sequence number and the cookie, and come from the address
        // that was pinged. The identifier is checked only on raw sockets, because a datagram
        // socket replaces it with its own.
        if (get16(data + 6) != seq_ || len < kHeaderSize + sizeof cookie_)
            return EchoResult::timeout;
        if (kind_ == Kind::raw && get16(data + 4) != id_) return EchoResult::timeout;
        if (std::memcmp(data + kHeaderSize, &cookie_, sizeof cookie_) != 0)
            return EchoResult::timeout;
        if (from.s_addr != to.s_addr) return EchoResult::timeout;
        matched = true;
        return EchoResult::reply;
    }
    // Raw sockets receive errors as ordinary packets; datagram sockets get them through the error
    // queue instead.
    if (kind_ == Kind::raw && (type == kUnreachable || type == kTimeExceeded)) {
        // The error quotes the IP header and the first 8 bytes of our request.
        const uint8_t* inner = data + kHeaderSize;
        size_t left = len - kHeaderSize;
        if (left < sizeof(iphdr)) return EchoResult::timeout;
        const size_t ihl = static_cast<size_t>(inner[0] & 0x0F) * 4;
        if (ihl < sizeof(iphdr) || left < ihl + kHeaderSize) return EchoResult::timeout;
        const uint8_t* req = inner + ihl;
        // The quoted inner header must be our echo request with the current identifier and
        // sequence number. An error about an older request is ignored.
        if (req[0] != kEchoRequest || get16(req + 4) != id_ || get16(req + 6) != seq_)
            return EchoResult::timeout;
        matched = true;
        return EchoResult::error;
    }
    return EchoResult::timeout;
}

// Datagram sockets: an ICMP error about our request is queued on the socket's error queue.
EchoResult IcmpEcho::read_error_queue(bool& matched) {
    matched = false;
    uint8_t data[256];
    uint8_t control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // `MSG_DONTWAIT` makes an empty queue return immediately, as timeout with `matched` false.
    ssize_t n = ::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return EchoResult::timeout;
    // The queued copy is our request: its sequence number tells which one failed.
    if (static_cast<size_t>(n) >= kHeaderSize && get16(data + 6) == seq_) matched = true;
    // Every queued entry is reported as an error. `echo` only stops on one whose sequence number
    // matched.
    return EchoResult::error;
}

EchoResult IcmpEcho::echo(const in_addr& addr, std::chrono::milliseconds timeout) {
    // A fresh sequence number per request means a late reply to an earlier request fails the check
    // in `check_reply`.
    ++seq_;
    uint8_t packet[kHeaderSize + kPayloadSize] = {};
    packet[0] = kEchoRequest;
    packet[4] = static_cast<uint8_t>(id_ >> 8);
    packet[5] = static_cast<uint8_t>(id_);
    packet[6] = static_cast<uint8_t>(seq_ >> 8);
    packet[7] = static_cast<uint8_t>(seq_);
    std::memcpy(packet + kHeaderSize, &cookie_, sizeof cookie_);
    // After the cookie, each filler byte holds its own offset in the packet.
    for (size_t i = kHeaderSize + sizeof cookie_; i < sizeof packet; ++i)
        packet[i] = static_cast<uint8_t>(i);
    // Datagram sockets fill in the checksum themselves (and their own identifier).
    if (kind_ == Kind::raw) {
        const uint16_t sum = checksum(packet, sizeof packet);
        packet[2] = static_cast<uint8_t>(sum >> 8);
        packet[3] = static_cast<uint8_t>(sum);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ssize_t sent;
    do {
        sent = ::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    // A send failure other than EINTR ends the attempt at once, without waiting for an answer.
    if (sent < 0) return EchoResult::error;

    uint8_t buf[1500];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return EchoResult::timeout;
        pollfd pfd{fd_, POLLIN, 0};
        // The remaining time is truncated to whole milliseconds, so one extra millisecond keeps
        // `poll` from waking just before the deadline. The loop recomputes the time left on every
        // pass.
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return EchoResult::timeout;
        // Error-queue events are handled before reading data, since the error is what answers the
        // request in that case.
        if (pfd.revents & POLLERR) {
            bool matched = false;
            EchoResult e = read_error_queue(matched);
            if (matched) return e;
            continue;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // A datagram socket reports a queued ICMP error as a failed read as well.
            bool matched = false;
            EchoResult e = read_error_queue(matched);
            if (matched) return e;
            continue;
        }
        bool matched = false;
        EchoResult e = check_reply(buf, static_cast<size_t>(n), from.sin_addr, addr, matched);
        if (matched) return e;
    }
}

}  // namespace velmord
