#include "drivers/snmp/snmp_client.h"

#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace velmord {

namespace {

struct AuthProto {
    const oid* proto;
    size_t len;
};

AuthProto auth_proto(const std::string& name) {
    if (name == "AuthSHA1") return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
    // "AuthMD5" and anything else: MD5, the client's default.
    return {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)};
}

int security_level(const std::string& flags) {
    if (flags == "AuthPriv") return SNMP_SEC_LEVEL_AUTHPRIV;
    if (flags == "AuthNoPriv") return SNMP_SEC_LEVEL_AUTHNOPRIV;
    return SNMP_SEC_LEVEL_NOAUTH;
}

size_t hash_len(const std::string& auth) {
    return auth == "AuthSHA1" ? 20 : 16;
}

// A master key (Ku) from the key text when given, else from the pass phrase.
bool make_ku(const AuthProto& proto, const std::string& auth_name, const std::string& key_text,
             const std::string& pass, u_char* out, size_t* out_len) {
    if (!key_text.empty()) {
        auto key = snmp_parse_hex_key(key_text);
        if (!key || key->size() != hash_len(auth_name) || key->size() > *out_len) return false;
        std::memcpy(out, key->data(), key->size());
        *out_len = key->size();
        return true;
    }
    return generate_Ku(proto.proto, static_cast<u_int>(proto.len),
                       reinterpret_cast<const u_char*>(pass.data()), pass.size(), out,
                       out_len) == SNMPERR_SUCCESS;
}

std::string peer_name(const Tsnmp_poll& p) {
    std::string port = std::to_string(p.Port);
    if (p.IP_addr.find(':') != std::string::npos) return "udp6:[" + p.IP_addr + "]:" + port;
    return "udp:" + p.IP_addr + ":" + port;
}

int on_response(int op, netsnmp_session*, int reqid, netsnmp_pdu* pdu, void* magic) {
    auto* w = static_cast<SnmpSession::Pending*>(magic);
    if (reqid != w->reqid || w->done) return 1;  // an earlier request, given up on
    switch (op) {
        case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
            w->done = true;
            // A report (wrong user, digest or time window) is no answer to the request.
            if (pdu != nullptr &&
                (pdu->command == SNMP_MSG_RESPONSE ||
                 (w->take_report && pdu->command == SNMP_MSG_REPORT))) {
                w->response = snmp_clone_pdu(pdu);
            }
            break;
        case NETSNMP_CALLBACK_OP_RESEND:
            break;
        default:  // timed out, send failed, security error, disconnect, session closed
            w->done = true;
            break;
    }
    return 1;
}

// net-snmp keeps one USM user record per engine and user name for the whole process, and a new
// session takes an existing record's keys over its own. Each session starts and ends without
// such a record, so a device never authenticates with another device's keys.
void drop_usm_users(const std::string& name) {
    for (struct usmUser* u = usm_get_userList(); u != nullptr;) {
        struct usmUser* next = u->next;
        if (u->name != nullptr && name == u->name) usm_free_user(usm_remove_user(u));
        u = next;
    }
}

// The user record an engine discovery goes out with: no name, no authentication.
void ensure_discovery_user() {
    if (usm_get_user(nullptr, 0, "") != nullptr) return;
    struct usmUser* u = usm_create_user();
    if (u == nullptr) return;
    u->name = strdup("");
    u->secName = strdup("");
    usm_add_user(u);
}

bool same_oid(const netsnmp_variable_list& v, const SnmpOid& o) {
    return v.name != nullptr && v.name_length == o.size() && std::equal(o.begin(), o.end(), v.name);
}

}  // namespace

void snmp_library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        // OIDs are numeric: no MIB module is needed, and none is looked for.
        netsnmp_set_mib_directory("");
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
        init_snmp("velmord");
    });
}

std::mutex& snmp_library_lock() {
    static std::mutex m;
    return m;
}

std::string snmp_settings_fault(const Tsnmp_poll& p) {
    if (snmp_version_of(p.Version) != SnmpVersion::v3) return {};
    const int level = security_level(p.V3Flags);
    if (level >= SNMP_SEC_LEVEL_AUTHNOPRIV) {
        if (!p.AuthKey.empty()) {
            auto k = snmp_parse_hex_key(p.AuthKey);
            if (!k || k->size() != hash_len(p.V3Auth)) return "AuthKey is no hex key of the hash";
        } else if (p.Password.size() < 8) {
            return "Password is shorter than 8 characters";
        }
    }
    if (level == SNMP_SEC_LEVEL_AUTHPRIV) {
        if (p.V3Priv == "Priv3DES") return "privacy protocol Priv3DES is not available";
        if (!p.PrivKey.empty()) {
            auto k = snmp_parse_hex_key(p.PrivKey);
            if (!k || k->size() != hash_len(p.V3Auth)) return "PrivKey is no hex key of the hash";
        } else if (p.PrivPassword.size() < 8) {
            return "PrivPassword is shorter than 8 characters";
        }
    }
    return {};
}

