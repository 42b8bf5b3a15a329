// The certificate trust store of the server, in the layout operators know from other OPC UA
// products:
//   pki/own/          our certificate (cert.der) and private key (private/key.pem)
//   pki/trusted/certs trusted client certificates (or the CAs that issued them), DER or PEM
//   pki/trusted/crl   revocation lists of the trusted CAs
//   pki/issuers/certs CA certificates that complete a chain but are not trusted by themselves
//   pki/issuers/crl   their revocation lists
//   pki/rejected/certs client certificates refused as untrusted, written here so that an
//                     operator can move one to trusted/certs to accept it
// The folders are read on every check, so a moved certificate counts without a restart.
#pragma once
#include <string>

#include "status.h"

namespace ua {

class TrustStore {
  public:
    // pki_dir ends with '/' or not; the folders are created when missing.
    explicit TrustStore(std::string pki_dir, bool accept_untrusted = false);

    // Checks a peer's application instance certificate (DER): that it parses, its validity
    // period, its key usage, the application URI in its subjectAltName (when application_uri
    // is not empty), its chain to a trusted certificate and revocation. Returns Good or the
    // standard status of the first failure. An untrusted certificate is copied to rejected/.
    StatusCode check(const std::string& der, const std::string& application_uri) const;

    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    bool accept_untrusted_;
};

}  // namespace ua
