// Session service set: CreateSession, ActivateSession, CloseSession.
#include <cmath>

#include "crypto.h"
#include "server.h"
#include "service_messages.h"

namespace ua {

namespace {

// Text from the network made safe for a log line: control bytes and non-ASCII as \xNN.
std::string printable(const std::string& in) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : in) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

namespace {
constexpr const char* kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr const char* kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

NodeId random_guid_id(uint16_t ns) {
    NodeId id;
    id.ns = ns;
    id.kind = NodeId::Kind::Guid;
    id.text = ::random_bytes(16);
    return id;
}

void skip_signature(Decoder& d) {
    d.string();       // algorithm
    d.byte_string();  // signature
}

}  // namespace

void ServerCore::service_create_session(RequestContext& ctx, Decoder& d, Encoder& e) {
    std::string client_uri = d.string();
    d.string();
    d.localized_text();
    d.u32();
    d.string();
    d.string();
    d.array([&] { return d.string(); }, 4);
    d.string();  // server uri
    std::string endpoint_url = d.string();
    std::string name = d.string();
    std::string client_nonce = d.byte_string();
    std::string client_certificate = d.byte_string();
    double requested_timeout = d.f64();
    d.u32();  // max response message size (the transport limit applies)

    if (!ctx.connection.channel_open()) throw ServiceFault{status::BadSecureChannelIdInvalid};
    auto now = std::chrono::steady_clock::now();
    const ChannelSecurity& security = *ctx.connection.channel().security();
    SignatureData signature;
    if (security.is_none()) {
        // A None channel serves discovery always, sessions only when None is offered.
        if (!offers_none_endpoint()) throw ServiceFault{status::BadSecurityPolicyRejected};
    } else {
        if (client_certificate != security.remote_certificate())
            throw ServiceFault{status::BadCertificateInvalid};
        if (client_nonce.size() < 32) throw ServiceFault{status::BadNonceInvalid};
        if (!::certificate_names_uri(client_certificate, client_uri))
            throw ServiceFault{status::BadCertificateUriInvalid};
        signature.algorithm = security.signature_algorithm();
        signature.signature = security.sign(client_certificate + client_nonce);
    }
    if (sessions_.size() >= config_.max_sessions) {
        // Full: a session that was never activated makes room, the oldest first; then a
        // session whose channel has been gone for longer than the grace time (a client that
        // reconnected with a new session instead of re-activating), the longest idle first.
        // A session whose channel dropped a moment ago stays: its client may be coming back.
        Session* victim = nullptr;
        for (auto& [token, other] : sessions_)
            if (!other->activated && (!victim || other->created < victim->created))
                victim = other.get();
        if (!victim) {
            for (auto& [token, other] : sessions_) {
                if (connection(other->connection)) continue;
                auto gone = std::chrono::duration<double, std::milli>(now - other->orphaned_since);
                if (gone.count() < config_.orphan_grace_ms) continue;
                if (!victim || other->last_activity < victim->last_activity) victim = other.get();
            }
        }
        if (!victim) throw ServiceFault{status::BadTooManySessions};
        log("session \"" + victim->name + "\" closed to make room (" +
            (victim->activated ? "without channel" : "never activated") + ")");
        delete_session(*victim);
    }

    auto s = std::make_unique<Session>();
    s->id = random_guid_id(1);
    s->authentication_token = random_guid_id(0);
    s->name = printable(name.substr(0, 64));
    s->connection = ctx.connection.id();
    double timeout =
        requested_timeout > 0 && std::isfinite(requested_timeout) ? requested_timeout : 60000;
    s->timeout_ms =
        std::clamp(timeout, config_.min_session_timeout_ms, config_.max_session_timeout_ms);
    s->created = now;
    s->last_activity = now;
    s->server_nonce = ::random_bytes(32);
    s->endpoint_url = endpoint_url;
    Session& ref = *s;
    sessions_.emplace(s->authentication_token, std::move(s));

    begin_response(e, id::CreateSessionResponse, ctx.header.request_handle);
    e.node_id(ref.id);
    e.node_id(ref.authentication_token);
    e.f64(ref.timeout_ms);
    e.byte_string(ref.server_nonce);
    e.byte_string(certificate_der_);
    encode_endpoints(e, endpoint_url_for(ctx.connection, ref.endpoint_url), false, {});
    e.array_length(0);  // server software certificates
    signature.encode(e);
    e.u32(config_.max_message_size);
}

void ServerCore::service_activate_session(RequestContext& ctx, Decoder& d, Encoder& e) {
    Session* s = find_session(ctx.header.authentication_token);
    if (!s) throw ServiceFault{status::BadSessionIdInvalid};
    if (s->connection != ctx.connection.id() && !s->activated)
        throw ServiceFault{status::BadSecureChannelIdInvalid};
    SignatureData client_signature;
    client_signature.decode(d);
    size_t certs = d.array_length(8);
    for (size_t i = 0; i < certs; ++i) {
        d.byte_string();
        d.byte_string();
    }
    d.array([&] { return d.string(); }, 4);  // locale ids
    ExtensionObject token = d.extension_object();
    skip_signature(d);

    bool anonymous = true;
    std::string user_for_log;  // the user name a refusal is logged with (never the password)
    try {
        const ChannelSecurity& security = *ctx.connection.channel().security();
        if (!security.is_none() &&
            !security.verify(certificate_der_ + s->server_nonce, client_signature.signature))
            throw ServiceFault{status::BadApplicationSignatureInvalid};
        if (token.encoding == ExtensionObject::Encoding::None && token.type_id.is_null()) {
            if (!config_.allow_anonymous) throw ServiceFault{status::BadIdentityTokenRejected};
        } else if (token.encoding != ExtensionObject::Encoding::Binary || token.type_id.ns != 0) {
            throw ServiceFault{status::BadIdentityTokenInvalid};
        } else if (token.type_id.numeric == id::AnonymousIdentityToken) {
            Decoder t(token.body);
            std::string policy = t.string();
            if (!config_.allow_anonymous) throw ServiceFault{status::BadIdentityTokenRejected};
            if (!policy.empty() && policy != "anonymous")
                throw ServiceFault{status::BadIdentityTokenInvalid};
        } else if (token.type_id.numeric == id::UserNameIdentityToken) {
            Decoder t(token.body);
            std::string policy = t.string();
            std::string user = t.string();
            std::string secret = t.byte_string();
            std::string algorithm = t.string();
            user_for_log = "user \"" + printable(user.substr(0, 64)) + "\"";
            if (config_.user.empty()) throw ServiceFault{status::BadIdentityTokenRejected};
            std::string password;
            if (algorithm.empty()) {
                // A password in the clear: only when the operator explicitly allows it.
                if (!config_.allow_plain_password)
                    throw ServiceFault{status::BadIdentityTokenRejected};
                password = std::move(secret);
            } else if ((algorithm == kRsaOaep || algorithm == kRsaOaepSha256) && certificate_) {
                auto plain = decrypt_user_password(*certificate_, secret, s->server_nonce,
                                                   algorithm == kRsaOaepSha256);
                if (!plain) throw ServiceFault{status::BadIdentityTokenInvalid};
                password = std::move(*plain);
            } else {
                throw ServiceFault{status::BadIdentityTokenInvalid};
            }
            bool user_ok = constant_time_equal(user, config_.user);
            bool password_ok = constant_time_equal(password, config_.password);
            if (!(user_ok && password_ok)) throw ServiceFault{status::BadUserAccessDenied};
            anonymous = false;
        } else {
            throw ServiceFault{status::BadIdentityTokenInvalid};
        }
    } catch (const ServiceFault& f) {
        stats_->refused_logins.fetch_add(1, std::memory_order_relaxed);
        // Every refused activation moves the nonce on, so no token is ever tried twice against
        // the same one.
        s->server_nonce = ::random_bytes(32);
        log("log-in refused for " + (user_for_log.empty() ? "anonymous" : user_for_log) + ": " +
            status_name(f.code));
        throw;
    } catch (const DecodeError&) {
        s->server_nonce = ::random_bytes(32);
        log("log-in refused for " + (user_for_log.empty() ? "a client" : user_for_log) +
            ": BadDecodingError (malformed identity token)");
        throw;
    }

    if (s->connection != ctx.connection.id()) s->publish_queue.clear();
    s->connection = ctx.connection.id();
    s->activated = true;
    ctx.connection.session_activated();
    s->anonymous = anonymous;
    s->last_activity = std::chrono::steady_clock::now();
    s->server_nonce = ::random_bytes(32);

    begin_response(e, id::ActivateSessionResponse, ctx.header.request_handle);
    e.byte_string(s->server_nonce);
    e.array_length(0);  // results for client software certificates
    e.array_length(0);  // diagnostic infos
}

void ServerCore::service_close_session(RequestContext& ctx, Decoder& d, Encoder& e) {
    d.boolean();  // delete subscriptions: always, they cannot be transferred
    delete_session(*ctx.session);
    ctx.session = nullptr;
    begin_response(e, id::CloseSessionResponse, ctx.header.request_handle);
}

}  // namespace ua
