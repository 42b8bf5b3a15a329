/*
 * Encodes and decodes the UA TCP connection-level messages and reassembles chunked ones.
 * parse_header and write_header handle the 8-byte header. The Hello and Error encoders write a
 * size of 0 first and patch the real length into bytes 4 to 7 once the body is known.
 * ChunkAssembler keeps one Part per request id until its final chunk, and counts held bytes both
 * for itself and in an optional server-wide total. A message that breaks a limit becomes a
 * discarding marker, so its later chunks are dropped without being buffered.
 */
#include "tcp_transport.h"

#include <cstring>

namespace ua {

// An unknown three-letter tag leaves the type Invalid for the caller to reject. The size is
// little-endian in bytes 4 to 7 and, as the encoders write it, includes the header itself.
MessageHeader parse_header(const uint8_t* p) {
    MessageHeader h;
    auto is = [&](const char* t) { return std::memcmp(p, t, 3) == 0; };
    if (is("HEL"))
        h.type = MessageType::Hello;
    else if (is("ACK"))
        h.type = MessageType::Acknowledge;
    else if (is("ERR"))
        h.type = MessageType::Error;
    else if (is("RHE"))
        h.type = MessageType::ReverseHello;
    else if (is("OPN"))
        h.type = MessageType::Open;
    else if (is("MSG"))
        h.type = MessageType::Message;
    else if (is("CLO"))
        h.type = MessageType::Close;
    h.chunk = static_cast<char>(p[3]);
    h.size = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
             static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
    return h;
}

void write_header(Encoder& e, const char type[3], char chunk, uint32_t size) {
    e.raw(std::string_view(type, 3));
    e.byte(static_cast<uint8_t>(chunk));
    e.u32(size);
}

HelloMessage decode_hello(Decoder& d) {
    HelloMessage h;
    h.protocol_version = d.u32();
    h.receive_buffer_size = d.u32();
    h.send_buffer_size = d.u32();
    h.max_message_size = d.u32();
    h.max_chunk_count = d.u32();
    int32_t len = d.i32();
    // The URL length is capped at 4096 bytes before any copy. -1 and 0 both leave the URL empty,
    // and any other negative length is an error.
    if (len > 4096) throw DecodeError(status::BadTcpEndpointUrlInvalid, "endpoint url too long");
    if (len > 0) {
        std::string_view rest = d.rest();
        if (static_cast<size_t>(len) > rest.size())
            throw DecodeError(status::BadDecodingError, "truncated");
        h.endpoint_url.assign(rest.data(), static_cast<size_t>(len));
        d.skip(static_cast<size_t>(len));
    } else if (len < -1) {
        throw DecodeError(status::BadDecodingError, "bad url length");
    }
    return h;
}

std::string encode_hello(const HelloMessage& h) {
    Encoder e;
    write_header(e, "HEL", 'F', 0);
    e.u32(h.protocol_version);
    e.u32(h.receive_buffer_size);
    e.u32(h.send_buffer_size);
    e.u32(h.max_message_size);
    e.u32(h.max_chunk_count);
    e.string(h.endpoint_url);
    e.patch_u32(4, static_cast<uint32_t>(e.size()));
    return e.take();
}

std::string encode_acknowledge(const TransportLimits& ours) {
    Encoder e;
    // 28 is the 8 header bytes plus five 32-bit fields; the first field, 0, is the protocol
    // version.
    write_header(e, "ACK", 'F', 28);
    e.u32(0);
    e.u32(ours.receive_buffer_size);
    e.u32(ours.send_buffer_size);
    e.u32(ours.max_message_size);
    e.u32(ours.max_chunk_count);
    return e.take();
}

std::string encode_error(StatusCode code, const std::string& reason) {
    Encoder e;
    write_header(e, "ERR", 'F', 0);
    e.u32(code);
    // Cut to 4096 bytes, so an error message stays small whatever reason is passed.
    e.string(reason.substr(0, 4096));
    e.patch_u32(4, static_cast<uint32_t>(e.size()));
    return e.take();
}

// clear() alone would keep the capacity, so shrink_to_fit is what gives the memory back; both
// counters drop by the part's size first.
void ChunkAssembler::release(Part& part) {
    held_ -= part.data.size();
    if (total_) *total_ -= part.data.size();
    part.data.clear();
    part.data.shrink_to_fit();
}

void ChunkAssembler::clear() {
    for (auto& [id, part] : parts_) release(part);
    parts_.clear();
}

bool ChunkAssembler::oldest_start(std::chrono::steady_clock::time_point& out) const {
    bool any = false;
    for (const auto& [id, part] : parts_) {
        if (!any || part.started < out) out = part.started;
        any = true;
    }
    return any;
}

// An 'A' chunk drops whatever is held for its id. A final 'F' chunk for an id with nothing held is
// a single-chunk message and is not buffered. Any other chunk goes through a Part, and held_
// counts all Parts of this connection. Example with max_size 1000: chunks of 600 and 500 for one
// id make the second return TooLarge and release the 600 bytes; a later final chunk for that id
// returns Aborted and erases the marker.
ChunkAssembler::Result ChunkAssembler::add(uint32_t request_id, char chunk_type,
                                           std::string_view body, std::string& message,
                                           std::chrono::steady_clock::time_point now) {
    if (chunk_type == 'A') {
        auto it = parts_.find(request_id);
        if (it != parts_.end()) {
            release(it->second);
            parts_.erase(it);
        }
        return Result::Aborted;
    }
    if (chunk_type == 'F' && parts_.find(request_id) == parts_.end()) {
        if (max_size_ && body.size() > max_size_) return Result::TooLarge;
        message.assign(body.data(), body.size());
        return Result::Complete;
    }
    // Too many requests being assembled at once is hostile: treat as too large.
    if (parts_.find(request_id) == parts_.end() && parts_.size() >= 64) {
        clear();
        return Result::TooLarge;
    }
    auto [it, fresh] = parts_.try_emplace(request_id);
    Part& part = it->second;
    if (fresh) part.started = now;
    bool exceeded_now = false;
    if (!part.discarding) {
        part.chunks++;
        // The limits count every unfinished message of the connection together, so that many
        // request ids cannot multiply them.
        bool over_total = total_ && total_limit_ && *total_ + body.size() > total_limit_;
        if ((max_chunks_ && part.chunks > max_chunks_) ||
            (max_size_ && held_ + body.size() > max_size_) || over_total) {
            // Keep a marker so the rest of this message is dropped without buffering it.
            part.discarding = true;
            exceeded_now = true;
            release(part);
        } else {
            part.data.append(body.data(), body.size());
            held_ += body.size();
            if (total_) *total_ += body.size();
        }
    }
    if (chunk_type != 'F') return exceeded_now ? Result::TooLarge : Result::Incomplete;
    bool discarded = part.discarding;
    if (!discarded) {
        // The bytes leave both counts before they move into message, so a completed message is no
        // longer counted as held.
        held_ -= part.data.size();
        if (total_) *total_ -= part.data.size();
        message = std::move(part.data);
    }
    parts_.erase(it);
    if (discarded) return exceeded_now ? Result::TooLarge : Result::Aborted;
    return Result::Complete;
}

}  // namespace ua
