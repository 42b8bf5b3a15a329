// Network side of the server: a listening socket and its connections, served by one
// thread with epoll. Bytes go to and come from Connection objects of the ServerCore. A round
// visits only the sockets epoll reports and the connections the core reports with new output
// (ServerCore::take_touched); the wait ends at the core's next deadline, to the microsecond.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "server.h"

namespace ua {

class TcpServer {
  public:
    explicit TcpServer(ServerCore& core);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Binds all addresses (IPv6 dual stack, else IPv4) on port; 0 picks a free port.
    bool listen(uint16_t port, std::string& error);
    uint16_t port() const { return port_; }
    // Serves until running turns false (checked at least every 100 ms and on wake()).
    void run(const std::atomic<bool>& running);
    // One round: waits up to max_wait_ms for input, handles it, runs timers, sends output.
    void run_once(int max_wait_ms);
    // Interrupts a waiting run_once from another thread.
    void wake();
    // Unsent answers over all connections at the end of the last round (any thread).
    size_t pending_output() const { return pending_output_.load(); }

  private:
    struct Socket {
        int fd = -1;
        uint64_t connection = 0;
        Connection* conn = nullptr;  // owned by the core; gone only through close_socket
        uint32_t events = 0;         // what epoll watches for it now
        std::string peer;            // the client's address
        // Answers not yet taken by the kernel, oldest first: moved here from the connection
        // whole and sent with one gathering write, so unsent bytes are never shifted.
        std::deque<std::string> pending;
        size_t pending_front = 0;  // bytes of pending.front() already sent
        size_t pending_bytes = 0;  // unsent bytes in all
        void drop_pending() {
            pending.clear();
            pending_front = pending_bytes = 0;
        }
    };
    void accept_all();
    void read_from(Socket& s);
    void flush(Socket& s);
    void close_socket(int fd);
    // Reads while output is below the pause, and waits for room while output is pending.
    void update_events(Socket& s);
    void add_pending(Socket& s, ptrdiff_t delta);
    // Sends what the touched connections have and closes those that are closing.
    void serve_touched();
    void wait(std::chrono::microseconds timeout);
    // Unsent answers over all connections: the connection holding most is closed while the
    // total is above its bound; freed memory goes back to the system after a peak.
    void bound_output();
    // Refusals at a limit are logged at most once in ten seconds, with their count.
    void note_refusal(const std::string& what);

    ServerCore& core_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int epoll_fd_ = -1;
    int timer_fd_ = -1;  // only where epoll_pwait2 is missing
    bool timer_armed_ = false;
    uint16_t port_ = 0;
    std::map<int, Socket> sockets_;
    std::vector<Connection*> touched_;  // reused from round to round
    size_t total_pending_ = 0;          // unsent bytes over all sockets
    std::map<std::string, uint32_t> per_address_;
    size_t output_peak_ = 0;
    std::atomic<size_t> pending_output_{0};
    std::chrono::steady_clock::time_point last_trim_{};
    std::chrono::microseconds next_wait_{0};  // until the core's next deadline
    std::chrono::steady_clock::time_point last_refusal_log_{};
    uint64_t refusals_ = 0;
    std::string last_refusal_;
};

}  // namespace ua
