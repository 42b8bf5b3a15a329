// Security policies, split the way they are used:
//  - an endpoint's part (EndpointCredentials): our own certificate and private key, the same
//    for every channel;
//  - a channel's part (ChannelSecurity): the policy's algorithms, the peer's certificate and
//    the keys derived for each token, per direction.
// The secure channel (secure_channel.h) calls a ChannelSecurity for every chunk it sends and
// receives; the same code serves client and server, only the direction of the keys differs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "status.h"

struct ServerCertificate;  // crypto.h: DER certificate and its private key

namespace ua {

enum class SecurityMode : uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kSecurityPolicyBasic256Sha256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
constexpr const char* kSecurityPolicyAes128Sha256RsaOaep =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
constexpr const char* kSecurityPolicyAes256Sha256RsaPss =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";

// Our certificate and key, shared by all channels of an endpoint (or of a client).
using EndpointCredentials = std::shared_ptr<const ::ServerCertificate>;

// Keys of one direction of one token.
struct SymmetricKeys {
    std::string signing;
    std::string encrypting;
    std::string iv;
};

// Keys of one token: what we protect our chunks with and what we check the peer's with.
struct ChannelKeys {
    SymmetricKeys send;
    SymmetricKeys receive;
};

class ChannelSecurity {
  public:
    virtual ~ChannelSecurity() = default;
    virtual const char* uri() const = 0;
    virtual bool is_none() const = 0;
    SecurityMode mode() const { return mode_; }
    // The mode a channel asks for arrives inside the OpenSecureChannel body; a policy accepts
    // only the modes it can serve.
    virtual bool accepts(SecurityMode m) const = 0;
    void set_mode(SecurityMode m) { mode_ = m; }

    // Asymmetric layer (OpenSecureChannel). The certificates and thumbprint travel in the
    // asymmetric security header.
    virtual std::string own_certificate() const = 0;
    virtual std::string remote_thumbprint() const = 0;  // of the peer's certificate
    virtual const std::string& remote_certificate() const = 0;
    // Takes the peer's certificate from a received header and checks that the thumbprint
    // names our own certificate. Returns Good or the status to close with.
    virtual StatusCode accept_header(const std::string& sender_certificate,
                                     const std::string& receiver_thumbprint) = 0;
    // For a client: the server certificate it expects (from GetEndpoints).
    virtual StatusCode set_remote_certificate(const std::string& der) = 0;
    virtual size_t asymmetric_body_capacity(size_t chunk_size, size_t header_size) const = 0;
    // Decrypts and checks one received chunk in place; header_size bytes stay clear.
    // Afterwards the chunk holds header + sequence header + body, without padding and
    // signature, and its size field is not updated.
    virtual bool asymmetric_unprotect(std::string& chunk, size_t header_size) = 0;
    // chunk = header + sequence header + body; pads, signs, encrypts and fixes the size.
    virtual void asymmetric_protect(std::string& chunk, size_t header_size) = 0;

    // Symmetric layer (MSG, CLO) with the keys of the token in use.
    virtual size_t nonce_length() const = 0;
    virtual ChannelKeys derive_keys(const std::string& local_nonce, const std::string& remote_nonce,
                                    bool server) const = 0;
    virtual size_t symmetric_body_capacity(size_t chunk_size, size_t header_size) const = 0;
    virtual bool symmetric_unprotect(std::string& chunk, size_t header_size,
                                     const SymmetricKeys& keys) const = 0;
    virtual void symmetric_protect(std::string& chunk, size_t header_size,
                                   const SymmetricKeys& keys) const = 0;

    // Session signatures (CreateSession/ActivateSession): sign with our key, verify with the
    // peer's. Algorithm URI empty under None.
    virtual std::string signature_algorithm() const = 0;
    virtual std::string sign(const std::string& data) const = 0;
    virtual bool verify(const std::string& data, const std::string& signature) const = 0;

  protected:
    SecurityMode mode_ = SecurityMode::None;
};

class SecurityPolicyNone final : public ChannelSecurity {
  public:
    const char* uri() const override { return kSecurityPolicyNone; }
    bool is_none() const override { return true; }
    bool accepts(SecurityMode m) const override { return m == SecurityMode::None; }
    std::string own_certificate() const override { return {}; }
    std::string remote_thumbprint() const override { return {}; }
    const std::string& remote_certificate() const override { return empty_; }
    StatusCode accept_header(const std::string&, const std::string&) override {
        return status::Good;
    }
    StatusCode set_remote_certificate(const std::string&) override { return status::Good; }
    size_t asymmetric_body_capacity(size_t chunk_size, size_t header_size) const override {
        return chunk_size > header_size ? chunk_size - header_size : 0;
    }
    bool asymmetric_unprotect(std::string&, size_t) override { return true; }
    void asymmetric_protect(std::string&, size_t) override {}
    size_t nonce_length() const override { return 0; }
    ChannelKeys derive_keys(const std::string&, const std::string&, bool) const override {
        return {};
    }
    size_t symmetric_body_capacity(size_t chunk_size, size_t header_size) const override {
        return chunk_size > header_size ? chunk_size - header_size : 0;
    }
    bool symmetric_unprotect(std::string&, size_t, const SymmetricKeys&) const override {
        return true;
    }
    void symmetric_protect(std::string&, size_t, const SymmetricKeys&) const override {}
    std::string signature_algorithm() const override { return {}; }
    std::string sign(const std::string&) const override { return {}; }
    bool verify(const std::string&, const std::string&) const override { return true; }

  private:
    std::string empty_;
};

bool is_known_security_policy(const std::string& uri);

// Creates the channel part of a policy with our credentials, or nullptr when the policy is
// unknown or needs credentials we do not have.
std::unique_ptr<ChannelSecurity> make_channel_security(const std::string& uri,
                                                       const EndpointCredentials& own);

}  // namespace ua
