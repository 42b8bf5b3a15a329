/*
 * Wraps OpenSSL's EVP interface for the cryptographic steps of the security policies: HMAC-SHA256
 * and the P_SHA256 expansion built on it, AES-CBC over whole blocks in place, RSA signing and
 * verifying with SHA-256 under PKCS#1 v1.5 or PSS padding, and RSA-OAEP encryption cut into
 * fixed-size blocks. Every OpenSSL context is held by a unique_ptr with the CtxFree deleter, so
 * each early return or throw frees it. Failures surface as a thrown runtime_error (HMAC, signing,
 * encryption), a false (AES, verification) or an empty optional (decryption).
 */
#include "security_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace ua {

namespace {
// One deleter type with an overload per context kind, so a unique_ptr of each context frees it
// with the matching OpenSSL free function.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
// Views the bytes of s as unsigned char for OpenSSL; callers always pass s.size() alongside, so
// the bytes need no terminator and may contain zeros.
const unsigned char* uchars(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
// The same digest serves OAEP and its MGF1 mask, SHA-256 or SHA-1 by the flag; the && chain stops
// at the first setting OpenSSL refuses and reports false.
bool set_oaep(EVP_PKEY_CTX* ctx, bool sha256) {
    const EVP_MD* md = sha256 ? EVP_sha256() : EVP_sha1();
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1;
}
// PSS: we sign with a salt as long as the hash; we accept any salt length, as peers differ.
bool set_signature_padding(EVP_PKEY_CTX* ctx, bool pss, bool verifying) {
    // PKCS#1 v1.5 needs only the padding mode; PSS also sets the salt length and fixes MGF1 to
    // SHA-256, the digest rsa_sign and rsa_verify hash with.
    if (!pss) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(
               ctx, verifying ? RSA_PSS_SALTLEN_AUTO : RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
}
}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // Fetched once: the one-shot HMAC() fetches the algorithm on every call, which costs more
    // than the MAC of a short message (key derivation makes dozens per channel open).
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    static const char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    // If the fetch failed, mac stays null for the life of the process, ctx is then null and every
    // call throws below.
    std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), uchars(key), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), uchars(data), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1)
        throw std::runtime_error("HMAC failed");
    // len is the digest size, 32 bytes for SHA-256.
    return std::string(reinterpret_cast<char*>(out), len);
}

// Each round makes A(i) = HMAC(secret, A(i-1)) and appends HMAC(secret, A(i) || seed), 32 bytes.
// For length 80 the loop runs three times, builds 96 bytes and the resize keeps the first 80;
// length 0 runs no round and returns an empty string.
std::string p_sha256(std::string_view secret, std::string_view seed, size_t length) {
    std::string out;
    std::string a(seed);  // A(0)
    while (out.size() < length) {
        a = hmac_sha256(secret, a);  // A(i)
        out += hmac_sha256(secret, a + std::string(seed));
    }
    out.resize(length);
    return out;
}

bool aes_cbc(const std::string& key, const std::string& iv, std::string& data, size_t offset,
             bool encrypt) {
    // With offset 8 and 40 bytes of data, the 32 bytes from offset 8 are two whole blocks and
    // pass; 41 bytes would fail, as would an IV not of 16 bytes or an offset past the end.
    if (iv.size() != 16 || data.size() < offset || (data.size() - offset) % 16 != 0) return false;
    // The key length picks the cipher: 16 bytes AES-128, 32 bytes AES-256; any other length, such
    // as 24, returns false.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 32 ? EVP_aes_256_cbc()
                                                  : nullptr;
    if (!cipher) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, uchars(key), uchars(iv), encrypt ? 1 : 0) != 1)
        return false;
    // Padding is off, so the output is exactly as long as the input and the final call must
    // produce nothing.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    auto* p = reinterpret_cast<unsigned char*>(data.data() + offset);
    int len = static_cast<int>(data.size() - offset), out = 0, fin = 0;
    // An empty tail succeeds and leaves data unchanged.
    if (len == 0) return true;
    // Input and output are the same buffer; Update must write exactly len bytes and Final none,
    // any other count is a failure.
    return EVP_CipherUpdate(ctx.get(), p, &out, p, len) == 1 && out == len &&
           EVP_CipherFinal_ex(ctx.get(), p + out, &fin) == 1 && fin == 0;
}

std::string rsa_sign(EVP_PKEY* key, std::string_view data, bool pss) {
    std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    size_t len = 0;
    // The first DigestSign passes no buffer and only learns the largest signature size; the second
    // writes it, and the resize keeps the length actually written.
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        !set_signature_padding(pctx, pss, false) ||
        EVP_DigestSign(md.get(), nullptr, &len, uchars(data), data.size()) != 1)
        throw std::runtime_error("RSA signature failed");
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, uchars(data),
                       data.size()) != 1)
        throw std::runtime_error("RSA signature failed");
    sig.resize(len);
    return sig;
}

// Any failure, in setting up the context or a signature that does not match, yields false; the
// caller cannot tell them apart.
bool rsa_verify(EVP_PKEY* key, std::string_view data, std::string_view signature, bool pss) {
    std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    return md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
           set_signature_padding(pctx, pss, true) &&
           EVP_DigestVerify(md.get(), uchars(signature), signature.size(), uchars(data),
                            data.size()) == 1;
}

std::string rsa_encrypt(EVP_PKEY* key, std::string_view plain, size_t plain_block,
                        bool oaep_sha256) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get(), oaep_sha256))
        throw std::runtime_error("RSA encryption failed");
    const size_t key_size = static_cast<size_t>(EVP_PKEY_get_size(key));
    std::string out;
    // Each block becomes one ciphertext of the key size: 500 bytes with plain_block 214 and a
    // 2048-bit key make blocks of 214, 214 and 72 bytes and 768 bytes out, which this reserve
    // computes as (500+213)/214*256. plain_block is both divisor and loop step, so it must be
    // nonzero; empty plain yields an empty string.
    out.reserve((plain.size() + plain_block - 1) / plain_block * key_size);
    for (size_t off = 0; off < plain.size(); off += plain_block) {
        size_t n = std::min(plain_block, plain.size() - off);
        std::string block(key_size, '\0');
        size_t len = block.size();
        if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                             uchars(plain.substr(off, n)), n) != 1 ||
            len != key_size)
            throw std::runtime_error("RSA encryption failed");
        out += block;
    }
    return out;
}

std::optional<std::string> rsa_decrypt(EVP_PKEY* key, std::string_view cipher, size_t cipher_block,
                                       bool oaep_sha256) {
    // A zero block size or a length that is not whole blocks is refused before any key work.
    if (cipher_block == 0 || cipher.size() % cipher_block != 0) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get(), oaep_sha256))
        return std::nullopt;
    std::string out;
    // One buffer of cipher_block bytes is reused for every block; OAEP plaintext is shorter than
    // its ciphertext, so len trims each to the bytes recovered.
    std::string block(cipher_block, '\0');
    for (size_t off = 0; off < cipher.size(); off += cipher_block) {
        size_t len = block.size();
        if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                             uchars(cipher.substr(off, cipher_block)), cipher_block) != 1) {
            // On a failing block the plaintext gathered so far is wiped before the empty result.
            OPENSSL_cleanse(out.data(), out.size());
            return std::nullopt;
        }
        out.append(block.data(), len);
    }
    // The scratch buffer still holds the last block's plaintext, so it is wiped before returning.
    OPENSSL_cleanse(block.data(), block.size());
    return out;
}

}  // namespace ua
