/*
 * Turns an HTTP request's method, raw target and a few headers into a WebAnswer. begin_request
 * settles everything that can be settled before the body is read. GET and HEAD go through
 * route_request, and any method other than POST gets 405. POST needs the Basic password first,
 * then continues to the certificates form or to an upload of an accepted file, with sizes from
 * Content-Length checked early. When begin_request leaves answered false, the caller reads the
 * body and passes the saved upload_path to finish_upload; answer_request does both steps for a
 * body already in hand.
 */
#include "web/request.h"

#include <algorithm>
#include <cstdlib>

#include "base/paths.h"
#include "config/settings.h"
#include "web/certs.h"
#include "web/routes.h"
#include "web/upload.h"
#include "web/web_text.h"

namespace velmord::web {

namespace {

// The pages are Windows-1251 text, so HTML answers name that charset.
constexpr const char* kHtmlType = "text/html; charset=windows-1251";

WebAnswer text_answer(unsigned status, std::string body, std::string content_type) {
    WebAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

WebAnswer not_found() {
    return text_answer(404,
                       "<html><head><title>404 Not Found</title></head><body><h1>404 Not "
                       "Found</h1></body></html>\n",
                       kHtmlType);
}

WebAnswer auth_challenge() {
    WebAnswer a = text_answer(401, "Password required\n", "text/plain");
    a.auth_challenge = true;
    return a;
}

// The Basic-authentication password must equal the configured one; the user name is ignored.
// Nothing is possible while no password is configured.
bool password_ok(std::string_view authorization) {
    const std::string& expected = settings().Web_pwd;
    std::string password;
    bool ok = !expected.empty() && basic_auth_password(authorization, password) &&
              secret_equals(password, expected);
    // The decoded copy is overwritten before it is freed, whether or not the check passed.
    std::fill(password.begin(), password.end(), '\0');
    return ok;
}

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with padding; false for anything else.
bool base64_decode(std::string_view text, std::string& out) {
    // Padded base64 always comes in groups of four characters; for example "YWI=" decodes to "ab".
    if (text.size() % 4 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is accepted only in the third and fourth place of the last group; an '='
            // anywhere else reaches base64_digit and fails.
            if (c == '=' && last && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;  // a digit after padding
            d[k] = base64_digit(c);
            if (d[k] < 0) return false;
        }
        // Four 6-bit digits give 24 bits split into three bytes, each pad dropping one from the
        // end: "YWI=" gives 24, 22, 8 and 0, so v is 0x616200 and the two bytes 0x61 and 0x62 are
        // kept.
        const unsigned v = static_cast<unsigned>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
        out.push_back(static_cast<char>(v >> 16 & 0xff));
        if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return true;
}

// An Origin header ("http://host[:port]") that names the server the request was sent to.
bool same_origin(std::string_view origin, std::string_view host) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.substr(0, scheme.size()) == scheme && !host.empty() &&
            origin.substr(scheme.size()) == host)
            return true;
    }
    return false;
}

WebAnswer answer_get(std::string_view path, std::string_view query,
                     std::string_view authorization) {
    Route route = route_request(path, query);
    switch (route.kind) {
        case Route::Kind::none:
            return not_found();
        case Route::Kind::text: {
            // Only a route typed plainly "text/html" gets the charset added; other types pass
            // unchanged.
            WebAnswer a =
                text_answer(route.status, std::move(route.text),
                            route.content_type == "text/html" ? kHtmlType : route.content_type);
            a.cache_control = std::move(route.cache_control);
            return a;
        }
        case Route::Kind::file: {
            WebAnswer a = text_answer(200, {}, route.content_type);
            a.file_path = route.file_path;
            return a;
        }
        case Route::Kind::download: {
            // Downloads need the password; a test_cfg route answers an empty 200 without touching
            // the disk.
            if (!password_ok(authorization)) return auth_challenge();
            if (route.test_cfg) return text_answer(200, {}, route.content_type);
            std::string dir = paths().Program_dir;
            // The trailing slash is dropped from the program directory before it is handed to
            // regular_file_inside, and an empty result from that check becomes 404.
            if (!dir.empty() && dir.back() == '/') dir.pop_back();
            std::string file = regular_file_inside(route.file_path, dir);
            if (file.empty()) return not_found();
            WebAnswer a = text_answer(200, {}, route.content_type);
            a.file_path = std::move(file);
            return a;
        }
    }
    // Reached only if route.kind holds a value outside the listed kinds.
    return not_found();
}

}  // namespace

