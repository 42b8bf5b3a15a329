#pragma once
// The simulator core: one line (a pseudo-terminal or a TCP port served as a serial converter
// would), any number of meters on it, and per-meter misbehaviour.
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/sim_meter.h"

namespace velmord::sim {

struct Misbehaviour {
    bool no_reply = false;         // stay silent
    bool wrong_crc = false;        // spoil the last check byte
    bool echo = false;             // send the request back before the reply
    int32_t split_pause_ms = 0;    // send the reply in two halves with this pause between
    int32_t delay_ms = 0;          // extra wait before replying; requests sent meanwhile are lost
    int32_t garbage = 0;           // this many garbage bytes before the reply
    bool drop_connection = false;  // TCP: close the connection instead of replying
    int32_t every = 1;             // misbehave on every n-th request to this meter (1: always)
    int32_t command = -1;          // >= 0: misbehave only on requests with this command byte
};

// Reads the keys present in obj over base.
Misbehaviour parse_misbehaviour(const rapidjson::Value& obj, Misbehaviour base = {});

struct SimLineConfig {
    std::string kind = "pty";  // "pty" or "tcp"
    std::string tcp_host = "127.0.0.1";
    int32_t tcp_port = 0;  // 0: any free port
    int32_t baud = 0;      // > 0: replies are paced as on a line of this speed
};

class SimServer {
  public:
    SimServer() = default;
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Reads a configuration document: {"line": "pty"|"tcp", "tcp_port": n, "tcp_host": "...",
    // "baud": n, "meters": [{"kind": ..., "misbehave": {...}, ...}]}. Throws std::runtime_error.
    void configure(const std::string& json_text);
    void set_line(const SimLineConfig& line) { line_ = line; }
    const SimLineConfig& line() const { return line_; }
    void add_meter(std::unique_ptr<SimMeter> meter, const Misbehaviour& mis = {});
    size_t meter_count() const;

    // Opens the line; returns the slave device path (pty) or the listening port (tcp) as text.
    std::string open_line();
    // Serves requests until stop is set.
    void serve(const std::atomic<bool>& stop);

    void set_misbehaviour(size_t index, const Misbehaviour& mis);
    Misbehaviour misbehaviour(size_t index) const;
    // Requests answered or refused, per meter (for tests and the summary line).
    uint64_t requests(size_t index) const;

  private:
    struct Slot {
        std::unique_ptr<SimMeter> meter;
        Misbehaviour mis;
        uint64_t requests = 0;
    };
    // Finds a complete request at the end of the buffer and answers it. Returns false when the
    // connection is to be dropped.
    bool handle_input(int fd, std::string& buffer);
    bool answer(int fd, Slot& slot, const std::string& request);

    SimLineConfig line_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    int master_ = -1, slave_ = -1, listen_ = -1;
    std::minstd_rand rng_{12345};  // garbage bytes; used by the serving thread only
};

}  // namespace velmord::sim
