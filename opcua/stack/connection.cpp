/*
 * Turns one peer's byte stream into UA TCP chunks and runs the server side of the handshake.
 * receive frames and checks each header, handle_chunk dispatches by state and type, handle_hello
 * negotiates buffer limits and builds the chunk assembler with small pre-session caps, handle_open
 * issues or renews the channel token, and handle_message verifies symmetric chunks and passes
 * whole requests to the core. Every reply is appended to out_, and touched() reports the
 * connection to the core so the transport flushes it. closing_ is a one-way latch that fail,
 * receive and send_response respect. check_expiry, check_session and next_deadline share created_,
 * session_seen_ and the assembler's oldest start time to enforce the time-outs.
 */
#include "connection.h"

#include <algorithm>

#include "crypto.h"
#include "messages.h"
#include "server.h"

namespace ua {

namespace {
// Status sent in ERR when a Hello offers buffer sizes below kMinBufferSize; used only by
// handle_hello.
constexpr StatusCode kBadConnectionRejected = 0x80AC0000;
}  // namespace

Connection::Connection(ServerCore& core, uint64_t id)
    : core_(core), id_(id), created_(std::chrono::steady_clock::now()) {}

Connection::~Connection() = default;

void Connection::touched() {
    // The guard keeps the connection on the core's list at most once while listed_ is set, so many
    // appends in one pass add no duplicates.
    if (!listed_) core_.connection_touched(*this);
}

void Connection::close_quietly() {
    // No ERR is queued, but touched() still lists the connection, so pending out_ is flushed
    // before the close.
    closing_ = true;
    touched();
}

void Connection::fail(StatusCode code, const std::string& reason) {
    // The first failure wins: a later fail adds no second ERR message.
    if (closing_) return;
    out_ += encode_error(code, reason);
    closing_ = true;
    touched();
}

void Connection::receive(const void* data, size_t len) {
    if (closing_) return;
    // heard_from_ is set even for bytes that never form a complete chunk.
    if (len > 0) heard_from_ = true;
    in_.append(static_cast<const char*>(data), len);
    // off walks over whole chunks; the consumed prefix is erased once after the loop rather than
    // once per chunk.
    size_t off = 0;
    while (!closing_ && in_.size() - off >= kHeaderSize) {
        const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + off);
        MessageHeader h = parse_header(p);
        // The type, size and length checks run before the whole chunk has arrived, so a bad header
        // fails as soon as it is read instead of after h.size bytes are buffered.
        if (h.type != MessageType::Hello && h.type != MessageType::Open &&
            h.type != MessageType::Message && h.type != MessageType::Close) {
            fail(status::BadTcpMessageTypeInvalid, "unexpected message type");
            break;
        }
        // Before Hello the limit is kMinBufferSize. After it, the negotiated size applies: a
        // client sending at most 16384 against our 65535 gets limit 16384, and a 20000-byte chunk
        // fails.
        uint32_t limit = hello_done_ ? limits_.receive_buffer_size : kMinBufferSize;
        if (h.size > limit) {
            fail(status::BadTcpMessageTooLarge, "chunk larger than the receive buffer");
            break;
        }
        // This also keeps len - kHeaderSize in handle_hello from wrapping around.
        if (h.size < kHeaderSize + 8) {
            fail(status::BadDecodingError, "chunk too short");
            break;
        }
        // An incomplete chunk stays in in_ until a later receive call completes it.
        if (in_.size() - off < h.size) break;
        try {
            handle_chunk(h, p);
        } catch (const DecodeError& e) {
            fail(e.code, e.what());
        } catch (const std::bad_alloc&) {
            fail(status::BadTcpNotEnoughResources, "out of memory");
        } catch (const std::exception& e) {
            // Whatever else goes wrong ends this connection only.
            core_.log(std::string("internal error on a connection: ") + e.what());
            fail(status::BadTcpInternalError, "internal error");
        }
        // After a fail inside handle_chunk off still moves past the chunk; the loop then stops on
        // closing_.
        off += h.size;
    }
    in_.erase(0, off);
    // Give a large input buffer back once it has drained (a peak must not stay resident).
    if (in_.empty() && in_.capacity() > 256 * 1024) std::string().swap(in_);
    // A peer that does not read its responses lets out_ grow; past output_drop the connection
    // closes without an ERR, which would only add more output.
    if (out_.size() > core_.config().output_drop) close_quietly();
}

