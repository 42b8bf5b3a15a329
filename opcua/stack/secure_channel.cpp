// Secure channel part of Connection: OpenSecureChannel (issue and renew), symmetric
// messages with token and sequence number checks, CloseSecureChannel.
#include "connection.h"
#include "crypto.h"
#include "messages.h"
#include "server.h"

namespace ua {

namespace {
constexpr size_t kSymmetricHeaderSize = 16;
}  // namespace

bool Connection::check_sequence(uint32_t seq) {
    if (!has_received_seq_) {
        has_received_seq_ = true;
        last_received_seq_ = seq;
        return true;
    }
    bool ok =
        seq == last_received_seq_ + 1 || (last_received_seq_ > 0xFFFFFFFFu - 1024 && seq < 1024);
    if (!ok) return false;
    last_received_seq_ = seq;
    return true;
}

bool Connection::check_expiry(SteadyTime now) {
    using std::chrono::milliseconds;
    if (closing_) return true;
    if (!channel_open_) {
        // A connection must open its channel within a short time.
        if (now - created_ > milliseconds(core_.config().setup_timeout_ms)) {
            fail(status::BadTimeout, "no secure channel opened");
            return true;
        }
        return false;
    }
    // A request whose chunks stop coming would hold its memory for good.
    SteadyTime oldest;
    if (assembler_ && assembler_->oldest_start(oldest) &&
        now - oldest > milliseconds(core_.config().message_timeout_ms)) {
        core_.log("connection " + (peer_.empty() ? std::string() : "from " + peer_ + " ") +
                  "closed: request not completed within the time limit");
        fail(status::BadTimeout, "request not completed in time");
        return true;
    }
    // Messages under an expired token are accepted for another 25 % of its lifetime.
    auto grace = milliseconds(static_cast<int64_t>(token_.lifetime_ms) * 5 / 4);
    if (now - token_.created > grace) {
        fail(status::BadSecureChannelClosed, "secure channel token expired");
        return true;
    }
    return false;
}

void Connection::handle_open(std::string chunk) {
    Decoder d(chunk);
    d.skip(kHeaderSize);
    uint32_t channel_id = d.u32();
    std::string policy_uri = d.string();
    std::string sender_certificate = d.byte_string();
    std::string receiver_thumbprint = d.byte_string();
    size_t header_size = d.position();

    if (channel_open_) {
        if (channel_id != channel_id_)
            return fail(status::BadSecureChannelIdInvalid, "wrong channel id");
        if (policy_uri != policy_->uri())
            return fail(status::BadSecurityPolicyRejected, "policy changed");
    } else {
        policy_ = make_security_policy(policy_uri);
        if (!policy_)
            return fail(status::BadSecurityPolicyRejected, "security policy not supported");
    }
    if (!policy_->unprotect(chunk, header_size, true))
        return fail(status::BadSecurityChecksFailed, "security checks failed");

    Decoder body(chunk);
    body.skip(header_size);
    uint32_t seq = body.u32();
    uint32_t request_id = body.u32();
    if (!check_sequence(seq)) return fail(status::BadSequenceNumberInvalid, "bad sequence number");
    NodeId type = body.node_id();
    if (!type.is_ns0(id::OpenSecureChannelRequest))
        return fail(status::BadTcpMessageTypeInvalid, "expected OpenSecureChannelRequest");
    RequestHeader rh = decode_request_header(body);
    body.u32();  // client protocol version
    uint32_t request_type = body.u32();
    auto mode = static_cast<SecurityMode>(body.u32());
    std::string client_nonce = body.byte_string();
    uint32_t requested_lifetime = body.u32();

    if (!policy_->accepts(mode))
        return fail(status::BadSecurityModeRejected, "security mode rejected");
    if (request_type == 0) {
        if (channel_open_) return fail(status::BadRequestTypeInvalid, "channel already open");
        channel_id_ = core_.next_channel_id();
        token_.id = 1;
        channel_open_ = true;
        session_seen_ = std::chrono::steady_clock::now();
    } else if (request_type == 1) {
        if (!channel_open_) return fail(status::BadRequestTypeInvalid, "renew without channel");
        previous_token_ = token_;
        has_previous_token_ = true;
        token_.id = token_.id + 1;
    } else {
        return fail(status::BadRequestTypeInvalid, "unknown request type");
    }
    const ServerConfig& cfg = core_.config();
    uint32_t lifetime = requested_lifetime ? requested_lifetime : 600000;
    lifetime = std::clamp(lifetime, cfg.min_channel_lifetime_ms, cfg.max_channel_lifetime_ms);
    token_.created = std::chrono::steady_clock::now();
    token_.lifetime_ms = lifetime;
    std::string server_nonce =
        policy_->nonce_length() ? ::random_bytes(policy_->nonce_length()) : std::string();
    policy_->derive_keys(client_nonce, server_nonce);

    Encoder e;
    write_header(e, "OPN", 'F', 0);
    e.u32(channel_id_);
    e.string(policy_->uri());
    e.byte_string({});  // sender certificate: none under policy None
    e.byte_string({});  // receiver thumbprint
    size_t out_header = e.size();
    e.u32(next_send_seq_);
    next_send_seq_++;
    e.u32(request_id);
    begin_response(e, id::OpenSecureChannelResponse, rh.request_handle);
    e.u32(0);  // server protocol version
    e.u32(channel_id_);
    e.u32(token_.id);
    e.datetime(now_datetime());
    e.u32(lifetime);
    e.byte_string(server_nonce);
    e.patch_u32(4, static_cast<uint32_t>(e.size()));
    std::string response = e.take();
    policy_->protect(response, out_header, true);
    out_ += response;
}

void Connection::handle_message(std::string chunk, char chunk_type) {
    Decoder d(chunk);
    d.skip(kHeaderSize);
    uint32_t channel_id = d.u32();
    uint32_t token_id = d.u32();
    if (channel_id != channel_id_)
        return fail(status::BadSecureChannelIdInvalid, "wrong channel id");
    if (token_id == token_.id) {
        has_previous_token_ = false;  // the client uses the new token: the old one ends
    } else if (has_previous_token_ && token_id == previous_token_.id) {
        // The old token lives until the new one is used, but not past its own grace time.
        auto grace =
            std::chrono::milliseconds(static_cast<int64_t>(previous_token_.lifetime_ms) * 5 / 4);
        if (std::chrono::steady_clock::now() - previous_token_.created > grace)
            return fail(status::BadSecureChannelTokenUnknown, "token expired");
    } else {
        return fail(status::BadSecureChannelTokenUnknown, "unknown token");
    }
    if (!policy_->unprotect(chunk, kSymmetricHeaderSize, false))
        return fail(status::BadSecurityChecksFailed, "security checks failed");
    Decoder body(chunk);
    body.skip(kSymmetricHeaderSize);
    uint32_t seq = body.u32();
    uint32_t request_id = body.u32();
    if (!check_sequence(seq)) return fail(status::BadSequenceNumberInvalid, "bad sequence number");
    if (chunk_type == 'F' && chunk[0] == 'C') {  // CloseSecureChannel: no response
        core_.on_channel_closed(*this);
        return close_quietly();
    }
    std::string message;
    switch (assembler_->add(request_id, chunk_type, body.rest(), message,
                            std::chrono::steady_clock::now())) {
        case ChunkAssembler::Result::Complete:
            core_.handle_request(*this, request_id, message);
            break;
        case ChunkAssembler::Result::TooLarge:
            // Before a session, a request this large is no client's doing: the connection ends.
            if (!had_session_)
                return fail(status::BadRequestTooLarge, "request too large before a session");
            send_service_fault(request_id, 0, status::BadRequestTooLarge);
            break;
        default:
            break;
    }
}

}  // namespace ua
