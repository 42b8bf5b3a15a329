// Cost of channel security, measured with the stack's own server and client in one process
// (loopback TCP, the server on its own thread).
//
// 1. Publish path: VARS Double variables (default 2000), one client subscribed to all
//    (publishing interval 50 ms), ROUNDS rounds of one new value per variable. For None,
//    Basic256Sha256 SignAndEncrypt and Aes128_Sha256_RsaOaep SignAndEncrypt: values delivered
//    per second and the server thread's CPU time per delivered value; ratio against None.
// 2. Channel open: OpenSecureChannel + CreateSession + ActivateSession (+ close) per second with
//    Basic256Sha256 SignAndEncrypt, RSA 2048, against the floor from `openssl speed rsa2048` in
//    the same run. One open makes, both ends together, 8 private-key operations (4 signatures:
//    both OpenSecureChannel messages, the CreateSession and ActivateSession signatures; 4
//    decryptions: each OpenSecureChannel message is 2 RSA blocks) and 9 public-key operations
//    (4 encryptions, 4 verifications, the self-signed client certificate's signature in the
//    trust check). Two ratios: wall clock (opens/s against `openssl speed -elapsed`) and CPU
//    (this process's CPU time per open against `openssl speed`, which counts CPU time). On a
//    loaded machine the CPU ratio is the one that shows our own overhead.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/opcua/bench_server.h"
#include "opcua/stack/client.h"
#include "opcua/stack/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<ServerCertificate> make_cert(const std::string& uri) {
    char dir[] = "/tmp/ua-security-bench-XXXXXX";
    std::string path = ::mkdtemp(dir);
    auto c = load_or_create_server_certificate(path, uri, {"localhost"});
    std::filesystem::remove_all(path);
    if (!c) std::abort();
    return std::make_shared<ServerCertificate>(std::move(*c));
}

struct Server : BenchServer {
    Server(uint32_t vars, std::shared_ptr<ServerCertificate> cert, std::string pki)
        : BenchServer(vars, config(std::move(pki)), std::move(cert)) {}
    static ua::ServerConfig config(std::string pki) {
        ua::ServerConfig cfg;
        cfg.pki_dir = std::move(pki);
        cfg.accept_untrusted_certificates = true;
        cfg.max_sessions = 1000;
        return cfg;
    }
};

struct PublishResult {
    double values_per_s = 0;
    double cpu_us_per_value = 0;
    size_t delivered = 0;
};

PublishResult publish_run(Server& server, uint32_t vars, int rounds, const char* policy,
                          std::shared_ptr<ServerCertificate> client_cert) {
    ua::ClientConfig cfg;
    cfg.security_policy_uri = policy;
    cfg.security_mode = std::string(policy) == ua::kSecurityPolicyNone
                            ? ua::SecurityMode::None
                            : ua::SecurityMode::SignAndEncrypt;
    cfg.credentials = std::move(client_cert);
    cfg.application_uri = "urn:bench:client";
    cfg.publish_requests = 4;
    ua::Client c(cfg);
    c.connect(server.url());
    c.create_session();
    c.activate_session();
    uint32_t sub = c.create_subscription(50, 600, 20);
    std::vector<ua::MonitorRequest> items;
    for (uint32_t i = 1; i <= vars; ++i) items.push_back({ua::NodeId(1, i), i, 0, 1});
    c.monitor(sub, items);
    size_t delivered = 0;
    c.on_data_change([&](uint32_t, uint32_t, const ua::DataValue&) { ++delivered; });
    c.process_publish(300);  // initial values
    delivered = 0;

    double cpu0 = thread_cpu_seconds(server.cpu_clock);
    auto t0 = Clock::now();
    size_t expected = static_cast<size_t>(vars) * rounds;
    for (int r = 0; r < rounds; ++r) {
        for (uint32_t i = 1; i <= vars; ++i)
            server.store.set_number(i, 0, 0, r * 1e6 + i, ua::status::Good, 1, 2);
        size_t want = static_cast<size_t>(vars) * (r + 1);
        for (int spin = 0; spin < 200 && delivered < want; ++spin) c.process_publish(20);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = thread_cpu_seconds(server.cpu_clock) - cpu0;
    c.close();
    PublishResult res;
    res.delivered = delivered;
    res.values_per_s = delivered / seconds;
    res.cpu_us_per_value = delivered ? cpu * 1e6 / delivered : 0;
    if (delivered < expected)
        std::printf("  warning: %zu of %zu values arrived\n", delivered, expected);
    return res;
}

struct OpenRate {
    double per_s = 0;           // wall clock
    double cpu_s_per_open = 0;  // process CPU (both ends)
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

OpenRate channel_opens(Server& server, std::shared_ptr<ServerCertificate> client_cert, int count,
                       bool secure = true) {
    ua::ClientConfig cfg;
    cfg.security_policy_uri = secure ? ua::kSecurityPolicyBasic256Sha256 : ua::kSecurityPolicyNone;
    cfg.security_mode = secure ? ua::SecurityMode::SignAndEncrypt : ua::SecurityMode::None;
    cfg.credentials = std::move(client_cert);
    cfg.application_uri = "urn:bench:client";
    cfg.server_certificate = server.core->certificate()->der;
    double cpu0 = process_cpu_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        ua::Client c(cfg);
        c.connect(server.url());
        c.create_session();
        c.activate_session();
        c.close();
    }
    OpenRate r;
    r.per_s = count / std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu_s_per_open = (process_cpu_seconds() - cpu0) / count;
    return r;
}

// sign/s and verify/s of `openssl speed rsa2048`, by CPU time or (elapsed) by the wall clock.
bool openssl_speed(bool elapsed, double& sign, double& verify) {
    std::string cmd = std::string("openssl speed -seconds 2 ") + (elapsed ? "-elapsed " : "") +
                      "rsa2048 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[512];
    bool ok = false;
    while (std::fgets(line, sizeof line, p)) {
        double s1, s2;
        if (std::sscanf(line, "rsa 2048 bits %lfs %lfs %lf %lf", &s1, &s2, &sign, &verify) == 4)
            ok = true;
    }
    ::pclose(p);
    return ok;
}

constexpr double kPrivateOps = 8, kPublicOps = 9;

}  // namespace

