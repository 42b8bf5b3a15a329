#include "connection.h"

#include <algorithm>

#include "messages.h"
#include "server.h"

namespace ua {

namespace {
constexpr StatusCode kBadConnectionRejected = 0x80AC0000;
constexpr size_t kSymmetricHeaderSize = 16;  // message header + channel id + token id
constexpr size_t kSequenceHeaderSize = 8;
}  // namespace

Connection::Connection(ServerCore& core, uint64_t id)
    : core_(core), id_(id), created_(std::chrono::steady_clock::now()) {}

Connection::~Connection() = default;

void Connection::fail(StatusCode code, const std::string& reason) {
    if (closing_) return;
    out_ += encode_error(code, reason);
    closing_ = true;
}

void Connection::receive(const void* data, size_t len) {
    if (closing_) return;
    in_.append(static_cast<const char*>(data), len);
    size_t off = 0;
    while (!closing_ && in_.size() - off >= kHeaderSize) {
        const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + off);
        MessageHeader h = parse_header(p);
        if (h.type != MessageType::Hello && h.type != MessageType::Open &&
            h.type != MessageType::Message && h.type != MessageType::Close) {
            fail(status::BadTcpMessageTypeInvalid, "unexpected message type");
            break;
        }
        uint32_t limit = hello_done_ ? limits_.receive_buffer_size : kMinBufferSize;
        if (h.size > limit) {
            fail(status::BadTcpMessageTooLarge, "chunk larger than the receive buffer");
            break;
        }
        if (h.size < kHeaderSize + 8) {
            fail(status::BadDecodingError, "chunk too short");
            break;
        }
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
        off += h.size;
    }
    in_.erase(0, off);
    // Give a large input buffer back once it has drained (a peak must not stay resident).
    if (in_.empty() && in_.capacity() > 256 * 1024) std::string().swap(in_);
    if (out_.size() > core_.config().output_drop) closing_ = true;
}

void Connection::handle_chunk(const MessageHeader& h, const uint8_t* data) {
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
            if (h.chunk != 'F' &&
                (h.type == MessageType::Close || (h.chunk != 'C' && h.chunk != 'A')))
                return fail(status::BadTcpMessageTypeInvalid, "bad chunk type");
            if (!channel_open_)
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
    limits_.receive_buffer_size = std::min(cfg.receive_buffer_size, hello.send_buffer_size);
    limits_.send_buffer_size = std::min(cfg.send_buffer_size, hello.receive_buffer_size);
    limits_.max_message_size = cfg.max_message_size;
    limits_.max_chunk_count = cfg.max_chunk_count
                                  ? cfg.max_chunk_count
                                  : cfg.max_message_size / (limits_.receive_buffer_size - 32) + 1;
    client_max_message_ = hello.max_message_size;
    client_max_chunks_ = hello.max_chunk_count;
    endpoint_url_ = hello.endpoint_url;
    // Until a session is activated a request may take only a little memory.
    auto small = [](uint32_t negotiated, uint32_t cap) {
        return negotiated == 0 ? cap : std::min(negotiated, cap);
    };
    assembler_ = std::make_unique<ChunkAssembler>(
        small(limits_.max_message_size, cfg.unauthenticated_message_size),
        small(limits_.max_chunk_count, cfg.unauthenticated_chunk_count),
        core_.pending_input_counter(), cfg.max_pending_input);
    hello_done_ = true;
    out_ += encode_acknowledge(limits_);
}

void Connection::session_activated() {
    had_session_ = true;
    if (assembler_) assembler_->set_limits(limits_.max_message_size, limits_.max_chunk_count);
}

void Connection::check_session(bool has_active_session, SteadyTime now) {
    if (!channel_open_ || closing_) return;
    if (has_active_session) {
        session_seen_ = now;
        return;
    }
    if (now - session_seen_ > std::chrono::milliseconds(core_.config().setup_timeout_ms)) {
        core_.log("connection " + (peer_.empty() ? std::string() : "from " + peer_ + " ") +
                  "closed: secure channel without a session");
        fail(status::BadTimeout, "secure channel without a session");
    }
}

size_t Connection::max_response_size() const {
    size_t cap = policy_ ? policy_->body_capacity(limits_.send_buffer_size,
                                                  kSymmetricHeaderSize + kSequenceHeaderSize)
                         : limits_.send_buffer_size;
    size_t limit = client_max_message_ ? client_max_message_ : SIZE_MAX;
    if (client_max_chunks_) limit = std::min(limit, cap * client_max_chunks_);
    return limit;
}

void Connection::send_service_fault(uint32_t request_id, uint32_t request_handle, StatusCode code) {
    send_chunks("MSG", request_id, encode_service_fault(request_handle, code));
}

void Connection::send_response(uint32_t request_id, uint32_t request_handle, std::string body) {
    if (closing_ || !channel_open_) return;
    if (body.size() > max_response_size())
        return send_service_fault(request_id, request_handle, status::BadResponseTooLarge);
    send_chunks("MSG", request_id, body);
}

void Connection::send_chunks(const char type[3], uint32_t request_id, std::string_view body) {
    const size_t header = kSymmetricHeaderSize + kSequenceHeaderSize;
    size_t cap = policy_->body_capacity(limits_.send_buffer_size, header);
    if (cap == 0) return fail(status::BadTcpInternalError, "send buffer too small");
    size_t offset = 0;
    do {
        size_t part = std::min(cap, body.size() - offset);
        bool last = offset + part >= body.size();
        Encoder e;
        write_header(e, type, last ? 'F' : 'C', static_cast<uint32_t>(header + part));
        e.u32(channel_id_);
        e.u32(token_.id);
        e.u32(next_send_seq_);
        e.u32(request_id);
        e.raw(body.substr(offset, part));
        next_send_seq_ = next_send_seq_ >= 0xFFFFFFFFu - 1024 ? 1 : next_send_seq_ + 1;
        std::string chunk = e.take();
        policy_->protect(chunk, kSymmetricHeaderSize, false);
        out_ += chunk;
        offset += part;
    } while (offset < body.size());
}

}  // namespace ua
