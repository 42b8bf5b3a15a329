/*
 * Implements a blocking OPC UA binary client. It parses an opc.tcp URL, connects a TCP socket,
 * exchanges Hello/Acknowledge, opens a secure channel, and then creates and activates a session
 * through which Read, Write, Browse and subscription services run. Each request is framed by
 * prepare_header, chunked by the SecureChannel in send_message, and awaited in pump, which reads
 * whole chunks with read_chunk and lets handle_chunk route them to the OPN slot, the response map,
 * the reassembly buffers or handle_publish. process_publish keeps several Publish requests
 * outstanding and delivers data changes to a callback. The required order is connect (or
 * connect_transport then open_secure_channel), then create_session, then activate_session;
 * reconnect replays the saved session token onto a fresh channel.
 */
#include "client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto.h"
#include "tcp_transport.h"

namespace ua {

using Clock = std::chrono::steady_clock;

namespace {
// Algorithm URIs written into a user-name token after the encrypted password; activate_session
// picks the SHA-256 one only for the Aes256Sha256RsaPss token policy and kRsaOaep for every other
// encrypting policy.
constexpr const char* kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr const char* kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// Host and port stay strings because getaddrinfo takes both as text, and the port may also be a
// service name.
struct HostPort {
    std::string host, port;
};

// opc.tcp://host:port/path → host, port (4840 when absent); IPv6 literals in brackets.
HostPort parse_url(const std::string& url) {
    const std::string scheme = "opc.tcp://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw ClientError(status::BadTcpEndpointUrlInvalid, "not an opc.tcp URL: " + url);
    std::string rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find('/'));
    HostPort hp;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            throw ClientError(status::BadTcpEndpointUrlInvalid, "bad URL: " + url);
        hp.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        // A port is taken only when text follows the colon after the bracket: [::1]:4841 gives
        // 4841, while [::1] and [::1]: both give 4840.
        hp.port = rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : "4840";
    } else {
        size_t colon = rest.find(':');
        hp.host = rest.substr(0, colon);
        hp.port = colon == std::string::npos ? "4840" : rest.substr(colon + 1);
    }
    if (hp.host.empty()) throw ClientError(status::BadTcpEndpointUrlInvalid, "no host: " + url);
    return hp;
}

// Wraps an already encoded body as a binary ExtensionObject whose type id is the given namespace-0
// numeric id; activate_session uses it for identity tokens.
ExtensionObject binary_object(uint32_t type, std::string body) {
    ExtensionObject eo;
    eo.type_id = NodeId(0, type);
    eo.encoding = ExtensionObject::Encoding::Binary;
    eo.body = std::move(body);
    return eo;
}
}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {
    // The outstanding Publish limit starts at the configured count, and publish_failed may lower
    // it later if the server queues fewer.
    publish_outstanding_ = config_.publish_requests;
}

Client::~Client() {
    // close attempts CloseSession and CloseSecureChannel only while the channel is open, and it
    // logs std::exception failures instead of propagating them.
    close();
}

void Client::fail(StatusCode code, const std::string& what) {
    // Tears the socket down before throwing, so after any fatal error fd_ is -1 and the channel is
    // marked closed. The session token is kept, which lets reconnect reactivate the session.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    channel_.set_open(false);
    throw ClientError(code, what);
}

// ------------------------------------------------------------------ connection

bool Client::bind_source(int fd, int family) const {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes the source address a literal, so no name lookup happens. The family
    // matches the target address being tried, so an IPv4 source is never bound to an IPv6 socket.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(config_.source_address.c_str(), nullptr, &hints, &res) != 0 || !res) {
        // Sets errno so that the caller's strerror text explains the failure; getaddrinfo reports
        // its errors by return code, not through errno.
        errno = EADDRNOTAVAIL;
        return false;
    }
    bool ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    return ok;
}

