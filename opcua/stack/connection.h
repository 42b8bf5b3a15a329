// One client connection: the UA TCP layer (Hello/Acknowledge/Error, chunk framing) and its
// secure channel (OpenSecureChannel, sequence numbers, tokens). It takes raw bytes and puts
// the bytes to send into output(); no socket is involved, so tests and the fuzz target can
// drive it directly.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "secure_channel.h"
#include "tcp_transport.h"

namespace ua {

class ServerCore;

class Connection {
  public:
    Connection(ServerCore& core, uint64_t id);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    uint64_t id() const { return id_; }
    // Processes received bytes; complete messages are handled at once.
    void receive(const void* data, size_t len);
    // Bytes to send. Whoever appends to it (or closes the connection) calls touched(), so
    // that the transport visits only the connections that have something for it.
    std::string& output() { return out_; }
    bool closing() const { return closing_; }
    // Sends ERR (when the transport is open) and marks the connection for closing.
    void fail(StatusCode code, const std::string& reason);
    // Closes the connection after pending output without an error message.
    void close_quietly();
    // Reports this connection to the core's list of connections with new output or a close,
    // once until the transport takes the list.
    void touched();
    bool in_touched_list() const { return listed_; }
    void set_listed(bool listed) { listed_ = listed; }
    // The transport's handle for this connection (its socket), -1 without one.
    int handle() const { return handle_; }
    void set_handle(int handle) { handle_ = handle; }

    // Sends a service response (type NodeId + body) as one or more MSG chunks. When the
    // message breaks the client's limits, sends a ServiceFault BadResponseTooLarge instead.
    void send_response(uint32_t request_id, uint32_t request_handle, std::string_view body);

    uint32_t channel_id() const { return channel_.id(); }
    bool channel_open() const { return channel_.is_open(); }
    SecureChannel& channel() { return channel_; }
    const SecureChannel& channel() const { return channel_; }
    const std::string& endpoint_url() const { return endpoint_url_; }
    // Largest response body the client accepts (0 = no limit).
    size_t max_response_size() const;
    // Time-outs: set-up, channel token, unfinished requests; true when the connection must
    // close.
    bool check_expiry(SteadyTime now);
    // A secure channel that carries no activated session for the set-up time-out is closed.
    void check_session(bool has_active_session, SteadyTime now);
    // The earliest time at which check_expiry or check_session may act (never late).
    SteadyTime next_deadline() const;
    // A session was activated on this channel: the negotiated message limits apply from now.
    void session_activated();
    bool had_session() const { return had_session_; }
    // Whether the peer has sent anything at all since it connected.
    bool heard_from() const { return heard_from_; }
    SteadyTime created() const { return created_; }
    // Unfinished requests held for this connection.
    size_t held_input() const { return assembler_ ? assembler_->held_bytes() : 0; }
    // The peer's address (for per-address limits and log lines); empty without a socket.
    const std::string& peer() const { return peer_; }
    void set_peer(std::string p) { peer_ = std::move(p); }

  private:
    void handle_chunk(const MessageHeader& h, const uint8_t* data);
    void handle_hello(const uint8_t* data, size_t len);
    void handle_open(std::string chunk);
    void handle_message(std::string chunk, char chunk_type);
    void send_chunks(const char type[3], uint32_t request_id, std::string_view body);
    void send_service_fault(uint32_t request_id, uint32_t request_handle, StatusCode code);

    ServerCore& core_;
    uint64_t id_;
    SteadyTime created_;
    std::string in_;
    std::string out_;
    bool closing_ = false;
    bool hello_done_ = false;
    TransportLimits limits_;  // negotiated: receive = what we accept, send = what we send
    uint32_t client_max_message_ = 0;
    uint32_t client_max_chunks_ = 0;
    std::string endpoint_url_;
    std::unique_ptr<ChunkAssembler> assembler_;
    std::string peer_;
    bool had_session_ = false;
    bool heard_from_ = false;
    bool listed_ = false;
    bool had_active_session_ = false;  // at the previous check_session
    int handle_ = -1;
    SteadyTime session_seen_;  // channel opened, or last seen with an activated session

    SecureChannel channel_{SecureChannel::Role::Server};
};

}  // namespace ua
