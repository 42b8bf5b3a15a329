/*
 * Lists, inspects and moves the OPC UA server's and client's certificates, and renders them as an
 * HTML page. On the reading path, files_of lists a folder, read_small_file loads each file,
 * parse_certificate accepts DER or PEM, and info_of pulls out the fields the page shows.
 * certificate_action parses a posted form and checks its store, thumbprint, action and folder.
 * Under one process-wide mutex it then finds every file whose SHA-1 thumbprint matches; when
 * trusting, it first writes the DER into trusted/certs, then it deletes the matches. certs_post
 * caps the form size and always answers with the whole page rebuilt around the action's message.
 */
#include "web/certs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/paths.h"
#include "web/buffers.h"
#include "web/pages.h"
#include "web/web_text.h"

namespace velmord::web {

namespace {

// Certificates are a few KiB; anything far larger in these folders is not one.
constexpr size_t kMaxCertFileBytes = 256 * 1024;

// Deleter for X509Ptr, so a parsed certificate is released with X509_free on every return path.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Refuses symlinks, anything that is not a regular file, and files over kMaxCertFileBytes. An
// interrupted read is retried, and a short read or error ends the loop. The function still returns
// true, with out cut to the bytes that arrived, so the parser decides whether a partial file is
// usable.
bool read_small_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxCertFileBytes) {
        ::close(fd);
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t len = 0;
    while (len < out.size()) {
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(len);
    return true;
}

// Tries binary DER first and falls back to PEM text read through a memory BIO. The result is null
// when neither form parses.
X509Ptr parse_certificate(const std::string& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (c) return c;
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (bio == nullptr) return nullptr;
    c.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return c;
}

// i2d_X509 is called twice: first with a null pointer to learn the length, then to fill the
// buffer. An empty result means encoding failed, and certificate_action also uses empty as "not
// taken yet".
std::string der_of(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
}

// SHA-1 of the certificate as upper-case hex, two digits per byte (0x3A gives "3A"), so 20 bytes
// give the 40 characters that is_thumbprint expects. It is empty when the digest fails.
std::string thumbprint_of(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha1(), md, &len) != 1) return {};
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

// The subject as one line of short field names separated by comma and space, converted to UTF-8
// with control characters escaped. The text is copied out of the memory BIO before the BIO is
// freed.
std::string subject_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    const unsigned long flags =
        ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;
    X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, flags);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out = len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
    BIO_free(bio);
    return out;
}

// Returns the first URI entry of the subjectAltName extension, or empty when there is no such
// extension or no URI in it.
std::string uri_of(X509* cert) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return {};
    std::string out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_URI) continue;
        const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
        out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                   static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Formats as "YYYY-MM-DD HH:MM:SS UTC", or empty when the time is missing or cannot be converted.
