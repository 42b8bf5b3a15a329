// Ping driver benchmark: one ping device with 200 tags, each a loopback address (127.0.0.1 ..
// 127.0.0.200, all answered by the host's loopback), pinged cycle after cycle without the pause,
// against a plain C loop sending the same echo requests on a socket of the same kind and waiting
// for each reply. Prints cycle time and CPU per echo for both, and their ratios.
//
//   build/bench/ping/ping_bench [cycles]   (default 20)
//
// The socket kind is the one the driver would take (the output names it). For the other kind,
// run it in a network namespace of its own, for example for datagram sockets:
//   unshare -n sh -c 'ip link set lo up;
//     echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range; build/bench/ping/ping_bench'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/ping/ping.h"
#include "registry/driver_table.h"
#include "registry/registry.h"

using namespace velmord;

namespace {

constexpr int kTags = 200;

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint16_t sum16(const unsigned char* p, size_t n) {
    unsigned long s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += (unsigned long)(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return (uint16_t)~s;
}

// The reference: the same requests from a bare loop, one socket, one request at a time.
bool c_loop(int cycles, bool raw) {
    int fd =
        raw ? socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) : socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) return false;
    unsigned short seq = 0;
    const unsigned short id = (unsigned short)getpid();
    for (int c = 0; c < cycles; ++c) {
        for (int t = 1; t <= kTags; ++t) {
            unsigned char pkt[56] = {8, 0, 0, 0, (unsigned char)(id >> 8), (unsigned char)id};
            ++seq;
            pkt[6] = (unsigned char)(seq >> 8);
            pkt[7] = (unsigned char)seq;
            if (raw) {
                uint16_t s = sum16(pkt, sizeof pkt);
                pkt[2] = (unsigned char)(s >> 8);
                pkt[3] = (unsigned char)s;
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(0x7F000000u + (unsigned)t);
            sendto(fd, pkt, sizeof pkt, 0, (sockaddr*)&to, sizeof to);
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) break;
                unsigned char buf[1500];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                const unsigned char* icmp = buf;
                if (raw) icmp += (buf[0] & 0x0F) * 4;
                if (icmp[0] == 0 && icmp[6] == pkt[6] && icmp[7] == pkt[7]) break;
            }
        }
    }
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
    reset_data_model();
    reset_polling_state();
    set_active_drivers(drivers_named({"ping"}));
    TPing_poll dev;
    dev.Name_dev = "bench";
    for (int t = 1; t <= kTags; ++t) {
        TPing_poll_arr a;
        a.Name = "h" + std::to_string(t);
        a.IP = "127.0.0." + std::to_string(t);
        dev.tags.push_back(a);
    }
    dev.tag_count = kTags;
    ping_setup_device(0, dev);
    data_model().Pollers_running = true;
    TPolling_dev_thread& th = *polling_state().Polling_threads[0];
    bool raw = false;
    {
        IcmpEcho probe;
        raw = probe.kind() == IcmpEcho::Kind::raw;
    }

    ping_cycle(th);  // warm-up
    double w0 = now_seconds(), c0 = cpu_seconds();
    for (int c = 0; c < cycles; ++c) ping_cycle(th);
    const double drv_wall = now_seconds() - w0, drv_cpu = cpu_seconds() - c0;
    int up = 0;
    for (int t = 1; t <= kTags; ++t) up += snapshot_tag(t).Int_value;

    c_loop(1, raw);  // warm-up
    w0 = now_seconds();
    c0 = cpu_seconds();
    if (!c_loop(cycles, raw)) {
        std::printf("ping: cannot open the reference socket\n");
        return 1;
    }
    const double ref_wall = now_seconds() - w0, ref_cpu = cpu_seconds() - c0;
    const double echoes = static_cast<double>(cycles) * kTags;
    std::printf("ping: 1 device, %d tags on loopback addresses, %d cycles, %s socket; %d/%d up\n",
                kTags, cycles, raw ? "raw" : "datagram", up, kTags);
    std::printf("  driver : %8.2f ms/cycle  %6.2f us CPU/echo\n", drv_wall * 1e3 / cycles,
                drv_cpu * 1e6 / echoes);
    std::printf("  C loop : %8.2f ms/cycle  %6.2f us CPU/echo\n", ref_wall * 1e3 / cycles,
                ref_cpu * 1e6 / echoes);
    std::printf("  ratio  : time %.2f, CPU %.2f\n", drv_wall / ref_wall,
                ref_cpu > 0 ? drv_cpu / ref_cpu : 0.0);
    return up == kTags ? 0 : 1;
}
