// Security policies: primitives against vectors computed with Python's hmac and the openssl
// command line, and a client and a server channel exchanging chunks for every policy and
// mode — whole messages both ways, tampered bytes, wrong padding, replayed sequence numbers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "binary.h"
#include "crypto.h"
#include "secure_channel.h"
#include "security_primitives.h"
#include "tcp_transport.h"

namespace ua {
namespace {

// Decodes pairs of hex digits; a trailing odd digit is dropped by the i + 1 bound.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}
// Gives n consecutive byte values starting at `from`; for example, range_bytes(0, 4) gives bytes
// 00 01 02 03.
std::string range_bytes(int from, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
    return s;
}

// 80 bytes is more than two 32-byte SHA-256 outputs, so the expansion must chain into a third HMAC
// round and cut it short.
TEST(SecurityPrimitives, KeyDerivationAndHmacVectors) {
    EXPECT_EQ(p_sha256(range_bytes(0, 32), range_bytes(100, 32), 80),
              unhex("5d667f3542df4c0d18c2edc05d8fecbf7beb6a0a0403e76e1e91719689d1ecd81cdf20ea1370"
                    "39545580dbadc02dc68572e6506f48406debe0a2f12bc59e7c015e6332cea56dc081cef88b3e"
                    "8fc6629c"));
    EXPECT_EQ(hmac_sha256("key", "The quick brown fox jumps over the lazy dog"),
              unhex("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"));
}

// The same plaintext is encrypted under a 256-bit and a 128-bit key. Work happens in place from
// offset 3, and the 3-byte prefix must come through untouched in both directions.
TEST(SecurityPrimitives, AesCbcVectors) {
    const std::string iv = unhex("0f0e0d0c0b0a09080706050403020100");
    struct Case {
        std::string key, cipher;
    } cases[] = {
        {range_bytes(0, 32),
         unhex("7862a071da19f3286dcd4ca7ca9c6e3e9ff51c02f1f343d7f7a3dc6285921f53")},
        {range_bytes(0, 16),
         unhex("ff14dbe405cc0ee24d0de41289f0fc987cf26840fae8a8fa2f8f3d800ddc0c54")},
    };
    for (const auto& c : cases) {
        std::string data = "HDR0123456789abcdef0123456789abcdef";
        // The 32 bytes after the offset are exactly two AES blocks, so the ciphertext keeps the
        // same length.
        ASSERT_TRUE(aes_cbc(c.key, iv, data, 3, true));
        EXPECT_EQ(data.substr(3), c.cipher);
        EXPECT_EQ(data.substr(0, 3), "HDR");
        ASSERT_TRUE(aes_cbc(c.key, iv, data, 3, false));
        EXPECT_EQ(data, "HDR0123456789abcdef0123456789abcdef");
    }
    // 15 bytes is not a whole block, and aes_cbc reports failure rather than padding the data.
    std::string odd = "0123456789abcde";
    EXPECT_FALSE(aes_cbc(range_bytes(0, 32), iv, odd, 0, true));
}

// Creates a key and certificate in a scratch directory and deletes the files; only the in-memory
// copy is kept.
std::shared_ptr<ServerCertificate> make_cert(const std::string& uri) {
    char dir[] = "/tmp/ua-security-test-XXXXXX";
    std::string path = ::mkdtemp(dir);
    auto c = load_or_create_server_certificate(path, uri, {"localhost"});
    std::filesystem::remove_all(path);
    return std::make_shared<ServerCertificate>(std::move(*c));
}

// Function-local statics create each certificate once per test program; every test shares it.
const std::shared_ptr<ServerCertificate>& server_cert() {
    static auto c = make_cert("urn:test:server");
    return c;
}
const std::shared_ptr<ServerCertificate>& client_cert() {
    static auto c = make_cert("urn:test:client");
    return c;
}

// The two ends of one channel with no socket between them; the tests hand bytes from one end to
// the other.
struct Pair {
    SecureChannel client{SecureChannel::Role::Client};
    SecureChannel server{SecureChannel::Role::Server};
};

// Opens a channel between a client and a server object: OPN both ways, then tokens.
void open_pair(Pair& p, const std::string& policy, SecurityMode mode) {
    // Each side gets the same policy but its own certificate. Only the client is told the peer's
    // certificate before the exchange.
    auto cs = make_channel_security(policy, client_cert());
    auto ss = make_channel_security(policy, server_cert());
    ASSERT_TRUE(cs && ss);
    if (!cs->is_none()) {
        ASSERT_EQ(cs->set_remote_certificate(server_cert()->der), status::Good);
    }
    cs->set_mode(mode);
    ss->set_mode(mode);
    p.client.set_security(std::move(cs));
    p.server.set_security(std::move(ss));
    // 8192-byte chunks make the 8000- and 30000-byte bodies below span several chunks.
    p.client.set_send_chunk_size(8192);
    p.server.set_send_chunk_size(8192);

    // The nonces are drawn here and passed straight to install_token; the OPN bodies are plain
    // text that does not carry them.
    std::string client_nonce = random_bytes(p.client.security()->nonce_length());
    std::string request = p.client.encode_open(1, "open request body");
    AsymmetricHeader h = decode_asymmetric_header(request);
    uint32_t rid = 0;
    std::string_view body;
    ASSERT_EQ(p.server.receive_open(request, h, rid, body), status::Good);
    EXPECT_EQ(body, "open request body");
    EXPECT_EQ(rid, 1u);

    std::string server_nonce = random_bytes(p.server.security()->nonce_length());
    std::string response = p.server.encode_open(1, "open response body");
    AsymmetricHeader rh = decode_asymmetric_header(response);
    ASSERT_EQ(p.client.receive_open(response, rh, rid, body), status::Good);
    EXPECT_EQ(body, "open response body");

    // Both ends install the same token id, lifetime and time on channel 7, each passing its own
    // nonce first and the peer's second.
    auto now = std::chrono::steady_clock::now();
    p.server.set_id(7);
    p.client.set_id(7);
    p.server.install_token(1, 60000, server_nonce, client_nonce, now);
    p.client.install_token(1, 60000, client_nonce, server_nonce, now);
}

// Splits protected output into chunks and unprotects each at the receiver.
StatusCode deliver(SecureChannel& to, const std::string& wire, std::string& message) {
    // Walks the wire chunk by chunk using the size in each header and joins the bodies. It returns
    // the first failing chunk's status and stops there.
    size_t off = 0;
    message.clear();
    while (off < wire.size()) {
        MessageHeader h = parse_header(reinterpret_cast<const uint8_t*>(wire.data() + off));
        std::string chunk = wire.substr(off, h.size);
        off += h.size;
        uint32_t rid = 0;
        std::string_view body;
        StatusCode rc = to.receive_symmetric(chunk, rid, body);
        if (rc != status::Good) return rc;
        message += body;
    }
    return status::Good;
}

struct PolicyCase {
    const char* policy;
    SecurityMode mode;
};
// None is paired only with mode None, and each signing policy is tried in both Sign and
// SignAndEncrypt.
const PolicyCase kCases[] = {
    {kSecurityPolicyNone, SecurityMode::None},
    {kSecurityPolicyBasic256Sha256, SecurityMode::Sign},
    {kSecurityPolicyBasic256Sha256, SecurityMode::SignAndEncrypt},
    {kSecurityPolicyAes128Sha256RsaOaep, SecurityMode::Sign},
    {kSecurityPolicyAes128Sha256RsaOaep, SecurityMode::SignAndEncrypt},
    {kSecurityPolicyAes256Sha256RsaPss, SecurityMode::Sign},
    {kSecurityPolicyAes256Sha256RsaPss, SecurityMode::SignAndEncrypt},
};

TEST(SecureChannelPair, MessagesBothWaysForEveryPolicyAndMode) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.policy) + " mode " + std::to_string(int(c.mode)));
        Pair p;
        open_pair(p, c.policy, c.mode);
        // Covers an empty body, sizes around the 16-byte AES block (15, 16, 17), and bodies that
        // need several chunks.
        for (size_t size : {0u, 1u, 15u, 16u, 17u, 8000u, 30000u}) {
            std::string body(size, '\0');
            for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7);
            std::string got;
            std::string wire = p.client.encode_symmetric("MSG", 2, body);
            if (c.mode == SecurityMode::SignAndEncrypt && size > 16) {
                // With encryption, the first 16 body bytes must appear nowhere on the wire.
                EXPECT_EQ(wire.find(body.substr(0, 16)), std::string::npos);  // not in clear
            }
            ASSERT_EQ(deliver(p.server, wire, got), status::Good) << size;
            EXPECT_EQ(got, body);
            ASSERT_EQ(deliver(p.client, p.server.encode_symmetric("MSG", 2, body), got),
                      status::Good);
            EXPECT_EQ(got, body);
        }
    }
}

