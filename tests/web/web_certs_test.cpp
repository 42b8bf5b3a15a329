// The certificates page over HTTP: what it shows of our own and of the peers' certificates, and
// its trust and remove actions under the configuration password, with refused tricks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ascii.h"
#include "base/paths.h"
#include "config/settings.h"
#include "http_client.h"
#include "loopback_web_server.h"
#include "web/certs.h"
#include "web/web_server.h"
#include "web/web_text.h"

using namespace velmord;
using namespace webtest;
namespace fs = std::filesystem;

namespace {

// The password SetUpTestSuite puts into settings().Web_pwd. kAuth is the user:password pair that
// http_post sends as Basic credentials.
const std::string kPwd = "cert-pass";
const std::string kAuth = "admin:" + kPwd;

// A self-signed certificate with a URI in subjectAltName, valid from `from` to `to` days
// relative to now; one key for all, made once (RSA key generation is slow under sanitizers).
struct TestCert {
    // der holds the encoded certificate bytes written to .der files, and pem the same certificate
    // as PEM text. thumbprint is the SHA-1 of der as 40 upper-case hex digits, the form the page
    // shows and the forms send.
    std::string der, pem, thumbprint;
};

// Days are multiplied by 86400 for X509_gmtime_adj, so -1 and 30 give a certificate valid from
// yesterday for thirty days. A negative to_days gives one that has already expired, and a positive
// from_days one that is not yet valid. Issuer equals subject and the shared key signs it, so each
// certificate is self-signed.
TestCert make_cert(const std::string& cn, const std::string& uri, long from_days, long to_days) {
    // Static, so the 2048-bit key is generated on the first call only and then reused by every
    // certificate of the run.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    // The value 2 selects X.509 version 3, the version that carries extensions such as
    // subjectAltName.
    X509_set_version(x, 2);
    // The static counter gives each certificate made in one run its own serial number.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer certificate are both x, which is the context of a self-signed
    // certificate.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("URI:" + uri).c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key, EVP_sha256());
    TestCert c;
    // The first call, with nullptr, only measures the length; the second writes into der and
    // advances p past the bytes written.
    int len = i2d_X509(x, nullptr);
    c.der.resize(static_cast<size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(c.der.data());
    i2d_X509(x, &p);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // The memory BIO's bytes are copied into pem before BIO_free releases them.
    long n = BIO_get_mem_data(bio, &data);
    c.pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    // The thumbprint is taken over DER, so a PEM file and its DER form share one thumbprint, which
    // the PEM trust case relies on.
    EVP_Digest(c.der.data(), c.der.size(), md, &mdlen, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    // Each byte becomes two upper-case hex digits, high nibble first: 0x3A gives "3A", and the 20
    // bytes of SHA-1 give 40 characters.
    for (unsigned i = 0; i < mdlen; ++i) {
        c.thumbprint.push_back(digits[md[i] >> 4]);
        c.thumbprint.push_back(digits[md[i] & 15]);
    }
    X509_free(x);
    return c;
}

// Counts every entry, whether file, link or folder, and gives 0 for a missing folder, so a test
// can tell how many items a store folder holds after an action.
size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// One web server and one temporary tree serve the whole suite. The certificate stores the tests
// use are dir/pki for the server and dir/pki_client for the client.
class WebCerts : public ::testing::Test {
  protected:
    static inline fs::path dir;
    static inline unsigned port = 0;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/velmord-certs-XXXXXX";
        dir = mkdtemp(tmpl);
        set_install_path((dir / "velmord").string());
        ::unsetenv("OPCUACLI4_PKI_DIR");
        // Starts from default settings, then sets the password that actions need and an empty
        // device configuration.
        reset_settings();
        settings().Web_pwd = kPwd;
        settings().Config_root.Parse(R"({"devices":[],"Conf":{}})");
        std::string error;
        // A port of 0 means the server did not start; the assertion then carries the server's
        // error text.
        port = start_loopback_web_server(error);
        ASSERT_NE(port, 0u) << error;
    }

    // The server is stopped before the tree it serves from is removed, and settings are reset
    // afterwards.
    static void TearDownTestSuite() {
        stop_web_server();
        fs::remove_all(dir);
        reset_settings();
    }

    // After this, the client store is absent until a test writes into it, and the server store has
    // only empty trusted and rejected certificate folders.
    void SetUp() override {
        fs::remove_all(dir / "pki");
        fs::remove_all(dir / "pki_client");
        fs::create_directories(dir / "pki/trusted/certs");
        fs::create_directories(dir / "pki/rejected/certs");
    }

    // Returns the HTTP status and the whole page body as message, so tests search the body for the
    // outcome text.
    static web::CertActionResult post(const std::string& form, const std::string& auth = kAuth) {
        HttpReply r = http_post(port, "/certs.php", form, auth);
        return {static_cast<unsigned>(r.status), r.body};
    }
};

TEST_F(WebCerts, PageShowsOwnAndPeerCertificates) {
    const TestCert server = make_cert("velmord", "urn:velmord:server", -1, 3650);
    const TestCert client = make_cert("velmord client", "urn:velmord:opcua-client", -1, 3650);
    // A Cyrillic name checks the windows-1251 conversion of the subject; valid from ten days ago
    // for thirty days.
    const TestCert refused = make_cert("Клиент SCADA", "urn:scada:client", -10, 30);
    // Valid from thirty days ago until yesterday, so the page marks it as expired.
    const TestCert expired = make_cert("old", "urn:old", -30, -1);
    // Starts in five days, so the page marks it as not yet valid.
    const TestCert future = make_cert("future", "urn:future", 5, 30);
    write_file(dir / "pki/own/cert.der", server.der);
    write_file(dir / "pki_client/own/cert.der", client.der);
    write_file(dir / "pki/rejected/certs/a.der", refused.der);
    write_file(dir / "pki/trusted/certs/b.pem", expired.pem);
    write_file(dir / "pki_client/rejected/certs/c.der", future.der);
    // The angle brackets in the file name check that the name is HTML-escaped on the page.
    write_file(dir / "pki_client/trusted/certs/<junk>.der", "not a certificate");

    HttpReply r = http_get(port, "/certs.php");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header["content-type"], "text/html; charset=windows-1251");
    EXPECT_EQ(r.header["cache-control"], "no-cache");
    const std::string& page = r.body;
    EXPECT_NE(page.find(web::cp1251("  <title>Сертификаты ОРС-сервера.</title>")),
              std::string::npos);
    EXPECT_NE(page.find(web::cp1251("<a href=\"certs.php\" class=\"current\">Сертификаты</a>")),
              std::string::npos);
    // Each certificate appears by its thumbprint, whether own or peer, in either store and
    // whatever its validity.
    for (const TestCert* c : {&server, &client, &refused, &expired, &future}) {
        EXPECT_NE(page.find("<td class=\"thumbprint\">" + c->thumbprint + "</td>"),
                  std::string::npos);
    }
    for (const char* uri :
         {"urn:velmord:server", "urn:velmord:opcua-client", "urn:scada:client", "urn:old"}) {
        EXPECT_NE(page.find(std::string("<td>") + uri + "</td>"), std::string::npos) << uri;
    }
    EXPECT_NE(page.find(web::cp1251("CN=Клиент SCADA, O=Test")), std::string::npos);
    EXPECT_NE(page.find(" UTC"), std::string::npos);
    EXPECT_NE(page.find(web::cp1251("<b class=\"expired\">истёк</b>")), std::string::npos);
    EXPECT_NE(page.find(web::cp1251("<b class=\"expired\">ещё не действует</b>")),
              std::string::npos);
    // A file that is no certificate is named, escaped, and offers no action.
    EXPECT_NE(page.find(web::cp1251("не сертификат: &lt;junk&gt;.der")), std::string::npos);
    // A rejected one can be trusted or removed, a trusted one only removed.
    EXPECT_NE(page.find("name=\"action\" value=\"trust\"><input type=\"hidden\" name=\"store\" "
                        "value=\"server\"><input type=\"hidden\" name=\"folder\" "
                        "value=\"rejected\"><input type=\"hidden\" name=\"thumbprint\" value=\"" +
                        refused.thumbprint + "\">"),
              std::string::npos);
    // A trusted certificate offers no trust button, so this form sequence must not appear.
    EXPECT_EQ(page.find("value=\"trust\"><input type=\"hidden\" name=\"store\" value=\"server\">"
                        "<input type=\"hidden\" name=\"folder\" value=\"trusted\">"),
              std::string::npos);

    // The other pages lead to it.
    EXPECT_NE(http_get(port, "/titek.php")
                  .body.find(web::cp1251("<li><a href=\"certs.php\">Сертификаты</a></li>")),
              std::string::npos);
    // Without our own certificates yet, the page says so.
    fs::remove(dir / "pki_client/own/cert.der");
    // Only the client's own certificate is removed while the server's remains, and the page then
    // shows the not-yet-created note.
    EXPECT_NE(
        http_get(port, "/certs.php").body.find(web::cp1251("нет: создаётся при первом запуске")),
        std::string::npos);
}

TEST_F(WebCerts, TrustMovesARejectedCertificateAndRemoveDeletes) {
    const TestCert a = make_cert("a", "urn:a", -1, 30);
    const TestCert b = make_cert("b", "urn:b", -1, 30);
    // The file is named by the lower-case thumbprint with .der, in the server store's rejected
    // folder.
    write_file(dir / "pki/rejected/certs" / (ascii_lower(a.thumbprint) + ".der"), a.der);
    // A different name and PEM form in the client store: trust has to find it by its thumbprint,
    // not by its file name.
    write_file(dir / "pki_client/rejected/certs/server.pem", b.pem);

    // By GET nothing happens, whatever the query says.
    EXPECT_EQ(
        http_get(port, "/certs.php?action=trust&store=server&thumbprint=" + a.thumbprint, kAuth)
            .status,
        200);
    // A GET that carries an action in its query still leaves the rejected file where it was.
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 1u);