namespace {

// connect() that gives up after timeout_ms; the socket is blocking again afterwards.
bool connect_within(int fd, const sockaddr* addr, socklen_t len, int timeout_ms,
                    std::string& error) {
    // The original flags are kept so blocking mode can be restored once the connect has finished.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error = std::strerror(errno);
        return false;
    }
    int rc = ::connect(fd, addr, len);
    // A non-blocking connect normally returns EINPROGRESS; any other error fails this address at
    // once.
    if (rc != 0 && errno != EINPROGRESS) {
        error = std::strerror(errno);
        return false;
    }
    if (rc != 0) {
        // The deadline is at least 1 ms away, so a zero or negative timeout still gives the
        // attempt a poll rather than failing before it starts.
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 1));
        for (;;) {
            // The remaining time is recomputed on each pass, so restarts after EINTR do not
            // stretch the total wait beyond the deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              Clock::now())
                            .count();
            if (left <= 0) {
                error = "no answer within " + std::to_string(timeout_ms) + " ms";
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::strerror(errno);
                return false;
            }
            // Writability means only that the attempt has ended; whether it succeeded is read from
            // SO_ERROR below.
            if (n > 0) break;
        }
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        // If getsockopt itself fails, its own errno is reported as the connect error.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
        if (so_error != 0) {
            error = std::strerror(so_error);
            return false;
        }
    }
    // Blocking mode comes back, so later sends block, bounded by SO_SNDTIMEO; reads never block
    // because read_chunk polls first.
    if (fcntl(fd, F_SETFL, flags) < 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

void Client::open_socket(const std::string& url) {
    HostPort hp = parse_url(url);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No address family is set in the hints, so IPv4 and IPv6 results are both tried, in the order
    // getaddrinfo returns them.
    if (int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0)
        throw ClientError(status::BadTcpEndpointUrlInvalid,
                          "cannot resolve " + hp.host + ": " + gai_strerror(rc));
    // Holds the reason of the last failed attempt for the final message. It stays "no address"
    // only when no socket could be created for any result.
    std::string error = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the descriptor from leaking into child processes started with exec.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // With a source address configured, a bind failure skips to the next resolved address
        // rather than connecting from an arbitrary one.
        if (!config_.source_address.empty() && !bind_source(fd, a->ai_family)) {
            error = "cannot bind to " + config_.source_address + ": " + std::strerror(errno);
            ::close(fd);
            continue;
        }
        if (connect_within(fd, a->ai_addr, a->ai_addrlen, config_.connect_timeout_ms, error)) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // A peer that stops reading must not hold a send for ever.
            timeval tv{};
            tv.tv_sec = config_.request_timeout_ms / 1000;
            // Splits the timeout into a timeval: for example, 2500 ms becomes 2 s and 500000 µs.
            tv.tv_usec = (config_.request_timeout_ms % 1000) * 1000;
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            // fd_ is set only on success, and the check after the loop relies on that. It is -1 on
            // entry because connect_transport closes first.
            fd_ = fd;
            break;
        }
        ::close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) throw ClientError(status::BadCommunicationError, "connect " + url + ": " + error);
}

void Client::hello(const std::string& url) {
    HelloMessage h;
    h.receive_buffer_size = config_.buffer_size;
    h.send_buffer_size = config_.buffer_size;
    h.max_message_size = config_.max_message_size;
    // Zero asks for no limit on the number of chunks per message.
    h.max_chunk_count = 0;
    h.endpoint_url = url;
    std::string bytes = encode_hello(h);
    // A short send counts as failure; the Hello is small enough that a single send is expected to
    // carry all of it.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        fail(status::BadCommunicationError, "send Hello");
    // The Acknowledge is the first chunk on the connection and needs no channel security, so it is
    // read directly instead of going through pump and handle_chunk.
    auto chunk = read_chunk(Clock::now() + std::chrono::milliseconds(config_.request_timeout_ms));
    if (!chunk) fail(status::BadTimeout, "no Acknowledge");
    Decoder d(*chunk);
    d.skip(kHeaderSize);
    // The server answers Hello with ERR when it rejects it; the status code and reason follow the
    // message header.
    if (chunk->compare(0, 3, "ERR") == 0) {
        StatusCode code = d.u32();
        fail(code, "server refused Hello: " + d.string());
    }
    if (chunk->compare(0, 3, "ACK") != 0) fail(status::BadTcpMessageTypeInvalid, "expected ACK");
    d.u32();                            // protocol version
    uint32_t server_receive = d.u32();  // what we may send per chunk
    d.u32();                            // server send buffer
    // Zero means the server sets no message size limit; send_message checks against this value.
    server_max_message_ = d.u32();
    server_max_chunks_ = d.u32();
    // A server receive buffer smaller than kMinBufferSize could not hold a useful chunk, so the
    // connection is given up.
    if (server_receive < kMinBufferSize) fail(status::BadTcpInternalError, "buffer too small");
    // Outgoing chunks use the smaller of the two buffers; for example, a server receive buffer of
    // 65535 and a configured 8192 give 8192.
    send_buffer_ = std::min(server_receive, config_.buffer_size);
    channel_.set_send_chunk_size(send_buffer_);
}

void Client::connect(const std::string& endpoint_url) {
    // Sets up the transport and the secure channel only; create_session and activate_session are
    // separate calls.
    connect_transport(endpoint_url);
    open_secure_channel();
}

