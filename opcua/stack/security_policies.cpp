// The security policies we implement and their construction by URI. The three RSA policies
// differ only in a few parameters (table below); one class serves them all, for both roles.
// Every primitive is OpenSSL's.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstring>

#include "crypto.h"
#include "security_policy.h"
#include "security_primitives.h"

namespace ua {

namespace {

// One row per RSA policy; each RsaPolicy keeps a reference to its row.
struct PolicyParameters {
    const char* uri;
    bool pss;               // asymmetric signature RSA-PSS-SHA256, else PKCS#1 v1.5 SHA-256
    bool oaep_sha256;       // asymmetric encryption RSA-OAEP with SHA-256, else SHA-1
    size_t encrypting_key;  // AES key bytes (CBC)
    int min_key_bits, max_key_bits;
    const char* signature_uri;
};

constexpr const char* kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";

// The bit bounds apply to the peer's key in set_remote_certificate.
constexpr PolicyParameters kPolicies[] = {
    {kSecurityPolicyBasic256Sha256, false, false, 32, 2048, 4096, kRsaSha256},
    {kSecurityPolicyAes128Sha256RsaOaep, false, false, 16, 2048, 4096, kRsaSha256},
    {kSecurityPolicyAes256Sha256RsaPss, true, true, 32, 2048, 4096, kRsaPssSha256},
};

constexpr size_t kSigningKey = 32;  // HMAC-SHA256 key
constexpr size_t kSignature = 32;   // HMAC-SHA256 output
constexpr size_t kBlock = 16;       // AES block and IV
constexpr size_t kNonce = 32;

class RsaPolicy final : public ChannelSecurity {
  public:
    // own_size_ is our modulus in bytes: the length of our signatures and of the blocks we
    // decrypt. make_channel_security checks that own holds a key.
    RsaPolicy(const PolicyParameters& p, EndpointCredentials own)
        : p_(p),
          own_(std::move(own)),
          own_size_(static_cast<size_t>(EVP_PKEY_get_size(own_->key.get()))),
          own_thumbprint_(::sha1_thumbprint(own_->der)) {}

    const char* uri() const override { return p_.uri; }
    bool is_none() const override { return false; }
    bool accepts(SecurityMode m) const override {
        return m == SecurityMode::Sign || m == SecurityMode::SignAndEncrypt;
    }

    std::string own_certificate() const override { return own_->der; }
    std::string remote_thumbprint() const override { return remote_thumbprint_; }
    const std::string& remote_certificate() const override { return remote_der_; }

    // Non-RSA keys give BadCertificateInvalid and keys outside the row's bit range give
    // BadCertificateUseNotAllowed; for example a 1024-bit key fails the 2048 minimum. Nothing
    // stored changes on failure.
    StatusCode set_remote_certificate(const std::string& der) override {
        auto key = ::certificate_public_key(der);
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
            return status::BadCertificateInvalid;
        int bits = EVP_PKEY_get_bits(key.get());
        if (bits < p_.min_key_bits || bits > p_.max_key_bits)
            return status::BadCertificateUseNotAllowed;
        remote_der_ = der;
        remote_key_ = std::move(key);
        remote_size_ = static_cast<size_t>(EVP_PKEY_get_size(remote_key_.get()));
        remote_thumbprint_ = ::sha1_thumbprint(der);
        return status::Good;
    }

    StatusCode accept_header(const std::string& sender_certificate,
                             const std::string& receiver_thumbprint) override {
        if (sender_certificate.empty()) return status::BadCertificateInvalid;
        // The first accepted header pins the peer's certificate; every later one must match it
        // byte for byte.
        if (remote_der_.empty()) {
            if (StatusCode rc = set_remote_certificate(sender_certificate); rc != status::Good)
                return rc;
        } else if (sender_certificate != remote_der_) {
            return status::BadCertificateInvalid;  // the peer changed its certificate
        }
        if (!::constant_time_equal(receiver_thumbprint, own_thumbprint_))
            return status::BadCertificateInvalid;  // encrypted for another certificate
        return status::Good;
    }

    // OAEP takes 2 × hash length + 2 bytes of each RSA block: 66 for SHA-256, 42 for SHA-1.
    size_t oaep_overhead() const { return p_.oaep_sha256 ? 66 : 42; }

    size_t asymmetric_body_capacity(size_t chunk_size, size_t header_size) const override {
        if (remote_size_ <= oaep_overhead() || chunk_size <= header_size) return 0;
        size_t plain_block = remote_size_ - oaep_overhead();
        // Room counts whole encrypted blocks, each carrying plain_block bytes; fixed is our
        // signature plus the padding size byte(s). With 2048-bit keys, SHA-1 OAEP, chunk 8192 and
        // header 100: 8092 / 256 = 31 blocks × 214 = 6634, minus 257 gives 6377.
        size_t room = (chunk_size - header_size) / remote_size_ * plain_block;
        size_t fixed = own_size_ + 1 + (remote_size_ > 256 ? 1 : 0);
        return room > fixed ? room - fixed : 0;
    }