std::vector<SnmpReading> snmp_match_reply(const netsnmp_pdu& reply,
                                          const std::vector<const SnmpOid*>& oids) {
    std::vector<SnmpReading> out(oids.size());
    // Agents answer in request order; look there first and search the rest only when they
    // do not.
    const netsnmp_variable_list* at = reply.variables;
    for (size_t i = 0; i < oids.size(); ++i) {
        const netsnmp_variable_list* hit = nullptr;
        if (at != nullptr && same_oid(*at, *oids[i])) {
            hit = at;
        } else {
            for (const netsnmp_variable_list* v = reply.variables; v; v = v->next_variable) {
                if (same_oid(*v, *oids[i])) {
                    hit = v;
                    break;
                }
            }
        }
        if (hit != nullptr) {
            out[i] = snmp_reading_of(*hit);
            at = hit->next_variable;
        }
    }
    return out;
}

SnmpSession::SnmpSession(const Tsnmp_poll& p, const std::atomic<bool>* cancel) : cancel_(cancel) {
    if (!snmp_settings_fault(p).empty() || p.IP_addr.empty()) return;
    netsnmp_session s;
    snmp_sess_init(&s);
    std::string peer = peer_name(p);
    s.peername = peer.data();
    s.timeout = static_cast<long>(p.Timeout) * 1000;
    s.retries = p.Povtor_zapros;
    wait_limit_ = std::chrono::milliseconds(static_cast<int64_t>(p.Timeout) *
                                            (static_cast<int64_t>(p.Povtor_zapros) + 1)) +
                  std::chrono::seconds(1);
    std::string community = p.Community;
    std::string user = p.User;
    std::string context = p.ContextName;
    switch (snmp_version_of(p.Version)) {
        case SnmpVersion::v1:
            s.version = SNMP_VERSION_1;
            break;
        case SnmpVersion::v2c:
            s.version = SNMP_VERSION_2c;
            break;
        case SnmpVersion::v3:
            s.version = SNMP_VERSION_3;
            v3_ = true;
            break;
    }
    if (v3_) {
        s.securityName = user.data();
        s.securityNameLen = user.size();
        s.securityLevel = security_level(p.V3Flags);
        if (!context.empty()) {
            s.contextName = context.data();
            s.contextNameLen = context.size();
        }
        const AuthProto auth = auth_proto(p.V3Auth);
        s.securityAuthProto = const_cast<oid*>(auth.proto);
        s.securityAuthProtoLen = auth.len;
        if (s.securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV) {
            s.securityAuthKeyLen = USM_AUTH_KU_LEN;
            if (!make_ku(auth, p.V3Auth, p.AuthKey, p.Password, s.securityAuthKey,
                         &s.securityAuthKeyLen)) {
                return;
            }
        }
        if (s.securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
            if (p.V3Priv == "PrivAES") {
                s.securityPrivProto = usmAESPrivProtocol;
                s.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
            } else {  // "PrivDES" and anything else: DES, the client's default
                s.securityPrivProto = usmDESPrivProtocol;
                s.securityPrivProtoLen = OID_LENGTH(usmDESPrivProtocol);
            }
            s.securityPrivKeyLen = USM_PRIV_KU_LEN;
            if (!make_ku(auth, p.V3Auth, p.PrivKey, p.PrivPassword, s.securityPrivKey,
                         &s.securityPrivKeyLen)) {
                return;
            }
        }
    } else {
        s.community = reinterpret_cast<u_char*>(community.data());
        s.community_len = community.size();
    }
    std::unique_lock<std::mutex> turn;
    if (v3_) {
        v3_user_ = user;
        // The engine is discovered by the first get, with the lock taken only around the library
        // calls, instead of inside the open, which would wait for the agent holding it.
        s.flags |= SNMP_FLAGS_DONT_PROBE;
        turn = std::unique_lock<std::mutex>(snmp_library_lock());
    }
    handle_ = snmp_sess_open(&s);
}

SnmpSession::~SnmpSession() {
    std::unique_lock<std::mutex> turn;
    if (v3_) turn = std::unique_lock<std::mutex>(snmp_library_lock());
    // Requests still in flight are called back here, into pending_, which is still alive.
    if (handle_ != nullptr) snmp_sess_close(handle_);
    if (v3_) drop_usm_users(v3_user_);
    if (pending_.response != nullptr) snmp_free_pdu(pending_.response);
}

std::unique_lock<std::mutex> SnmpSession::library_turn() {
    if (!v3_) return {};
    std::unique_lock<std::mutex> turn(snmp_library_lock());
    if (engine_known_) {
        drop_usm_users(v3_user_);
        netsnmp_session* s = snmp_sess_session(handle_);
        s->flags &= ~SNMP_FLAGS_USER_CREATED;
        usm_create_user_from_session(s);
    }
    return turn;
}