void Client::connect_transport(const std::string& url) {
    // Any earlier connection is closed first, including its session if one is open.
    close();
    authentication_token_ = NodeId();  // a new connection starts without a session
    address_url_ = url;
    // endpoint_url_ is what Hello, GetEndpoints and CreateSession announce. It may name a
    // different endpoint than the dialled address, which address_url_ keeps for reconnect.
    endpoint_url_ = config_.endpoint_url.empty() ? url : config_.endpoint_url;
    const std::string& endpoint_url = url;
    bool secure = config_.security_policy_uri != kSecurityPolicyNone;
    if (secure && config_.server_certificate.empty()) {
        // The server certificate comes from the endpoint list of a None channel.
        ClientConfig plain;
        // The discovery client copies only identity, timeout, logging and addressing settings; its
        // security settings stay at their defaults.
        plain.application_uri = config_.application_uri;
        plain.request_timeout_ms = config_.request_timeout_ms;
        plain.log = config_.log;
        plain.source_address = config_.source_address;
        plain.endpoint_url = config_.endpoint_url;
        Client discovery(plain);
        discovery.connect(endpoint_url);
        auto endpoints = discovery.get_endpoints();
        discovery.close();
        // If several endpoints match both policy and mode, the last match's certificate is kept.
        for (const auto& ep : endpoints)
            if (ep.security_policy_uri == config_.security_policy_uri &&
                ep.security_mode == config_.security_mode)
                config_.server_certificate = ep.server_certificate;
        if (config_.server_certificate.empty())
            throw ClientError(status::BadSecurityPolicyRejected,
                              "the server offers no endpoint with this policy and mode");
    }
    // A null result means the policy URI is not supported by make_channel_security.
    auto security = make_channel_security(config_.security_policy_uri, config_.credentials);
    if (!security)
        throw ClientError(status::BadSecurityPolicyRejected,
                          "security policy not available: " + config_.security_policy_uri);
    if (secure) {
        if (StatusCode rc = security->set_remote_certificate(config_.server_certificate);
            rc != status::Good)
            throw ClientError(rc, "server certificate unusable");
    }
    security->set_mode(config_.security_mode);
    // A fresh SecureChannel replaces the previous one, so no state of an earlier channel carries
    // over.
    channel_ = SecureChannel(SecureChannel::Role::Client);
    channel_.set_security(std::move(security));
    open_socket(endpoint_url);
    // Hello announces endpoint_url_, while the socket is opened to the dialled address.
    hello(endpoint_url_);
}

void Client::open_secure_channel() {
    // Only the socket is checked, because the channel is not open yet; renewal needs connected()
    // instead.
    if (fd_ < 0) throw ClientError(status::BadNotConnected, "not connected");
    // Request type 0 issues a new channel; renew_secure_channel and renew_if_due pass 1 to renew
    // the token on the existing channel.
    open_channel(0);
}

void Client::renew_secure_channel() {
    if (!connected()) throw ClientError(status::BadNotConnected, "not connected");
    open_channel(1);
}

void Client::reconnect(const UserIdentity& identity) {
    // Token and nonce are copied before abort, which drops the connection but keeps them.
    // connect_transport then clears authentication_token_, so the copies are restored afterwards.
    NodeId token = authentication_token_;
    std::string nonce = server_nonce_;
    std::string url = address_url_;
    abort();
    if (url.empty()) throw ClientError(status::BadNotConnected, "never connected");
    connect_transport(url);
    open_secure_channel();
    // Without a previous session, only the transport and the channel are rebuilt.
    if (token.is_null()) return;
    authentication_token_ = token;
    server_nonce_ = nonce;
    // ActivateSession on the new channel signs the saved server nonce. endpoints_ and
    // server_certificate_ still hold the values from create_session.
    activate_session(identity);
}

void Client::open_channel(uint32_t request_type) {
    // The security object must already be installed by connect_transport.
    ChannelSecurity& security = *channel_.security();
    OpenSecureChannelRequest req;
    prepare_header(req.header);
    req.request_type = request_type;
    req.security_mode = security.mode();
    // A fresh client nonce is drawn for every OPN; a policy with nonce length zero sends an empty
    // one.
    client_nonce_ =
        security.nonce_length() ? ::random_bytes(security.nonce_length()) : std::string();
    req.client_nonce = client_nonce_;
    req.requested_lifetime = config_.channel_lifetime_ms;
    // Remembering the request id lets handle_chunk reject an OPN response meant for any other
    // request.
    open_request_id_ = next_request_id_++;
    open_response_.reset();
    std::string chunk = channel_.encode_open(open_request_id_, encode_message(req));
    if (::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size()))
        fail(status::BadCommunicationError, "send OpenSecureChannel");
    // Other chunks that arrive meanwhile are dispatched as usual; pump throws BadTimeout if no OPN
    // arrives before the deadline.
    pump([&] { return open_response_.has_value(); },
         Clock::now() + std::chrono::milliseconds(config_.request_timeout_ms), true);
    std::string body = std::move(*open_response_);
    open_response_.reset();
    Decoder peek(body);
    // Peeking at the type id chooses between decoding the body as a fault or as the response.
    if (peek.node_id().is_ns0(id::ServiceFault)) {
        auto f = decode_message<ServiceFaultMessage>(body);
        fail(f.header.service_result, "OpenSecureChannel refused");
    }
    auto resp = decode_message<OpenSecureChannelResponse>(body);
    if (is_bad(resp.header.service_result))
        fail(resp.header.service_result, "OpenSecureChannel refused");
    // Both nonces go to install_token, so the server's nonce must have exactly the length the
    // policy uses.
    if (security.nonce_length() && resp.server_nonce.size() != security.nonce_length())
        fail(status::BadNonceInvalid, "server nonce of the wrong length");
    // The channel id is taken only on issue; a renewal keeps the existing id.
    if (request_type == 0) channel_.set_id(resp.channel_id);
    auto now = Clock::now();
    channel_.install_token(resp.token_id, resp.revised_lifetime, client_nonce_, resp.server_nonce,
                           now);
    channel_.set_open(true);
    // Renew at 75 % of the lifetime.
    token_renew_at_ = now + std::chrono::milliseconds(uint64_t{resp.revised_lifetime} * 3 / 4);
}

