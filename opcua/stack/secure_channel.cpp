/*
 * Builds and reads the chunks of one secure channel for either role. OPN chunks carry the
 * asymmetric header and go through the policy's asymmetric calls; MSG and CLO chunks carry the
 * channel and token ids and are protected with a token's keys. Sending runs through encode_open or
 * encode_symmetric/append_symmetric, each stamping a number from next_sequence. Receiving runs
 * decode_asymmetric_header then receive_open, or receive_symmetric; each unprotects the chunk in
 * place before check_sequence. install_token needs the ChannelSecurity from set_security, since it
 * derives the token's keys there, and it keeps the replaced token as previous_ for receiving.
 */
#include "secure_channel.h"

#include "binary.h"
#include "tcp_transport.h"

namespace ua {

AsymmetricHeader decode_asymmetric_header(std::string_view chunk) {
    Decoder d(chunk);
    // Skips the message header; the asymmetric header starts with the channel id, just as
    // encode_open writes it.
    d.skip(kHeaderSize);
    AsymmetricHeader h;
    h.channel_id = d.u32();
    h.policy_uri = d.string();
    h.sender_certificate = d.byte_string();
    h.receiver_thumbprint = d.byte_string();
    // Counted from the start of the chunk, so it is also the offset where protected data begins,
    // which receive_open passes on as header_size.
    h.size = d.position();
    return h;
}

void SecureChannel::install_token(uint32_t id, uint32_t lifetime_ms, const std::string& local_nonce,
                                  const std::string& remote_nonce, SteadyTime now) {
    // An id of 0 means no token yet, so the first install leaves has_previous_ false; each later
    // one keeps the replaced token for received chunks only.
    if (token_.id != 0) {
        previous_ = std::move(token_);
        has_previous_ = true;
    }
    token_ = ChannelToken{};
    token_.id = id;
    token_.created = now;
    token_.lifetime_ms = lifetime_ms;
    // The role decides which nonce counts as the client's and which direction's keys become send
    // and receive.
    token_.keys = security_->derive_keys(local_nonce, remote_nonce, role_ == Role::Server);
}

bool SecureChannel::check_sequence(uint32_t seq) {
    if (!has_received_seq_) {
        has_received_seq_ = true;
        last_received_seq_ = seq;
        return true;
    }
    // Rises by one per chunk; after UInt32.Max - 1024 it may wrap to a number below 1024.
    bool ok =
        seq == last_received_seq_ + 1 || (last_received_seq_ > 0xFFFFFFFFu - 1024 && seq < 1024);
    // For example, after 4294966300 (above UInt32.Max - 1024) a chunk numbered 5 passes, while a
    // repeat, a gap or a step back fails.
    if (!ok) return false;
    last_received_seq_ = seq;
    return true;
}

uint32_t SecureChannel::next_sequence() {
    uint32_t seq = next_send_seq_;
    // Numbers start at 1 and restart at 1 once the counter reaches UInt32.Max - 1024.
    next_send_seq_ = next_send_seq_ >= 0xFFFFFFFFu - 1024 ? 1 : next_send_seq_ + 1;
    return seq;
}

std::string SecureChannel::encode_open(uint32_t request_id, std::string_view body) {
    Encoder e;
    write_header(e, "OPN", 'F', 0);
    e.u32(channel_id_);
    e.string(security_->uri());
    e.byte_string(security_->own_certificate());
    e.byte_string(security_->remote_thumbprint());
    // Everything before this offset stays clear; asymmetric_protect encrypts what follows.
    size_t header = e.size();
    e.u32(next_sequence());
    e.u32(request_id);
    e.raw(body);
    // The size of the unprotected chunk; asymmetric_protect rewrites it once padding, signature
    // and encryption change the length.
    e.patch_u32(4, static_cast<uint32_t>(e.size()));
    std::string chunk = e.take();
    security_->asymmetric_protect(chunk, header);
    return chunk;
}

size_t SecureChannel::symmetric_body_capacity() const {
    size_t cap = security_->symmetric_body_capacity(send_chunk_size_, kSymmetricHeaderSize);
    // The sequence header takes its share of the policy's room; 0 when it does not fit, which
    // append_symmetric turns into false.
    return cap > kSequenceHeaderSize ? cap - kSequenceHeaderSize : 0;
}

std::string SecureChannel::encode_symmetric(const char type[3], uint32_t request_id,
                                            std::string_view body) {
    std::string out;
    append_symmetric(out, type, request_id, body);
    return out;
}

bool SecureChannel::append_symmetric(std::string& out, const char type[3], uint32_t request_id,
                                     std::string_view body) {
    size_t cap = symmetric_body_capacity();
    if (cap == 0) return false;
    if (security_->is_none()) {
        // Headers and body written straight into the output: one copy of the body in all.
        size_t offset = 0;
        // The do-while writes one chunk with flag 'F' even for an empty body. With no security and
        // a 65535-byte chunk size, cap is 65535 - 16 - 8 = 65511, so a 100000-byte body goes out
        // as 65511 bytes flagged 'C', then 34489 flagged 'F'.
        do {
            size_t part = std::min(cap, body.size() - offset);
            bool last = offset + part >= body.size();
            Encoder e;
            // Swapping out into the encoder makes it append after the chunks already there;
            // swapping back hands the grown buffer back without a copy.
            e.buffer().swap(out);
            write_header(e, type, last ? 'F' : 'C',
                         static_cast<uint32_t>(kSymmetricHeaderSize + kSequenceHeaderSize + part));
            e.u32(channel_id_);
            e.u32(token_.id);
            e.u32(next_sequence());
            e.u32(request_id);
            e.raw(body.substr(offset, part));
            e.buffer().swap(out);
            offset += part;
        } while (offset < body.size());
        return true;
    }
    size_t offset = 0;
    do {
        size_t part = std::min(cap, body.size() - offset);
        bool last = offset + part >= body.size();
        Encoder e;
        write_header(e, type, last ? 'F' : 'C',
                     static_cast<uint32_t>(kSymmetricHeaderSize + kSequenceHeaderSize + part));
        e.u32(channel_id_);
        e.u32(token_.id);
        e.u32(next_sequence());
        e.u32(request_id);
        e.raw(body.substr(offset, part));
        std::string chunk = e.take();
        // The first kSymmetricHeaderSize bytes stay clear; the policy pads, signs, encrypts and
        // fixes the size field.
        security_->symmetric_protect(chunk, kSymmetricHeaderSize, token_.keys.send);
        out += chunk;
        offset += part;
    } while (offset < body.size());
    return true;
}

StatusCode SecureChannel::receive_open(std::string& chunk, const AsymmetricHeader& h,
                                       uint32_t& request_id, std::string_view& body) {
    if (StatusCode rc = security_->accept_header(h.sender_certificate, h.receiver_thumbprint);
        rc != status::Good)
        return rc;
    // Comes after accept_header, which stores the peer's key the signature check needs.
    if (!security_->asymmetric_unprotect(chunk, h.size)) return status::BadSecurityChecksFailed;
    Decoder d(chunk);
    d.skip(h.size);
    uint32_t seq = d.u32();
    request_id = d.u32();
    // The sequence number is read and checked only after decryption and signature passed.
    if (!check_sequence(seq)) return status::BadSequenceNumberInvalid;
    body = d.rest();
    return status::Good;
}

StatusCode SecureChannel::receive_symmetric(std::string& chunk, uint32_t& request_id,
                                            std::string_view& body) {
    Decoder d(chunk);
    d.skip(kHeaderSize);
    uint32_t channel_id = d.u32();
    uint32_t token_id = d.u32();
    // Checked before choosing a token, so a chunk for another channel never reaches key lookup.
    if (channel_id != channel_id_) return status::BadSecureChannelIdInvalid;
    const ChannelToken* token = nullptr;
    if (token_id == token_.id) {
        has_previous_ = false;  // the peer uses the new token: the old one ends
        token = &token_;
    } else if (has_previous_ && token_id == previous_.id) {
        // The old token lives until the new one is used, but not past its own grace time.
        if (previous_.past_grace(std::chrono::steady_clock::now()))
            return status::BadSecureChannelTokenUnknown;
        token = &previous_;
    } else {
        return status::BadSecureChannelTokenUnknown;
    }
    // Uses the chosen token's receive keys; afterwards body points into the unprotected chunk.
    if (!security_->symmetric_unprotect(chunk, kSymmetricHeaderSize, token->keys.receive))
        return status::BadSecurityChecksFailed;
    // A new decoder reads the chunk as it stands after unprotection.
    Decoder s(chunk);
    s.skip(kSymmetricHeaderSize);
    uint32_t seq = s.u32();
    request_id = s.u32();
    if (!check_sequence(seq)) return status::BadSequenceNumberInvalid;
    body = s.rest();
    return status::Good;
}

}  // namespace ua
