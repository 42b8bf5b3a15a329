/*
 * Manages the server's RSA key and self-signed certificate on disk, RSA-OAEP encryption and
 * decryption of user-name passwords, and a small cache of parsed peer certificates.
 * load_or_create_server_certificate first tries load_existing. That accepts the stored DER
 * certificate and PEM key only when both parse, belong together, are RSA of at least kKeyBits, do
 * not expire within a day and name the application URI. Otherwise create_certificate builds a new
 * pair, and the key is written before the certificate through write_file_atomic. Both password
 * functions use one plaintext layout: a little-endian UInt32 length, the password, then the server
 * nonce. parsed_certificate keeps parsed certificates behind one mutex, and certificate_names_uri
 * and certificate_public_key both go through it.
 */
#include "crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// Deleters that let unique_ptr free OpenSSL objects on every early return, so the many failure
// paths below need no manual cleanup.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// A null k gives a shared_ptr that tests false, so callers check only the result, as in
// own_key(EVP_RSA_gen(...)).
std::shared_ptr<EVP_PKEY> own_key(EVP_PKEY* k) {
    return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

// Size of generated keys and also the minimum that load_existing accepts, so a stored 1024-bit key
// forces a new certificate.
constexpr int kKeyBits = 2048;

// "" becomes "./", "pki" becomes "pki/", and "pki/" is kept; make_dirs needs the trailing slash to
// create the last directory.
std::string with_slash(const std::string& dir) {
    if (dir.empty()) return "./";
    return dir.back() == '/' ? dir : dir + "/";
}

// An empty file gives an empty string rather than nullopt, so callers reject emptiness themselves.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Succeeds when the directory was created or already exists as a directory; an existing
// non-directory fails. mode applies only on creation, so an existing directory keeps its
// permissions.
bool make_dir(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return true;
    struct stat st {};
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every missing directory of path (which ends with '/').
bool make_dirs(const std::string& path, mode_t mode) {
    // The search starts at index 1 so a leading '/' never yields mkdir(""). Each later '/' ends
    // one prefix, so "a/b/" creates "a" and then "a/b".
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (!make_dir(path.substr(0, pos), mode)) return false;
    }
    return true;
}

// Writes data to a temporary file beside path and renames it into place, so a failed write
// never leaves a partial file under the final name.
bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode) {
    // The process id in the name gives concurrent processes different temporary files for the same
    // target.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // open's mode is reduced by the umask and ignored for an existing file, so fchmod sets the
    // exact mode, for example 0600 for the key.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried. A zero-byte write counts as failure so the loop cannot
        // spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // Data is flushed before the rename so the final name never points at content that is not yet
    // on disk.
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failure, because it is on the left of &&, so the descriptor is never
    // leaked.
    ok = (::close(fd) == 0) && ok;
    // On failure the temporary file is removed and the final name keeps its previous content.
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace

// Only URI entries of subjectAltName count, compared byte for byte with no case folding: "urn:a"
// does not match "URN:a". A certificate without the extension names no URI.
bool cert_has_uri(X509* cert, const std::string& uri) {
    NamesPtr names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type != GEN_URI) continue;
        const ASN1_IA5STRING* s = gn->d.uniformResourceIdentifier;
        if (static_cast<size_t>(s->length) == uri.size() &&
            std::memcmp(s->data, uri.data(), uri.size()) == 0)
            return true;
    }
    return false;
}

namespace {

// Returns nullopt for any missing, malformed, mismatched or stale piece, which makes the caller
// create a new pair.
std::optional<ServerCertificate> load_existing(const std::string& cert_path,
                                               const std::string& key_path,
                                               const std::string& application_uri) {
    auto der = read_file(cert_path);
    auto pem = read_file(key_path);
    if (!der || !pem || der->empty() || pem->empty()) return std::nullopt;

    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    // d2i_X509 advances p past the bytes it consumed, so p stops short of the end when bytes
    // follow the certificate.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    // The file must be one certificate and nothing else.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
        return std::nullopt;

    // The memory BIO reads the buffer in place: wipe it only after parsing.
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    auto key =
        own_key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    bio.reset();
    OPENSSL_cleanse(pem->data(), pem->size());
    // The key must be RSA, at least kKeyBits, and the private half of the certificate's public
    // key.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(key.get()) < kKeyBits ||
        X509_check_private_key(cert.get(), key.get()) != 1)
        return std::nullopt;