void Client::renew_if_due() {
    // Called before each request and on each pass of process_publish, so the token is renewed only
    // while the client is active; the renewal blocks until the new token arrives.
    if (connected() && Clock::now() >= token_renew_at_) open_channel(1);
}

std::vector<EndpointDescription> Client::get_endpoints() {
    GetEndpointsRequest req;
    req.endpoint_url = endpoint_url_;
    auto resp = call<GetEndpointsResponse>(req);
    return resp.endpoints;
}

// ------------------------------------------------------------------ session

void Client::create_session(const std::string& name) {
    CreateSessionRequest req;
    req.client_description.application_uri = config_.application_uri;
    req.client_description.product_uri = config_.product_uri;
    req.client_description.application_name = LocalizedText(config_.application_name);
    req.client_description.application_type = 1;  // client
    req.endpoint_url = endpoint_url_;
    req.session_name = name;
    // A 32-byte nonce is sent even on a None channel; on a secured channel the server signs our
    // certificate followed by this nonce.
    session_client_nonce_ = ::random_bytes(32);
    req.client_nonce = session_client_nonce_;
    if (!channel_.security()->is_none())
        req.client_certificate = channel_.security()->own_certificate();
    req.requested_session_timeout = config_.session_timeout_ms;
    req.max_response_message_size = config_.max_message_size;
    auto resp = call<CreateSessionResponse>(req);
    ChannelSecurity& security = *channel_.security();
    if (!security.is_none()) {
        // On a secured channel, the session's server certificate must be the one the channel was
        // opened with.
        if (resp.server_certificate != security.remote_certificate())
            throw ClientError(status::BadCertificateInvalid,
                              "session certificate differs from the channel's");
        // The server proves it holds its private key by signing the client certificate
        // concatenated with our nonce.
        if (!security.verify(req.client_certificate + session_client_nonce_,
                             resp.server_signature.signature))
            throw ClientError(status::BadApplicationSignatureInvalid,
                              "server signature does not verify");
    }
    // The token goes into every later request header and is reused by reconnect; endpoints_ is
    // later searched by activate_session for a user token policy.
    authentication_token_ = resp.authentication_token;
    server_nonce_ = resp.server_nonce;
    server_certificate_ = resp.server_certificate;
    endpoints_ = resp.server_endpoints;
}

