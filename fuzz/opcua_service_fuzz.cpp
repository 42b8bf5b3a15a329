// Fuzz target for the OPC UA services behind an activated session. The harness does what a
// client does first (Hello, OpenSecureChannel, CreateSession, anonymous ActivateSession) on
// a fresh server core, so the fuzzer's bytes reach Browse, Read, Write, the subscription and
// monitored-item services and Publish instead of stopping at the session token.
//
// Input: a list of requests, each [UInt16 service type id][UInt16 body length][body], the
// body being the request's fields after its RequestHeader. The harness adds the type NodeId,
// a RequestHeader with the session's token, and the secure channel framing, then runs the
// server's timers so subscriptions publish. Seeds: corpus/opcua_service/ (taken from recorded
// node-opcua sessions).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "opcua/stack/binary.h"
#include "opcua/stack/server.h"

namespace {

constexpr uint32_t kOpenRequest = 446;
constexpr uint32_t kCreateSessionRequest = 461;
constexpr uint32_t kCreateSessionResponse = 464;
constexpr uint32_t kActivateSessionRequest = 467;
constexpr uint32_t kAnonymousIdentityToken = 321;

const std::string kUrl = "opc.tcp://127.0.0.1:4840";

std::string frame(const char type[3], std::string_view body) {
    ua::Encoder e;
    e.raw(std::string_view(type, 3));
    e.byte('F');
    e.u32(static_cast<uint32_t>(8 + body.size()));
    e.raw(body);
    return e.take();
}

void request_header(ua::Encoder& e, const ua::NodeId& token, uint32_t handle) {
    e.node_id(token);
    e.datetime(0);
    e.u32(handle);
    e.u32(0);
    e.null_string();
    e.u32(10000);
    e.null_extension_object();
}

class Client {
  public:
    explicit Client(ua::ServerCore& core) : core_(core), conn_(core.open_connection()) {}

    bool alive() {
        ua::Connection* c = core_.connection(id_);
        return c && !c->closing();
    }

    // Hello, OpenSecureChannel, CreateSession, ActivateSession. False if any step fails.
    bool handshake() {
        ua::Encoder hello;
        hello.u32(0);
        hello.u32(65535);
        hello.u32(65535);
        hello.u32(0);
        hello.u32(0);
        hello.string(kUrl);
        send(frame("HEL", hello.buffer()));

        ua::Encoder open;
        open.u32(0);
        open.string("http://opcfoundation.org/UA/SecurityPolicy#None");
        open.null_string();
        open.null_string();
        open.u32(seq_++);
        open.u32(request_id_++);
        open.node_id(ua::NodeId(0, kOpenRequest));
        request_header(open, ua::NodeId(), 1);
        open.u32(0);         // protocol version
        open.u32(0);         // issue
        open.u32(1);         // mode None
        open.null_string();  // client nonce
        open.u32(600000);
        send(frame("OPN", open.buffer()));
        if (!alive()) return false;

        ua::Encoder cs;
        cs.node_id(ua::NodeId(0, kCreateSessionRequest));
        request_header(cs, ua::NodeId(), 2);
        cs.string("urn:velmord:fuzz");  // client description
        cs.null_string();
        cs.byte(0);
        cs.i32(1);
        cs.null_string();
        cs.null_string();
        cs.i32(-1);
        cs.null_string();  // server uri
        cs.string(kUrl);
        cs.string("fuzz");
        cs.string(std::string(32, '\x42'));  // client nonce
        cs.null_string();                    // client certificate
        cs.f64(60000);
        cs.u32(0);
        conn().output().clear();
        send_message(cs.buffer());
        if (!alive() || !read_token()) return false;

        ua::Encoder as;
        as.node_id(ua::NodeId(0, kActivateSessionRequest));
        request_header(as, token_, 3);
        as.null_string();  // client signature
        as.null_string();
        as.i32(-1);  // software certificates
        as.i32(-1);  // locale ids
        ua::Encoder anonymous;
        anonymous.string("anonymous");
        as.node_id(ua::NodeId(0, kAnonymousIdentityToken));
        as.byte(1);
        as.string(anonymous.buffer());
        as.null_string();  // user token signature
        as.null_string();
        send_message(as.buffer());
        return alive();
    }

    // One service request: type NodeId, RequestHeader with the session token, fuzzed body.
    void request(uint16_t type_id, std::string_view body) {
        ua::Encoder m;
        m.node_id(ua::NodeId(0, type_id));
        request_header(m, token_, request_id_);
        m.raw(body);
        send_message(m.buffer());
    }

    uint64_t id() const { return id_; }

  private:
    ua::Connection& conn() { return *core_.connection(id_); }

    void send(const std::string& bytes) {
        if (alive()) conn().receive(bytes.data(), bytes.size());
    }

    void send_message(std::string_view body) {
        ua::Encoder e;
        e.u32(conn().channel_id());
        e.u32(1);  // token id of the first token
        e.u32(seq_++);
        e.u32(request_id_++);
        e.raw(body);
        send(frame("MSG", e.buffer()));
        // Keep memory flat over long inputs: what the server sends is not needed here.
        if (alive() && conn().output().size() > (1u << 20)) conn().output().clear();
    }

    // Finds the CreateSessionResponse in the output and takes the authentication token.
    bool read_token() {
        const std::string& out = conn().output();
        size_t pos = 0;
        while (pos + 8 <= out.size()) {
            ua::Decoder h(out.data() + pos, out.size() - pos);
            h.skip(4);
            const uint32_t size = h.u32();
            if (size < 8 || pos + size > out.size()) return false;
            if (out.compare(pos, 3, "MSG") == 0) {
                try {
                    ua::Decoder d(out.data() + pos + 8, size - 8);
                    d.skip(16);  // channel, token, sequence number, request id
                    const ua::NodeId type = d.node_id();
                    d.datetime();
                    d.u32();
                    const ua::StatusCode result = d.status();
                    d.diagnostic_info();
                    d.array([&d] { return d.string(); }, 4);
                    d.extension_object();
                    if (type.numeric != kCreateSessionResponse || result != 0) return false;
                    d.node_id();  // session id
                    token_ = d.node_id();
                    return true;
                } catch (const ua::DecodeError&) {
                    return false;
                }
            }
            pos += size;
        }
        return false;
    }

    ua::ServerCore& core_;
    ua::Connection& conn_;
    uint64_t id_ = conn_.id();
    uint32_t seq_ = 1;
    uint32_t request_id_ = 1;
    ua::NodeId token_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ua::ServerConfig config;
    ua::ServerCore core(config);
    Client client(core);
    if (!client.handshake()) {
        // The handshake is fixed: if it fails, the harness or the server is broken.
        std::abort();
    }

    auto now = std::chrono::steady_clock::now();
    size_t pos = 0;
    for (int n = 0; n < 64 && pos + 4 <= size && client.alive(); ++n) {
        const uint16_t type = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
        size_t len = static_cast<size_t>(data[pos + 2] | (data[pos + 3] << 8));
        pos += 4;
        if (len > size - pos) len = size - pos;
        client.request(type, std::string_view(reinterpret_cast<const char*>(data + pos), len));
        pos += len;
        // Let publishing cycles and time-outs run between requests.
        now += std::chrono::milliseconds(250);
        core.tick(now);
    }
    if (core.connection(client.id())) core.close_connection(client.id());
    core.tick(now + std::chrono::hours(2));
    return 0;
}