int main() {
    uint32_t vars = static_cast<uint32_t>(std::atoi(getenv("VARS") ? getenv("VARS") : "2000"));
    int rounds = std::atoi(getenv("ROUNDS") ? getenv("ROUNDS") : "20");
    int opens = std::atoi(getenv("OPENS") ? getenv("OPENS") : "40");
    const bool opens_only = getenv("OPENS_ONLY") != nullptr;
    char dir[] = "/tmp/ua-security-bench-pki-XXXXXX";
    std::string pki = ::mkdtemp(dir);
    auto server_cert = make_cert("urn:velmord:opcua-server");
    auto client_cert = make_cert("urn:bench:client");
    {
        Server server(vars, server_cert, pki);
        std::printf("publish path: %u variables, %d rounds, publishing interval 50 ms\n", vars,
                    rounds);
        std::printf("%-40s %12s %14s %12s\n", "policy (mode)", "values/s", "server us/value",
                    "cpu vs None");
        struct Row {
            const char* name;
            const char* uri;
        } rows[] = {
            {"None", ua::kSecurityPolicyNone},
            {"Basic256Sha256 (SignAndEncrypt)", ua::kSecurityPolicyBasic256Sha256},
            {"Aes128_Sha256_RsaOaep (SignAndEncrypt)", ua::kSecurityPolicyAes128Sha256RsaOaep}};
        double none_cpu = 0;
        for (const Row& r : rows) {
            if (opens_only) break;
            PublishResult res = publish_run(server, vars, rounds, r.uri, client_cert);
            if (none_cpu == 0) none_cpu = res.cpu_us_per_value;
            std::printf("%-40s %12.0f %14.2f %11.2fx\n", r.name, res.values_per_s,
                        res.cpu_us_per_value, res.cpu_us_per_value / none_cpu);
        }

        std::printf(
            "\nchannel open (OPN + CreateSession + ActivateSession + close), "
            "Basic256Sha256 SignAndEncrypt, RSA 2048, %d opens\n",
            opens);
        OpenRate none = channel_opens(server, client_cert, opens, false);
        OpenRate secure = channel_opens(server, client_cert, opens);
        std::printf("None for comparison: %.1f opens/s, %.2f ms CPU per open\n", none.per_s,
                    none.cpu_s_per_open * 1e3);
        std::printf("Basic256Sha256: %.1f opens/s, %.2f ms CPU per open\n", secure.per_s,
                    secure.cpu_s_per_open * 1e3);
        double sign = 0, verify = 0;
        if (openssl_speed(true, sign, verify)) {
            double floor = 1.0 / (kPrivateOps / sign + kPublicOps / verify);
            std::printf(
                "wall: openssl speed -elapsed rsa2048: %.0f sign/s %.0f verify/s -> floor "
                "%.1f opens/s; ratio %.2f of the floor\n",
                sign, verify, floor, secure.per_s / floor);
        } else {
            std::printf("openssl speed rsa2048 not available\n");
        }
        if (openssl_speed(false, sign, verify)) {
            double floor_ms = (kPrivateOps / sign + kPublicOps / verify) * 1e3;
            std::printf(
                "CPU:  openssl speed rsa2048: %.0f sign/s %.0f verify/s -> floor %.2f ms per "
                "open; ratio %.2f of the floor\n",
                sign, verify, floor_ms, floor_ms / (secure.cpu_s_per_open * 1e3));
        }
    }
    std::filesystem::remove_all(pki);
    return 0;
}
