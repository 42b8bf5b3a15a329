// libopcuacli4.so: mirrors variables of other OPC UA servers for the daemon's client driver.
// One ua::Client per client number, one subscription with one monitored item per tag; the
// driver's thread runs the publish loop in short rounds and reads what arrived.
#include "opcuacli4.h"

#include <dirent.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client.h"
#include "crypto.h"
#include "trust_store.h"

namespace opcuacli4 {

namespace {

using Clock = std::chrono::steady_clock;

// One publish round of Subscriptions_manuallySendPublishRequest_dll: short, because a
// write for the same client waits for it.
constexpr int kPublishRoundMs = 40;
// Rounds of 40 ms, at most five per call: a write waits roughly 200 ms at most for the client
// lock.
constexpr int kPublishRoundsMax = 5;
// No Publish response (data or keep-alive) for this long: the server is gone.
constexpr auto kSilenceLimit = std::chrono::seconds(5);
// The keep-alive count in connect_client is derived from this and the sampling interval.
constexpr int kKeepAliveMs = 1000;
constexpr int kRequestTimeoutMs = 5000;
// A server that does not answer a TCP connect within this is tried again (the driver tries
// about once a second); servers on the local network answer within milliseconds.
constexpr int kConnectTimeoutMs = 1000;
// Monitored items are created at most this many per request.
constexpr size_t kMonitorBatch = 1000;
// Upper bound on the combined bytes of login, password and URL in create_new_client_dll.
constexpr int32_t kMaxCredentialBytes = 64 * 1024;
// Upper bound on the length of a text node identifier or a URL.
constexpr int32_t kMaxIdentBytes = 4096;
constexpr ua::StatusCode kBadInvalidArgument = 0x80AB0000;
constexpr ua::StatusCode kBadConfigurationError = 0x80890000;

// Good, neither Bad nor Uncertain.
bool is_good(ua::StatusCode s) {
    // Only the top two bits decide: both zero means Good.
    return (s & 0xC0000000u) == 0;
}

void log_line(const std::string& text) {
    std::fprintf(stderr, "opcuacli4: %s\n", text.c_str());
}

template <typename R, typename F>
R guarded(const char* what, R fallback, F&& f) noexcept {
    try {
        return f();
    } catch (const std::exception& e) {
        try {
            log_line(std::string(what) + ": unexpected error: " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log_line(std::string(what) + ": unexpected error");
        } catch (...) {
        }
    }
    return fallback;
}

struct Tag {
    // False until an add call gives a usable node; a tag that is not defined is never monitored or
    // written.
    bool defined = false;
    ua::NodeId node;
    // Zero while the tag is not monitored; drop_client resets it.
    uint32_t monitor_id = 0;
    // The latest value that arrived.
    bool changed = false;
    int32_t type = -1;  // built-in id - 1; -1 none or an array
    // The reader sees this status until the first value arrives; a good value then sets 0.
    uint32_t status = ua::status::BadWaitingForInitialData;
    // b, i and d hold one number in three forms, all filled by store_value.
    bool b = false;
    int32_t i = 0;
    double d = 0;
    int64_t source_ts = 0;
    int64_t server_ts = 0;
    // write_tag uses this to choose the Variant type without a read; Null means it is not known
    // yet.
    ua::Builtin remote = ua::Builtin::Null;  // data type of the variable, as last seen
};

struct ClientSlot {
    std::mutex m;  // everything below; a publish round holds it
    std::vector<Tag> tags;
    std::unique_ptr<ua::Client> client;
    uint32_t subscription = 0;
    // Start of the grace period before silence counts against a new connection.
    Clock::time_point connected_at{};
};

struct State {
    // Locked shared for lookups and unique only to grow the vector. Slots are held by unique_ptr,
    // so their addresses stay put when it grows.
    std::shared_mutex table;  // the size of clients; each slot has its own lock
    std::vector<std::unique_ptr<ClientSlot>> clients;
    std::mutex cert_lock;
    std::shared_ptr<ServerCertificate> cert;
};

// Outlives client threads at process exit; freed only by free_din_arrays_cli.
State* g_state = new State;

State& state() {
    // Rebuilds an empty State, so a call after free_din_arrays_cli finds no clients instead of a
    // null pointer.
    if (g_state == nullptr) g_state = new State;  // used again after free_din_arrays_cli
    return *g_state;
}

// Runs f with client cli locked; fallback for an unknown client.
template <typename R, typename F>
R with_client(int32_t cli, R fallback, F&& f) {
    // The lock order is always the table, then the slot. Holding the table lock shared keeps
    // create_din_arrays_cli from growing the vector while f runs.
    State& s = state();
    std::shared_lock<std::shared_mutex> g(s.table);
    if (cli < 0 || static_cast<size_t>(cli) >= s.clients.size()) return fallback;
    ClientSlot& c = *s.clients[static_cast<size_t>(cli)];
    std::lock_guard<std::mutex> l(c.m);
    return f(c);
}

template <typename R, typename F>
R with_tag(int32_t cli, int32_t pos, R fallback, F&& f) {
    return with_client(cli, fallback, [&](ClientSlot& c) -> R {
        // A bad tag position gives the same fallback as an unknown client.
        if (pos < 0 || static_cast<size_t>(pos) >= c.tags.size()) return fallback;
        return f(c.tags[static_cast<size_t>(pos)]);
    });
}

std::string library_dir() {
    Dl_info info{};
    // dladdr on a function exported from this library gives the path of the shared object, so
    // pki_client/ sits beside it. When that fails, the current directory is used.
    if (dladdr(reinterpret_cast<void*>(&create_din_arrays_cli), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) return path.substr(0, slash + 1);
    }
    return "./";
}

// Our application certificate and key, and the trust store of server certificates.
std::string pki_dir() {
    if (const char* env = std::getenv("OPCUACLI4_PKI_DIR"); env && *env) {
        std::string d = env;
        // A trailing slash is added so callers can append names directly.
        return d.back() == '/' ? d : d + "/";
    }
    return library_dir() + "pki_client/";
}

constexpr const char* kApplicationUri = "urn:velmord:opcua-client";

std::shared_ptr<ServerCertificate> own_certificate() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.cert_lock);
    if (!s.cert) {
        char host[256] = {};
        std::vector<std::string> names = {"localhost"};
        // The certificate always names "localhost", plus the host name when gethostname gives one.
        // Passing sizeof-1 keeps the zeroed last byte as a terminator.
        if (::gethostname(host, sizeof host - 1) == 0 && *host) names.emplace_back(host);
        auto c = load_or_create_server_certificate(pki_dir(), kApplicationUri, names);
        // Cached only on success; a failed load is tried again on the next call.
        if (c) s.cert = std::make_shared<ServerCertificate>(std::move(*c));
    }
    return s.cert;
}

bool dir_has_files(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool any = false;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') {
            any = true;
            break;
        }
    ::closedir(d);
    return any;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" → the 16 bytes in wire order (the first three groups
// little-endian), or false.
bool parse_guid(std::string_view t, std::string& out) {
    // The dash positions are checked first; the 32 remaining characters must then all be hex
    // digits.
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    std::string hex;
    for (char c : t)
        if (c != '-') hex += c;
    uint8_t b[16];
    for (int k = 0; k < 16; ++k) {
        int hi = hex_digit(hex[2 * k]), lo = hex_digit(hex[2 * k + 1]);
        if (hi < 0 || lo < 0) return false;
        b[k] = static_cast<uint8_t>(hi * 16 + lo);
    }
    // The first group of four bytes and the next two groups of two bytes are reversed. For
    // example, "00112233-4455-6677-8899-aabbccddeeff" becomes 33 22 11 00 55 44 77 66 88 99 aa bb
    // cc dd ee ff.
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
    out.assign(reinterpret_cast<const char*>(b), 16);
    return true;
}

bool parse_base64(std::string_view t, std::string& out) {
    // Only whole groups of four characters, padding included, are accepted.
    if (t.empty() || t.size() % 4 != 0) return false;
    std::string buf(t.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                            reinterpret_cast<const unsigned char*>(t.data()),
                            static_cast<int>(t.size()));
    if (n < 0) return false;
    size_t pad = 0;
    if (t.back() == '=') ++pad;
    if (t.size() > 1 && t[t.size() - 2] == '=') ++pad;
    // EVP_DecodeBlock counts the zero bytes that stand for '=' padding, so they are trimmed. A
    // last group ending in "==" yields 3 bytes, of which 1 is kept.
    buf.resize(static_cast<size_t>(n) - pad);
    out = std::move(buf);
    return true;
}

}  // namespace

