#pragma once
// A small blocking TCP client for serial-to-network converters: connect with a time-out, reads of
// single bytes with a read time-out, a "connected" query and the count of bytes already waiting.
// Waits are cut short when the owner's stop flag is set.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmord {

struct TcpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TcpClient {
  public:
    TcpClient(std::string host, uint16_t port, int32_t read_timeout_ms, int32_t connect_timeout_ms);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    void set_connect_timeout(int32_t ms) { connect_timeout_ms_ = ms; }
    void set_read_timeout(int32_t ms) { read_timeout_ms_ = ms; }
    // Waits end early (with TcpError) once *flag is set.
    void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }

    // Closes any previous connection and connects; throws TcpError on failure or time-out.
    void connect();
    // True while the connection is open and the peer has not closed it (bytes already received
    // and not yet read keep it connected). Finding the peer gone closes the socket.
    bool connected();
    // The connection's socket exists.
    bool has_io() const { return fd_ >= 0; }
    bool io_connected() { return connected(); }
    // Closes the socket, keeping bytes already received.
    void close_io();
    // Closes the socket and drops bytes already received.
    void disconnect();

    // Writes all bytes; throws TcpError when the connection fails.
    void write(const uint8_t* data, size_t length);
    // One byte, waiting up to the read time-out; throws TcpError on time-out or closed connection.
    uint8_t read_byte();
    // Bytes received and not yet read (client buffer plus the socket's queue).
    size_t waiting();
    // Drops every byte received and not yet read, without waiting; returns how many.
    size_t discard_input();

  private:
    bool wait_fd(short events, int32_t timeout_ms);
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

    std::string host_;
    uint16_t port_;
    int32_t read_timeout_ms_;
    int32_t connect_timeout_ms_;
    const std::atomic<bool>* cancel_ = nullptr;
    int fd_ = -1;
    std::string in_;  // received, not yet read
    size_t in_pos_ = 0;
};

}  // namespace velmord
