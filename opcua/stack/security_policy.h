// A secure channel's security policy. Only None exists today; Basic256Sha256 (Sign and
// SignAndEncrypt) slots in by implementing this interface: the channel calls it for every
// chunk it receives and sends, and asks it how much room signatures and padding take.
#pragma once
#include <memory>
#include <string>

namespace ua {

enum class SecurityMode : uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kSecurityPolicyBasic256Sha256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

class SecurityPolicy {
  public:
    virtual ~SecurityPolicy() = default;
    virtual const char* uri() const = 0;
    virtual SecurityMode mode() const = 0;
    virtual bool accepts(SecurityMode m) const = 0;
    // Bytes of message body that fit a chunk of chunk_size whose headers take header_size.
    virtual size_t body_capacity(size_t chunk_size, size_t header_size) const = 0;
    // Checks and decrypts one received chunk in place (header_size bytes stay clear);
    // afterwards the chunk holds header + sequence header + body without padding/signature.
    virtual bool unprotect(std::string& chunk, size_t header_size, bool asymmetric) = 0;
    // Pads, signs and encrypts one outgoing chunk in place and fixes its size field.
    virtual void protect(std::string& chunk, size_t header_size, bool asymmetric) = 0;
    // Nonce length for OpenSecureChannel (0 for None).
    virtual size_t nonce_length() const = 0;
    // Called when a token is issued or renewed with both nonces (key derivation).
    virtual void derive_keys(const std::string& client_nonce, const std::string& server_nonce) = 0;
};

class SecurityPolicyNone final : public SecurityPolicy {
  public:
    const char* uri() const override { return kSecurityPolicyNone; }
    SecurityMode mode() const override { return SecurityMode::None; }
    bool accepts(SecurityMode m) const override { return m == SecurityMode::None; }
    size_t body_capacity(size_t chunk_size, size_t header_size) const override {
        return chunk_size > header_size ? chunk_size - header_size : 0;
    }
    bool unprotect(std::string&, size_t, bool) override { return true; }
    void protect(std::string&, size_t, bool) override {}
    size_t nonce_length() const override { return 0; }
    void derive_keys(const std::string&, const std::string&) override {}
};

// Creates the policy for a URI, or nullptr when it is not supported. The mode the client
// asks for arrives inside the (possibly encrypted) request and is checked with accepts().
inline std::unique_ptr<SecurityPolicy> make_security_policy(const std::string& uri) {
    if (uri == kSecurityPolicyNone) return std::make_unique<SecurityPolicyNone>();
    return nullptr;
}

}  // namespace ua
