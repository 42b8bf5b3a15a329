// Drives the stack's OPC UA client against an outside server for the interoperability tests.
//
// Usage: ua_client_probe --url URL [--policy NAME] [--mode None|Sign|SignAndEncrypt]
//                        [--pki DIR] [--user U --password P] [--read NODE]
//                        [--write NODE=DOUBLE] [--subscribe NODE --changes N]
// NODE is "ns=N;i=NUM" or "ns=N;s=TEXT". Prints one line per step:
//   endpoints COUNT / session / read VALUE / write STATUS / change VALUE / done
// and "error STATUS TEXT" (STATUS in hex) on the first failure, with exit code 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "client.h"
#include "crypto.h"

namespace {

// The "ns=N;" prefix is optional; without it ns keeps the NodeId default. "ns=2;i=5" gives numeric
// 5 in namespace 2, and "ns=3;s=Line.A" gives string "Line.A". Text matching neither i= nor s=
// leaves the identifier at its defaults. Bad digits make stoi/stoul throw, which main reports as
// error 80000000.
ua::NodeId parse_node(const std::string& text) {
    ua::NodeId id;
    size_t semi = text.find(';');
    std::string rest = text;
    if (text.rfind("ns=", 0) == 0 && semi != std::string::npos) {
        id.ns = static_cast<uint16_t>(std::stoi(text.substr(3, semi - 3)));
        rest = text.substr(semi + 1);
    }
    if (rest.rfind("i=", 0) == 0) {
        id.numeric = static_cast<uint32_t>(std::stoul(rest.substr(2)));
    } else if (rest.rfind("s=", 0) == 0) {
        id.kind = ua::NodeId::Kind::String;
        id.text = rest.substr(2);
    }
    return id;
}

// Shows only the first element of the value. Without a value, it shows the status in decimal.
std::string show(const ua::DataValue& v) {
    if (!v.has_value || v.value.values.empty()) return "status=" + std::to_string(v.status);
    const ua::Scalar& s = v.value.values.front();
    if (auto d = std::get_if<double>(&s)) return std::to_string(*d);
    if (auto i = std::get_if<int64_t>(&s)) return std::to_string(*i);
    if (auto u = std::get_if<uint64_t>(&s)) return std::to_string(*u);
    if (auto t = std::get_if<std::string>(&s)) return *t;
    if (auto b = std::get_if<bool>(&s)) return *b ? "true" : "false";
    return "?";
}

std::string hex(uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", code);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, policy = "None", mode = "None", pki, user, password, read, write, subscribe;
    int changes = 0;
    // Arguments are read in pairs. Unknown keys are skipped together with their value, and a last
    // key without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--url")
            url = v;
        else if (k == "--policy")
            policy = v;
        else if (k == "--mode")
            mode = v;
        else if (k == "--pki")
            pki = v;
        else if (k == "--user")
            user = v;
        else if (k == "--password")
            password = v;
        else if (k == "--read")
            read = v;
        else if (k == "--write")
            write = v;
        else if (k == "--subscribe")
            subscribe = v;
        else if (k == "--changes")
            changes = std::atoi(v.c_str());
    }
    ua::ClientConfig cfg;
    cfg.application_uri = "urn:velmord:opcua-client-probe";
    // The policy name is appended to the standard policy URI, so the default gives the #None
    // policy.
    cfg.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#" + policy;
    // Any mode text other than Sign or SignAndEncrypt falls back to None.
    cfg.security_mode = mode == "Sign"             ? ua::SecurityMode::Sign
                        : mode == "SignAndEncrypt" ? ua::SecurityMode::SignAndEncrypt
                                                   : ua::SecurityMode::None;
    cfg.log = [](const std::string& l) { std::cerr << "client: " << l << "\n"; };
    if (!pki.empty()) {
        // The client's certificate is loaded from or created in the PKI directory with the name
        // localhost. If that fails, the program exits before any connection is tried.
        auto cert = load_or_create_server_certificate(pki, cfg.application_uri, {"localhost"});
        if (!cert) {
            std::cout << "error 80000000 no client certificate" << std::endl;
            return 1;
        }
        cfg.credentials = std::make_shared<ServerCertificate>(std::move(*cert));
    }
    try {
        ua::Client c(cfg);
        // The steps run in order: connect, list endpoints, create and then activate the session.
        // Each line is printed only after its step succeeds, so the last line printed shows how
        // far the run got.
        c.connect(url);
        std::cout << "endpoints " << c.get_endpoints().size() << std::endl;
        c.create_session("probe");
        c.activate_session(user.empty() ? ua::UserIdentity::anonymous_user()
                                        : ua::UserIdentity::user_name(user, password));
        std::cout << "session" << std::endl;
        if (!read.empty())
            std::cout << "read " << show(c.read_value(parse_node(read))) << std::endl;
        if (!write.empty()) {
            // rfind takes the last '=', so "ns=2;i=7=3.5" gives node "ns=2;i=7" and value 3.5.
            size_t eq = write.rfind('=');
            double v = std::atof(write.substr(eq + 1).c_str());
            ua::StatusCode rc = c.write_value(parse_node(write.substr(0, eq)), ua::Variant::dbl(v));
            std::cout << "write " << hex(rc) << std::endl;
        }
        if (!subscribe.empty()) {
            uint32_t sub = c.create_subscription(100);
            auto items = c.monitor(sub, {{parse_node(subscribe), 1}});
            // An empty or bad monitored-item result is thrown as a ClientError, so it prints as an
            // error line with that status.
            if (items.empty() || ua::is_bad(items[0].status_code))
                throw ua::ClientError(items.empty() ? ua::status::Bad : items[0].status_code,
                                      "monitored item");
            int seen = 0;
            // The callback counts through seen, captured by reference, which outlives the publish
            // loop below.
            c.on_data_change([&](uint32_t, uint32_t, const ua::DataValue& v) {
                ++seen;
                std::cout << "change " << show(v) << std::endl;
            });
            // Waits at most 10 seconds. With --changes 0 no publish is processed. A timeout is not
            // an error, and "done" still follows.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (seen < changes && std::chrono::steady_clock::now() < until)
                c.process_publish(200);
        }
        c.close();
        std::cout << "done" << std::endl;
    } catch (const ua::ClientError& e) {
        // A ClientError prints its own status code. Any other exception prints as 80000000. Both
        // exit with 1.
        std::cout << "error " << hex(e.code) << " " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "error 80000000 " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