TEST(SecureChannelPair, TamperedAndReplayedChunksAreRefused) {
    for (const auto& c : kCases) {
        // Mode None has no signature, so there is nothing that could catch a changed byte.
        if (c.mode == SecurityMode::None) continue;
        SCOPED_TRACE(std::string(c.policy) + " mode " + std::to_string(int(c.mode)));
        Pair p;
        open_pair(p, c.policy, c.mode);
        std::string got;
        std::string wire = p.client.encode_symmetric("MSG", 3, "a request body");
        // A flipped byte anywhere after the clear header is caught (a refused chunk does not
        // count against the sequence numbers, so the untouched one is accepted afterwards).
        for (size_t i = kSymmetricHeaderSize; i < wire.size(); ++i) {
            std::string w = wire;
            w[i] ^= 0x01;
            EXPECT_EQ(deliver(p.server, w, got), status::BadSecurityChecksFailed) << i;
        }
        ASSERT_EQ(deliver(p.server, wire, got), status::Good);
        // The second delivery of the same chunk reuses a sequence number the accepted copy already
        // consumed.
        EXPECT_EQ(deliver(p.server, wire, got), status::BadSequenceNumberInvalid);  // replay
        // Cut to a length that is no whole number of blocks, or shorter than a signature.
        std::string next = p.client.encode_symmetric("MSG", 4, "x");
        // Dropping 3 bytes breaks block alignment under encryption and cuts into the signature
        // under Sign. Only a non-Good status is required, since the code may differ between modes.
        std::string shortened = next.substr(0, next.size() - 3);
        EXPECT_NE(deliver(p.server, shortened, got), status::Good);
    }
}

TEST(SecureChannelPair, WrongCertificateOrThumbprintIsRefused) {
    Pair p;
    open_pair(p, kSecurityPolicyBasic256Sha256, SecurityMode::SignAndEncrypt);
    // An OPN encrypted for another server.
    auto other = make_channel_security(kSecurityPolicyBasic256Sha256, client_cert());
    // Giving the stranger the client's own certificate as the remote one encrypts its OPN for a
    // key the server does not hold.
    ASSERT_EQ(other->set_remote_certificate(client_cert()->der), status::Good);
    other->set_mode(SecurityMode::SignAndEncrypt);
    SecureChannel stranger(SecureChannel::Role::Client);
    stranger.set_security(std::move(other));
    std::string request = stranger.encode_open(9, "body");
    // A fresh server channel that has never opened receives the stranger's OPN.
    auto fresh = make_channel_security(kSecurityPolicyBasic256Sha256, server_cert());
    SecureChannel server(SecureChannel::Role::Server);
    server.set_security(std::move(fresh));
    uint32_t rid = 0;
    std::string_view body;
    EXPECT_EQ(server.receive_open(request, decode_asymmetric_header(request), rid, body),
              status::BadCertificateInvalid);
}

}  // namespace
}  // namespace ua