bool basic_auth_password(std::string_view authorization, std::string& password) {
    constexpr std::string_view kBasic = "Basic ";
    // The scheme prefix is compared exactly, so "basic " in lower case is refused.
    if (authorization.substr(0, kBasic.size()) != kBasic) return false;
    std::string decoded;
    if (!base64_decode(authorization.substr(kBasic.size()), decoded)) return false;
    const size_t colon = decoded.find(':');
    // The decoded text must hold a colon and no NUL; the password is everything after the first
    // colon, so "a:b:c" yields "b:c".
    const bool ok = colon != std::string::npos && decoded.find('\0') == std::string::npos;
    if (ok) password = decoded.substr(colon + 1);
    std::fill(decoded.begin(), decoded.end(), '\0');
    return ok;
}

RequestStart begin_request(std::string_view method, std::string_view raw_uri,
                           std::string_view authorization, std::string_view content_length,
                           std::string_view origin, std::string_view host) {
    RequestStart s;
    // Work from the target as sent: the raw query is compared as a whole, and the path is
    // decoded here once so that encoded dot segments, backslashes and NULs are seen.
    const size_t qpos = raw_uri.find('?');
    const std::string_view query = qpos == std::string_view::npos ? "" : raw_uri.substr(qpos + 1);
    std::string path = percent_decode(raw_uri.substr(0, qpos), false);
    if (method == "GET" || method == "HEAD") {
        // HEAD gets the same answer as GET, and a path that request_path_safe rejects becomes 404
        // before any routing.
        s.answer = request_path_safe(path) ? answer_get(path, query, authorization) : not_found();
        return s;
    }
    if (method != "POST") {
        s.answer = text_answer(405, "Method not allowed\n", "text/plain");
        s.answer.allow = "GET, HEAD, POST";
        return s;
    }
    // Every POST must pass the password check before its path is examined, so without it any path
    // gets 401 rather than 403.
    if (!password_ok(authorization)) {
        s.answer = auth_challenge();
        return s;
    }
    if (path == "/certs.php") {
        // An action of the certificates page: a small form, answered with the page. A browser
        // sends the password it keeps for this server with a form from any other site too, so
        // a form from elsewhere (its Origin names another server) is refused.
        if (!origin.empty() && !same_origin(origin, host)) {
            s.answer = text_answer(403, "Cross-site request refused\n", "text/plain");
            return s;
        }
        // strtoull gives 0 for a non-numeric length, so only a parseable length above the limit is
        // refused here; a missing one passes.
        if (!content_length.empty() &&
            std::strtoull(std::string(content_length).c_str(), nullptr, 10) > kMaxCertFormBytes) {
            s.answer = text_answer(413, "The form is too large\n", "text/plain");
            return s;
        }
        // answered false tells the caller to read the body and then call finish_upload with
        // upload_path.
        s.answered = false;
        s.upload_path = std::move(path);
        return s;
    }
    // Paths not accepted by is_upload_target are refused with 403 before any body is read.
    if (!request_path_safe(path) || !is_upload_target(path)) {
        s.answer =
            text_answer(403, "Only config_server.cfg and cnf.ini can be uploaded\n", "text/plain");
        return s;
    }
    if (!content_length.empty() &&
        std::strtoull(std::string(content_length).c_str(), nullptr, 10) > kMaxUploadBytes) {
        s.answer = text_answer(413, "The file is larger than 1 MiB\n", "text/plain");
        return s;
    }
    s.answered = false;
    s.upload_path = std::move(path);
    return s;
}

WebAnswer finish_upload(const std::string& upload_path, const std::string& body, bool too_large) {
    // The certificates form is answered with an HTML page whose status comes from certs_post;
    // too_large is handed to certs_post rather than acted on here.
    if (upload_path == "/certs.php") {
        CertPostAnswer p = certs_post(upload_path, body, too_large);
        WebAnswer a = text_answer(p.status, std::move(p.page), kHtmlType);
        a.cache_control = "no-cache";
        return a;
    }
    // An oversized upload gets 413 and nothing is saved.
    if (too_large) return text_answer(413, "The file is larger than 1 MiB\n", "text/plain");
    UploadResult r = save_uploaded_file(upload_path, body);
    return text_answer(static_cast<unsigned>(r.status), std::move(r.message), "text/plain");
}

WebAnswer answer_request(std::string_view method, std::string_view raw_uri,
                         std::string_view authorization, std::string_view content_length,
                         const std::string& body, std::string_view origin, std::string_view host) {
    RequestStart s = begin_request(method, raw_uri, authorization, content_length, origin, host);
    if (s.answered) return std::move(s.answer);
    // The body is already complete here, so the size limit is checked against its real length
    // rather than the declared Content-Length.
    return finish_upload(s.upload_path, body, body.size() > kMaxUploadBytes);
}

}  // namespace velmord::web