    // No folder field is sent; trust takes the file from rejected/.
    auto r = post("action=trust&store=server&thumbprint=" + a.thumbprint);
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.message.find(web::cp1251("перенесён в доверенные")), std::string::npos);
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 0u);
    EXPECT_EQ(read_file(dir / "pki/trusted/certs" / (ascii_lower(a.thumbprint) + ".der")), a.der);

    // A PEM file is trusted in its DER form; the thumbprint may come in lower case.
    r = post("action=trust&store=client&folder=trusted&thumbprint=" + ascii_lower(b.thumbprint));
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(fs::exists(dir / "pki_client/rejected/certs/server.pem"));
    // The trusted copy is DER named by the lower-case thumbprint, whatever name and format the
    // rejected file had.
    EXPECT_EQ(read_file(dir / "pki_client/trusted/certs" / (ascii_lower(b.thumbprint) + ".der")), b.der);

    // Trusting again finds nothing in rejected/.
    EXPECT_EQ(post("action=trust&store=server&thumbprint=" + a.thumbprint).status, 404u);

    // Removing looks only in the folder named.
    EXPECT_EQ(post("action=remove&store=server&folder=rejected&thumbprint=" + a.thumbprint).status,
              404u);
    // Removes from the server store only; the client store keeps the trusted file from the PEM
    // case, hence the count of 1 below.
    r = post("action=remove&store=server&folder=trusted&thumbprint=" + a.thumbprint);
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.message.find(web::cp1251("удалён")), std::string::npos);
    EXPECT_EQ(files_in(dir / "pki/trusted/certs"), 0u);
    EXPECT_EQ(files_in(dir / "pki_client/trusted/certs"), 1u);

    // A file with any name in rejected/ is found by the thumbprint of its content.
    write_file(dir / "pki/rejected/certs/x.der", a.der);
    EXPECT_EQ(post("action=remove&store=server&folder=rejected&thumbprint=" + a.thumbprint).status,
              200u);
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 0u);
}

