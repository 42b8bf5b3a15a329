#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmord::web {

// The certificates of the OPC UA server ("pki/") and of the OPC UA client driver ("pki_client/"),
// both in the program directory: our own certificate in own/cert.der, trusted peers in
// trusted/certs, refused peers in rejected/certs. The stack reads trusted/ on every check, so a
// change here counts for the next connection without a restart.

enum class CertStore { server, client };

// pki folder of a store, with its trailing '/'. The client's follows OPCUACLI4_PKI_DIR as its
// library does.
std::string pki_dir(CertStore store);

struct CertInfo {
    std::string file;        // path of the file it was read from
    bool readable = false;   // false: the file holds no certificate; the rest is empty
    std::string subject;     // UTF-8, "CN=..., O=..."
    std::string uri;         // first URI of subjectAltName, empty when none
    std::string thumbprint;  // SHA-1 of the DER form, 40 upper-case hex digits
    std::string not_before;  // "YYYY-MM-DD hh:mm:ss UTC"
    std::string not_after;
    bool expired = false;
    bool not_yet_valid = false;
};

// The certificate in a file (DER or PEM).
CertInfo read_certificate(const std::string& file);
// Every file of a folder, sorted by name; files that hold no certificate are listed unreadable.
std::vector<CertInfo> certificates_in(const std::string& folder);

// The certificates page; message (UTF-8, may be empty) is shown above the tables.
std::string certs_page(std::string_view path, std::string_view message = {});

struct CertActionResult {
    unsigned status = 200;
    std::string message;  // UTF-8
};

// Runs one form-encoded action of the page:
//   action=trust&store=server|client&thumbprint=HEX   moves a rejected certificate to trusted
//   action=remove&store=...&folder=trusted|rejected&thumbprint=HEX   deletes one
// The certificate is found by listing the folder and comparing thumbprints; no file name is
// taken from the request.
CertActionResult certificate_action(std::string_view form);

// A form post to the page: the action's result, shown on the page itself. too_large: the body
// was dropped for its size.
struct CertPostAnswer {
    unsigned status = 200;
    std::string page;
};
CertPostAnswer certs_post(std::string_view path, std::string_view form, bool too_large = false);

inline constexpr size_t kMaxCertFormBytes = 4096;

}  // namespace velmord::web
