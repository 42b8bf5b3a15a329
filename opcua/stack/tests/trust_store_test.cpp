// The trust store's checks of client certificates, each failure with its standard status:
// unknown (and kept in rejected/ until moved to trusted/), expired, wrong application URI,
// tampered signature, missing key usage, chains through a CA.
#include "trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace ua {
namespace {

namespace fs = std::filesystem;

// A test certificate with its DER bytes, key and X509 object. key is the shared key and is not
// owned; owner frees cert, so copies of Made stay valid until the last one goes.
struct Made {
    std::string der;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::shared_ptr<X509> owner;  // frees cert with the last copy
};

// One 2048-bit RSA key, generated on the first call and returned on every later one; every
// certificate here, the CA included, carries it and is signed with it.
EVP_PKEY* shared_key() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// Adds one extension written in OpenSSL's config syntax. Issuer and subject are both set in the
// context so values that depend on them, such as "hash" and "keyid:always", can be computed. A
// failing ASSERT_TRUE here returns only from this helper.
void ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_TRUE(e);
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
}

// A certificate for uri valid from `from` to `to` seconds around now, signed by issuer (or
// self-signed), with the given key usage.
Made make(const char* cn, const std::string& uri, long from, long to, const char* usage,
          const Made* issuer = nullptr, bool ca = false) {
    Made m;
    m.key = shared_key();
    m.cert = X509_new();
    m.owner.reset(m.cert, X509_free);
    X509_set_version(m.cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(m.cert), static_cast<long>(random() & 0xffffff));
    X509_gmtime_adj(X509_getm_notBefore(m.cert), from);
    X509_gmtime_adj(X509_getm_notAfter(m.cert), to);
    X509_set_pubkey(m.cert, m.key);
    X509_NAME* name = X509_get_subject_name(m.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Without an issuer, the certificate names and signs itself.
    X509_set_issuer_name(m.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509* signer = issuer ? issuer->cert : m.cert;
    ext(m.cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    ext(m.cert, signer, NID_key_usage, usage);
    ext(m.cert, signer, NID_subject_key_identifier, "hash");
    ext(m.cert, signer, NID_authority_key_identifier, "keyid:always");
    // An empty uri leaves out the subjectAltName, as for the CA.
    if (!uri.empty()) ext(m.cert, signer, NID_subject_alt_name, ("URI:" + uri).c_str());
    X509_sign(m.cert, issuer ? issuer->key : m.key, EVP_sha256());
    unsigned char* buf = nullptr;
    int len = i2d_X509(m.cert, &buf);
    m.der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    return m;
}

// Includes digitalSignature and keyEncipherment, the two bits that check demands.
constexpr const char* kUsage =
    "critical,digitalSignature,nonRepudiation,keyEncipherment,"
    "dataEncipherment,keyCertSign";
constexpr long kDay = 24 * 3600;

class TrustStoreTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's to make a fresh folder. The added slash lets put join folder,
    // subfolder and file name directly.
    void SetUp() override {
        char tmpl[] = "/tmp/ua-trust-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        dir_ += "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void put(const std::string& sub, const std::string& name, const std::string& der) {
        std::ofstream(dir_ + sub + name, std::ios::binary) << der;
    }
    std::string dir_;
};

// The first check writes the certificate into rejected/certs. Moving that one file to
// trusted/certs is enough for the same store to accept it. A store with accept_untrusted over an
// empty folder accepts it as well.
TEST_F(TrustStoreTest, UnknownCertificateIsRejectedUntilMovedToTrusted) {
    TrustStore store(dir_);
    Made c = make("client", "urn:client", -kDay, 30 * kDay, kUsage);
    EXPECT_EQ(store.check(c.der, "urn:client"), status::BadCertificateUntrusted);
    std::vector<fs::path> rejected(fs::directory_iterator(dir_ + "rejected/certs"), {});
    ASSERT_EQ(rejected.size(), 1u);
    fs::rename(rejected[0], dir_ + "trusted/certs/" + rejected[0].filename().string());
    EXPECT_EQ(store.check(c.der, "urn:client"), status::Good);
    EXPECT_EQ(TrustStore(dir_ + "other", true).check(c.der, "urn:client"), status::Good);
}

// Each fault is caught at its own stage: no_usage and the wrong URI before any chain is built, the
// string at parsing, expired and future in verification against their trusted copies, and tampered
// by the anchor's self-signature check.
TEST_F(TrustStoreTest, EachFaultHasItsStatus) {
    TrustStore store(dir_);
    Made expired = make("expired", "urn:client", -30 * kDay, -kDay, kUsage);
    Made future = make("future", "urn:client", kDay, 30 * kDay, kUsage);
    Made no_usage = make("no-usage", "urn:client", -kDay, 30 * kDay, "critical,dataEncipherment");
    Made good = make("good", "urn:client", -kDay, 30 * kDay, kUsage);
    std::string tampered = make("tampered", "urn:client", -kDay, 30 * kDay, kUsage).der;
    tampered[tampered.size() - 5] ^= 0x40;  // inside the signature
    int n = 0;
    // Files 1.der to 3.der place expired, future and no_usage in trusted/certs, so each failure
    // comes from its own fault rather than from missing trust.
    for (const auto* m : {&expired, &future, &no_usage})
        put("trusted/certs/", std::to_string(++n) + ".der", m->der);
    put("trusted/certs/", "tampered.der", tampered);
    EXPECT_EQ(store.check(expired.der, ""), status::BadCertificateTimeInvalid);
    EXPECT_EQ(store.check(future.der, ""), status::BadCertificateTimeInvalid);
    EXPECT_EQ(store.check(no_usage.der, ""), status::BadCertificateUseNotAllowed);
    EXPECT_EQ(store.check(tampered, ""), status::BadCertificateInvalid);
    EXPECT_EQ(store.check("not a certificate", ""), status::BadCertificateInvalid);
    put("trusted/certs/", "good.der", good.der);
    EXPECT_EQ(store.check(good.der, "urn:someone-else"), status::BadCertificateUriInvalid);
    EXPECT_EQ(store.check(good.der, "urn:client"), status::Good);
    // An expired certificate is never let in, not even when untrusted ones are accepted.
    EXPECT_EQ(TrustStore(dir_ + "other", true).check(expired.der, ""),
              status::BadCertificateTimeInvalid);
}

// In issuers/ alone, ca completes the chain but is no anchor; once it is also in trusted/, it
// anchors leaf.
TEST_F(TrustStoreTest, ChainThroughACertificateAuthority) {
    Made ca = make("ca", "", -kDay, 300 * kDay, "critical,keyCertSign,cRLSign", nullptr, true);
    Made leaf = make("leaf", "urn:client", -kDay, 30 * kDay, kUsage, &ca);
    TrustStore store(dir_);
    put("issuers/certs/", "ca.der", ca.der);
    // Known as an issuer only: the chain is complete but not trusted.
    EXPECT_NE(store.check(leaf.der, "urn:client"), status::Good);
    put("trusted/certs/", "ca.der", ca.der);
    EXPECT_EQ(store.check(leaf.der, "urn:client"), status::Good);
}

}  // namespace
// Parsed certificates are kept for the next open; the checks are still made every time.
TEST_F(TrustStoreTest, EveryCheckIsMadeAgainForACertificateSeenBefore) {
    // A certificate that passed once is checked again in full. The tampered copy fails both times
    // and a wrong URI fails. Removing the trusted file makes it untrusted until the file is put
    // back.
    TrustStore store(dir_);
    Made c = make("again", "urn:client", -kDay, 30 * kDay, kUsage);
    put("trusted/certs/", "again.der", c.der);
    ASSERT_EQ(store.check(c.der, "urn:client"), status::Good);
    std::string tampered = c.der;
    tampered[tampered.size() - 5] ^= 0x40;  // inside the signature
    put("trusted/certs/", "tampered.der", tampered);
    EXPECT_EQ(store.check(tampered, "urn:client"), status::BadCertificateInvalid);
    EXPECT_EQ(store.check(tampered, "urn:client"), status::BadCertificateInvalid);
    EXPECT_EQ(store.check(c.der, "urn:other"), status::BadCertificateUriInvalid);
    fs::remove(dir_ + "trusted/certs/again.der");
    EXPECT_EQ(store.check(c.der, "urn:client"), status::BadCertificateUntrusted);
    put("trusted/certs/", "again.der", c.der);
    EXPECT_EQ(store.check(c.der, "urn:client"), status::Good);
}

}  // namespace ua