TEST_F(WebCerts, ActionsNeedTheConfigurationPassword) {
    const TestCert a = make_cert("a", "urn:a", -1, 30);
    write_file(dir / "pki/rejected/certs/a.der", a.der);
    const std::string form = "action=trust&store=server&thumbprint=" + a.thumbprint;
    // No credentials, a wrong password, the password without a user part, and the right password
    // with one extra character each get 401.
    for (const std::string& auth :
         {std::string(), std::string("admin:wrong"), kPwd, std::string("admin:") + kPwd + "x"}) {
        SCOPED_TRACE(auth);
        HttpReply r = http_post(port, "/certs.php", form, auth);
        EXPECT_EQ(r.status, 401);
        // The challenge text must match exactly, including the space before the closing quote.
        EXPECT_EQ(r.header["www-authenticate"], "Basic realm=\"Orvanta. Enter your password \"");
    }
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 1u);
    EXPECT_EQ(files_in(dir / "pki/trusted/certs"), 0u);

    // No password configured: no action at all.
    settings().Web_pwd.clear();
    // With Web_pwd empty, even credentials with an empty password are refused, so an empty setting
    // disables actions rather than matching an empty password.
    EXPECT_EQ(http_post(port, "/certs.php", form, "admin:").status, 401);
    // Restored because settings are shared by every test of the suite.
    settings().Web_pwd = kPwd;
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 1u);
}