// The node a tag names. A text identifier: "s=" string, "g=" GUID, "b=" opaque (base64),
// anything else a string identifier as it is. False when a GUID or base64 text is malformed.
bool node_from_text(uint16_t ns, std::string_view text, ua::NodeId& id) {
    // Starts from a fresh id, so no field of an earlier node is left behind.
    id = ua::NodeId();
    id.ns = ns;
    if (text.substr(0, 2) == "g=") {
        id.kind = ua::NodeId::Kind::Guid;
        return parse_guid(text.substr(2), id.text);
    }
    if (text.substr(0, 2) == "b=") {
        id.kind = ua::NodeId::Kind::Opaque;
        return parse_base64(text.substr(2), id.text);
    }
    id.kind = ua::NodeId::Kind::String;
    // Text without a known prefix, such as "Line1.Speed", is taken whole as a string identifier; a
    // leading "s=" is stripped.
    id.text = std::string(text.substr(0, 2) == "s=" ? text.substr(2) : text);
    return true;
}

namespace {

bool make_node(uint16_t ns, int32_t ident_is_num, int32_t ident_num, int32_t len_str,
               const char* str, ua::NodeId& id) {
    // A numeric identifier takes ident_num reinterpreted as uint32, so a negative value wraps
    // around.
    if (ident_is_num) {
        id = ua::NodeId(ns, static_cast<uint32_t>(ident_num));
        return true;
    }
    // A null str is accepted only with length 0, which gives an empty string identifier.
    if (len_str < 0 || len_str > kMaxIdentBytes || (len_str > 0 && str == nullptr)) return false;
    return node_from_text(ns, std::string_view(str ? str : "", static_cast<size_t>(len_str)), id);
}

// Stores one value that arrived for a tag.
void store_value(Tag& t, const ua::DataValue& v) {
    t.changed = true;
    // A good status is stored as 0, so the reader can test for zero; any other status passes
    // through unchanged.
    t.status = is_good(v.status) ? 0 : v.status;
    if (v.has_source_timestamp) t.source_ts = v.source_timestamp;
    if (v.has_server_timestamp) t.server_ts = v.server_timestamp;
    if (!v.has_value || v.value.empty()) {
        // A bad status without a value keeps the last one; a good one without a value is none.
        if (t.status == 0) t.type = -1;
        return;
    }
    t.remote = v.value.type;
    // Arrays and empty variants report type -1 and leave the numbers untouched.
    if (v.value.is_array || v.value.values.empty()) {
        t.type = -1;
        return;
    }
    // The type is set before the scalar kind is checked. A string value therefore reports its type
    // code while d, b and i keep their old numbers.
    t.type = static_cast<int32_t>(v.value.type) - 1;
    const ua::Scalar& x = v.value.values.front();
    double d = 0;
    if (auto p = std::get_if<bool>(&x))
        d = *p ? 1 : 0;
    else if (auto p = std::get_if<int64_t>(&x))
        d = static_cast<double>(*p);
    else if (auto p = std::get_if<uint64_t>(&x))
        d = static_cast<double>(*p);
    else if (auto p = std::get_if<double>(&x))
        d = *p;
    else
        return;  // not a number: the type code tells the reader
    t.d = d;
    t.b = d != 0;
    // i is clamped, not wrapped: 3e9 gives 2147483647, -1.7 truncates to -1, and NaN gives 0.
    if (std::isnan(d))
        t.i = 0;
    else if (d >= 2147483647.0)
        t.i = std::numeric_limits<int32_t>::max();
    else if (d <= -2147483648.0)
        t.i = std::numeric_limits<int32_t>::min();
    else
        t.i = static_cast<int32_t>(d);
}

int policy_rank(const std::string& uri) {
    // The rank breaks ties within one security mode; a higher rank is preferred.
    if (uri == ua::kSecurityPolicyNone) return 0;
    if (uri == ua::kSecurityPolicyAes128Sha256RsaOaep) return 1;
    if (uri == ua::kSecurityPolicyBasic256Sha256) return 2;
    if (uri == ua::kSecurityPolicyAes256Sha256RsaPss) return 3;
    return -1;  // not one we speak
}

bool binary_transport(const ua::EndpointDescription& ep) {
    // An empty profile URI is taken to mean the binary TCP transport.
    return ep.transport_profile_uri.empty() ||
           ep.transport_profile_uri.find("uatcp-uasc-uabinary") != std::string::npos;
}

}  // namespace