std::string time_text(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// This is the only place readable becomes true. Expiry and not-yet-valid are judged against the
// current clock each time the page is built.
CertInfo info_of(X509* cert, std::string file) {
    CertInfo c;
    c.file = std::move(file);
    c.readable = true;
    c.subject = subject_of(cert);
    c.uri = uri_of(cert);
    c.thumbprint = thumbprint_of(cert);
    c.not_before = time_text(X509_get0_notBefore(cert));
    c.not_after = time_text(X509_get0_notAfter(cert));
    c.expired = X509_cmp_current_time(X509_get0_notAfter(cert)) < 0;
    c.not_yet_valid = X509_cmp_current_time(X509_get0_notBefore(cert)) > 0;
    return c;
}

// folder must end in '/' because names are appended directly. Names starting with '.' are skipped,
// which includes "." and "..", and directories are left for read_small_file to reject. The sort
// keeps the page's numbering stable, and a missing folder gives an empty list.
std::vector<std::string> files_of(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            out.push_back(folder + e->d_name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The form's fields; a later duplicate wins. Unknown names are ignored.
struct Form {
    std::string action, store, folder, thumbprint;
};

// Splits on '&' and each pair on its first '='; pairs without '=' are ignored. The loop runs while
// start <= size, so an empty body or a trailing '&' yields one empty pair and sets nothing.
Form parse_form(std::string_view body) {
    Form f;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view pair = body.substr(start, end - start);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos) {
            std::string name = percent_decode(pair.substr(0, eq), true);
            std::string value = percent_decode(pair.substr(eq + 1), true);
            if (name == "action") f.action = value;
            if (name == "store") f.store = value;
            if (name == "folder") f.folder = value;
            if (name == "thumbprint") f.thumbprint = value;
        }
        start = end + 1;
    }
    return f;
}

// Accepts exactly 40 hex digits and upper-cases them in place, so the text compares equal to
// thumbprint_of's output.
bool is_thumbprint(std::string& text) {
    if (text.size() != 40) return false;
    for (char& ch : text) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return true;
}

// Writes data to path through a temporary file in the same folder, flushed and renamed.
bool write_file_atomically(const std::string& path, const std::string& data, std::string& error) {
    // The temporary name carries the process id and sits in the target folder, so the rename stays
    // on one filesystem. fsync comes before the rename so the new name never points at unwritten
    // data, and on any failure the temporary file is unlinked.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == data.size() && ::fsync(fd) == 0;
    if (!ok) error = std::strerror(errno);
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

void make_dirs(const std::string& path) {
    // Creates each prefix that ends at a '/', starting after the first character, so "/a/b/"
    // creates "/a" and then "/a/b". Errors such as an existing folder are ignored, and a final
    // component without a trailing '/' is not created.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

// An operator's action is logged at once: standard output is a pipe to the journal under
// systemd, where a buffered line would wait for the next few kilobytes of others.
void log_action(int32_t level, const std::string& text) {
    log_line(level, text);
    std::fflush(stdout);
}

// Any value other than server is named "client".
const char* store_name(CertStore s) {
    return s == CertStore::server ? "server" : "client";
}

// One action at a time: two operators trusting and removing the same file at once would
// otherwise race between the listing and the rename.
std::mutex& action_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

// The client store may be moved by the environment variable, which gets a '/' added when it lacks
// one; an empty value is ignored. The server store is always pki/ under the program folder.
std::string pki_dir(CertStore store) {
    if (store == CertStore::client) {
        if (const char* env = std::getenv("OPCUACLI4_PKI_DIR"); env != nullptr && *env != '\0') {
            std::string d = env;
            return d.back() == '/' ? d : d + "/";
        }
        return paths().Program_dir + "pki_client/";
    }
    return paths().Program_dir + "pki/";
}

// A missing, oversized, non-regular or unparsable file yields a CertInfo with only file set and
// readable false.
CertInfo read_certificate(const std::string& file) {
    std::string data;
    X509Ptr cert;
    if (read_small_file(file, data)) cert = parse_certificate(data);
    if (!cert) {
        CertInfo c;
        c.file = file;
        return c;
    }
    return info_of(cert.get(), file);
}

std::vector<CertInfo> certificates_in(const std::string& folder) {
    std::vector<CertInfo> out;
    for (const std::string& f : files_of(folder)) out.push_back(read_certificate(f));
    return out;
}

// The checks run in a fixed order and each failure answers 400 before any file is touched. The
// store comes first, then the thumbprint, the action and the folder.
CertActionResult certificate_action(std::string_view form_text) {
    Form f = parse_form(form_text);
    CertActionResult r;
    CertStore store = CertStore::server;
    if (f.store == "client") {
        store = CertStore::client;
    } else if (f.store != "server") {
        return {400, "Неверный запрос: хранилище не указано."};
    }
    if (!is_thumbprint(f.thumbprint)) return {400, "Неверный запрос: нет отпечатка сертификата."};
    const bool trust = f.action == "trust";
    if (!trust && f.action != "remove") return {400, "Неверный запрос: неизвестное действие."};
    // Trust always moves from rejected, whatever folder was posted; remove works in either folder.
    if (trust) f.folder = "rejected";
    if (f.folder != "trusted" && f.folder != "rejected")
        return {400, "Неверный запрос: папка не указана."};

    const std::string pki = pki_dir(store);
    const std::string folder = pki + f.folder + "/certs/";
    // The lock is held from the listing through every write and unlink, so two actions never
    // interleave.
    std::lock_guard<std::mutex> guard(action_lock());
    std::vector<std::string> matches;
    std::string der;
    // Every file with the thumbprint matches, so copies under different names are all handled
    // together. Only the first match's DER is kept for writing.
    for (const std::string& file : files_of(folder)) {
        std::string data;
        if (!read_small_file(file, data)) continue;
        X509Ptr cert = parse_certificate(data);
        if (!cert || thumbprint_of(cert.get()) != f.thumbprint) continue;
        matches.push_back(file);
        if (der.empty()) der = der_of(cert.get());
    }
    if (matches.empty()) return {404, "Сертификат " + f.thumbprint + " не найден."};

    if (trust) {
        // Written in the DER form under its thumbprint, the name the stack gives it too.
        make_dirs(pki + "trusted/certs/");
        // Lower-case hex plus ".der", so trusting the same certificate again overwrites one file
        // instead of adding another.
        std::string name = f.thumbprint;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        std::string error;
        // If writing fails, nothing is removed and the certificate stays in rejected.
        if (!write_file_atomically(pki + "trusted/certs/" + name + ".der", der, error)) {
            log_action(4, std::string("Web: could not trust certificate ") + f.thumbprint +
                              " of the OPC UA " + store_name(store) + ": " + error);
            return {500, "Не удалось записать сертификат: " + error};
        }
    }
    // A file already gone (ENOENT) is not an error. Any other failure answers 500 at once, leaving
    // earlier matches already deleted and, for trust, the trusted copy already written.
    for (const std::string& file : matches) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            const std::string error = std::strerror(errno);
            log_action(4, std::string("Web: could not remove ") + file + ": " + error);
            return {500, "Не удалось удалить файл сертификата: " + error};
        }
    }
    if (trust) {
        log_action(2, std::string("Web: certificate ") + f.thumbprint + " trusted by the OPC UA " +
                          store_name(store));
        return {200, "Сертификат " + f.thumbprint + " перенесён в доверенные."};
    }
    log_action(2, std::string("Web: certificate ") + f.thumbprint + " removed from the OPC UA " +
                      store_name(store) + "'s " + f.folder + " certificates");
    return {200, "Сертификат " + f.thumbprint + " удалён."};
}

namespace {

// One listed table: which store and folder it shows and the heading printed above it.
struct Section {
    CertStore store;
    const char* folder;  // "trusted" or "rejected"
    const char* heading;
};

// Tables appear in this order: server rejected, server trusted, client rejected, client trusted.
constexpr Section kSections[] = {
    {CertStore::server, "rejected",
     "Сервер: отклонённые сертификаты клиентов (pki/rejected/certs)"},
    {CertStore::server, "trusted", "Сервер: доверенные сертификаты клиентов (pki/trusted/certs)"},
    {CertStore::client, "rejected",
     "Клиент: отклонённые сертификаты серверов (pki_client/rejected/certs)"},
    {CertStore::client, "trusted",
     "Клиент: доверенные сертификаты серверов (pki_client/trusted/certs)"},
};

// The literals and certificate fields are UTF-8; the page is Windows-1251, so text is converted
// and then HTML-escaped.
void append_u(std::string& out, std::string_view utf8) {
    append_html_escaped(out, cp1251(utf8));
}

// Six columns, or seven with actions, matching the colspans used for empty and unreadable rows.
void header_row(std::string& out, const char* first, bool actions) {
    out += "<tr><th>";
    append_u(out, first);
    out += cp1251(
        "</th><th>Субъект</th><th>URI приложения</th><th>Отпечаток SHA-1</th>"
        "<th>Действует с</th><th>Действует до</th>");
    if (actions) out += cp1251("<th>Действия</th>");
    out += "</tr>\n";
}

// Writes five cells. The thumbprint goes in unescaped because thumbprint_of yields only hex
// digits.
void cert_cells(std::string& out, const CertInfo& c) {
    out += "<td>";
    append_u(out, c.subject);
    out += "</td><td>";
    append_u(out, c.uri);
    out += "</td><td class=\"thumbprint\">";
    out += c.thumbprint;
    out += "</td><td>";
    append_u(out, c.not_before);
    if (c.not_yet_valid) out += cp1251(" <b class=\"expired\">ещё не действует</b>");
    out += "</td><td>";
    append_u(out, c.not_after);
    if (c.expired) out += cp1251(" <b class=\"expired\">истёк</b>");
    out += "</td>";
}

// Hidden field names match those parse_form reads. The values are inserted unescaped: store and
// folder come from constants and the thumbprint is hex.
void action_form(std::string& out, const Section& s, const std::string& thumbprint,
                 const char* action, const char* label) {
    out +=
        "<form method=\"POST\" action=\"certs.php\" style=\"display:inline\">"
        "<input type=\"hidden\" name=\"action\" value=\"";
    out += action;
    out += "\"><input type=\"hidden\" name=\"store\" value=\"";
    out += store_name(s.store);
    out += "\"><input type=\"hidden\" name=\"folder\" value=\"";
    out += s.folder;
    out += "\"><input type=\"hidden\" name=\"thumbprint\" value=\"";
    out += thumbprint;
    out += "\"><input type=\"submit\" value=\"";
    append_u(out, label);
    out += "\"></form>";
}

// Begins by closing a div and a section, then opens its own section for the certificate tables.
void certs_fragment(std::string& out, std::string_view message) {
    out += cp1251(
        "    </div>\n"
        "</section>\n"
        "<section class=\"row-2\">\n"
        "  \t<div class=\"container_12\">\n"
        "<h6>Сертификаты OPC UA</h6>\n");
    if (!message.empty()) {
        out += "<p class=\"message\">";
        append_u(out, message);
        out += "</p>\n";
    }
    out += cp1251(
        "<p>Доверие сертификату и удаление требуют пароля конфигурации; изменения действуют со "
        "следующего подключения, без перезапуска.</p>\n");
    out += cp1251("<h4>Собственные сертификаты</h4>\n<table>\n");
    header_row(out, "Назначение", false);
    const struct {
        CertStore store;
        const char* label;
    } own[] = {{CertStore::server, "OPC UA сервер (pki/own/cert.der)"},
               {CertStore::client, "OPC UA клиент (pki_client/own/cert.der)"}};
    int n = 0;
    for (const auto& o : own) {
        CertInfo c = read_certificate(pki_dir(o.store) + "own/cert.der");
        // Rows alternate odd and even classes, starting with odd.
        out += n++ % 2 == 0 ? "<tr class=\"odd\" ><td>" : "<tr class=\"even\" ><td>";
        append_u(out, o.label);
        out += "</td>";
        if (c.readable) {
            cert_cells(out, c);
        } else {
            // colspan 5 stands in for the five cells cert_cells would write.
            out += cp1251("<td colspan=\"5\">нет: создаётся при первом запуске</td>");
        }
        out += "</tr>\n";
    }
    out += "</table>\n";

    for (const Section& s : kSections) {
        out += "<h4>";
        append_u(out, s.heading);
        out += "</h4>\n<table>\n";
        header_row(out, "№", true);
        const std::vector<CertInfo> list = certificates_in(pki_dir(s.store) + s.folder + "/certs/");
        if (list.empty())
            out += cp1251("<tr class=\"odd\" ><td colspan=\"7\">Нет сертификатов</td></tr>\n");
        // Numbering and striping restart in each table, so the first row of every section is
        // number 1 and odd.
        n = 0;
        for (const CertInfo& c : list) {
            ++n;
            out += n % 2 == 1 ? "<tr class=\"odd\" ><td>" : "<tr class=\"even\" ><td>";
            out += std::to_string(n);
            out += "</td>";
            if (!c.readable) {
                out += cp1251("<td colspan=\"6\">не сертификат: ");
                // Shows only the name after the last '/'; a path without '/' is shown whole, since
                // npos + 1 wraps to 0.
                append_u(out, c.file.substr(c.file.rfind('/') + 1));
                out += "</td></tr>\n";
                continue;
            }
            cert_cells(out, c);
            out += "<td>";
            // Trust is offered only for rejected certificates, matching certificate_action, which
            // always trusts from rejected.
            if (std::string_view(s.folder) == "rejected")
                action_form(out, s, c.thumbprint, "trust", "Доверять");
            action_form(out, s, c.thumbprint, "remove", "Удалить");
            out += "</td></tr>\n";
        }
        out += "</table>\n";
    }
}

}  // namespace

std::string certs_page(std::string_view path, std::string_view message) {
    // The page is built in a pooled buffer; 16 KiB is reserved up front for the tables.
    std::string out = take_buffer();
    out.reserve(16384);
    page_head(path, out);
    certs_fragment(out, message);
    page_footer(out);
    return out;
}

CertPostAnswer certs_post(std::string_view path, std::string_view form, bool too_large) {
    // A body flagged too large by the caller, or longer than kMaxCertFormBytes, gets 413 without
    // being parsed. Every outcome returns the rebuilt page, showing the message beside the
    // folders' new state.
    CertActionResult r = too_large || form.size() > kMaxCertFormBytes
                             ? CertActionResult{413, "Слишком длинный запрос."}
                             : certificate_action(form);
    return {r.status, certs_page(path, r.message)};
}

}  // namespace velmord::web
