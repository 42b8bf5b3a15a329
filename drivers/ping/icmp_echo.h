#pragma once
// ICMP echo over IPv4: one request, one matching reply or a failure.
//
// The socket is an unprivileged datagram ICMP socket ("ping" socket) where the system allows it
// (net.ipv4.ping_group_range holds the process's group), a raw ICMP socket otherwise (needs
// CAP_NET_RAW; the service runs as root by default). A reply is taken only when its identifier,
// sequence number and payload are those of the request and it comes from the host asked, so that
// several echo objects, in this process or in others, never take each other's replies.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace velmord {

// Neither ICMP socket kind may be opened: the errors of both attempts.
class IcmpSocketUnavailable : public std::system_error {
  public:
    IcmpSocketUnavailable(int datagram_errno, int raw_errno);
    int datagram_errno() const { return datagram_errno_; }
    int raw_errno() const { return raw_errno_; }

  private:
    int datagram_errno_;
    int raw_errno_;
};

enum class EchoResult {
    reply,    // the host answered
    timeout,  // no answer within the time-out
    error,    // unreachable, TTL exceeded, or the request could not be sent
};

class IcmpEcho {
  public:
    enum class Kind { datagram, raw };

    // Opens the socket; throws IcmpSocketUnavailable when neither kind may be opened.
    IcmpEcho();
    ~IcmpEcho();
    IcmpEcho(const IcmpEcho&) = delete;
    IcmpEcho& operator=(const IcmpEcho&) = delete;

    Kind kind() const { return kind_; }

    // Sends one echo request to addr and waits up to timeout for its reply.
    EchoResult echo(const in_addr& addr, std::chrono::milliseconds timeout);

    // Resolves an IPv4 address or host name; false when it does not resolve.
    static bool resolve(const std::string& host, in_addr& out);

  private:
    // One received datagram checked against the request in flight.
    EchoResult check_reply(const uint8_t* data, size_t len, const in_addr& from, const in_addr& to,
                           bool& matched) const;
    EchoResult read_error_queue(bool& matched);

    int fd_ = -1;
    Kind kind_ = Kind::datagram;
    uint16_t id_ = 0;  // raw sockets: ours; datagram sockets: the kernel's, read back after a send
    uint16_t seq_ = 0;
    uint64_t cookie_ = 0;  // payload that identifies this object's requests
};

}  // namespace velmord
