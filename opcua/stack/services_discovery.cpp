// Discovery service set: GetEndpoints and FindServers.
#include <unistd.h>

#include "server.h"

namespace ua {

namespace {
constexpr const char* kTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

bool unusable_host(const std::string& h) {
    return h.empty() || h == "0.0.0.0" || h == "[::]" || h == "::" || h == "[::0]";
}
}  // namespace

namespace {
// Host part of an opc.tcp URL ("" when it is not one); IPv6 literals keep their brackets.
std::string host_of(const std::string& url) {
    const std::string scheme = "opc.tcp://";
    if (url.compare(0, scheme.size(), scheme) != 0) return {};
    std::string rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}
}  // namespace

// The URL of our endpoint as the client reached us: the host name from the URL the client
// sent (in the request, else in its Hello), our port. Wildcard addresses are replaced by
// the machine's host name.
std::string ServerCore::endpoint_url_for(const Connection& c, const std::string& requested) const {
    std::string host = host_of(requested);
    if (unusable_host(host)) host = host_of(c.endpoint_url());
    if (unusable_host(host)) {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) == 0 && name[0])
            host = name;
        else
            host = "localhost";
    }
    return "opc.tcp://" + host + ":" + std::to_string(config_.port);
}

void ServerCore::encode_application_description(Encoder& e, const std::string& url) const {
    e.string(config_.application_uri);
    e.string(config_.product_uri);
    e.localized_text(LocalizedText(config_.application_name));
    e.u32(0);  // Server
    e.null_string();
    e.null_string();
    e.array_length(1);
    e.string(url);
}

void ServerCore::encode_endpoints(Encoder& e, const std::string& url, bool with_filter,
                                  const std::vector<std::string>& profiles) const {
    if (with_filter && !profiles.empty() &&
        std::find(profiles.begin(), profiles.end(), kTransportProfile) == profiles.end()) {
        e.array_length(0);
        return;
    }
    struct Offer {
        const char* policy;
        SecurityMode mode;
        uint8_t level;
    };
    std::vector<Offer> list;
    if (offers_none_endpoint()) list.push_back({kSecurityPolicyNone, SecurityMode::None, 0});
    for (const auto& uri : config_.security_policies) {
        uint8_t weight = uri == kSecurityPolicyBasic256Sha256       ? 2
                         : uri == kSecurityPolicyAes256Sha256RsaPss ? 3
                                                                    : 1;
        for (SecurityMode m : {SecurityMode::Sign, SecurityMode::SignAndEncrypt})
            if (offers(uri, m))
                list.push_back(
                    {uri.c_str(), m,
                     static_cast<uint8_t>((m == SecurityMode::SignAndEncrypt ? 10 : 5) + weight)});
    }
    e.array_length(list.size());
    for (const Offer& offer : list) {
        e.string(url);
        encode_application_description(e, url);
        e.byte_string(certificate_der_);
        e.u32(static_cast<uint32_t>(offer.mode));
        e.string(offer.policy);
        bool secure = offer.mode != SecurityMode::None;
        // User token policies
        struct Policy {
            const char* id;
            uint32_t type;
            const char* security_policy;
        };
        std::vector<Policy> policies;
        if (config_.allow_anonymous) policies.push_back({"anonymous", 0, nullptr});
        if (!config_.user.empty()) {
            if (secure)
                policies.push_back({"username", 1, offer.policy});
            else if (certificate_)
                policies.push_back({"username_basic256sha256", 1, kSecurityPolicyBasic256Sha256});
            if (!secure && config_.allow_plain_password)
                policies.push_back({"username_plain", 1, kSecurityPolicyNone});
        }
        e.array_length(policies.size());
        for (const auto& p : policies) {
            e.string(p.id);
            e.u32(p.type);
            e.null_string();
            e.null_string();
            if (p.security_policy)
                e.string(p.security_policy);
            else
                e.null_string();
        }
        e.string(kTransportProfile);
        e.byte(offer.level);
    }
}

void ServerCore::service_get_endpoints(RequestContext& ctx, Decoder& d, Encoder& e) {
    std::string url = d.string();
    d.array([&] { return d.string(); }, 4);  // locale ids
    auto profiles = d.array([&] { return d.string(); }, 4);
    begin_response(e, id::GetEndpointsResponse, ctx.header.request_handle);
    encode_endpoints(e, endpoint_url_for(ctx.connection, url), true, profiles);
}

void ServerCore::service_find_servers(RequestContext& ctx, Decoder& d, Encoder& e) {
    std::string url = d.string();
    d.array([&] { return d.string(); }, 4);
    auto server_uris = d.array([&] { return d.string(); }, 4);
    begin_response(e, id::FindServersResponse, ctx.header.request_handle);
    bool match = server_uris.empty() || std::find(server_uris.begin(), server_uris.end(),
                                                  config_.application_uri) != server_uris.end();
    if (!match) {
        e.array_length(0);
        return;
    }
    e.array_length(1);
    encode_application_description(e, endpoint_url_for(ctx.connection, url));
}

}  // namespace ua