    void asymmetric_protect(std::string& chunk, size_t header_size) override {
        const size_t plain_block = remote_size_ - oaep_overhead();
        // The extra padding byte depends on the receiver's key, here the peer's, since the
        // receiver strips padding by its own key size.
        const bool extra = remote_size_ > 256;
        size_t plain_len = chunk.size() - header_size;
        size_t total = plain_len + 1 + (extra ? 1 : 0) + own_size_;
        // Padding makes data, padding size byte(s) and signature fill whole plaintext blocks. With
        // 2048-bit keys and SHA-1 OAEP (plain_block 214), 100 bytes give total 357, 357 % 214 =
        // 143 and pad 71. So 72 bytes of value 71 follow, plain_total is 428, two blocks,
        // encrypted is 512.
        size_t pad = (plain_block - total % plain_block) % plain_block;
        chunk.append(pad + 1, static_cast<char>(pad & 0xFF));
        if (extra) chunk.push_back(static_cast<char>((pad >> 8) & 0xFF));
        size_t plain_total = chunk.size() - header_size + own_size_;
        size_t encrypted = plain_total / plain_block * remote_size_;
        // Patched before signing, because the signature covers the whole chunk including this size
        // field.
        patch_size(chunk, header_size + encrypted);
        chunk += rsa_sign(own_->key.get(), chunk, p_.pss);
        // Sequence header, body, padding and signature are encrypted in blocks of plain_block;
        // only the first header_size bytes stay clear.
        std::string cipher =
            rsa_encrypt(remote_key_.get(), std::string_view(chunk).substr(header_size), plain_block,
                        p_.oaep_sha256);
        chunk.resize(header_size);
        chunk += cipher;
    }

    bool asymmetric_unprotect(std::string& chunk, size_t header_size) override {
        if (!remote_key_ || chunk.size() <= header_size) return false;
        std::string_view cipher = std::string_view(chunk).substr(header_size);
        // Cipher text must be whole blocks of our modulus size.
        if (cipher.size() % own_size_ != 0) return false;
        auto plain = rsa_decrypt(own_->key.get(), cipher, own_size_, p_.oaep_sha256);
        if (!plain) return false;
        chunk.resize(header_size);
        chunk += *plain;
        // Wipes the decrypted copy once its bytes are in chunk.
        OPENSSL_cleanse(plain->data(), plain->size());
        // Needs at least the header, the 8-byte sequence header, the peer's signature of
        // remote_size_ bytes and one padding byte.
        if (chunk.size() < header_size + 8 + remote_size_ + 1) return false;
        size_t signed_len = chunk.size() - remote_size_;
        if (!rsa_verify(remote_key_.get(), std::string_view(chunk).substr(0, signed_len),
                        std::string_view(chunk).substr(signed_len), p_.pss))
            return false;
        // Padding: PaddingSize, that many bytes of its value, ExtraPaddingSize for keys
        // above 2048 bits (the receiver's: ours).
        const bool extra = own_size_ > 256;
        size_t pos = signed_len;
        size_t pad = 0;
        if (extra) {
            pad = static_cast<uint8_t>(chunk[--pos]) << 8;
        }
        uint8_t low = static_cast<uint8_t>(chunk[pos - 1]);
        pad |= low;
        size_t padding_total = pad + 1 + (extra ? 1 : 0);
        // Example with a 4096-bit own key: bytes 0x2C then 0x01 before the signature give pad 300
        // and padding_total 302. The 301 bytes before the final 0x01 must all equal 0x2C.
        if (signed_len < header_size + 8 + padding_total) return false;
        for (size_t i = signed_len - padding_total; i < signed_len - (extra ? 1 : 0); ++i)
            if (static_cast<uint8_t>(chunk[i]) != low) return false;
        // Drops padding and signature, leaving header, sequence header and body; the size field
        // keeps its wire value.
        chunk.resize(signed_len - padding_total);
        return true;
    }

    size_t nonce_length() const override { return kNonce; }

    ChannelKeys derive_keys(const std::string& local_nonce, const std::string& remote_nonce,
                            bool server) const override {
        // Each side's keys use the other side's nonce as secret and its own as seed, so both roles
        // reach the same two key sets.
        const std::string& client_nonce = server ? remote_nonce : local_nonce;
        const std::string& server_nonce = server ? local_nonce : remote_nonce;
        // 32 + 32 + 16 = 80 bytes for 256-bit AES and 64 for 128-bit, split in this order into
        // signing key, encrypting key and IV.
        size_t len = kSigningKey + p_.encrypting_key + kBlock;
        auto split = [&](const std::string& bytes) {
            SymmetricKeys k;
            k.signing = bytes.substr(0, kSigningKey);
            k.encrypting = bytes.substr(kSigningKey, p_.encrypting_key);
            k.iv = bytes.substr(kSigningKey + p_.encrypting_key, kBlock);
            return k;
        };
        SymmetricKeys client_keys = split(p_sha256(server_nonce, client_nonce, len));
        SymmetricKeys server_keys = split(p_sha256(client_nonce, server_nonce, len));
        ChannelKeys keys;
        keys.send = server ? server_keys : client_keys;
        keys.receive = server ? client_keys : server_keys;
        return keys;
    }

