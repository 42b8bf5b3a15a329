// Discovery service set: GetEndpoints and FindServers.
#include <unistd.h>

#include "server.h"

namespace ua {

namespace {
// The only transport profile advertised, and the one a GetEndpoints profile filter must name for
// any endpoint to be returned.
constexpr const char* kTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// Empty hosts and IPv4 or IPv6 wildcard addresses cannot be handed to a client as a reachable
// host.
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
    // Hosts are tried in order: the requested URL, the Hello URL, the machine's host name, then
    // "localhost". The port always comes from the configuration, never from the client's URL.
    std::string host = host_of(requested);
    if (unusable_host(host)) host = host_of(c.endpoint_url());
    if (unusable_host(host)) {
        char name[256] = {};
        // The buffer is zeroed and one byte is held back, so the name stays null-terminated even
        // when gethostname truncates it.
        if (gethostname(name, sizeof name - 1) == 0 && name[0])
            host = name;
        else
            host = "localhost";
    }
    return "opc.tcp://" + host + ":" + std::to_string(config_.port);
}

ApplicationDescription ServerCore::application_description(const std::string& url) const {
    ApplicationDescription a;
    a.application_uri = config_.application_uri;
    a.product_uri = config_.product_uri;
    a.application_name = LocalizedText(config_.application_name);
    a.application_type = 0;  // Server
    a.discovery_urls = {url};
    return a;
}

std::vector<EndpointDescription> ServerCore::endpoints(
    const std::string& url, bool with_filter, const std::vector<std::string>& profiles) const {
    // A filter with no profiles returns everything. A filter that omits our transport profile
    // returns no endpoints.
    if (with_filter && !profiles.empty() &&
        std::find(profiles.begin(), profiles.end(), kTransportProfile) == profiles.end())
        return {};
    struct Offer {
        const char* policy;
        SecurityMode mode;
        uint8_t level;
    };
    std::vector<Offer> list;
    if (offers_none_endpoint()) list.push_back({kSecurityPolicyNone, SecurityMode::None, 0});
    for (const auto& uri : config_.security_policies) {
        // The security level is a mode base plus a policy weight. The base is 10 for
        // SignAndEncrypt and 5 for Sign; the weight is 3 for Aes256Sha256RsaPss, 2 for
        // Basic256Sha256 and 1 for others. So Aes256Sha256RsaPss with SignAndEncrypt scores 13,
        // Basic256Sha256 with Sign scores 7, and the None endpoint scores 0.
        uint8_t weight = uri == kSecurityPolicyBasic256Sha256       ? 2
                         : uri == kSecurityPolicyAes256Sha256RsaPss ? 3
                                                                    : 1;
        for (SecurityMode m : {SecurityMode::Sign, SecurityMode::SignAndEncrypt})
            if (offers(uri, m))
                list.push_back(
                    {uri.c_str(), m,
                     static_cast<uint8_t>((m == SecurityMode::SignAndEncrypt ? 10 : 5) + weight)});
    }
    std::vector<EndpointDescription> out;
    out.reserve(list.size());
    for (const Offer& offer : list) {
        EndpointDescription& ep = out.emplace_back();
        ep.endpoint_url = url;
        ep.server = application_description(url);
        ep.server_certificate = certificate_der_;
        ep.security_mode = offer.mode;
        ep.security_policy_uri = offer.policy;
        bool secure = offer.mode != SecurityMode::None;
        auto token = [&](const char* id, uint32_t type, const char* security_policy) {
            UserTokenPolicy p;
            p.policy_id = id;
            p.token_type = type;
            if (security_policy) p.security_policy_uri = security_policy;
            ep.user_identity_tokens.push_back(std::move(p));
        };
        if (config_.allow_anonymous) token("anonymous", 0, nullptr);
        // On secure endpoints the username token uses the endpoint's own policy. On a None
        // endpoint a Basic256Sha256-protected token is offered if a certificate exists, and a
        // plain-password token only when allow_plain_password is set.
        if (!config_.user.empty()) {
            if (secure)
                token("username", 1, offer.policy);
            else if (certificate_)
                token("username_basic256sha256", 1, kSecurityPolicyBasic256Sha256);
            if (!secure && config_.allow_plain_password)
                token("username_plain", 1, kSecurityPolicyNone);
        }
        ep.transport_profile_uri = kTransportProfile;
        ep.security_level = offer.level;
    }
    return out;
}

GetEndpointsResponse ServerCore::service_get_endpoints(RequestContext& ctx,
                                                       const GetEndpointsRequest& req) {
    GetEndpointsResponse response;
    response.endpoints =
        endpoints(endpoint_url_for(ctx.connection, req.endpoint_url), true, req.profile_uris);
    return response;
}

FindServersResponse ServerCore::service_find_servers(RequestContext& ctx,
                                                     const FindServersRequest& req) {
    FindServersResponse response;
    const auto& uris = req.server_uris;
    // An empty server_uris list matches. Otherwise it must contain our application URI, or the
    // reply lists no servers.
    bool match =
        uris.empty() || std::find(uris.begin(), uris.end(), config_.application_uri) != uris.end();
    if (match)
        response.servers.push_back(
            application_description(endpoint_url_for(ctx.connection, req.endpoint_url)));
    return response;
}

}  // namespace ua