void Client::activate_session(const UserIdentity& identity) {
    ChannelSecurity& security = *channel_.security();
    // The user token policy of our endpoint for this kind of token.
    const UserTokenPolicy* policy = nullptr;
    std::string channel_policy = security.uri();
    for (const auto& ep : endpoints_) {
        // The first pass looks only at endpoints with this channel's policy and mode. Token type 0
        // is anonymous and 1 is user name, and the first match wins.
        if (ep.security_policy_uri != channel_policy || ep.security_mode != security.mode())
            continue;
        for (const auto& p : ep.user_identity_tokens)
            if (p.token_type == (identity.anonymous ? 0u : 1u) && !policy) policy = &p;
    }
    // As a fallback, any endpoint offering the wanted token type is accepted, again taking the
    // first match.
    if (!policy && !endpoints_.empty())
        for (const auto& ep : endpoints_)
            for (const auto& p : ep.user_identity_tokens)
                if (p.token_type == (identity.anonymous ? 0u : 1u) && !policy) policy = &p;
    if (!policy)
        throw ClientError(status::BadIdentityTokenInvalid,
                          identity.anonymous ? "server offers no anonymous log-in"
                                             : "server offers no user-name log-in");

    ActivateSessionRequest req;
    if (!security.is_none()) {
        // The client signature covers the server certificate and the server nonce from the latest
        // CreateSession or ActivateSession response.
        req.client_signature.algorithm = security.signature_algorithm();
        req.client_signature.signature = security.sign(server_certificate_ + server_nonce_);
    }
    Encoder t;
    // Every token body starts with the policy id that the server advertised.
    t.string(policy->policy_id);
    if (identity.anonymous) {
        req.user_identity_token = binary_object(id::AnonymousIdentityToken, t.take());
    } else {
        std::string token_policy =
            policy->security_policy_uri.empty() ? channel_policy : policy->security_policy_uri;
        t.string(identity.user);
        if (token_policy == kSecurityPolicyNone) {
            // The server asked for the password as it is (its policy names no encryption).
            log("user-name token sent without encryption: the server's token policy asks so");
            t.byte_string(identity.password);
            // A null encryption algorithm marks the password bytes as unencrypted.
            t.null_string();
        } else {
            bool sha256 = token_policy == kSecurityPolicyAes256Sha256RsaPss;
            // The password is encrypted with the server certificate together with the current
            // server nonce, so the secret is tied to this activation.
            auto secret = ::encrypt_user_password(server_certificate_, identity.password,
                                                  server_nonce_, sha256);
            if (!secret)
                throw ClientError(status::BadIdentityTokenInvalid,
                                  "cannot encrypt the password with the server certificate");
            t.byte_string(*secret);
            t.string(sha256 ? kRsaOaepSha256 : kRsaOaep);
        }
        req.user_identity_token = binary_object(id::UserNameIdentityToken, t.take());
    }
    auto resp = call<ActivateSessionResponse>(req);
    // The new server nonce replaces the old one and is what the next ActivateSession signs, for
    // example after reconnect.
    server_nonce_ = resp.server_nonce;
}

void Client::close_session() {
    if (authentication_token_.is_null() || !connected()) return;
    CloseSessionRequest req;
    // closing_ lets publish_failed stay quiet about BadSessionClosed answers to Publish requests
    // still queued while the session ends.
    closing_ = true;
    try {
        call<CloseSessionResponse>(req);
    } catch (...) {
        // The flag is reset before rethrowing, so later Publish errors are logged normally.
        closing_ = false;
        throw;
    }
    closing_ = false;
    authentication_token_ = NodeId();
    // Publish ids are dropped because the session they belonged to is gone.
    publish_ids_.clear();
}

void Client::close() {
    // Without a socket there is nothing to do, which also makes repeated calls, including the one
    // in the destructor, return at once.
    if (fd_ < 0) return;
    try {
        if (connected()) {
            if (!authentication_token_.is_null()) close_session();
            CloseSecureChannelRequest req;
            prepare_header(req.header);
            std::string chunk =
                channel_.encode_symmetric("CLO", next_request_id_++, encode_message(req));
            (void)!::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        }
    } catch (const std::exception& e) {
        // Errors in the graceful part are only logged, so the socket is still released below.
        log(std::string("closing: ") + e.what());
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    channel_.set_open(false);
    // Unlike abort, close forgets the session token.
    authentication_token_ = NodeId();
    publish_ids_.clear();
    responses_.clear();
    partial_.clear();
    in_.clear();
}

void Client::abort() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    channel_.set_open(false);
    // The session stays known: reconnect() activates it again on a new connection.
    publish_ids_.clear();
    responses_.clear();
    partial_.clear();
    in_.clear();
}

// ------------------------------------------------------------------ services

std::vector<DataValue> Client::read(const std::vector<ReadValueId>& nodes,
                                    uint32_t timestamps_to_return) {
    ReadRequest req;
    req.timestamps_to_return = timestamps_to_return;
    req.nodes_to_read = nodes;
    auto resp = call<ReadResponse>(req);
    // A different count would pair results with the wrong nodes, so the whole answer is refused.
    if (resp.results.size() != nodes.size())
        throw ClientError(status::BadUnexpectedError, "Read answered a different count");
    return resp.results;
}

DataValue Client::read_value(const NodeId& node) {
    ReadValueId r;
    r.node_id = node;
    // read has already checked that there is exactly one result for the one node.
    return read({r}).at(0);
}

std::vector<StatusCode> Client::write(const std::vector<WriteValue>& values) {
    WriteRequest req;
    req.nodes_to_write = values;
    auto resp = call<WriteResponse>(req);
    if (resp.results.size() != values.size())
        throw ClientError(status::BadUnexpectedError, "Write answered a different count");
    return resp.results;
}

StatusCode Client::write_value(const NodeId& node, const Variant& value) {
    WriteValue w;
    w.node_id = node;
    w.value = DataValue::of(value);
    return write({w}).at(0);
}

std::vector<BrowseResult> Client::browse(const std::vector<BrowseDescription>& nodes,
                                         uint32_t max_references) {
    BrowseRequest req;
    req.requested_max_references_per_node = max_references;
    req.nodes_to_browse = nodes;
    // The result count is passed through without the check that read and write make.
    return call<BrowseResponse>(req).results;
}