void Connection::handle_chunk(const MessageHeader& h, const uint8_t* data) {
    // Before Hello only a single final Hello chunk is accepted.
    if (!hello_done_) {
        if (h.type != MessageType::Hello)
            return fail(status::BadTcpMessageTypeInvalid, "expected Hello");
        if (h.chunk != 'F') return fail(status::BadTcpMessageTypeInvalid, "bad chunk type");
        return handle_hello(data, h.size);
    }
    switch (h.type) {
        case MessageType::Hello:
            return fail(status::BadTcpMessageTypeInvalid, "second Hello");
        case MessageType::Open:
            if (h.chunk != 'F') return fail(status::BadTcpMessageTypeInvalid, "bad chunk type");
            return handle_open(std::string(reinterpret_cast<const char*>(data), h.size));
        case MessageType::Message:
        case MessageType::Close:
            // MSG may be final, intermediate or abort ('F', 'C', 'A'); CLO must be final. A CLO
            // with 'C' fails, while an MSG with 'A' reaches handle_message.
            if (h.chunk != 'F' &&
                (h.type == MessageType::Close || (h.chunk != 'C' && h.chunk != 'A')))
                return fail(status::BadTcpMessageTypeInvalid, "bad chunk type");
            // MSG or CLO before an OpenSecureChannel ends the connection.
            if (!channel_.is_open())
                return fail(status::BadTcpSecureChannelUnknown, "no secure channel");
            return handle_message(std::string(reinterpret_cast<const char*>(data), h.size),
                                  h.chunk);
        default:
            return fail(status::BadTcpMessageTypeInvalid, "unexpected message type");
    }
}

void Connection::handle_hello(const uint8_t* data, size_t len) {
    Decoder d(data + kHeaderSize, len - kHeaderSize);
    HelloMessage hello = decode_hello(d);
    if (hello.receive_buffer_size < kMinBufferSize || hello.send_buffer_size < kMinBufferSize)
        return fail(kBadConnectionRejected, "buffer sizes below 8192");
    const ServerConfig& cfg = core_.config();
    // Each direction takes the smaller of our setting and the client's opposite one. With our
    // receive at 65535 and the client's send at 8192, we accept chunks of at most 8192.
    limits_.receive_buffer_size = std::min(cfg.receive_buffer_size, hello.send_buffer_size);
    limits_.send_buffer_size = std::min(cfg.send_buffer_size, hello.receive_buffer_size);
    limits_.max_message_size = cfg.max_message_size;
    // Without a configured count, the count is derived: 16777216 / (65535 - 32) = 256, plus 1
    // gives 257. receive_buffer_size is at least kMinBufferSize here, so the divisor stays
    // positive.
    limits_.max_chunk_count = cfg.max_chunk_count
                                  ? cfg.max_chunk_count
                                  : cfg.max_message_size / (limits_.receive_buffer_size - 32) + 1;
    // The client's own limits, 0 meaning none; max_response_size reads them.
    client_max_message_ = hello.max_message_size;
    client_max_chunks_ = hello.max_chunk_count;
    endpoint_url_ = hello.endpoint_url;
    // Until a session is activated a request may take only a little memory.
    auto small = [](uint32_t negotiated, uint32_t cap) {
        // A negotiated 0 means no limit, so the cap alone applies; otherwise the smaller wins,
        // e.g. 16 MiB against a cap of 65536 gives 65536.
        return negotiated == 0 ? cap : std::min(negotiated, cap);
    };
    assembler_ = std::make_unique<ChunkAssembler>(
        small(limits_.max_message_size, cfg.unauthenticated_message_size),
        small(limits_.max_chunk_count, cfg.unauthenticated_chunk_count),
        core_.pending_input_counter(), cfg.max_pending_input);
    // Outgoing chunks are sized to what the client said it can receive.
    channel_.set_send_chunk_size(limits_.send_buffer_size);
    hello_done_ = true;
    out_ += encode_acknowledge(limits_);
    touched();
}

void Connection::session_activated() {
    had_session_ = true;
    // The null check covers a call before any Hello built the assembler.
    if (assembler_) assembler_->set_limits(limits_.max_message_size, limits_.max_chunk_count);
}

void Connection::check_session(bool has_active_session, SteadyTime now) {
    if (!channel_.is_open() || closing_) return;
    if (has_active_session || had_active_session_) {
        // A channel that lost its session since the previous check has its set-up time from
        // now on: the checks may be far apart.
        session_seen_ = now;
        // Recording this check's state means the first check after a session is lost only restarts
        // the clock. With a 10 s set-up time, a loss seen at 105 s resets session_seen_ to 105 s,
        // and a check at 116 s closes.
        had_active_session_ = has_active_session;
        return;
    }
    if (now - session_seen_ > std::chrono::milliseconds(core_.config().setup_timeout_ms)) {
        core_.log("connection " + (peer_.empty() ? std::string() : "from " + peer_ + " ") +
                  "closed: secure channel without a session");
        fail(status::BadTimeout, "secure channel without a session");
    }
}

