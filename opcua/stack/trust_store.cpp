/*
 * Decides whether a peer's application certificate is accepted, reading the PKI folders afresh on
 * each call. The constructor adds a trailing slash to the folder path and creates the five
 * subfolders. check parses the certificate and tests its key usage and application URI itself. It
 * then loads trusted/ certificates as anchors, issuers/ certificates as untrusted intermediates
 * and every CRL into a new OpenSSL store, and verifies against it. status_of turns the OpenSSL
 * error into a status; when that status means only missing trust, check tests the validity dates
 * itself and then either accepts the certificate or records it in rejected/.
 */
#include "trust_store.h"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "crypto.h"

namespace ua {

namespace {
// One deleter for each OpenSSL type used here; the stack overload also frees every certificate the
// stack holds.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(X509_CRL* x) const { X509_CRL_free(x); }
    void operator()(X509_STORE* x) const { X509_STORE_free(x); }
    void operator()(X509_STORE_CTX* x) const { X509_STORE_CTX_free(x); }
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Cap on the number of files in rejected/certs; once it is reached, no more are written.
constexpr size_t kMaxRejected = 256;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the full path of each entry in dir, which must end with '/'. Names starting with '.' are
// skipped, which covers . and .. as well. A folder that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            out.push_back(dir + e->d_name);
        }
        ::closedir(d);
    }
    return out;
}

// DER (the usual form, parsed once while it stays in the shared cache) or PEM.
X509Ptr parse_cert(const std::string& data) {
    // The cached object keeps its own reference; X509_up_ref adds the one that the returned
    // pointer later releases.
    if (auto der = ::parsed_certificate(data)) {
        X509_up_ref(der.get());
        return X509Ptr(der.get());
    }
    // Not DER: the data is read as PEM, and nullptr is returned if that fails too.
    X509Ptr c;
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (!bio) return nullptr;
    c.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return c;
}

X509_CRL* parse_crl(const std::string& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()))) return c;
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (!bio) return nullptr;
    X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return c;
}

// Creates each prefix that ends before a '/', so the path must end with '/' for its last folder to
// be made: "pki/trusted/certs/" gives pki, pki/trusted and pki/trusted/certs. Searching from index
// 1 skips a leading '/'. mkdir errors, such as an existing folder, are ignored.
void make_dirs(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

// Lowercase hex, two digits per byte: the byte 0xA5 gives "a5".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Any verification error not listed here counts as untrusted.
StatusCode status_of(int err) {
    switch (err) {
        case X509_V_OK:
            return status::Good;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return status::BadCertificateTimeInvalid;
        case X509_V_ERR_CERT_REVOKED:
            return status::BadCertificateRevoked;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return status::BadCertificateRevocationUnknown;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            return status::BadCertificateChainIncomplete;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return status::BadCertificateInvalid;
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return status::BadCertificateUseNotAllowed;
        default:
            return status::BadCertificateUntrusted;
    }
}
}  // namespace

// An empty pki_dir stays empty, so the folders are then made relative to the working directory.
TrustStore::TrustStore(std::string pki_dir, bool accept_untrusted)
    : dir_(pki_dir.empty() || pki_dir.back() == '/' ? pki_dir : pki_dir + "/"),
      accept_untrusted_(accept_untrusted) {
    for (const char* sub :
         {"trusted/certs/", "trusted/crl/", "issuers/certs/", "issuers/crl/", "rejected/certs/"})
        make_dirs(dir_ + sub);
}

StatusCode TrustStore::check(const std::string& der, const std::string& application_uri) const {
    X509Ptr cert = parse_cert(der);
    if (!cert) return status::BadCertificateInvalid;

    // Key usage an application instance certificate needs for signing and key transport.
    uint32_t usage = X509_get_key_usage(cert.get());
    // OpenSSL gives UINT32_MAX when there is no key usage extension, and such a certificate
    // passes. Otherwise both digitalSignature and keyEncipherment must be set.
    if (usage != UINT32_MAX && (!(usage & KU_DIGITAL_SIGNATURE) || !(usage & KU_KEY_ENCIPHERMENT)))
        return status::BadCertificateUseNotAllowed;
    if (!application_uri.empty() && !cert_has_uri(cert.get(), application_uri))
        return status::BadCertificateUriInvalid;

    std::unique_ptr<X509_STORE, X509Free> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), X509Free> untrusted(sk_X509_new_null());
    bool any_crl = false;
    for (const auto& path : files_in(dir_ + "trusted/certs/"))
        if (X509Ptr c = parse_cert(read_file(path))) X509_STORE_add_cert(store.get(), c.get());
    for (const auto& path : files_in(dir_ + "issuers/certs/"))
        if (X509Ptr c = parse_cert(read_file(path))) sk_X509_push(untrusted.get(), c.release());
    for (const char* sub : {"trusted/crl/", "issuers/crl/"})
        for (const auto& path : files_in(dir_ + sub))
            if (X509_CRL* crl = parse_crl(read_file(path))) {
                X509_STORE_add_crl(store.get(), crl);
                X509_CRL_free(crl);
                any_crl = true;
            }
    // CRL checking is switched on only when at least one CRL file parsed; with none, revocation is
    // not checked.
    if (any_crl) X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    // A self-signed certificate in trusted/ is its own anchor.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CHECK_SS_SIGNATURE);

    std::unique_ptr<X509_STORE_CTX, X509Free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), untrusted.get()) != 1)
        return status::BadInternalError;
    int err = X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
    // A CA that is not there to ask about revocation does not make an untrusted leaf.
    if (err == X509_V_ERR_UNABLE_TO_GET_CRL && any_crl) err = X509_V_ERR_UNABLE_TO_GET_CRL;
    StatusCode rc = status_of(err);
    // Both results mean the chain reached no anchor; only these can be accepted or written to
    // rejected/.
    bool untrusted_only =
        rc == status::BadCertificateUntrusted || rc == status::BadCertificateChainIncomplete;
    if (untrusted_only) {
        // Time and signature checks still hold for a certificate we are told to accept.
        time_t now = time(nullptr);
        // The verification error kept above concerns trust, so the dates are tested here
        // separately; this keeps an expired certificate out even with accept_untrusted.
        if (X509_cmp_time(X509_get0_notBefore(cert.get()), &now) > 0 ||
            X509_cmp_time(X509_get0_notAfter(cert.get()), &now) < 0)
            return status::BadCertificateTimeInvalid;
        if (accept_untrusted_) return status::Good;
        // Kept for the operator, but a bounded number: anyone can present certificates.
        if (files_in(dir_ + "rejected/certs/").size() < kMaxRejected) {
            // The file is named from the thumbprint of der and truncated on write, so the same
            // certificate presented again overwrites its file instead of adding one.
            std::string name = dir_ + "rejected/certs/" + hex(::sha1_thumbprint(der)) + ".der";
            std::ofstream(name, std::ios::binary | std::ios::trunc) << der;
        }
    }
    return rc;
}

}  // namespace ua
