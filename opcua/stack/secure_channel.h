// The secure channel layer, the same for client and server: asymmetric (OPN) and symmetric
// (MSG, CLO) chunks, sequence numbers, tokens with their keys and lifetimes, and splitting
// a message into chunks. It knows nothing of sessions or services; the server's Connection
// and the Client both drive one.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "security_policy.h"
#include "status.h"

namespace ua {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kSymmetricHeaderSize = 16;  // message header + channel id + token id
constexpr size_t kSequenceHeaderSize = 8;

struct ChannelToken {
    uint32_t id = 0;
    SteadyTime created;
    uint32_t lifetime_ms = 0;
    ChannelKeys keys;
    // Messages under an expired token are accepted for another 25 % of its lifetime.
    bool past_grace(SteadyTime now) const {
        return now - created > std::chrono::milliseconds(static_cast<int64_t>(lifetime_ms) * 5 / 4);
    }
};

// The clear part of an OPN chunk.
struct AsymmetricHeader {
    uint32_t channel_id = 0;
    std::string policy_uri;
    std::string sender_certificate;
    std::string receiver_thumbprint;
    size_t size = 0;  // message header + this header
};

// Throws DecodeError when the chunk is too short.
AsymmetricHeader decode_asymmetric_header(std::string_view chunk);

class SecureChannel {
  public:
    enum class Role { Client, Server };
    explicit SecureChannel(Role role) : role_(role) {}

    Role role() const { return role_; }
    bool is_open() const { return open_; }
    void set_open(bool open) { open_ = open; }
    uint32_t id() const { return channel_id_; }
    void set_id(uint32_t id) { channel_id_ = id; }
    // Largest chunk we send (the peer's receive buffer).
    void set_send_chunk_size(uint32_t bytes) { send_chunk_size_ = bytes; }
    uint32_t send_chunk_size() const { return send_chunk_size_; }

    void set_security(std::unique_ptr<ChannelSecurity> s) { security_ = std::move(s); }
    ChannelSecurity* security() { return security_.get(); }
    const ChannelSecurity* security() const { return security_.get(); }

    const ChannelToken& token() const { return token_; }
    // A new token (issued by us as server, or received as client). Its keys come from the
    // two nonces; the previous token stays valid for received messages until the peer uses
    // the new one or it runs past its grace time.
    void install_token(uint32_t id, uint32_t lifetime_ms, const std::string& local_nonce,
                       const std::string& remote_nonce, SteadyTime now);
    bool token_expired(SteadyTime now) const { return token_.past_grace(now); }
    // When the current token's grace ends (token_expired turns true).
    SteadyTime token_deadline() const {
        return token_.created +
               std::chrono::milliseconds(static_cast<int64_t>(token_.lifetime_ms) * 5 / 4 + 1);
    }

    // Sending. Each returns the protected chunk(s) to put on the wire.
    std::string encode_open(uint32_t request_id, std::string_view body);
    std::string encode_symmetric(const char type[3], uint32_t request_id, std::string_view body);
    // The same, appended to `out` (no intermediate copy without security); false when the
    // negotiated buffer leaves no room for a body.
    bool append_symmetric(std::string& out, const char type[3], uint32_t request_id,
                          std::string_view body);
    // Message body bytes that fit one symmetric chunk.
    size_t symmetric_body_capacity() const;

    // Receiving. On Good, request_id and body (after the sequence header, without padding or
    // signature; it points into chunk) are set; anything else is the status to close with.
    StatusCode receive_open(std::string& chunk, const AsymmetricHeader& h, uint32_t& request_id,
                            std::string_view& body);
    StatusCode receive_symmetric(std::string& chunk, uint32_t& request_id, std::string_view& body);

  private:
    bool check_sequence(uint32_t seq);
    uint32_t next_sequence();

    Role role_;
    bool open_ = false;
    uint32_t channel_id_ = 0;
    uint32_t send_chunk_size_ = 65535;
    std::unique_ptr<ChannelSecurity> security_;
    ChannelToken token_;
    ChannelToken previous_;
    bool has_previous_ = false;
    bool has_received_seq_ = false;
    uint32_t last_received_seq_ = 0;
    uint32_t next_send_seq_ = 1;
};

}  // namespace ua
