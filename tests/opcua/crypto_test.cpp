/*
 * Tests the server certificate store and the user-password decryption against OpenSSL. The suite
 * creates one certificate in a per-process temporary directory before any test runs, and every
 * fixture test reads its DER and key through the static cert_. encrypt and legacy_secret rebuild a
 * client token: a 4-byte length, the password and the server nonce, RSA-OAEP encrypted block by
 * block. With them, decrypt_user_password is checked for round trips, zero padding and malformed
 * input. Tests outside the fixture use their own directories to check reuse, replacement and the
 * helper functions.
 */
#include "opcua/stack/crypto.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// One certificate for the whole suite: RSA key generation is slow.
class CryptoTest : public ::testing::Test {
  protected:
    // The pid in the name keeps parallel runs apart. Clearing the directory first forces the
    // certificate to be created rather than loaded.
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("velmord-crypto-" + std::to_string(::getpid())));
        fs::remove_all(*dir_);
        cert_ = new ServerCertificate(*load_or_create_server_certificate(dir_->string() + "/", kUri,
                                                                         {"myhost", "127.0.0.1"}));
    }
    // Removes the files before freeing the objects that hold their path and contents.
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete cert_;
        delete dir_;
    }

    // Encrypts like a client does: one RSA-OAEP (SHA-1) operation per block of
    // key size - 42 bytes of plaintext.
    static std::string encrypt(const std::string& plain) {
        // d2i_X509 advances p, so each call takes a fresh pointer into der.
        const auto* p = reinterpret_cast<const unsigned char*>(cert_->der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_->der.size()));
        EVP_PKEY* pub = X509_get_pubkey(x);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()), 1);
        // Modulus size in bytes: 256 for the 2048-bit key the names test expects.
        const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pub));
        // OAEP with SHA-1 costs 2*20+2 = 42 bytes per block, so a 256-byte block carries 214
        // plaintext bytes. A 300-byte password, a 32-byte nonce and the 4-byte length make 336
        // bytes, which is two blocks.
        const size_t chunk = k - 42;
        std::string out;
        for (size_t off = 0; off < plain.size(); off += chunk) {
            std::string block(k, '\0');
            size_t len = block.size();
            // The last block takes whatever remains, which may be shorter than chunk.
            const size_t n = std::min(chunk, plain.size() - off);
            EXPECT_EQ(
                EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(block.data()), &len,
                                 reinterpret_cast<const unsigned char*>(plain.data() + off), n),
                1);
            // len comes back as the ciphertext size written for this block.
            out.append(block.data(), len);
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pub);
        X509_free(x);
        return out;
    }

    // The length is little-endian 32-bit and counts password and nonce but not itself. Example:
    // "pw" with a 32-byte nonce gives 34, bytes 22 00 00 00. length_adjust skews only this field,
    // to build bad lengths.
    static std::string legacy_secret(const std::string& password, const std::string& nonce,
                                     int64_t length_adjust = 0) {
        // Casting to 32 bits lets a large adjust place a value near 2^32 in the field.
        const uint32_t len = static_cast<uint32_t>(password.size() + nonce.size() + length_adjust);
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
        return s + password + nonce;
    }

    static constexpr const char* kUri = "urn:myhost:velmord";
    static fs::path* dir_;
    static ServerCertificate* cert_;
};

fs::path* CryptoTest::dir_ = nullptr;
ServerCertificate* CryptoTest::cert_ = nullptr;

TEST_F(CryptoTest, CertificateHasTheExpectedNamesAndUsages) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert_->der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_->der.size()));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EVP_PKEY* pub = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_check_private_key(x, cert_->key.get()), 1);

    // The common name is copied into this buffer, truncated if longer.
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "velmord");

    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    bool uri = false, dns = false, ip = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        auto text = [](const ASN1_STRING* s) {
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               ASN1_STRING_length(s));
        };
        if (gn->type == GEN_URI) uri = text(gn->d.uniformResourceIdentifier) == kUri;
        if (gn->type == GEN_DNS) dns = text(gn->d.dNSName) == "myhost";
        if (gn->type == GEN_IPADD) ip = text(gn->d.iPAddress) == std::string("\x7f\0\0\x01", 4);
    }
    GENERAL_NAMES_free(names);
    EXPECT_TRUE(uri && dns && ip);

    const uint32_t ku = X509_get_key_usage(x);
    // Masking keeps only the five bits checked, so other usages may also be set.
    EXPECT_EQ(ku & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                    KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                    KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN));
    EXPECT_EQ(X509_get_extended_key_usage(x) & (XKU_SSL_SERVER | XKU_SSL_CLIENT),
              static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    // About ten years of validity.
    int days = 0, secs = 0;
    // Only whole days are compared; the range of 3650 to 3660 allows for leap days.
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_GE(days, 3650);
    EXPECT_LE(days, 3660);
    X509_free(x);
}