    // Renew when expired (or about to) and when the application URI changed: clients reject a
    // certificate whose URI differs from the server's ApplicationUri.
    time_t soon = std::time(nullptr) + 24 * 3600;
    // A result of zero or less means notAfter is at or before now plus one day, so renewal happens
    // a day early.
    if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) return std::nullopt;
    if (!cert_has_uri(cert.get(), application_uri)) return std::nullopt;

    // The DER bytes read from disk are moved into the result, not copied.
    return ServerCertificate{std::move(*der), std::move(key)};
}

// cert is both issuer and subject in the context, so "hash" and "keyid:always" are computed from
// this certificate's own public key. X509_set_pubkey must therefore run first.
bool add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// After set0 the string belongs to gn, and after a successful push gn belongs to names. Freeing gn
// on a failed push therefore also frees s.
bool push_ia5(GENERAL_NAMES* names, int type, const std::string& text) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!gn || !s || !ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()))) {
        GENERAL_NAME_free(gn);
        ASN1_IA5STRING_free(s);
        return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
    if (!sk_GENERAL_NAME_push(names, gn)) {
        GENERAL_NAME_free(gn);
        return false;
    }
    return true;
}

// addr holds the raw network-order bytes from inet_pton: len 4 for IPv4 and 16 for IPv6.
bool push_ip(GENERAL_NAMES* names, const unsigned char* addr, int len) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!gn || !s || !ASN1_OCTET_STRING_set(s, addr, len)) {
        GENERAL_NAME_free(gn);
        ASN1_OCTET_STRING_free(s);
        return false;
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    if (!sk_GENERAL_NAME_push(names, gn)) {
        GENERAL_NAME_free(gn);
        return false;
    }
    return true;
}

// Built from typed entries rather than a configuration string, so host names or URIs with
// commas or colons cannot inject other entries.
bool add_subject_alt_name(X509* cert, const std::string& uri,
                          const std::vector<std::string>& host_names) {
    NamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names || !push_ia5(names.get(), GEN_URI, uri)) return false;
    for (const auto& host : host_names) {
        if (host.empty()) continue;
        unsigned char addr[16];
        if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
            if (!push_ip(names.get(), addr, 4)) return false;
        } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
            if (!push_ip(names.get(), addr, 16)) return false;
        } else if (!push_ia5(names.get(), GEN_DNS, host)) {
            return false;
        }
    }
    // The extension gets its own encoding of names, so NamesPtr still frees the list here.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// Fills key_pem with the PEM private key for the caller to store and wipe; on failure key_pem is
// left untouched.
std::optional<ServerCertificate> create_certificate(const std::string& application_uri,
                                                    const std::vector<std::string>& host_names,
                                                    long validity_seconds, std::string& key_pem) {
    auto key = own_key(EVP_RSA_gen(kKeyBits));
    X509Ptr cert(X509_new());
    if (!key || !cert) return std::nullopt;

    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return std::nullopt;
    // With the top bit of the first byte cleared, the 16 bytes encode a non-negative DER INTEGER
    // of at most 127 bits.
    serial_bytes[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    // The serial is written into the certificate's existing serial number field.
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);

    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1;
    // Back-date by a day so that peers with a slightly slow clock accept it.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) != nullptr;
    // notAfter is now plus validity_seconds, while notBefore is one day back.
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_seconds) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;

    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("velmord");
    // The same text is used for CN and O, and the issuer is set to this subject, which makes the
    // certificate self-signed.
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1;
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, cn, -1, -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;

    // The ok chain stops at the first failing step; the remaining calls are skipped.
    ok = ok && add_ext(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(cert.get(), NID_key_usage,
                       "critical,digitalSignature,nonRepudiation,keyEncipherment,"
                       "dataEncipherment,keyCertSign");
    ok = ok && add_ext(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    ok = ok && add_ext(cert.get(), NID_subject_key_identifier, "hash");
    ok = ok && add_ext(cert.get(), NID_authority_key_identifier, "keyid:always");
    ok = ok && add_subject_alt_name(cert.get(), application_uri, host_names);
    // Signing comes last because the signature covers every field and extension added above.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return std::nullopt;

    unsigned char* der_buf = nullptr;
    // i2d_X509 allocates der_buf, which is freed right after the copy into der.
    int der_len = i2d_X509(cert.get(), &der_buf);
    if (der_len <= 0) return std::nullopt;
    std::string der(reinterpret_cast<char*>(der_buf), static_cast<size_t>(der_len));
    OPENSSL_free(der_buf);

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    char* pem_data = nullptr;
    // pem_data points into the BIO's own buffer. It is wiped here because the BIO frees it unwiped
    // when bio goes out of scope.
    long pem_len = BIO_get_mem_data(bio.get(), &pem_data);
    if (pem_len <= 0) return std::nullopt;
    key_pem.assign(pem_data, static_cast<size_t>(pem_len));
    OPENSSL_cleanse(pem_data, static_cast<size_t>(pem_len));

    return ServerCertificate{std::move(der), std::move(key)};
}

}  // namespace