// The endpoint to use: the best mode (SignAndEncrypt, Sign, None), then the strongest policy
// both sides speak; with secure false only None. nullptr when there is none.
const ua::EndpointDescription* choose_endpoint(const std::vector<ua::EndpointDescription>& eps,
                                               bool secure) {
    const ua::EndpointDescription* best = nullptr;
    auto score = [](const ua::EndpointDescription& ep) {
        // mode×10 outweighs any rank, which is at most 3. The mode therefore decides first, and
        // the policy only chooses among endpoints of the same mode. On equal scores, the first
        // endpoint stays.
        return static_cast<int>(ep.security_mode) * 10 + policy_rank(ep.security_policy_uri);
    };
    for (const auto& ep : eps) {
        if (!binary_transport(ep) || policy_rank(ep.security_policy_uri) < 0) continue;
        bool none = ep.security_policy_uri == ua::kSecurityPolicyNone;
        // A None policy must come with None mode, and any other policy with a signing mode;
        // mismatched offers are skipped.
        if (none != (ep.security_mode == ua::SecurityMode::None)) continue;
        if (ep.security_mode == ua::SecurityMode::Invalid) continue;
        if (!secure && !none) continue;
        // A secure endpoint without a server certificate cannot encrypt for the server, so it is
        // skipped.
        if (!none && ep.server_certificate.empty()) continue;
        if (!best || score(ep) > score(*best)) best = &ep;
    }
    return best;
}

