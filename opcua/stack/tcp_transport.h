// UA TCP: message headers, Hello/Acknowledge/Error, and reassembly of message chunks.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "binary.h"

namespace ua {

constexpr size_t kHeaderSize = 8;
constexpr uint32_t kMinBufferSize = 8192;

enum class MessageType { Hello, Acknowledge, Error, ReverseHello, Open, Message, Close, Invalid };

struct MessageHeader {
    MessageType type = MessageType::Invalid;
    char chunk = 0;  // 'F', 'C' or 'A'
    uint32_t size = 0;
};

// Parses the 8 header bytes (the caller guarantees at least 8 are there).
MessageHeader parse_header(const uint8_t* p);
void write_header(Encoder& e, const char type[3], char chunk, uint32_t size);

struct TransportLimits {
    uint32_t receive_buffer_size = 65535;  // largest chunk we accept
    uint32_t send_buffer_size = 65535;     // largest chunk we send
    uint32_t max_message_size = 0;         // 0 = no limit
    uint32_t max_chunk_count = 0;          // 0 = no limit
};

struct HelloMessage {
    uint32_t protocol_version = 0;
    uint32_t receive_buffer_size = 0;
    uint32_t send_buffer_size = 0;
    uint32_t max_message_size = 0;
    uint32_t max_chunk_count = 0;
    std::string endpoint_url;
};

HelloMessage decode_hello(Decoder& d);
std::string encode_hello(const HelloMessage& h);
std::string encode_acknowledge(const TransportLimits& ours);
std::string encode_error(StatusCode code, const std::string& reason);

// Collects the chunks of one message (per request id) until its final chunk.
class ChunkAssembler {
  public:
    // TooLarge comes once, when a message first breaks the limits (answer it then); the rest
    // of that message is dropped silently.
    enum class Result { Incomplete, Complete, Aborted, TooLarge };
    // total: bytes held by every assembler of the server together (may be null), with
    // total_limit its bound (0 = none).
    ChunkAssembler(uint32_t max_message_size, uint32_t max_chunk_count, size_t* total = nullptr,
                   size_t total_limit = 0)
        : max_size_(max_message_size),
          max_chunks_(max_chunk_count),
          total_(total),
          total_limit_(total_limit) {}
    ~ChunkAssembler() { clear(); }
    ChunkAssembler(const ChunkAssembler&) = delete;
    ChunkAssembler& operator=(const ChunkAssembler&) = delete;
    void set_limits(uint32_t max_message_size, uint32_t max_chunk_count) {
        max_size_ = max_message_size;
        max_chunks_ = max_chunk_count;
    }
    // body: the part after the sequence header. On Complete, message holds the whole body.
    // now: when the chunk arrived (for oldest_start).
    Result add(uint32_t request_id, char chunk_type, std::string_view body, std::string& message,
               std::chrono::steady_clock::time_point now = {});
    size_t pending() const { return parts_.size(); }
    size_t held_bytes() const { return held_; }
    // When the oldest unfinished message began; false when there is none.
    bool oldest_start(std::chrono::steady_clock::time_point& out) const;
    void clear();

  private:
    struct Part {
        std::string data;
        uint32_t chunks = 0;
        bool discarding = false;
        std::chrono::steady_clock::time_point started;
    };
    void release(Part& part);
    uint32_t max_size_;
    uint32_t max_chunks_;
    size_t* total_;
    size_t total_limit_;
    size_t held_ = 0;
    std::map<uint32_t, Part> parts_;
};

}  // namespace ua