TEST_F(CryptoTest, CertificateIsStoredAndReusedWithPrivateKeyProtected) {
    const fs::path key = *dir_ / "own/private/key.pem";
    ASSERT_TRUE(fs::exists(*dir_ / "own/cert.der"));
    ASSERT_TRUE(fs::exists(key));
    // The private key file mode must be exactly owner read and write.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Same URI with a different host list and no trailing slash still reuses the stored
    // certificate.
    auto again = load_or_create_server_certificate(dir_->string(), kUri, {"myhost"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->der, cert_->der);
    // The reloaded key decrypts what was encrypted for the first one.
    const std::string nonce(32, '\x5a');
    // Decrypting with the reloaded key shows that it pairs with the first certificate.
    EXPECT_EQ(decrypt_user_password(*again, encrypt(legacy_secret("pw", nonce)), nonce), "pw");
}

TEST(CryptoStore, DamagedOrForeignFilesAreReplaced) {
    // A separate directory, so replacing files leaves the suite certificate alone.
    const fs::path dir =
        fs::temp_directory_path() / ("velmord-crypto-damaged-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto first = load_or_create_server_certificate(dir.string(), "urn:a", {});
    ASSERT_TRUE(first);
    // A different application URI needs a new certificate.
    auto other = load_or_create_server_certificate(dir.string(), "urn:b", {});
    ASSERT_TRUE(other);
    EXPECT_NE(other->der, first->der);
    // Once stored, the urn:b certificate is loaded again unchanged.
    EXPECT_EQ(load_or_create_server_certificate(dir.string(), "urn:b", {})->der, other->der);
    // A truncated certificate file is replaced, not trusted.
    fs::resize_file(dir / "own/cert.der", 100);
    auto fresh = load_or_create_server_certificate(dir.string(), "urn:b", {});
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->der, other->der);
    // The replacement is written back in full.
    EXPECT_EQ(fs::file_size(dir / "own/cert.der"), fresh->der.size());
    fs::remove_all(dir);
}

TEST_F(CryptoTest, PasswordRoundTripInOneAndSeveralBlocks) {
    const std::string nonce = random_bytes(32);
    // An empty password still carries its length and nonce. The 300-byte one crosses into a second
    // block.
    for (const std::string& password :
         {std::string("secret"), std::string(), std::string(300, 'p') /* needs two blocks */}) {
        const std::string enc = encrypt(legacy_secret(password, nonce));
        auto got = decrypt_user_password(*cert_, enc, nonce);
        ASSERT_TRUE(got) << password.size();
        EXPECT_EQ(*got, password);
    }
}

// Clients built on open62541 pad the plaintext with zero bytes after length, password and nonce.
TEST_F(CryptoTest, ZeroPaddingAfterTheNonceIsAccepted) {
    const std::string nonce = random_bytes(32);
    // With 4+7+32 = 43 bytes before it, 300 zeros push the plaintext past 214 bytes into a second
    // block.
    for (size_t pad : {1u, 17u, 300u}) {
        const std::string enc = encrypt(legacy_secret("pa ss;#", nonce) + std::string(pad, '\0'));
        auto got = decrypt_user_password(*cert_, enc, nonce);
        ASSERT_TRUE(got) << pad;
        EXPECT_EQ(*got, "pa ss;#");
    }
    // Padding that is not all zero, or a length that leaves part of the nonce in it, is refused.
    EXPECT_FALSE(decrypt_user_password(
        *cert_, encrypt(legacy_secret("secret", nonce) + std::string("\0\0x", 3)), nonce));
    // The length is 4 short, so the last four nonce bytes fall where zero padding is expected.
    EXPECT_FALSE(decrypt_user_password(
        *cert_, encrypt(legacy_secret("secret", nonce, -4) + std::string(8, '\0')), nonce));
}

TEST_F(CryptoTest, FaultyTokensAreRejected) {
    const std::string nonce = random_bytes(32);
    const std::string good = encrypt(legacy_secret("secret", nonce));
    // The bad lengths are one too long, one too short, and one just under 2^32 that must not wrap
    // into a valid size. "shorter than nonce" carries 10 nonce bytes against the expected 32, and
    // "ab" cannot hold the 4-byte length.
    struct Case {
        const char* what;
        std::string secret;
        std::string nonce;
    } cases[] = {
        {"wrong nonce", good, random_bytes(32)},
        {"empty server nonce", good, ""},
        {"truncated", good.substr(0, good.size() - 1), nonce},
        {"one byte", good.substr(0, 1), nonce},
        {"empty", "", nonce},
        {"garbage block", std::string(good.size(), '\x01'), nonce},
        {"length too long", encrypt(legacy_secret("secret", nonce, 1)), nonce},
        {"length too short", encrypt(legacy_secret("secret", nonce, -1)), nonce},
        {"length 0xffffffff", encrypt(legacy_secret("secret", nonce, -38 - 4 + 0x100000000LL)),
         nonce},
        {"shorter than nonce", encrypt(legacy_secret("", nonce.substr(0, 10))), nonce},
        {"no length field", encrypt("ab"), nonce},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decrypt_user_password(*cert_, c.secret, c.nonce)) << c.what;
    }
    // A default ServerCertificate has no key and must refuse.
    EXPECT_FALSE(decrypt_user_password(ServerCertificate{}, good, nonce));
}

TEST(CryptoHelpers, RandomBytesAndThumbprint) {
    EXPECT_EQ(random_bytes(32).size(), 32u);
    // Two 32-byte draws are compared; they match only with negligible probability.
    EXPECT_NE(random_bytes(32), random_bytes(32));
    EXPECT_EQ(random_bytes(0), "");
    // SHA-1 of "abc".
    EXPECT_EQ(sha1_thumbprint("abc"),
              std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0"
                          "\xd8\x9d",
                          20));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // Strings of unequal length compare unequal.
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