std::vector<BrowseResult> Client::browse_next(const std::vector<std::string>& points,
                                              bool release) {
    BrowseNextRequest req;
    req.release_continuation_points = release;
    req.continuation_points = points;
    return call<BrowseNextResponse>(req).results;
}

uint32_t Client::create_subscription(double publishing_interval_ms, uint32_t lifetime_count,
                                     uint32_t max_keep_alive_count) {
    CreateSubscriptionRequest req;
    req.requested_publishing_interval = publishing_interval_ms;
    req.requested_lifetime_count = lifetime_count;
    req.requested_max_keep_alive_count = max_keep_alive_count;
    // A new subscription lifts the stop set by publish_failed, so process_publish sends Publish
    // requests again.
    publish_refused_ = false;
    return call<CreateSubscriptionResponse>(req).subscription_id;
}

std::vector<MonitoredItemCreateResult> Client::monitor(uint32_t subscription_id,
                                                       const std::vector<MonitorRequest>& items) {
    CreateMonitoredItemsRequest req;
    req.subscription_id = subscription_id;
    for (const auto& item : items) {
        MonitoredItemCreateRequest m;
        m.item_to_monitor.node_id = item.node;
        m.requested_parameters.client_handle = item.client_handle;
        m.requested_parameters.sampling_interval = item.sampling_interval;
        m.requested_parameters.queue_size = item.queue_size;
        m.requested_parameters.discard_oldest = item.discard_oldest;
        m.requested_parameters.filter = item.filter;
        req.items_to_create.push_back(std::move(m));
    }
    return call<CreateMonitoredItemsResponse>(req).results;
}

std::vector<StatusCode> Client::delete_monitored_items(uint32_t subscription_id,
                                                       const std::vector<uint32_t>& item_ids) {
    DeleteMonitoredItemsRequest req;
    req.subscription_id = subscription_id;
    req.monitored_item_ids = item_ids;
    return call<DeleteMonitoredItemsResponse>(req).results;
}

std::vector<StatusCode> Client::delete_subscriptions(const std::vector<uint32_t>& ids) {
    DeleteSubscriptionsRequest req;
    req.subscription_ids = ids;
    return call<DeleteSubscriptionsResponse>(req).results;
}

std::vector<StatusCode> Client::set_publishing_mode(bool enabled,
                                                    const std::vector<uint32_t>& ids) {
    SetPublishingModeRequest req;
    req.publishing_enabled = enabled;
    req.subscription_ids = ids;
    return call<SetPublishingModeResponse>(req).results;
}

// Collects monitored-item notifications from every binary DataChangeNotification in a message;
// other types and encodings are skipped.
std::vector<MonitoredItemNotification> data_changes(const NotificationMessage& message) {
    std::vector<MonitoredItemNotification> out;
    for (const auto& data : message.notification_data) {
        if (!data.type_id.is_ns0(id::DataChangeNotification) ||
            data.encoding != ExtensionObject::Encoding::Binary)
            continue;
        DataChangeNotification dcn;
        Decoder d(data.body);
        dcn.decode(d);
        // The first batch is moved over whole, which avoids copying it.
        if (out.empty())
            out = std::move(dcn.monitored_items);
        else
            out.insert(out.end(), std::make_move_iterator(dcn.monitored_items.begin()),
                       std::make_move_iterator(dcn.monitored_items.end()));
    }
    return out;
}

// ------------------------------------------------------------------ publish loop

void Client::send_publish() {
    PublishRequest req;
    prepare_header(req.header);
    req.header.timeout_hint = 0;  // waits as long as the subscription lives
    // Pending acknowledgements ride on the next Publish. acks_ is cleared explicitly because a
    // moved-from vector has unspecified contents.
    req.subscription_acknowledgements = std::move(acks_);
    acks_.clear();
    // The request id marks the answer, so handle_chunk can route it to handle_publish.
    publish_ids_.insert(send_message(encode_message(req)));
}

void Client::handle_publish(const std::string& body) {
    // The time is recorded even when the answer is a fault.
    last_publish_response_ = Clock::now();
    Decoder peek(body);
    // Anything other than a PublishResponse is decoded as a ServiceFault.
    if (!peek.node_id().is_ns0(id::PublishResponse)) {
        auto f = decode_message<ServiceFaultMessage>(body);
        publish_failed(f.header.service_result);
        return;
    }
    auto resp = decode_message<PublishResponse>(body);
    if (is_bad(resp.header.service_result)) {
        publish_failed(resp.header.service_result);
        return;
    }
    const auto& msg = resp.notification_message;
    // A message without notification data, such as a keep-alive, is not acknowledged.
    if (!msg.notification_data.empty())
        acks_.push_back({resp.subscription_id, msg.sequence_number});
    for (const auto& item : data_changes(msg)) {
        // delivered_ counts notifications even when no callback is set; process_publish returns
        // the difference.
        ++delivered_;
        if (data_change_) data_change_(resp.subscription_id, item.client_handle, item.value);
    }
}

