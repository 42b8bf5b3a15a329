// The cryptographic primitives of the security policies, on OpenSSL: P_SHA256 key
// derivation, HMAC-SHA256, AES-CBC without padding, RSA signatures (PKCS#1 v1.5 or PSS, with
// SHA-256) and RSA-OAEP encryption in blocks (SHA-1 or SHA-256).
#pragma once
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace ua {

// P_SHA256(secret, seed) as in TLS 1.2, the first length bytes.
std::string p_sha256(std::string_view secret, std::string_view seed, size_t length);
std::string hmac_sha256(std::string_view key, std::string_view data);
// Encrypts or decrypts data[offset..] in place (a multiple of 16 bytes). Key 16 or 32 bytes.
bool aes_cbc(const std::string& key, const std::string& iv, std::string& data, size_t offset,
             bool encrypt);
std::string rsa_sign(EVP_PKEY* key, std::string_view data, bool pss);
bool rsa_verify(EVP_PKEY* key, std::string_view data, std::string_view signature, bool pss);
// Plaintext in blocks of plain_block bytes, each encrypted to one key-sized block.
std::string rsa_encrypt(EVP_PKEY* key, std::string_view plain, size_t plain_block,
                        bool oaep_sha256);
std::optional<std::string> rsa_decrypt(EVP_PKEY* key, std::string_view cipher, size_t cipher_block,
                                       bool oaep_sha256);

}  // namespace ua
