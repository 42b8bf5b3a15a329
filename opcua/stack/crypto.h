// Cryptography for the OPC UA server: the application instance certificate and
// the decryption of encrypted user-name tokens. Built on OpenSSL 3.
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The server's application instance certificate (DER) and its RSA private key.
struct ServerCertificate {
    std::string der;
    std::shared_ptr<EVP_PKEY> key;
};

// Loads pki_dir + "own/cert.der" and pki_dir + "own/private/key.pem" when both exist,
// parse, belong together and the certificate names application_uri; otherwise creates a
// fresh RSA 2048 key and a self-signed SHA-256 certificate (CN=velmord, subjectAltName
// URI:application_uri plus the host names as DNS or IP entries, valid validity_days) and
// writes both (key mode 0600) through temporary files renamed into place.
// pki_dir is a directory path; a missing trailing '/' is added.
// Returns nullopt only when no usable certificate can be had at all; a certificate that
// was created but could not be written is still returned.
std::optional<ServerCertificate> load_or_create_server_certificate(
    const std::string& pki_dir, const std::string& application_uri,
    const std::vector<std::string>& host_names, int validity_days = 3650);

// Decrypts the Password field of a UserNameIdentityToken encrypted with
// "http://www.w3.org/2001/04/xmlenc#rsa-oaep" (RSA-OAEP, SHA-1, one or more key-sized
// blocks). The plaintext is UInt32 length L, then L bytes of password followed by the
// server nonce, optionally followed by zero bytes of padding. Returns the password when the
// layout is sound and the nonce
// equals server_nonce (compared in constant time); nullopt on any fault.
std::optional<std::string> decrypt_user_password(const ServerCertificate& cert,
                                                 const std::string& encrypted_secret,
                                                 const std::string& server_nonce,
                                                 bool oaep_sha256 = false);

// Encrypts a password for a UserNameIdentityToken with the server certificate's public key:
// UInt32 length, password, server nonce, RSA-OAEP (SHA-1, or SHA-256 when oaep_sha256) in
// blocks of the key size. nullopt when the certificate does not parse or encryption fails.
std::optional<std::string> encrypt_user_password(const std::string& server_certificate_der,
                                                 const std::string& password,
                                                 const std::string& server_nonce,
                                                 bool oaep_sha256 = false);

// The DER certificate parsed, or nullptr when it does not parse. Shared with a small cache of
// the certificates seen lately (the same bytes give the same object); treat it as read-only.
std::shared_ptr<X509> parsed_certificate(const std::string& der);
// The public key of a DER certificate, or nullptr.
std::shared_ptr<EVP_PKEY> certificate_public_key(const std::string& der);

// True when the DER certificate's subjectAltName holds exactly this URI.
bool certificate_names_uri(const std::string& der, const std::string& uri);

// The same check on a parsed certificate.
bool cert_has_uri(X509* cert, const std::string& uri);

// n bytes from the OpenSSL CSPRNG. Throws std::runtime_error if the generator fails.
std::string random_bytes(size_t n);

// SHA-1 of the DER certificate (20 bytes, raw), as used for certificate thumbprints.
std::string sha1_thumbprint(const std::string& der);

// Constant-time equality of two byte strings (the length itself is not secret).
bool constant_time_equal(const std::string& a, const std::string& b);