void Client::publish_failed(StatusCode code) {
    if (code == status::BadTooManyPublishRequests) {
        // The server queues fewer requests than we keep outstanding: keep as many as it
        // holds now and go on, rather than stop receiving data.
        publish_outstanding_ = std::max<uint32_t>(1, static_cast<uint32_t>(publish_ids_.size()));
        return;
    }
    // No subscription (left), for example: stop asking until a new one. The last subscription
    // deleted or the session closing by our own hand ends the requests that are still queued:
    // that is no fault worth a line.
    if (code != status::BadNoSubscription && !(closing_ && code == status::BadSessionClosed))
        log("Publish answered with status " + std::to_string(code));
    // The refusal stops further Publish requests until create_subscription clears it.
    publish_refused_ = true;
}

size_t Client::process_publish(int timeout_ms) {
    // The return value is the number of data-change notifications delivered during this call.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t before = delivered_;
    for (;;) {
        renew_if_due();
        if (!publish_refused_)
            while (publish_ids_.size() < publish_outstanding_) send_publish();
        // Returns early once an answer frees a slot or a refusal arrives, so the loop can send a
        // replacement; other chunks are still dispatched meanwhile.
        pump([&] { return publish_ids_.size() < publish_outstanding_ && !publish_refused_; },
             deadline, false);
        if (Clock::now() >= deadline) break;
        if (publish_refused_) {
            // Nothing to publish for: wait out the rest without busy looping.
            pump([] { return false; }, deadline, false);
            break;
        }
    }
    return delivered_ - before;
}

// ------------------------------------------------------------------ messaging

void Client::prepare_header(RequestHeader& h) {
    h.authentication_token = authentication_token_;
    h.timestamp = now_datetime();
    // The request handle and the transport request id are separate counters.
    h.request_handle = next_handle_++;
    h.timeout_hint = static_cast<uint32_t>(config_.request_timeout_ms);
}

