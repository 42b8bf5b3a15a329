/*
 * Acts as a test-only host at the far end of a TUN interface. The constructor creates and
 * configures the interface, then starts a reader thread. That thread takes each IPv4 echo request
 * routed to the subnet and records it under the mutex. It then asks the policy whether to answer
 * and, if so, writes the same packet back as an echo reply. Tests read or clear the record and
 * swap the policy from other threads through the same mutex. The destructor stops the reader
 * before closing the descriptor.
 */
#pragma once
// A host at the far end of a TUN interface of the test's own network namespace: it sees every
// packet routed to the interface's subnet, records the echo requests and answers the ones its
// policy says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmord::ping_test {

struct SeenRequest {
    std::chrono::steady_clock::time_point at;
    in_addr to{};
    uint16_t id = 0;
    uint16_t seq = 0;
};

inline uint16_t inet_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    // Sums big-endian 16-bit words, and an odd last byte is padded with a zero low byte; bytes 01
    // 02 03 sum to 0x0102 + 0x0300 = 0x0402, giving the checksum 0xFBFD.
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

class TunHost {
  public:
    // answer(request number from 1, destination) decides whether a request gets its reply.
    using Policy = std::function<bool(int, const in_addr&)>;

    // Interface `name` with address `local`/24, up.
    TunHost(const char* name, const char* local) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open /dev/net/tun");
        ifreq ifr{};
        // IFF_NO_PI makes each read and write a bare IP packet without a packet-information
        // header, so buf[0] is the IPv4 version and header-length byte.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
        if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) throw std::runtime_error("TUNSETIFF failed");
        // Address, netmask and flags are set through an ordinary socket's ioctls on the interface
        // named in ifr.
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto* addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        addr->sin_family = AF_INET;
        ::inet_pton(AF_INET, local, &addr->sin_addr);
        bool ok = ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
        ::inet_pton(AF_INET, "255.255.255.0", &addr->sin_addr);
        ok = ok && ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
        ok = ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        // Once the interface is up, the kernel routes the /24 to it, and the requests reach this
        // reader.
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        ::close(s);
        if (!ok) throw std::runtime_error("cannot set up the TUN interface");
        // Started last, so the reader only runs once the interface is fully set up.
        thread_ = std::thread([this] { serve(); });
    }
    ~TunHost() {
        // serve checks the flag after each poll of at most 50 ms, so the join does not wait long.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    void set_policy(Policy p) {
        std::lock_guard<std::mutex> g(m_);
        policy_ = std::move(p);
    }
    std::vector<SeenRequest> requests() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
    }

  private:
    void serve() {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // A poll time-out or error only loops back to check stop_.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // 28 bytes is a minimal 20-byte IPv4 header plus the 8-byte ICMP header; byte 9 holds
            // the protocol.
            if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_ICMP) continue;
            // The header length counts 32-bit words: 0x45 gives 5 × 4 = 20 bytes.
            const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (static_cast<size_t>(n) < ihl + 8) continue;
            uint8_t* icmp = buf + ihl;
            // Only type 8, echo request, is recorded or answered.
            if (icmp[0] != 8) continue;
            SeenRequest r;
            r.at = std::chrono::steady_clock::now();
            // The destination sits at bytes 16 to 19 of the IPv4 header; the identifier and
            // sequence number are read big-endian from ICMP bytes 4 to 7.
            std::memcpy(&r.to, buf + 16, 4);
            r.id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
            r.seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
            bool answer = false;
            {
                std::lock_guard<std::mutex> g(m_);
                seen_.push_back(r);
                int count = 0;
                // Counts the requests to this destination since the last clear, this one included,
                // so the policy's first argument starts at 1 for each address.
                for (const auto& s : seen_) count += s.to.s_addr == r.to.s_addr;
                // An empty policy means no request is answered.
                answer = policy_ && policy_(count, r.to);
            }
            if (!answer) continue;
            // The reply: addresses swapped, type 0, checksums afresh.
            uint8_t src[4];
            std::memcpy(src, buf + 12, 4);
            std::memcpy(buf + 12, buf + 16, 4);
            std::memcpy(buf + 16, src, 4);
            // The TTL is set to 64, and the header checksum is zeroed before it is computed again
            // over the ihl header bytes.
            buf[8] = 64;
            buf[10] = buf[11] = 0;
            uint16_t ip_sum = inet_checksum(buf, ihl);
            buf[10] = static_cast<uint8_t>(ip_sum >> 8);
            buf[11] = static_cast<uint8_t>(ip_sum);
            icmp[0] = 0;
            icmp[2] = icmp[3] = 0;
            // Type 0 is echo reply; the checksum covers the whole ICMP message, so the identifier,
            // sequence number and payload come back unchanged.
            uint16_t sum = inet_checksum(icmp, static_cast<size_t>(n) - ihl);
            icmp[2] = static_cast<uint8_t>(sum >> 8);
            icmp[3] = static_cast<uint8_t>(sum);
            // A failed write is ignored, and the request stays recorded.
            if (::write(fd_, buf, static_cast<size_t>(n)) < 0) continue;
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Policy policy_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

}  // namespace velmord::ping_test