TEST_F(WebCerts, TricksAreRefused) {
    const TestCert a = make_cert("a", "urn:a", -1, 30);
    write_file(dir / "pki/rejected/certs/a.der", a.der);
    // A link in rejected/ to a certificate elsewhere is not followed.
    const TestCert outside = make_cert("outside", "urn:outside", -1, 30);
    write_file(dir / "outside.der", outside.der);
    // A link in rejected/ whose target is the outside certificate; the outside-thumbprint cases
    // below expect 404 for both trust and remove.
    fs::create_symlink(dir / "outside.der", dir / "pki/rejected/certs/link.der");
    // A file at the target the traversal case aims for; it must be unchanged after all cases.
    write_file(dir / "cnf.ini", "[pwd]\npwd=x\n");

    const std::string t = a.thumbprint;
    // The 400 cases are a traversal thumbprint, a 39-digit one, a 42-digit one, 38 digits plus
    // encoded slashes (40 characters once decoded), 39 digits plus the non-hex G, a traversal or
    // missing store, the own folder, a traversal folder, remove without a folder, an unknown
    // action, and an empty form. Well-formed forms that name nothing present get 404, and a form
    // padded by 5000 bytes gets 413.
    struct Case {
        std::string form;
        unsigned status;
    } cases[] = {
        {"action=trust&store=server&thumbprint=../../cnf.ini", 400},
        {"action=trust&store=server&thumbprint=" + t.substr(1), 400},
        {"action=trust&store=server&thumbprint=" + t + "00", 400},
        {"action=trust&store=server&thumbprint=" + t.substr(2) + "%2F%2F", 400},
        {"action=trust&store=server&thumbprint=" + t.substr(1) + "G", 400},
        {"action=trust&store=../pki&thumbprint=" + t, 400},
        {"action=trust&thumbprint=" + t, 400},
        {"action=remove&store=server&folder=own&thumbprint=" + t, 400},
        {"action=remove&store=server&folder=../../&thumbprint=" + t, 400},
        {"action=remove&store=server&thumbprint=" + t, 400},
        {"action=move&store=server&folder=rejected&thumbprint=" + t, 400},
        {"", 400},
        {"action=trust&store=server&thumbprint=" + outside.thumbprint, 404},
        {"action=remove&store=server&folder=rejected&thumbprint=" + outside.thumbprint, 404},
        {"action=trust&store=client&thumbprint=" + t, 404},
        {"action=trust&store=server&thumbprint=" + t + "&" + std::string(5000, 'x'), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form.substr(0, 120));
        EXPECT_EQ(post(c.form).status, c.status);
    }
    // Two entries remain: a.der and the link, both untouched.
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 2u);
    EXPECT_EQ(files_in(dir / "pki/trusted/certs"), 0u);
    EXPECT_TRUE(fs::exists(dir / "outside.der"));
    EXPECT_EQ(read_file(dir / "cnf.ini"), "[pwd]\npwd=x\n");

    // Only the page's own path takes actions.
    for (const char* target : {"/certs.php/", "/../certs.php", "/%2e%2e/certs.php", "/Certs.php",
                               "/pki/rejected/certs/a.der"}) {
        // A trailing slash, raw or percent-encoded dot segments, another letter case, and a path
        // straight into the store each get 403, even with valid credentials and form.
        SCOPED_TRACE(target);
        EXPECT_EQ(
            http_post(port, target, "action=trust&store=server&thumbprint=" + t, kAuth).status,
            403);
    }
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 2u);
}

// A browser posts a form from another site with the password it keeps for this server: the
// Origin header tells such a request apart.
TEST_F(WebCerts, FormsFromOtherSitesAreRefused) {
    const TestCert a = make_cert("a", "urn:a", -1, 30);
    write_file(dir / "pki/rejected/certs/a.der", a.der);
    const std::string form = "action=trust&store=server&thumbprint=" + a.thumbprint;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The POST is built by hand because http_post sends no Origin header. An empty origin leaves
    // that header out.
    auto send = [&](const std::string& origin) {
        std::string req = "POST /certs.php HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nAuthorization: Basic " + base64(kAuth) +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
        if (!origin.empty()) req += "Origin: " + origin + "\r\n";
        req += "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
        return http_raw(port, req).status;
    };
    for (const std::string& origin :
         {std::string("http://evil.example"), std::string("null"), "http://" + host + ".evil",
          "http://127.0.0.1:" + std::to_string(port + 1), "ftp://" + host}) {
        // Each gets 403: another site, the literal null origin, the host as a prefix of another
        // name, the neighbouring port, and the right host under another scheme.
        SCOPED_TRACE(origin);
        EXPECT_EQ(send(origin), 403);
    }
    EXPECT_EQ(files_in(dir / "pki/rejected/certs"), 1u);
    EXPECT_EQ(send("http://" + host), 200);
    EXPECT_EQ(files_in(dir / "pki/trusted/certs"), 1u);
}

}  // namespace