uint32_t Client::send_message(const std::string& message) {
    if (!connected()) throw ClientError(status::BadNotConnected, "not connected");
    // A limit of zero from the Acknowledge means none, so the check is skipped.
    if (server_max_message_ && message.size() > server_max_message_)
        throw ClientError(status::BadRequestTooLarge, "request larger than the server accepts");
    // Answers are matched by this id in responses_ and publish_ids_.
    uint32_t rid = next_request_id_++;
    std::string chunks = channel_.encode_symmetric("MSG", rid, message);
    // An empty result means the message could not be split into chunks within the send buffer.
    if (chunks.empty()) fail(status::BadTcpInternalError, "send buffer too small");
    size_t off = 0;
    // send may write only part of the data; the loop resumes from the offset, and with SO_SNDTIMEO
    // a stalled peer ends up as a failure.
    while (off < chunks.size()) {
        ssize_t n = ::send(fd_, chunks.data() + off, chunks.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(status::BadConnectionClosed, "send failed");
        off += static_cast<size_t>(n);
    }
    return rid;
}

std::string Client::call_encoded(uint32_t request_type, std::string_view fields) {
    RequestHeader header;
    prepare_header(header);
    Encoder e;
    // The message is laid out as type id, header and then the caller's pre-encoded fields.
    e.node_id(NodeId(0, request_type));
    put(e, header);
    e.raw(fields);
    // Renewal happens before the send, so the request goes out under the renewed token.
    renew_if_due();
    return wait_response(send_message(e.take()));
}

std::string Client::wait_response(uint32_t rid) {
    // Answers to other requests that arrive meanwhile stay in responses_ for their own waiters.
    pump([&] { return responses_.count(rid) != 0; },
         Clock::now() + std::chrono::milliseconds(config_.request_timeout_ms), true);
    std::string body = std::move(responses_[rid]);
    responses_.erase(rid);
    Decoder peek(body);
    // A fault, including the BadRequestInterrupted one that handle_chunk stores for aborted
    // messages, becomes a ClientError.
    if (peek.node_id().is_ns0(id::ServiceFault)) {
        auto f = decode_message<ServiceFaultMessage>(body);
        throw ClientError(f.header.service_result, "service fault");
    }
    return body;
}

std::optional<std::string> Client::read_chunk(Clock::time_point deadline) {
    for (;;) {
        if (in_.size() >= kHeaderSize) {
            MessageHeader h = parse_header(reinterpret_cast<const uint8_t*>(in_.data()));
            // The declared size is checked before waiting for the body, so an oversized header
            // cannot make in_ grow toward it. The ceiling is our receive buffer, and at least
            // kMinBufferSize.
            if (h.size < kHeaderSize || h.size > std::max(config_.buffer_size, kMinBufferSize))
                fail(status::BadTcpMessageTooLarge, "chunk size out of bounds");
            if (in_.size() >= h.size) {
                std::string chunk = in_.substr(0, h.size);
                in_.erase(0, h.size);
                return chunk;
            }
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // Waits in steps of at most 1 s, rechecking the deadline on each pass.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (rc < 0 && errno != EINTR) fail(status::BadCommunicationError, "poll");
        // A timeout or EINTR loops back to the check of buffered data and the deadline.
        if (rc <= 0) continue;
        char buf[65536];
        // One recv may bring several chunks or only part of one; the remainder stays in in_ for
        // the next call.
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) fail(status::BadConnectionClosed, "connection closed by the server");
        in_.append(buf, static_cast<size_t>(n));
    }
}

void Client::pump(const std::function<bool()>& done, Clock::time_point deadline,
                  bool throw_on_timeout) {
    // done is checked before the first read, so an answer that is already stored needs no I/O. On
    // timeout the caller chooses between a BadTimeout throw and a quiet return.
    while (!done()) {
        auto chunk = read_chunk(deadline);
        if (!chunk) {
            if (throw_on_timeout) throw ClientError(status::BadTimeout, "no response in time");
            return;
        }
        handle_chunk(std::move(*chunk));
    }
}

void Client::handle_chunk(std::string chunk) {
    // read_chunk returns only chunks at least as long as the message header.
    MessageHeader h = parse_header(reinterpret_cast<const uint8_t*>(chunk.data()));
    try {
        if (h.type == MessageType::Error) {
            Decoder d(chunk);
            d.skip(kHeaderSize);
            StatusCode code = d.u32();
            std::string reason = d.string();
            fail(code, "server error: " + reason);
        }
        if (h.type == MessageType::Open) {
            // An OPN message must arrive as a single final chunk.
            if (h.chunk != 'F') fail(status::BadTcpMessageTypeInvalid, "chunked OPN");
            AsymmetricHeader ah = decode_asymmetric_header(chunk);
            if (ah.policy_uri != channel_.security()->uri())
                fail(status::BadSecurityPolicyRejected, "server answered another policy");
            uint32_t rid = 0;
            std::string_view body;
            if (StatusCode rc = channel_.receive_open(chunk, ah, rid, body); rc != status::Good)
                fail(rc, "OpenSecureChannel response refused");
            // An OPN answering any other request id is rejected as a security failure.
            if (rid != open_request_id_) fail(status::BadSecurityChecksFailed, "unexpected OPN");
            open_response_ = std::string(body);
            return;
        }
        if (h.type != MessageType::Message && h.type != MessageType::Close)
            fail(status::BadTcpMessageTypeInvalid, "unexpected message type");
        if (h.chunk != 'F' && h.chunk != 'C' && h.chunk != 'A')
            fail(status::BadTcpMessageTypeInvalid, "bad chunk type");
        uint32_t rid = 0;
        std::string_view body;
        if (StatusCode rc = channel_.receive_symmetric(chunk, rid, body); rc != status::Good)
            fail(rc, "message refused by the secure channel");
        // A CLO from the server passes the channel's checks first and then ends the connection.
        if (h.type == MessageType::Close) fail(status::BadSecureChannelClosed, "channel closed");
        // An A chunk aborts a multi-chunk message and its partial data is dropped. An ordinary
        // request gets a stored BadRequestInterrupted fault so its waiter fails, while an aborted
        // Publish just frees its slot.
        if (h.chunk == 'A') {
            partial_.erase(rid);
            if (publish_ids_.erase(rid) == 0) {
                ServiceFaultMessage aborted;
                aborted.header.service_result = status::BadRequestInterrupted;
                responses_[rid] = encode_message(aborted);
            }
            return;
        }
        std::string& part = partial_[rid];
        // The limit applies to the reassembled size, so the chunk that would push the total past
        // max_message_size fails the connection.
        if (part.size() + body.size() > config_.max_message_size)
            fail(status::BadResponseTooLarge, "response larger than our limit");
        part.append(body);
        if (h.chunk == 'C') {
            // At most 64 messages may be in reassembly at once; the 65th fails the connection.
            if (partial_.size() > 64) fail(status::BadTcpNotEnoughResources, "too many partial");
            return;
        }
        std::string message = std::move(part);
        partial_.erase(rid);
        // The id is erased before handle_publish runs, so a finished Publish has already freed its
        // slot for process_publish.
        if (publish_ids_.erase(rid)) {
            handle_publish(message);
            return;
        }
        responses_[rid] = std::move(message);
    } catch (const DecodeError& e) {
        // A decoding failure anywhere in dispatch is fatal and is reported as BadDecodingError.
        fail(status::BadDecodingError, std::string("malformed message: ") + e.what());
    }
}

}  // namespace ua