namespace {

// The user-name token policy the session will use (the client picks the same one): the
// password must not go out readable on an unencrypted channel.
bool password_would_go_in_clear(const ua::Client& c) {
    // The policy and mode to match are those of the channel the client actually opened.
    const ua::ChannelSecurity& sec = *c.channel().security();
    const ua::UserTokenPolicy* policy = nullptr;
    for (const auto& ep : c.server_endpoints()) {
        if (ep.security_policy_uri != sec.uri() || ep.security_mode != sec.mode()) continue;
        for (const auto& p : ep.user_identity_tokens)
            if (p.token_type == 1 && !policy) policy = &p;
    }
    if (!policy)
        for (const auto& ep : c.server_endpoints())
            for (const auto& p : ep.user_identity_tokens)
                if (p.token_type == 1 && !policy) policy = &p;
    if (!policy) return false;  // activate_session refuses
    // An empty token policy URI means the token uses the channel's policy.
    std::string token_policy =
        policy->security_policy_uri.empty() ? sec.uri() : policy->security_policy_uri;
    // The password goes in clear only when the token policy is None and the channel does not
    // encrypt; a Sign-only channel still sends it readable.
    return token_policy == ua::kSecurityPolicyNone &&
           sec.mode() != ua::SecurityMode::SignAndEncrypt;
}

// polite tries to delete the subscription and close the session; otherwise the connection is
// aborted at once. Either way, the slot ends with no client and every monitor id cleared.
void drop_client(ClientSlot& c, bool polite) {
    if (c.client) {
        if (polite) {
            try {
                // An error while deleting the subscription is ignored, so close still runs.
                if (c.subscription && c.client->connected())
                    c.client->delete_subscriptions({c.subscription});
            } catch (const std::exception&) {
            }
            c.client->close();
        } else {
            c.client->abort();
        }
    }
    c.client.reset();
    c.subscription = 0;
    for (auto& t : c.tags) t.monitor_id = 0;
}

int32_t connect_client(ClientSlot& c, bool use_password, int32_t sampling_ms,
                       const std::string& login, const std::string& password,
                       const std::string& url, bool secure, bool strict_trust) {
    // Any old connection is aborted first, so a failed reconnect leaves no client behind.
    drop_client(c, false);
    // A sampling interval of 0 or less falls back to 250 ms.
    double sampling = sampling_ms > 0 ? sampling_ms : 250;

    ua::ClientConfig cfg;
    cfg.application_uri = kApplicationUri;
    cfg.request_timeout_ms = kRequestTimeoutMs;
    cfg.connect_timeout_ms = kConnectTimeoutMs;
    cfg.log = [url](const std::string& l) { log_line(url + ": " + l); };

    // Discovery on a None channel, then the endpoint to use.
    std::vector<ua::EndpointDescription> endpoints;
    {
        // Discovery uses a copy of the config made before any credentials are set, so it runs on a
        // None channel.
        ua::ClientConfig plain = cfg;
        ua::Client discovery(plain);
        discovery.connect(url);
        endpoints = discovery.get_endpoints();
        discovery.close();
    }
    const ua::EndpointDescription* ep = choose_endpoint(endpoints, secure);
    if (!ep)
        throw ua::ClientError(ua::status::BadSecurityPolicyRejected,
                              "the server offers no endpoint we can use");
    // A password goes only to a server we trust: it is encrypted for the server's certificate,
    // so an unchecked one would get it. Without one, an empty trust store accepts any server.
    const bool secure_channel = ep->security_policy_uri != ua::kSecurityPolicyNone;
    // The server certificate is checked when the channel is secure, and also when a password would
    // go to a server that offers a certificate.
    if (secure_channel || (use_password && !ep->server_certificate.empty())) {
        ua::TrustStore trust(pki_dir());
        ua::StatusCode rc = trust.check(ep->server_certificate, "");
        // A failed check refuses the server when strict_trust is set, when a password goes out, or
        // when trusted/certs already holds files. Otherwise the untrusted server is accepted.
        if (rc != ua::status::Good &&
            (strict_trust || use_password || dir_has_files(pki_dir() + "trusted/certs")))
            throw ua::ClientError(rc, "server certificate not trusted (copied to " + pki_dir() +
                                          "rejected/certs)");
    }
    if (secure_channel) {
        auto own = own_certificate();
        if (!own) throw ua::ClientError(kBadConfigurationError, "no client certificate");
        cfg.credentials = own;
        cfg.security_policy_uri = ep->security_policy_uri;
        cfg.security_mode = ep->security_mode;
        cfg.server_certificate = ep->server_certificate;
    }

    auto client = std::make_unique<ua::Client>(cfg);
    client->connect(url);
    client->create_session("velmord mirror");
    if (use_password) {
        if (password_would_go_in_clear(*client))
            throw ua::ClientError(ua::status::BadSecurityModeInsufficient,
                                  "the server wants the password in clear text; not sent");
        client->activate_session(ua::UserIdentity::user_name(login, password));
    } else {
        client->activate_session(ua::UserIdentity::anonymous_user());
    }
    // keep_alive = ceil(1000 / sampling), at least 1: sampling 250 gives 4 and sampling 2000 gives
    // 1. The lifetime count is ten times that.
    uint32_t keep_alive = static_cast<uint32_t>(std::max(1.0, std::ceil(kKeepAliveMs / sampling)));
    c.subscription = client->create_subscription(sampling, keep_alive * 10, keep_alive);

    // The handler keeps a raw pointer into tags, so the table must not be resized while this
    // client lives. create_din_array_tag drops the client before growing it.
    Tag* tags = c.tags.data();
    client->on_data_change(
        [tags, n = c.tags.size()](uint32_t, uint32_t handle, const ua::DataValue& v) {
            // Client handles are positions plus 1, so handle 0, or one beyond the table, is
            // ignored.
            if (handle >= 1 && handle <= n) store_value(tags[handle - 1], v);
        });
    std::vector<ua::MonitorRequest> batch;
    std::vector<size_t> positions;
    auto flush = [&] {
        if (batch.empty()) return;
        auto results = client->monitor(c.subscription, batch);
        for (size_t k = 0; k < positions.size(); ++k) {
            Tag& t = c.tags[positions[k]];
            // Results are matched to requests by index. When the result list is short, the
            // remaining tags get Bad.
            if (k < results.size() && is_good(results[k].status_code)) {
                t.monitor_id = results[k].monitored_item_id;
            } else {
                // The variable cannot be monitored (unknown node, for example): bad at once.
                t.changed = true;
                t.status = k < results.size() ? results[k].status_code : ua::status::Bad;
            }
        }
        batch.clear();
        positions.clear();
    };
    for (size_t p = 0; p < c.tags.size(); ++p) {
        Tag& t = c.tags[p];
        if (!t.defined) continue;  // a malformed identifier keeps its report
        // Each defined tag is reset to waiting for initial data before monitoring, so the first
        // value that arrives sets changed.
        t.changed = false;
        t.type = -1;
        t.status = ua::status::BadWaitingForInitialData;
        batch.push_back({t.node, static_cast<uint32_t>(p + 1), sampling, 1});
        positions.push_back(p);
        if (batch.size() >= kMonitorBatch) flush();
    }
    flush();
    // The slot gets the client only after every step has succeeded; any exception leaves c.client
    // empty.
    c.client = std::move(client);
    c.connected_at = Clock::now();
    return 0;
}

ua::Variant value_for(ua::Builtin type, int32_t type_code, double d, int32_t i, bool b) {
    // Type code 0 takes b and type code 5 takes i, the codes that the default branch maps to
    // Boolean and Int32. Any other code takes d.
    double x = type_code == 0 ? (b ? 1 : 0) : type_code == 5 ? i : d;
    auto clamp = [&](double lo, double hi) {
        if (std::isnan(x)) return 0.0;
        // Rounds to the nearest integer, then clamps. 300.6 to Byte gives 255; -3.5 to UInt16
        // rounds to -4 and gives 0; NaN gives 0.
        return std::min(hi, std::max(lo, std::round(x)));
    };
    switch (type) {
        case ua::Builtin::Boolean:
            return ua::Variant::boolean(type_code == 0 ? b : x != 0);
        case ua::Builtin::SByte:
            return ua::Variant::scalar(type, static_cast<int64_t>(clamp(-128, 127)));
        case ua::Builtin::Int16:
            return ua::Variant::scalar(type, static_cast<int64_t>(clamp(-32768, 32767)));
        case ua::Builtin::Int32:
            return ua::Variant::scalar(type,
                                       static_cast<int64_t>(clamp(-2147483648.0, 2147483647.0)));
        case ua::Builtin::Int64:
            // ±9.2e18 keeps the cast within int64's range, and 1.8e19 below does the same for
            // uint64.
            return ua::Variant::scalar(type, static_cast<int64_t>(clamp(-9.2e18, 9.2e18)));
        case ua::Builtin::Byte:
            return ua::Variant::scalar(type, static_cast<uint64_t>(clamp(0, 255)));
        case ua::Builtin::UInt16:
            return ua::Variant::scalar(type, static_cast<uint64_t>(clamp(0, 65535)));
        case ua::Builtin::UInt32:
            return ua::Variant::scalar(type, static_cast<uint64_t>(clamp(0, 4294967295.0)));
        case ua::Builtin::UInt64:
            return ua::Variant::scalar(type, static_cast<uint64_t>(clamp(0, 1.8e19)));
        case ua::Builtin::Float:
            return ua::Variant::scalar(type, static_cast<double>(static_cast<float>(x)));
        case ua::Builtin::String: {
            char buf[32];
            // %.15g writes 230.25 as "230.25" and 1e20 as "1e+20".
            std::snprintf(buf, sizeof buf, "%.15g", x);
            return ua::Variant::scalar(type, std::string(buf));
        }
        case ua::Builtin::Double:
            return ua::Variant::dbl(x);
        // Reached for Null and any type not listed above.
        default:
            // Type not known yet: as the caller's type code says.
            if (type_code == 0) return ua::Variant::boolean(b);
            if (type_code == 5) return ua::Variant::int32(i);
            return ua::Variant::dbl(d);
    }
}

int32_t write_tag(int32_t cli, int32_t pos, int32_t type_code, double d, int32_t i, bool b,
                  bool read_type_first) {
    // Runs under the slot lock, so a write waits for a publish round in progress.
    return with_client(cli, int32_t{-1}, [&](ClientSlot& c) -> int32_t {
        if (pos < 0 || static_cast<size_t>(pos) >= c.tags.size()) return -1;
        Tag& t = c.tags[static_cast<size_t>(pos)];
        if (!t.defined) return -1;
        // 3 means no connected client, the same code the publish call returns.
        if (!c.client || !c.client->connected()) return 3;
        ua::Builtin type = t.remote;
        try {
            // The DataType is read when asked for, or when no value has shown the type yet. A read
            // that yields no numeric namespace-0 id from 1 to 12 keeps the type known before.
            if (read_type_first || type == ua::Builtin::Null) {
                ua::ReadValueId r;
                r.node_id = t.node;
                r.attribute_id = 14;  // DataType
                ua::DataValue dt = c.client->read({r}).at(0);
                const ua::NodeId* id = dt.value.values.empty()
                                           ? nullptr
                                           : std::get_if<ua::NodeId>(&dt.value.values.front());
                if (id && id->ns == 0 && id->kind == ua::NodeId::Kind::Numeric &&
                    id->numeric >= 1 && id->numeric <= 12)
                    type = static_cast<ua::Builtin>(id->numeric);
            }
            return static_cast<int32_t>(
                c.client->write_value(t.node, value_for(type, type_code, d, i, b)));
        } catch (const ua::ClientError& e) {
            log_line(std::string("write: ") + e.what());
            // A zero code from the error becomes Bad, so a failure never reads as success.
            return static_cast<int32_t>(e.code ? e.code : ua::status::Bad);
        }
    });
}

// Held by the caller as an opaque pointer from UA_connect_and_browse_dll until UA_free_breq_dll.
struct BrowseHandle {
    std::vector<ua::BrowseResult> results;
};

}  // namespace

}  // namespace opcuacli4