SteadyTime Connection::next_deadline() const {
    using std::chrono::milliseconds;
    const auto far = SteadyTime::max();
    if (closing_) return far;
    const milliseconds setup(core_.config().setup_timeout_ms);
    // Checks compare with a strict >, so exactly at the limit nothing fires; the extra millisecond
    // makes the deadline one at which a check will act.
    if (!channel_.is_open()) return created_ + setup + milliseconds(1);
    SteadyTime next = far;
    // The session clock runs only while the previous check found no activated session.
    if (!had_active_session_) next = session_seen_ + setup + milliseconds(1);
    SteadyTime oldest;
    if (assembler_ && assembler_->oldest_start(oldest))
        next = std::min(next,
                        oldest + milliseconds(core_.config().message_timeout_ms) + milliseconds(1));
    return std::min(next, channel_.token_deadline());
}

size_t Connection::max_response_size() const {
    // cap is the body size one chunk carries. Without security and with a send size of 8192, a
    // client max message of 0 and max chunks of 4 give 32768; with neither client limit set the
    // result is SIZE_MAX.
    size_t cap =
        channel_.security() ? channel_.symmetric_body_capacity() : limits_.send_buffer_size;
    size_t limit = client_max_message_ ? client_max_message_ : SIZE_MAX;
    if (client_max_chunks_) limit = std::min(limit, cap * client_max_chunks_);
    return limit;
}

void Connection::send_service_fault(uint32_t request_id, uint32_t request_handle, StatusCode code) {
    send_chunks("MSG", request_id, encode_service_fault(request_handle, code));
}

void Connection::send_response(uint32_t request_id, uint32_t request_handle,
                               std::string_view body) {
    if (closing_ || !channel_.is_open()) return;
    // The fault keeps the request id and handle, so the client can match it to its request.
    if (body.size() > max_response_size())
        return send_service_fault(request_id, request_handle, status::BadResponseTooLarge);
    send_chunks("MSG", request_id, body);
}

void Connection::send_chunks(const char type[3], uint32_t request_id, std::string_view body) {
    // touched() runs either way: for the chunks or for the ERR queued by fail.
    if (!channel_.append_symmetric(out_, type, request_id, body))
        fail(status::BadTcpInternalError, "send buffer too small");
    touched();
}

bool Connection::check_expiry(SteadyTime now) {
    using std::chrono::milliseconds;
    if (closing_) return true;
    if (!channel_.is_open()) {
        // A connection must open its channel within a short time.
        if (now - created_ > milliseconds(core_.config().setup_timeout_ms)) {
            fail(status::BadTimeout, "no secure channel opened");
            return true;
        }
        return false;
    }
    // A request whose chunks stop coming would hold its memory for good.
    SteadyTime oldest;
    // A message whose chunks started longer than message_timeout_ms ago and are still unfinished
    // closes the connection.
    if (assembler_ && assembler_->oldest_start(oldest) &&
        now - oldest > milliseconds(core_.config().message_timeout_ms)) {
        core_.log("connection " + (peer_.empty() ? std::string() : "from " + peer_ + " ") +
                  "closed: request not completed within the time limit");
        fail(status::BadTimeout, "request not completed in time");
        return true;
    }
    // A token not renewed before it expires ends the channel.
    if (channel_.token_expired(now)) {
        fail(status::BadSecureChannelClosed, "secure channel token expired");
        return true;
    }
    return false;
}