    size_t symmetric_body_capacity(size_t chunk_size, size_t header_size) const override {
        // A chunk that cannot hold a signature and one AES block leaves no room.
        if (chunk_size <= header_size + kSignature + kBlock) return 0;
        // With chunk 65535 and header 16, Sign alone leaves 65535 - 16 - 32 = 65487.
        // SignAndEncrypt rounds 65519 down to 65504 and leaves 65504 - 32 - 1 = 65471, the 1 being
        // the padding size byte.
        if (mode_ != SecurityMode::SignAndEncrypt) return chunk_size - header_size - kSignature;
        size_t room = (chunk_size - header_size) / kBlock * kBlock;
        return room - kSignature - 1;
    }

    void symmetric_protect(std::string& chunk, size_t header_size,
                           const SymmetricKeys& keys) const override {
        bool encrypt = mode_ == SecurityMode::SignAndEncrypt;
        if (encrypt) {
            size_t total = chunk.size() - header_size + 1 + kSignature;
            // Example: 108 bytes after the header give total 141, 141 % 16 = 13 and pad 3. Four
            // bytes of value 3 follow, and 112 + 32 = 144 bytes, nine blocks, are encrypted.
            size_t pad = (kBlock - total % kBlock) % kBlock;
            chunk.append(pad + 1, static_cast<char>(pad));
        }
        // The size counts the signature that follows and is set first, since the HMAC covers the
        // header.
        patch_size(chunk, chunk.size() + kSignature);
        chunk += hmac_sha256(keys.signing, chunk);
        // Encrypts in place from header_size on, covering padding and signature.
        if (encrypt) aes_cbc(keys.encrypting, keys.iv, chunk, header_size, true);
    }

    bool symmetric_unprotect(std::string& chunk, size_t header_size,
                             const SymmetricKeys& keys) const override {
        bool encrypt = mode_ == SecurityMode::SignAndEncrypt;
        // Minimum: header, sequence header and signature.
        if (chunk.size() < header_size + 8 + kSignature) return false;
        if (encrypt) {
            // Cipher text must be whole AES blocks.
            if ((chunk.size() - header_size) % kBlock != 0) return false;
            if (!aes_cbc(keys.encrypting, keys.iv, chunk, header_size, false)) return false;
        }
        size_t signed_len = chunk.size() - kSignature;
        std::string mac = hmac_sha256(keys.signing, std::string_view(chunk).substr(0, signed_len));
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        if (CRYPTO_memcmp(mac.data(), chunk.data() + signed_len, kSignature) != 0) return false;
        size_t padding_total = 0;
        if (encrypt) {
            // The last byte before the signature is the padding size. The loop also checks that
            // byte itself, since it carries the same value.
            uint8_t pad = static_cast<uint8_t>(chunk[signed_len - 1]);
            padding_total = size_t{pad} + 1;
            if (signed_len < header_size + 8 + padding_total) return false;
            for (size_t i = signed_len - padding_total; i < signed_len; ++i)
                if (static_cast<uint8_t>(chunk[i]) != pad) return false;
        }
        chunk.resize(signed_len - padding_total);
        return true;
    }

    std::string signature_algorithm() const override { return p_.signature_uri; }
    std::string sign(const std::string& data) const override {
        return rsa_sign(own_->key.get(), data, p_.pss);
    }
    bool verify(const std::string& data, const std::string& signature) const override {
        return remote_key_ && rsa_verify(remote_key_.get(), data, signature, p_.pss);
    }

  private:
    // Writes size little-endian into bytes 4 to 7, the message size field after the 3-byte type
    // and the chunk flag.
    static void patch_size(std::string& chunk, size_t size) {
        for (int i = 0; i < 4; ++i)
            chunk[4 + static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }

    // Refers into kPolicies, a namespace-scope array that lives for the whole program.
    const PolicyParameters& p_;
    EndpointCredentials own_;
    size_t own_size_;
    std::string own_thumbprint_;
    // Empty until a peer certificate is stored; accept_header reads empty as not yet pinned.
    std::string remote_der_;
    std::string remote_thumbprint_;
    std::shared_ptr<EVP_PKEY> remote_key_;
    // Modulus bytes of the peer's key: the length of its signatures and of the blocks we encrypt;
    // 0 until a certificate is set.
    size_t remote_size_ = 0;
};

}  // namespace

bool is_known_security_policy(const std::string& uri) {
    // None has no row in kPolicies, so it is matched separately.
    if (uri == kSecurityPolicyNone) return true;
    for (const auto& p : kPolicies)
        if (uri == p.uri) return true;
    return false;
}

std::unique_ptr<ChannelSecurity> make_channel_security(const std::string& uri,
                                                       const EndpointCredentials& own) {
    if (uri == kSecurityPolicyNone) return std::make_unique<SecurityPolicyNone>();
    // Only None works without credentials; the RSA policies need our private key to sign and
    // decrypt.
    if (!own || !own->key) return nullptr;
    for (const auto& p : kPolicies)
        if (uri == p.uri) return std::make_unique<RsaPolicy>(p, own);
    return nullptr;
}

}  // namespace ua
