// A minimal OPC UA client for the tests, built on the stack's own encoder: Hello,
// OpenSecureChannel (policy None), service requests, and raw bytes for malformed input.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "binary.h"
#include "messages.h"
#include "node_ids.h"
#include "tcp_transport.h"

namespace ua::test {

// The parts of one reassembled service response: the response type's node id from the start of the
// body, the request id from the last chunk's header, the request handle and service result from
// the response header, and in body whatever follows that header. result stays BadUnexpectedError
// until a response is decoded.
struct Response {
    NodeId type;
    uint32_t request_id = 0;
    uint32_t request_handle = 0;
    StatusCode result = status::BadUnexpectedError;
    std::string body;  // after the response header
};

// Calls must come in order: connect, then hello, then open_channel, then the session requests. in_
// carries bytes that have been received but not yet returned from one read_chunk call to the next.
// seq_ and request_id_ count up across OPN and MSG chunks alike.
class TestClient {
  public:
    // Closing here means a test that returns early still frees its socket.
    ~TestClient() { close(); }

    // source: a loopback address of 127.0.0.0/8 to connect from (empty: the default).
    bool connect(uint16_t port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Binding before connect makes the connection come from the given local address; port 0 in
        // b lets the kernel pick the local port.
        if (source) {
            sockaddr_in b{};
            b.sin_family = AF_INET;
            inet_pton(AF_INET, source, &b.sin_addr);
            // On a failed bind fd_ stays open; close() or the destructor releases it.
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Kept so hello() can build its default endpoint URL from it.
        port_ = port;
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void close() {
        // fd_ is set to -1 afterwards, so a second close or the destructor does nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send_raw(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
            // SIGPIPE. On any error or zero the rest of the bytes are dropped without notice.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // One whole chunk, or nothing when the time runs out or the server closed.
    std::optional<std::string> read_chunk(int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Every chunk begins with an 8-byte header whose size field counts the whole chunk.
            // For example, with 40 bytes buffered and a size of 32, the first 32 bytes are
            // returned and 8 stay in in_.
            if (in_.size() >= 8) {
                uint32_t size = parse_header(reinterpret_cast<const uint8_t*>(in_.data())).size;
                // A header whose size is under 8 is never returned; the call then waits until the
                // deadline and gives nullopt.
                if (size >= 8 && in_.size() >= size) {
                    std::string chunk = in_.substr(0, size);
                    in_.erase(0, size);
                    return chunk;
                }
            }
            // The remaining time is worked out again on each pass, so several partial receives
            // share the one deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A poll that times out or fails goes back to the deadline check, which ends the loop
            // once no time is left.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // recv gives 0 on an orderly close and a negative value on an error; either way the
            // call ends, and bytes already buffered stay in in_.
            if (n <= 0) return std::nullopt;
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    // True when the server closed the connection (after any pending chunks).
    bool closed_by_server(int timeout_ms = 3000) {
        // Chunks are drained until read_chunk gives nothing, through either a timeout or the close
        // itself.
        while (auto c = read_chunk(timeout_ms)) {
        }
        char b;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        // Only an orderly close counts: recv returns 0. Leftover bytes or a reset give false.
        return ::recv(fd_, &b, 1, MSG_DONTWAIT) == 0;
    }

    bool hello(const std::string& url = "", uint32_t max_message_size = 0) {
        HelloMessage h;
        h.max_message_size = max_message_size;
        h.receive_buffer_size = 65536;
        h.send_buffer_size = 65536;
        // The default URL needs port_, so connect must come first.
        h.endpoint_url = url.empty() ? "opc.tcp://localhost:" + std::to_string(port_) : url;
        send_raw(encode_hello(h));
        auto ack = read_chunk();
        // An ERR chunk, or no reply at all, counts as failure.
        return ack && ack->compare(0, 3, "ACK") == 0;
    }

    bool open_channel(uint32_t request_type = 0) {
        Encoder e;
        // The size field is written as 0 and patched at offset 4 once the whole chunk is encoded.
        write_header(e, "OPN", 'F', 0);
        // 0 on the first open; after that it is the server's id, so a later call with request_type
        // 1 renews the same channel.
        e.u32(channel_id_);
        e.string("http://opcfoundation.org/UA/SecurityPolicy#None");
        e.byte_string({});
        e.byte_string({});
        e.u32(seq_++);
        e.u32(request_id_++);
        e.node_id(NodeId(0, id::OpenSecureChannelRequest));
        request_header(e, NodeId());
        // In order: client protocol version, request type, security mode, client nonce, requested
        // lifetime in ms.
        e.u32(0);
        e.u32(request_type);
        e.u32(1);  // None
        e.byte_string({});
        e.u32(600000);
        e.patch_u32(4, static_cast<uint32_t>(e.size()));
        send_raw(e.take());
        auto r = read_chunk();
        if (!r || r->compare(0, 3, "OPN") != 0) return false;
        Decoder d(*r);
        // Skipped in turn: the header, the channel id, the policy URI, the certificate, the
        // thumbprint, the sequence number, the request id and the type id.
        d.skip(8);
        channel_id_ = d.u32();
        d.string();
        d.byte_string();
        d.byte_string();
        d.u32();
        d.u32();
        if (!d.node_id().is_ns0(id::OpenSecureChannelResponse)) return false;
        skip_response_header(d);
        // Server protocol version; the security token follows it.
        d.u32();
        d.u32();  // channel id again
        // The token's creation time and revised lifetime are not read.
        token_id_ = d.u32();
        return true;
    }

    // Encodes a request with the header and the fields; returns the bytes (for splitting).
    std::string encode_request(uint32_t type, const std::function<void(Encoder&)>& fields,
                               uint32_t handle = 0) {
        Encoder e;
        e.node_id(NodeId(0, type));
        // A handle of 0 takes the next counter value, so a handle of 0 cannot be sent on purpose.
        request_header(e, token_, handle ? handle : next_handle_++);
        // A null function sends only the type id and the request header.
        if (fields) fields(e);
        return e.take();
    }
    std::string message_chunk(std::string_view body, char chunk_type = 'F',
                              uint32_t request_id = 0) {
        Encoder e;
        // 24 is the 8-byte header plus four u32 fields: channel id, token id, sequence number and
        // request id. A 100-byte body therefore gives a size of 124.
        write_header(e, "MSG", chunk_type, static_cast<uint32_t>(24 + body.size()));
        e.u32(channel_id_);
        e.u32(token_id_);
        e.u32(seq_++);
        // A request_id of 0 uses the current counter without advancing it.
        e.u32(request_id ? request_id : request_id_);
        e.raw(body);
        return e.take();
    }
    // Sends a request, split into chunks that fit the server's 64 KiB receive buffer.
    uint32_t send_request(uint32_t type, const std::function<void(Encoder&)>& fields) {
        // All chunks of one request share this request id, while each chunk takes its own sequence
        // number. A 130000-byte body goes out as 60000 'C', 60000 'C' and 10000 'F'; a body of
        // exactly 60000 goes out as a single 'F'.
        uint32_t rid = request_id_++;
        std::string body = encode_request(type, fields);
        const size_t part = 60000;
        size_t off = 0;
        while (body.size() - off > part) {
            send_raw(message_chunk(std::string_view(body).substr(off, part), 'C', rid));
            off += part;
        }
        send_raw(message_chunk(std::string_view(body).substr(off), 'F', rid));
        return rid;
    }
    // Reads one whole response (reassembling chunks).
    std::optional<Response> read_response(int timeout_ms = 3000) {
        std::string body;
        uint32_t rid = 0;
        for (;;) {
            auto c = read_chunk(timeout_ms);
            // An ERR chunk or a timeout drops whatever part of the body was already gathered.
            if (!c || c->compare(0, 3, "MSG") != 0) return std::nullopt;
            Decoder d(*c);
            // Skips the header, the channel id and the token id, then the sequence number, to
            // reach the request id.
            d.skip(16);
            d.u32();
            rid = d.u32();
            body += d.rest();
            // Only an 'F' chunk ends the message; the bodies of earlier chunks are joined in the
            // order they arrive.
            if ((*c)[3] == 'F') break;
        }
        Decoder d(body);
        Response r;
        r.request_id = rid;
        r.type = d.node_id();
        d.datetime();
        r.request_handle = d.u32();
        r.result = d.u32();
        d.diagnostic_info();
        d.array([&] { return d.string(); }, 4);
        d.extension_object();
        r.body = std::string(d.rest());
        return r;
    }
    std::optional<Response> call(uint32_t type, const std::function<void(Encoder&)>& fields) {
        // The next response read is returned without checking its request id, so this only fits
        // one outstanding request at a time.
        send_request(type, fields);
        return read_response();
    }

    // Session set-up
    bool create_and_activate(double session_timeout_ms = 60000) {
        // The client description comes first, with application type 1 for a client and -1 for a
        // null discovery URL array. Then come the server URI, the endpoint URL, the session name,
        // a 32-byte nonce, an empty certificate, the timeout and a response size of 0.
        auto r = call(id::CreateSessionRequest, [session_timeout_ms](Encoder& e) {
            e.string("urn:test:client");
            e.string("urn:test");
            e.localized_text(LocalizedText("test client"));
            e.u32(1);
            e.null_string();
            e.null_string();
            e.i32(-1);
            e.null_string();
            e.string("opc.tcp://localhost");
            e.string("test session");
            e.byte_string(std::string(32, 'n'));
            e.byte_string({});
            e.f64(session_timeout_ms);
            e.u32(0);
        });
        if (!r || r->result != status::Good) return false;
        Decoder d(r->body);
        // The session id is skipped; the authentication token goes into every later request
        // header.
        d.node_id();
        token_ = d.node_id();
        auto a = call(id::ActivateSessionRequest, [](Encoder& e) {
            // An empty client signature, null certificate and locale arrays, then the identity
            // token and an empty token signature.
            e.null_string();
            e.byte_string({});
            e.i32(-1);
            e.i32(-1);
            Encoder t;
            t.string("anonymous");
            ExtensionObject eo;
            eo.type_id = NodeId(0, id::AnonymousIdentityToken);
            eo.encoding = ExtensionObject::Encoding::Binary;
            eo.body = t.take();
            e.extension_object(eo);
            e.null_string();
            e.byte_string({});
        });
        return a && a->result == status::Good;
    }
    // ActivateSession with a user-name token whose password travels in clear text.
    StatusCode activate_plain(const std::string& policy, const std::string& user,
                              const std::string& password) {
        auto a = call(id::ActivateSessionRequest, [&](Encoder& e) {
            e.null_string();
            e.byte_string({});
            e.i32(-1);
            e.i32(-1);
            Encoder t;
            t.string(policy);
            t.string(user);
            t.byte_string(password);
            t.null_string();
            ExtensionObject eo;
            eo.type_id = NodeId(0, id::UserNameIdentityToken);
            eo.encoding = ExtensionObject::Encoding::Binary;
            eo.body = t.take();
            e.extension_object(eo);
            e.null_string();
            e.byte_string({});
        });
        // With no response this gives the same BadUnexpectedError as Response's default.
        return a ? a->result : status::BadUnexpectedError;
    }
    // CreateSession only (the session token is kept).
    bool create_session() {
        auto r = call(id::CreateSessionRequest, [](Encoder& e) {
            e.string("urn:test:client");
            e.string("urn:test");
            e.localized_text(LocalizedText("test client"));
            e.u32(1);
            e.null_string();
            e.null_string();
            e.i32(-1);
            e.null_string();
            e.string("opc.tcp://localhost");
            e.string("test session");
            e.byte_string(std::string(32, 'n'));
            e.byte_string({});
            e.f64(60000);
            e.u32(0);
        });
        if (!r || r->result != status::Good) return false;
        Decoder d(r->body);
        d.node_id();
        token_ = d.node_id();
        return true;
    }

    // ActivateSession of the session create_session made, anonymous (no identity token).
    StatusCode activate() {
        auto a = call(id::ActivateSessionRequest, [](Encoder& e) {
            e.null_string();
            e.byte_string({});
            e.i32(-1);
            e.i32(-1);
            // Sends no identity token at all, unlike create_and_activate, which sends an explicit
            // anonymous token.
            e.null_extension_object();
            e.null_string();
            e.byte_string({});
        });
        return a ? a->result : status::BadUnexpectedError;
    }

    bool connect_session(uint16_t port) {
        // Each step runs only if the one before it succeeded.
        return connect(port) && hello() && open_channel() && create_and_activate();
    }

    // Attribute 13 is Value.
    std::optional<DataValue> read_value(const NodeId& node, uint32_t attribute = 13) {
        auto r = call(id::ReadRequest, [&](Encoder& e) {
            // A max age of 0 and timestamps to return 2, which asks for both the source and server
            // time stamps.
            e.f64(0);
            e.u32(2);
            e.array_length(1);
            e.node_id(node);
            e.u32(attribute);
            e.null_string();
            e.u16(0);
            e.null_string();
        });
        // Only a bad service result or a lost response gives nullopt; a bad status for the node
        // still comes back inside the DataValue.
        if (!r || r->result != status::Good) return std::nullopt;
        Decoder d(r->body);
        if (d.array_length() != 1) return std::nullopt;
        return d.data_value();
    }

    uint32_t channel_id() const { return channel_id_; }
    uint32_t token_id() const { return token_id_; }
    void set_token_id(uint32_t t) { token_id_ = t; }
    // These return references, so a test can move the counters to build chunks that break the
    // channel's rules.
    uint32_t& seq() { return seq_; }
    uint32_t& request_id() { return request_id_; }
    const NodeId& token() const { return token_; }
    void set_session_token(const NodeId& t) { token_ = t; }

  private:
    // In order: the authentication token, the time stamp, the handle, no diagnostics, a null audit
    // entry, a timeout hint of 10000 ms and a null additional header.
    void request_header(Encoder& e, const NodeId& token, uint32_t handle = 1) {
        e.node_id(token);
        e.datetime(now_datetime());
        e.u32(handle);
        e.u32(0);
        e.null_string();
        e.u32(10000);
        e.null_extension_object();
    }
    static void skip_response_header(Decoder& d) {
        d.datetime();
        d.u32();
        d.u32();
        d.diagnostic_info();
        d.array([&] { return d.string(); }, 4);
        d.extension_object();
    }

  public:
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string in_;
    uint32_t channel_id_ = 0;
    uint32_t token_id_ = 0;
    // Both counters start at 1. seq_ advances once per chunk sent and request_id_ once per
    // request.
    uint32_t seq_ = 1;
    uint32_t request_id_ = 1;
    uint32_t next_handle_ = 1;
    NodeId token_;
};

}  // namespace ua::test