std::optional<ServerCertificate> load_or_create_server_certificate(
    const std::string& pki_dir, const std::string& application_uri,
    const std::vector<std::string>& host_names, int validity_days) {
    // The layout is pki_dir/own/cert.der with the key in pki_dir/own/private/key.pem.
    const std::string base = with_slash(pki_dir);
    const std::string own = base + "own/";
    const std::string cert_path = own + "cert.der";
    const std::string key_path = own + "private/key.pem";

    if (auto existing = load_existing(cert_path, key_path, application_uri)) return existing;

    std::string key_pem;
    // Leap days on top, so that "ten years" are ten calendar years.
    long seconds =
        static_cast<long>(validity_days) * 24 * 3600 + (validity_days / 365) * 24 * 3600 / 4;
    auto created = create_certificate(application_uri, host_names, seconds, key_pem);
    if (!created) return std::nullopt;

    // Key first: a certificate on disk always has its key beside it.
    if (make_dirs(own, 0755) && make_dirs(own + "private/", 0700) &&
        write_file_atomic(key_path, key_pem, 0600)) {
        write_file_atomic(cert_path, created->der, 0644);
    }
    // Wiping key_pem covers the last copy of the key text this function holds.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    return created;
}

std::optional<std::string> decrypt_user_password(const ServerCertificate& cert,
                                                 const std::string& encrypted_secret,
                                                 const std::string& server_nonce,
                                                 bool oaep_sha256) {
    // An empty server nonce is rejected so the nonce check below always compares something.
    if (!cert.key || server_nonce.empty()) return std::nullopt;
    const int key_size = EVP_PKEY_get_size(cert.key.get());
    // A 2048-bit key gives 256-byte blocks, so 512 bytes of input are two blocks and 300 bytes are
    // refused.
    if (key_size <= 0 || encrypted_secret.empty() ||
        encrypted_secret.size() % static_cast<size_t>(key_size) != 0)
        return std::nullopt;
    const size_t block = static_cast<size_t>(key_size);

    CtxPtr ctx(EVP_PKEY_CTX_new(cert.key.get(), nullptr));
    // The same digest is used for OAEP and MGF1: SHA-1 by default, SHA-256 when oaep_sha256 is
    // set.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaep_sha256 ? EVP_sha256() : EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaep_sha256 ? EVP_sha256() : EVP_sha1()) != 1)
        return std::nullopt;

    std::string plain;
    plain.reserve(encrypted_secret.size());
    std::string out(block, '\0');
    bool ok = true;
    for (size_t off = 0; ok && off < encrypted_secret.size(); off += block) {
        size_t out_len = out.size();
        const auto* in = reinterpret_cast<const unsigned char*>(encrypted_secret.data() + off);
        // Each block is decrypted on its own and appended, so two blocks of 256 bytes yield their
        // two plaintexts in order.
        if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in,
                             block) != 1 ||
            out_len > out.size()) {
            ok = false;
            break;
        }
        plain.append(out.data(), out_len);
    }
    OPENSSL_cleanse(out.data(), out.size());

    std::optional<std::string> result;
    if (ok && plain.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(plain.data());
        // The length is little-endian: bytes 0A 00 00 00 give 10. It is read as 64 bits so the
        // comparisons below cannot wrap.
        const uint64_t len = static_cast<uint64_t>(b[0]) | (static_cast<uint64_t>(b[1]) << 8) |
                             (static_cast<uint64_t>(b[2]) << 16) |
                             (static_cast<uint64_t>(b[3]) << 24);
        // Clients may pad the plaintext with zero bytes after password and nonce (open62541
        // does); anything else after the stated length is a fault.
        bool padding_zero = len <= plain.size() - 4;
        for (size_t i = 4 + (padding_zero ? static_cast<size_t>(len) : 0);
             padding_zero && i < plain.size(); ++i)
            padding_zero = plain[i] == '\0';
        // The password is len minus the nonce size. With a 32-byte nonce and len 40, the password
        // is the 8 bytes at offset 4 and the nonce starts at offset 12.
        if (padding_zero && len >= server_nonce.size()) {
            const size_t pwd_len = static_cast<size_t>(len) - server_nonce.size();
            if (CRYPTO_memcmp(plain.data() + 4 + pwd_len, server_nonce.data(),
                              server_nonce.size()) == 0)
                result = plain.substr(4, pwd_len);
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

namespace {
// Certificates parsed lately, by their exact DER bytes, most recent first. Parsing costs as
// much as a public-key operation (OpenSSL 3 decodes the key through its provider machinery),
// and one channel open needs the peer's certificate three times: for its key, its
// application URI and the trust check; a client that reconnects presents the same one again.
// Only parsing is saved: every check on the certificate is still made each time.
struct ParsedCertificates {
    // At most this many certificates are kept; the oldest is dropped when a new one arrives.
    static constexpr size_t kSize = 64;
    std::mutex lock;
    std::vector<std::pair<std::string, std::shared_ptr<X509>>> entries;  // front: newest
};
// A function-local static is built once on first use, and that initialisation is thread-safe.
ParsedCertificates& parsed_certificates() {
    static ParsedCertificates cache;
    return cache;
}
}  // namespace

// A hit is found by linear search and moved to the front. A miss is parsed with the lock released,
// so two threads missing on the same bytes may each insert an entry.
std::shared_ptr<X509> parsed_certificate(const std::string& der) {
    auto& cache = parsed_certificates();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        for (size_t i = 0; i < cache.entries.size(); ++i) {
            if (cache.entries[i].first != der) continue;
            // Rotating [A, B, C] with a hit on C at i = 2 gives [C, A, B]; the other entries keep
            // their relative order.
            std::rotate(cache.entries.begin(), cache.entries.begin() + static_cast<long>(i),
                        cache.entries.begin() + static_cast<long>(i) + 1);
            return cache.entries.front().second;
        }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!raw) return nullptr;
    std::shared_ptr<X509> cert(raw, [](X509* x) { X509_free(x); });
    std::lock_guard<std::mutex> guard(cache.lock);
    // The back entry is the least recently used one, so eviction keeps the 64 most recently used
    // certificates.
    if (cache.entries.size() >= ParsedCertificates::kSize) cache.entries.pop_back();
    cache.entries.insert(cache.entries.begin(), {der, cert});
    return cert;
}

bool certificate_names_uri(const std::string& der, const std::string& uri) {
    auto cert = parsed_certificate(der);
    return cert && cert_has_uri(cert.get(), uri);
}

std::shared_ptr<EVP_PKEY> certificate_public_key(const std::string& der) {
    auto cert = parsed_certificate(der);
    if (!cert) return nullptr;
    // X509_get_pubkey returns a new reference, which own_key frees, while the certificate itself
    // stays cached.
    EVP_PKEY* key = X509_get_pubkey(cert.get());
    return key ? own_key(key) : nullptr;
}

std::optional<std::string> encrypt_user_password(const std::string& server_certificate_der,
                                                 const std::string& password,
                                                 const std::string& server_nonce,
                                                 bool oaep_sha256) {
    auto key = certificate_public_key(server_certificate_der);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
    const size_t key_size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    // This is OAEP overhead: 2*20+2 bytes for SHA-1 and 2*32+2 for SHA-256. A 256-byte key
    // therefore takes 214 or 190 plaintext bytes per block.
    const size_t overhead = oaep_sha256 ? 66 : 42;
    if (key_size <= overhead) return std::nullopt;
    const size_t block = key_size - overhead;

    std::string plain;
    // The length covers password and nonce but not its own 4 bytes, matching the layout
    // decrypt_user_password reads.
    uint32_t len = static_cast<uint32_t>(password.size() + server_nonce.size());
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    plain += password;
    plain += server_nonce;

    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    const EVP_MD* md = oaep_sha256 ? EVP_sha256() : EVP_sha1();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    std::string out;
    bool ok = true;
    // A 10-byte password with a 32-byte nonce makes 46 plaintext bytes, which fit one block and
    // give 256 bytes of output.
    for (size_t off = 0; ok && off < plain.size(); off += block) {
        size_t n = std::min(block, plain.size() - off);
        std::string cipher(key_size, '\0');
        size_t out_len = cipher.size();
        ok = EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &out_len,
                              reinterpret_cast<const unsigned char*>(plain.data() + off), n) == 1 &&
             out_len == key_size;
        out += cipher;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) return std::nullopt;
    return out;
}

// n = 0 returns an empty string without calling the generator.
std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("random number generator failed");
    return out;
}

std::string sha1_thumbprint(const std::string& der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On digest failure the result is an empty string, not 20 bytes.
    if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(md), len);
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Two empty strings are equal without calling CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