using namespace opcuacli4;

extern "C" {

int32_t create_din_arrays_cli(int32_t count_clients) {
    return guarded<int32_t>("create_din_arrays_cli", -1, [&] {
        // The table only grows: a smaller count keeps the existing slots. New slots are added
        // under the unique table lock.
        if (count_clients < 0 || count_clients > 100000) return -1;
        State& s = state();
        std::unique_lock<std::shared_mutex> g(s.table);
        while (s.clients.size() < static_cast<size_t>(count_clients))
            s.clients.push_back(std::make_unique<ClientSlot>());
        return 0;
    });
}

void free_din_arrays_cli() {
    guarded<int>("free_din_arrays_cli", 0, [] {
        // Deletes every slot and its client; the next call to state() builds an empty State.
        delete g_state;
        g_state = nullptr;
        return 0;
    });
}

int32_t create_din_array_tag(int32_t cli, int32_t count_tags) {
    return guarded<int32_t>("create_din_array_tag", -1, [&] {
        if (count_tags < 0 || count_tags > 10000000) return -1;
        return with_client(cli, -1, [&](ClientSlot& c) {
            // The data-change handler points into the table: never while a client runs.
            if (c.tags.size() < static_cast<size_t>(count_tags)) {
                drop_client(c, false);
                c.tags.resize(static_cast<size_t>(count_tags));
            }
            return 0;
        });
    });
}

int32_t add_tag_to_cli_with_numeric_dll(int32_t cli, int32_t pos, uint16_t ns, int32_t ident_is_num,
                                        int32_t ident_num, int32_t len_str, const char* str) {
    return guarded<int32_t>("add_tag_to_cli_with_numeric_dll", -1, [&] {
        ua::NodeId id;
        bool ok = make_node(ns, ident_is_num, ident_num, len_str, str, id);
        return with_tag(cli, pos, -1, [&](Tag& t) {
            // The tag is updated either way. A change takes effect at the next
            // create_new_client_dll, since monitored items are created only in connect_client.
            t.defined = ok;
            t.node = id;
            if (!ok) {
                // Unusable identifier: reported as a bad value, once.
                t.changed = true;
                t.status = ua::status::BadNodeIdInvalid;
                return -1;
            }
            return 0;
        });
    });
}

int32_t add_tag_to_cli_dll(int32_t cli, int32_t pos, uint16_t ns, int32_t len_str,
                           const char* str) {
    return add_tag_to_cli_with_numeric_dll(cli, pos, ns, 0, 0, len_str, str);
}

int32_t create_new_client_dll(int32_t use_password, int32_t cli, int32_t sampling_ms,
                              int32_t len_login, int32_t len_password, int32_t len_url,
                              int32_t security, int32_t strict_trust, const char* buf) {
    return guarded<int32_t>(
        "create_new_client_dll", static_cast<int32_t>(ua::status::BadUnexpectedError), [&] {
            // buf holds login, password and URL back to back: lengths 4, 6 and 20 put the URL at
            // buf+10.
            if (len_login < 0 || len_password < 0 || len_url <= 0 || buf == nullptr ||
                int64_t{len_login} + len_password + len_url > kMaxCredentialBytes)
                return static_cast<int32_t>(kBadInvalidArgument);
            std::string login(buf, static_cast<size_t>(len_login));
            std::string password(buf + len_login, static_cast<size_t>(len_password));
            std::string url(buf + len_login + len_password, static_cast<size_t>(len_url));
            return with_client(
                cli, static_cast<int32_t>(kBadInvalidArgument), [&](ClientSlot& c) -> int32_t {
                    try {
                        // Returns 0 on success. A ClientError becomes its status code, with the
                        // slot emptied; any other exception also empties the slot, then goes on to
                        // guarded.
                        return connect_client(c, use_password != 0, sampling_ms, login, password,
                                              url, security != 0, strict_trust != 0);
                    } catch (const ua::ClientError& e) {
                        drop_client(c, false);
                        return static_cast<int32_t>(e.code ? e.code : ua::status::Bad);
                    } catch (...) {
                        drop_client(c, false);
                        throw;
                    }
                });
        });
}

int32_t Subscriptions_manuallySendPublishRequest_dll(int32_t cli) {
    return guarded<int32_t>("Subscriptions_manuallySendPublishRequest_dll", 2, [&] {
        return with_client(cli, 3, [&](ClientSlot& c) -> int32_t {
            // Return codes: 3 for no client, 2 for a lost connection (an error, a refused publish
            // or silence), 0 when values arrived, 1 when nothing arrived.
            if (!c.client || !c.client->connected()) return 3;
            size_t delivered = 0;
            try {
                // Keep taking while values keep coming (a backlog after a burst), bounded so
                // that a write for this client never waits long.
                for (int round = 0; round < kPublishRoundsMax; ++round) {
                    size_t n = c.client->process_publish(kPublishRoundMs);
                    delivered += n;
                    // The first empty round ends the loop.
                    if (n == 0) break;
                }
            } catch (const ua::ClientError& e) {
                log_line(std::string("publish: ") + e.what());
                return 2;
            }
            if (c.client->publish_refused()) return 2;
            // Silence counts from the later of the last publish response and the connect, which
            // gives a new connection the full five seconds.
            Clock::time_point last = std::max(c.client->last_publish_response(), c.connected_at);
            if (Clock::now() - last > kSilenceLimit) return 2;
            return delivered > 0 ? 0 : 1;
        });
    });
}

bool Get_is_changed_tag_dll(int32_t cli, int32_t pos) {
    return guarded<bool>("Get_is_changed_tag_dll", false, [&] {
        return with_tag(cli, pos, false, [](Tag& t) {
            // Read and clear: each arrival is reported once.
            bool c = t.changed;
            t.changed = false;
            return c;
        });
    });
}

int32_t Get_type_tag_dll(int32_t cli, int32_t pos) {
    return guarded<int32_t>("Get_type_tag_dll", -1,
                            [&] { return with_tag(cli, pos, -1, [](Tag& t) { return t.type; }); });
}

int32_t Get_status_tag_dll(int32_t cli, int32_t pos) {
    return guarded<int32_t>("Get_status_tag_dll", -1, [&] {
        // An unknown client or position gives Bad here, not -1.
        return with_tag(cli, pos, static_cast<int32_t>(ua::status::Bad),
                        [](Tag& t) { return static_cast<int32_t>(t.status); });
    });
}

bool Get_bool_val_tag_dll(int32_t cli, int32_t pos) {
    return guarded<bool>("Get_bool_val_tag_dll", false,
                         [&] { return with_tag(cli, pos, false, [](Tag& t) { return t.b; }); });
}

int32_t Get_int32_val_tag_dll(int32_t cli, int32_t pos) {
    return guarded<int32_t>("Get_int32_val_tag_dll", 0,
                            [&] { return with_tag(cli, pos, 0, [](Tag& t) { return t.i; }); });
}

double Get_double_val_tag_dll(int32_t cli, int32_t pos) {
    return guarded<double>("Get_double_val_tag_dll", 0.0,
                           [&] { return with_tag(cli, pos, 0.0, [](Tag& t) { return t.d; }); });
}

int64_t Get_server_timesamp_tag_dll(int32_t cli, int32_t pos) {
    return guarded<int64_t>("Get_server_timesamp_tag_dll", 0, [&] {
        return with_tag(cli, pos, int64_t{0}, [](Tag& t) { return t.server_ts; });
    });
}

int64_t Get_source_timesamp_tag_dll(int32_t cli, int32_t pos) {
    return guarded<int64_t>("Get_source_timesamp_tag_dll", 0, [&] {
        return with_tag(cli, pos, int64_t{0}, [](Tag& t) { return t.source_ts; });
    });
}

uint32_t Get_monitor_id_tag_dll(int32_t cli, int32_t pos) {
    return guarded<uint32_t>("Get_monitor_id_tag_dll", 0, [&] {
        return with_tag(cli, pos, uint32_t{0}, [](Tag& t) { return t.monitor_id; });
    });
}

int64_t Delete_server_dll(int32_t cli) {
    return guarded<int64_t>("Delete_server_dll", -1, [&] {
        return with_client(cli, int64_t{-1}, [](ClientSlot& c) {
            // Abortive: the subscription is not deleted on the server. Delete_UA_subscription_dll
            // is the polite form.
            drop_client(c, false);
            return int64_t{0};
        });
    });
}

int32_t UA_free_client_dll(int32_t cli) {
    return static_cast<int32_t>(Delete_server_dll(cli));
}

int32_t Delete_UA_subscription_dll(int32_t cli) {
    return guarded<int32_t>("Delete_UA_subscription_dll", -1, [&] {
        return with_client(cli, -1, [](ClientSlot& c) {
            drop_client(c, true);
            return 0;
        });
    });
}

int32_t write_tag_dll(int32_t cli, int32_t pos, int32_t type_code, double d, int32_t i, bool b) {
    // Uses the remembered type and reads it only when none is known; write_tag_highlevel_dll reads
    // it before every write.
    return guarded<int32_t>("write_tag_dll", -1,
                            [&] { return write_tag(cli, pos, type_code, d, i, b, false); });
}

int32_t write_tag_highlevel_dll(int32_t cli, int32_t pos, int32_t type_code, double d, int32_t i,
                                bool b) {
    return guarded<int32_t>("write_tag_highlevel_dll", -1,
                            [&] { return write_tag(cli, pos, type_code, d, i, b, true); });
}

int32_t UA_getEndpoints_dll(int32_t len_url, const char* url, char* out, int32_t out_size) {
    return guarded<int32_t>("UA_getEndpoints_dll", -1, [&]() -> int32_t {
        if (len_url <= 0 || len_url > kMaxIdentBytes || url == nullptr || out_size < 0 ||
            (out_size > 0 && out == nullptr))
            return static_cast<int32_t>(kBadInvalidArgument);
        ua::ClientConfig cfg;
        cfg.application_uri = kApplicationUri;
        cfg.request_timeout_ms = kRequestTimeoutMs;
        try {
            ua::Client c(cfg);
            c.connect(std::string(url, static_cast<size_t>(len_url)));
            auto eps = c.get_endpoints();
            c.close();
            std::string text;
            for (const auto& ep : eps)
                text += ep.security_policy_uri + " " +
                        std::to_string(static_cast<uint32_t>(ep.security_mode)) + " " +
                        std::to_string(ep.security_level) + "\n";
            // One "policy mode level" line per endpoint, cut to out_size with no terminator. The
            // return value is the endpoint count, not the byte count, and an out_size of 0 only
            // counts.
            if (out_size > 0)
                std::memcpy(out, text.data(), std::min(text.size(), static_cast<size_t>(out_size)));
            return static_cast<int32_t>(eps.size());
        } catch (const ua::ClientError& e) {
            return static_cast<int32_t>(e.code ? e.code : ua::status::Bad);
        }
    });
}

void* UA_connect_and_browse_dll(int32_t len_url, const char* url, uint16_t ns, int32_t ident_is_num,
                                int32_t ident_num, int32_t len_str, const char* str) {
    return guarded<void*>("UA_connect_and_browse_dll", nullptr, [&]() -> void* {
        if (len_url <= 0 || len_url > kMaxIdentBytes || url == nullptr) return nullptr;
        ua::NodeId node;
        if (!make_node(ns, ident_is_num, ident_num, len_str, str, node)) return nullptr;
        ua::ClientConfig cfg;
        cfg.application_uri = kApplicationUri;
        cfg.request_timeout_ms = kRequestTimeoutMs;
        try {
            ua::Client c(cfg);
            c.connect(std::string(url, static_cast<size_t>(len_url)));
            c.create_session("velmord browse");
            // An anonymous session on a None channel, with no credentials or certificate.
            c.activate_session();
            ua::BrowseDescription b;
            b.node_id = node;
            auto h = std::make_unique<BrowseHandle>();
            h->results = c.browse({b});
            // Follow continuation points (bounded) so that the caller sees every reference.
            for (int round = 0;
                 round < 100 && !h->results.empty() && !h->results[0].continuation_point.empty();
                 ++round) {
                auto more = c.browse_next({h->results[0].continuation_point});
                if (more.empty()) break;
                auto& refs = h->results[0].references;
                refs.insert(refs.end(), more[0].references.begin(), more[0].references.end());
                h->results[0].continuation_point = more[0].continuation_point;
            }
            c.close();
            // The caller now owns the handle.
            return h.release();
        } catch (const ua::ClientError& e) {
            log_line(std::string("browse: ") + e.what());
            return nullptr;
        }
    });
}

int32_t UA_get_bresp_resultssize_dll(void* browse) {
    return guarded<int32_t>("UA_get_bresp_resultssize_dll", -1, [&] {
        if (!browse) return -1;
        return static_cast<int32_t>(static_cast<BrowseHandle*>(browse)->results.size());
    });
}

int32_t UA_get_bresp_results_referencessize_dll(void* browse, int32_t result) {
    return guarded<int32_t>("UA_get_bresp_results_referencessize_dll", -1, [&] {
        if (!browse) return -1;
        auto& rs = static_cast<BrowseHandle*>(browse)->results;
        if (result < 0 || static_cast<size_t>(result) >= rs.size()) return -1;
        return static_cast<int32_t>(rs[static_cast<size_t>(result)].references.size());
    });
}

int32_t UA_get_info_ref_dll(void* browse, int32_t result, int32_t ref, char* out,
                            int32_t out_size) {
    return guarded<int32_t>("UA_get_info_ref_dll", -1, [&] {
        if (!browse || out_size < 0 || (out_size > 0 && !out)) return -1;
        auto& rs = static_cast<BrowseHandle*>(browse)->results;
        if (result < 0 || static_cast<size_t>(result) >= rs.size()) return -1;
        auto& refs = rs[static_cast<size_t>(result)].references;
        if (ref < 0 || static_cast<size_t>(ref) >= refs.size()) return -1;
        const auto& r = refs[static_cast<size_t>(ref)];
        // Four lines: node id text, browse name, display name and node class number. The text is
        // cut to out_size with no terminator, and the return value is the number of bytes copied.
        std::string text = r.node_id.node.to_string() + "\n" + r.browse_name.name + "\n" +
                           r.display_name.text + "\n" + std::to_string(r.node_class);
        size_t n = std::min(text.size(), static_cast<size_t>(out_size));
        if (n) std::memcpy(out, text.data(), n);
        return static_cast<int32_t>(n);
    });
}

void UA_free_breq_dll(void* browse) {
    guarded<int>("UA_free_breq_dll", 0, [&] {
        // delete on null does nothing, so freeing the result of a failed browse is harmless.
        delete static_cast<BrowseHandle*>(browse);
        return 0;
    });
}

}  // extern "C"
