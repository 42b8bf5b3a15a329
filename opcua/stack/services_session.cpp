// Session service set: CreateSession, ActivateSession, CloseSession.
#include <cmath>
#include <map>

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
// A client activates its session right after creating it; one that has not done so after this
// long is no client in the middle of its set-up.
constexpr std::chrono::seconds kSessionSetupAge(2);

NodeId random_guid_id(uint16_t ns) {
    NodeId id;
    id.ns = ns;
    id.kind = NodeId::Kind::Guid;
    id.text = ::random_bytes(16);
    return id;
}

}  // namespace

Session* ServerCore::session_to_give_way(const Connection& newcomer,
                                         std::chrono::steady_clock::time_point now) {
    // What each address holds: sessions with a channel, and all of them; and the sessions
    // never activated that each channel holds.
    std::map<std::string, size_t> live, held;
    std::map<uint64_t, size_t> unactivated_on;
    for (auto& [token, s] : sessions_) {
        held[s->peer]++;
        if (!connection(s->connection)) continue;
        live[s->peer]++;
        if (!s->activated) unactivated_on[s->connection]++;
    }
    // What the newcomer's address would hold: its clients with a channel and the new one.
    const size_t newcomer_holds = live[newcomer.peer()] + 1;
    auto older = [](const Session* a, const Session* b) { return !b || a->created < b->created; };

    // A session never activated, the oldest first; but not one whose client is between
    // CreateSession and ActivateSession: a client has one such session on its channel and
    // activates it at once, so that one stays unless it is past the set-up age or its address
    // holds more than the newcomer's would (a flood spread over many channels).
    Session* victim = nullptr;
    for (auto& [token, s] : sessions_) {
        if (s->activated) continue;
        const bool may_go = s->connection == newcomer.id() || !connection(s->connection) ||
                            now - s->created >= kSessionSetupAge ||
                            unactivated_on[s->connection] > 1 || newcomer_holds < live[s->peer];
        if (may_go && older(s.get(), victim)) victim = s.get();
    }
    if (victim) return victim;
    // A session whose channel has been gone for longer than the grace time (a client that
    // reconnected with a new session instead of re-activating), the longest idle first.
    for (auto& [token, s] : sessions_) {
        if (connection(s->connection)) continue;
        auto gone = std::chrono::duration<double, std::milli>(now - s->orphaned_since);
        if (gone.count() < config_.orphan_grace_ms) continue;
        if (!victim || s->last_activity < victim->last_activity) victim = s.get();
    }
    if (victim) return victim;
    // A session whose channel dropped a moment ago stays, its client may be coming back, unless
    // its address holds more sessions than the newcomer's would; the fullest address first.
    for (auto& [token, s] : sessions_) {
        if (connection(s->connection) || newcomer_holds >= held[s->peer]) continue;
        if (!victim || held[s->peer] > held[victim->peer] ||
            (held[s->peer] == held[victim->peer] && s->last_activity < victim->last_activity))
            victim = s.get();
    }
    return victim;
}

CreateSessionResponse ServerCore::service_create_session(RequestContext& ctx,
                                                         const CreateSessionRequest& req) {
    const std::string& client_uri = req.client_description.application_uri;
    const std::string& client_nonce = req.client_nonce;
    const std::string& client_certificate = req.client_certificate;
    const double requested_timeout = req.requested_session_timeout;
    // The client's maximum response size is not read: the transport limit applies.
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
        Session* victim = session_to_give_way(ctx.connection, now);
        if (!victim) throw ServiceFault{status::BadTooManySessions};
        log("session \"" + victim->name + "\" closed to make room (" +
            (victim->activated ? "without channel" : "never activated") + ")");
        delete_session(*victim);
    }

    auto s = std::make_unique<Session>();
    s->id = random_guid_id(1);
    s->authentication_token = random_guid_id(0);
    s->name = printable(req.session_name.substr(0, 64));
    s->connection = ctx.connection.id();
    s->peer = ctx.connection.peer();
    double timeout =
        requested_timeout > 0 && std::isfinite(requested_timeout) ? requested_timeout : 60000;
    s->timeout_ms =
        std::clamp(timeout, config_.min_session_timeout_ms, config_.max_session_timeout_ms);
    s->created = now;
    s->last_activity = now;
    s->server_nonce = ::random_bytes(32);
    s->endpoint_url = req.endpoint_url;
    Session& ref = *s;
    housekeeping_by(now + std::chrono::milliseconds(static_cast<int64_t>(
                              std::min(s->timeout_ms, config_.unactivated_session_timeout_ms))));
    sessions_.emplace(s->authentication_token, std::move(s));

    CreateSessionResponse response;
    response.session_id = ref.id;
    response.authentication_token = ref.authentication_token;
    response.revised_session_timeout = ref.timeout_ms;
    response.server_nonce = ref.server_nonce;
    response.server_certificate = certificate_der_;
    response.server_endpoints =
        endpoints(endpoint_url_for(ctx.connection, ref.endpoint_url), false, {});
    response.server_signature = std::move(signature);
    response.max_request_message_size = config_.max_message_size;
    return response;
}

ActivateSessionResponse ServerCore::service_activate_session(RequestContext& ctx,
                                                             const ActivateSessionRequest& req) {
    Session* s = find_session(ctx.header.authentication_token);
    if (!s) throw ServiceFault{status::BadSessionIdInvalid};
    if (s->connection != ctx.connection.id() && !s->activated)
        throw ServiceFault{status::BadSecureChannelIdInvalid};
    const SignatureData& client_signature = req.client_signature;
    const ExtensionObject& token = req.user_identity_token;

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

    ActivateSessionResponse response;
    response.server_nonce = s->server_nonce;
    return response;
}

// Subscriptions are always deleted with the session: they cannot be transferred.
CloseSessionResponse ServerCore::service_close_session(RequestContext& ctx,
                                                       const CloseSessionRequest&) {
    delete_session(*ctx.session);
    ctx.session = nullptr;
    return {};
}

}  // namespace ua