bool SnmpSession::discover_engine() {
    netsnmp_pdu* probe = snmp_pdu_create(SNMP_MSG_GET);
    probe->version = SNMP_VERSION_3;
    probe->securityName = strdup("");
    probe->securityNameLen = 0;
    probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    probe->securityModel = SNMP_SEC_MODEL_USM;
    {
        auto turn = library_turn();
        ensure_discovery_user();
        // The library would otherwise run its own blocking probe before sending this one.
        snmp_sess_session(handle_)->flags |= SNMP_FLAGS_DONT_PROBE;
    }
    std::unique_ptr<netsnmp_pdu, void (*)(netsnmp_pdu*)> report(exchange(probe, true),
                                                                snmp_free_pdu);
    auto turn = library_turn();
    netsnmp_session* s = snmp_sess_session(handle_);
    if (s->securityEngineIDLen == 0 && report && report->securityEngineIDLen > 0) {
        s->securityEngineID = static_cast<u_char*>(
            netsnmp_memdup(report->securityEngineID, report->securityEngineIDLen));
        if (s->securityEngineID != nullptr) s->securityEngineIDLen = report->securityEngineIDLen;
    }
    if (s->securityEngineIDLen == 0) return false;
    engine_known_ = true;
    return true;
}

netsnmp_pdu* SnmpSession::exchange(netsnmp_pdu* pdu, bool take_report) {
    if (pending_.response != nullptr) snmp_free_pdu(pending_.response);
    pending_ = Pending{};
    pending_.take_report = take_report;
    {
        auto turn = library_turn();
        pending_.reqid = snmp_sess_async_send(handle_, pdu, on_response, &pending_);
    }
    if (pending_.reqid == 0) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
    // The library ends the wait by its own time-out; this bound only guards against a socket that
    // stays readable without ever completing the request.
    const auto give_up = std::chrono::steady_clock::now() + wait_limit_;
    while (!pending_.done) {
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) break;
        if (std::chrono::steady_clock::now() > give_up) break;
        int nfds = 0;
        int block = 1;
        timeval tv{};
        NETSNMP_LARGE_FD_ZERO(&fds);
        snmp_sess_select_info2(handle_, &nfds, &fds, &tv, &block);
        // Wake at least every 100 ms to see a stop request.
        if (block || tv.tv_sec > 0 || tv.tv_usec > 100000) {
            tv.tv_sec = 0;
            tv.tv_usec = 100000;
        }
        int n = netsnmp_large_fd_set_select(nfds, &fds, nullptr, nullptr, &tv);
        if (n < 0 && errno != EINTR) break;
        auto turn = library_turn();
        if (n > 0) snmp_sess_read2(handle_, &fds);
        // Acts only on requests whose time has come.
        if (!pending_.done) snmp_sess_timeout(handle_);
    }
    netsnmp_large_fd_set_cleanup(&fds);
    netsnmp_pdu* response = pending_.response;
    pending_.response = nullptr;
    return response;
}

SnmpGroupResult SnmpSession::get(const std::vector<const SnmpOid*>& oids) {
    SnmpGroupResult r;
    r.readings.assign(oids.size(), SnmpReading{});
    if (handle_ == nullptr) return r;
    if (v3_ && !engine_known_) {
        // A silent agent is asked for its engine once per session, not once per group.
        if (discovery_failed_ || !discover_engine()) {
            discovery_failed_ = true;
            return r;
        }
    }
    std::vector<size_t> ask(oids.size());
    for (size_t i = 0; i < ask.size(); ++i) ask[i] = i;
    // Every round either ends or drops one OID, so the rounds are bounded by the group size.
    while (!ask.empty()) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        std::vector<const SnmpOid*> asked;
        for (size_t i : ask) {
            snmp_add_null_var(pdu, oids[i]->data(), oids[i]->size());
            asked.push_back(oids[i]);
        }
        ++r.requests;
        std::unique_ptr<netsnmp_pdu, void (*)(netsnmp_pdu*)> reply(exchange(pdu), snmp_free_pdu);
        if (!reply) return r;
        if (reply->errstat == SNMP_ERR_NOSUCHNAME && reply->errindex >= 1 &&
            static_cast<size_t>(reply->errindex) <= ask.size()) {
            // The named OID stays missing; the others are asked again.
            ask.erase(ask.begin() + (reply->errindex - 1));
            continue;
        }
        if (reply->errstat != SNMP_ERR_NOERROR) return r;
        std::vector<SnmpReading> got = snmp_match_reply(*reply, asked);
        for (size_t k = 0; k < ask.size(); ++k) r.readings[ask[k]] = std::move(got[k]);
        break;
    }
    r.failed = false;
    return r;
}

}  // namespace velmord