void Connection::handle_open(std::string chunk) {
    AsymmetricHeader h = decode_asymmetric_header(chunk);
    // A renewal must name the open channel's id and keep its policy; a first open picks the
    // security object by the requested policy URI.
    if (channel_.is_open()) {
        if (h.channel_id != channel_.id())
            return fail(status::BadSecureChannelIdInvalid, "wrong channel id");
        if (h.policy_uri != channel_.security()->uri())
            return fail(status::BadSecurityPolicyRejected, "policy changed");
    } else {
        auto security = core_.channel_security(h.policy_uri);
        if (!security)
            return fail(status::BadSecurityPolicyRejected, "security policy not supported");
        channel_.set_security(std::move(security));
    }
    uint32_t request_id = 0;
    std::string_view body_bytes;
    if (StatusCode rc = channel_.receive_open(chunk, h, request_id, body_bytes); rc != status::Good)
        return fail(rc, "secure channel refused");
    // The client certificate is checked only on the first open, after receive_open accepted the
    // chunk, not on renewals.
    if (!channel_.is_open()) {
        if (StatusCode rc = core_.check_client_certificate(h.sender_certificate, *this);
            rc != status::Good)
            return fail(rc, "client certificate refused");
    }

    Decoder body(body_bytes);
    NodeId type = body.node_id();
    if (!type.is_ns0(id::OpenSecureChannelRequest))
        return fail(status::BadTcpMessageTypeInvalid, "expected OpenSecureChannelRequest");
    RequestHeader rh = decode_request_header(body);
    // The client's protocol version is read and ignored.
    body.u32();  // client protocol version
    uint32_t request_type = body.u32();
    auto mode = static_cast<SecurityMode>(body.u32());
    std::string client_nonce = body.byte_string();
    uint32_t requested_lifetime = body.u32();

    ChannelSecurity& security = *channel_.security();
    // A renewal must keep the mode; a first open needs a mode the policy accepts and the core
    // allows.
    if (channel_.is_open()
            ? mode != security.mode()
            : (!security.accepts(mode) || !core_.allows_channel(security.uri(), mode)))
        return fail(status::BadSecurityModeRejected, "security mode rejected");
    // A nonce length of 0 skips this check and sends an empty server nonce.
    if (security.nonce_length() && client_nonce.size() != security.nonce_length())
        return fail(status::BadNonceInvalid, "client nonce of the wrong length");
    uint32_t token_id = 1;
    // Type 0 issues a new channel: id assigned, channel opened, session clock started. Type 1
    // renews with the next token id.
    if (request_type == 0) {
        if (channel_.is_open()) return fail(status::BadRequestTypeInvalid, "channel already open");
        security.set_mode(mode);
        channel_.set_id(core_.next_channel_id());
        channel_.set_open(true);
        session_seen_ = std::chrono::steady_clock::now();
    } else if (request_type == 1) {
        if (!channel_.is_open())
            return fail(status::BadRequestTypeInvalid, "renew without channel");
        token_id = channel_.token().id + 1;
    } else {
        return fail(status::BadRequestTypeInvalid, "unknown request type");
    }
    const ServerConfig& cfg = core_.config();
    // A requested lifetime of 0 becomes 600000 ms, then is clamped: a request for 1000 with a
    // minimum of 60000 gets 60000.
    uint32_t lifetime = requested_lifetime ? requested_lifetime : 600000;
    lifetime = std::clamp(lifetime, cfg.min_channel_lifetime_ms, cfg.max_channel_lifetime_ms);
    std::string server_nonce =
        security.nonce_length() ? ::random_bytes(security.nonce_length()) : std::string();
    channel_.install_token(token_id, lifetime, server_nonce, client_nonce,
                           std::chrono::steady_clock::now());

    Encoder e;
    // The fields follow in the order of the OpenSecureChannelResponse: version, channel id, token
    // id, creation time, revised lifetime, server nonce.
    begin_response(e, id::OpenSecureChannelResponse, rh.request_handle);
    e.u32(0);  // server protocol version
    e.u32(channel_.id());
    e.u32(token_id);
    e.datetime(now_datetime());
    e.u32(lifetime);
    e.byte_string(server_nonce);
    out_ += channel_.encode_open(request_id, e.buffer());
    touched();
}

void Connection::handle_message(std::string chunk, char chunk_type) {
    uint32_t request_id = 0;
    std::string_view body;
    if (StatusCode rc = channel_.receive_symmetric(chunk, request_id, body); rc != status::Good)
        return fail(rc, rc == status::BadSecurityChecksFailed ? "security checks failed"
                                                              : "secure channel refused");
    // chunk still starts with its message type, so a final chunk starting with 'C' is CLO; it is
    // verified first and answered with nothing.
    if (chunk_type == 'F' && chunk[0] == 'C') {  // CloseSecureChannel: no response
        core_.on_channel_closed(*this);
        return close_quietly();
    }
    std::string message;
    // assembler_ exists here because a channel opens only after Hello. Incomplete or aborted
    // messages return other results and need no action.
    switch (
        assembler_->add(request_id, chunk_type, body, message, std::chrono::steady_clock::now())) {
        case ChunkAssembler::Result::Complete:
            core_.handle_request(*this, request_id, message);
            break;
        case ChunkAssembler::Result::TooLarge:
            // Before a session, a request this large is no client's doing: the connection ends.
            if (!had_session_)
                return fail(status::BadRequestTooLarge, "request too large before a session");
            // The request header is not decoded here, so the fault carries handle 0.
            send_service_fault(request_id, 0, status::BadRequestTooLarge);
            break;
        default:
            break;
    }
}

}  // namespace ua
