#include "web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "config/settings.h"
#include "service/log.h"
#include "service/paths.h"
#include "web/buffers.h"
#include "web/pages.h"
#include "web/routes.h"
#include "web/upload.h"
#include "web/web_text.h"

namespace velmord {

namespace web {
namespace {

constexpr const char* kRealm = "Orvanta. Enter your password ";
constexpr const char* kHtmlType = "text/html; charset=windows-1251";

struct Server {
    std::mutex lock;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
};

Server& server() {
    static Server s;
    return s;
}

// One request: its raw target as the client sent it, and an upload's body.
struct RequestCtx {
    std::string raw_uri;
    std::string path;  // decoded upload target
    bool started = false;
    bool too_large = false;
    std::string body;
};

void* on_uri(void*, const char* uri, MHD_Connection*) {
    auto* ctx = new RequestCtx;
    ctx->raw_uri = uri != nullptr ? uri : "";
    return ctx;
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<RequestCtx*>(*con_cls);
    *con_cls = nullptr;
}

// Messages of the HTTP library are mostly about clients (malformed or abandoned requests), so a
// client could flood the log with them: at most one line every 10 s, with the count of the rest.
void on_mhd_log(void*, const char* fmt, va_list ap) {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point last{};
    static unsigned suppressed = 0;
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // This library version warns about the logger option's place even when it comes first.
    if (text.rfind("MHD_OPTION_EXTERNAL_LOGGER is not the first option", 0) == 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock);
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(10)) {
        ++suppressed;
        return;
    }
    if (suppressed > 0) text += " (" + std::to_string(suppressed) + " more messages not shown)";
    suppressed = 0;
    last = now;
    log_line(4, "Web server: " + text);
}

MHD_Result send(MHD_Connection* con, unsigned status, MHD_Response* resp) {
    if (resp == nullptr) return MHD_NO;
    MHD_Result r = MHD_queue_response(con, status, resp);
    MHD_destroy_response(resp);
    return r;
}

MHD_Response* text_response(std::string text, const char* content_type) {
    auto* owned = new std::string(std::move(text));
    MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(),
        [](void* cls) {
            auto* text = static_cast<std::string*>(cls);
            give_back_buffer(std::move(*text));
            delete text;
        },
        owned);
    if (resp == nullptr) {
        delete owned;
        return nullptr;
    }
    if (content_type != nullptr && *content_type != '\0') {
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    }
    return resp;
}

MHD_Result send_text(MHD_Connection* con, unsigned status, std::string text,
                     const char* content_type) {
    return send(con, status, text_response(std::move(text), content_type));
}

MHD_Result send_not_found(MHD_Connection* con) {
    return send_text(con, MHD_HTTP_NOT_FOUND,
                     "<html><head><title>404 Not Found</title></head><body><h1>404 Not "
                     "Found</h1></body></html>\n",
                     kHtmlType);
}

MHD_Result send_auth_challenge(MHD_Connection* con) {
    MHD_Response* resp = text_response("Password required\n", "text/plain");
    if (resp == nullptr) return MHD_NO;
    MHD_Result r = MHD_queue_basic_auth_fail_response(con, kRealm, resp);
    MHD_destroy_response(resp);
    return r;
}

// The Basic-authentication password must equal the configured one; the user name is ignored.
// Nothing is possible while no password is configured.
bool password_ok(MHD_Connection* con) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(con, &password);
    const std::string& expected = settings().Web_pwd;
    bool ok = false;
    if (user != nullptr && password != nullptr && !expected.empty()) {
        ok = secret_equals(password, expected);
    }
    if (password != nullptr) {
        explicit_bzero(password, strlen(password));
        MHD_free(password);
    }
    if (user != nullptr) MHD_free(user);
    return ok;
}

MHD_Result send_file(MHD_Connection* con, const std::string& path, const std::string& type) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return send_not_found(con);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return send_not_found(con);
    }
    MHD_Response* resp = MHD_create_response_from_fd(static_cast<uint64_t>(st.st_size), fd);
    if (resp == nullptr) {
        ::close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    return send(con, MHD_HTTP_OK, resp);
}

MHD_Result handle_get(MHD_Connection* con, std::string_view path, std::string_view query) {
    Route route = route_request(path, query);
    switch (route.kind) {
        case Route::Kind::none:
            return send_not_found(con);
        case Route::Kind::text: {
            const std::string type =
                route.content_type == "text/html" ? kHtmlType : route.content_type;
            MHD_Response* resp = text_response(std::move(route.text), type.c_str());
            if (resp != nullptr && !route.cache_control.empty()) {
                MHD_add_response_header(resp, "Cache-control", route.cache_control.c_str());
            }
            return send(con, MHD_HTTP_OK, resp);
        }
        case Route::Kind::file:
            return send_file(con, route.file_path, route.content_type);
        case Route::Kind::download: {
            if (!password_ok(con)) return send_auth_challenge(con);
            if (route.test_cfg) return send_text(con, MHD_HTTP_OK, "", route.content_type.c_str());
            std::string dir = paths().Program_dir;
            if (!dir.empty() && dir.back() == '/') dir.pop_back();
            std::string file = regular_file_inside(route.file_path, dir);
            if (file.empty()) return send_not_found(con);
            return send_file(con, file, route.content_type);
        }
    }
    return send_not_found(con);
}

MHD_Result send_refused_upload(MHD_Connection* con, unsigned status, const char* text) {
    return send_text(con, status, text, "text/plain");
}

MHD_Result handle_request(void*, MHD_Connection* con, const char* url, const char* method,
                          const char*, const char* upload_data, size_t* upload_data_size,
                          void** con_cls) {
    auto* ctx = static_cast<RequestCtx*>(*con_cls);
    if (ctx == nullptr) {
        ctx = new RequestCtx;
        ctx->raw_uri = url != nullptr ? url : "";
        *con_cls = ctx;
    }
    const std::string_view m(method != nullptr ? method : "");
    const bool post = m == MHD_HTTP_METHOD_POST;

    if (!ctx->started) {
        ctx->started = true;
        // Work from the target as sent: the raw query is compared as a whole, and the path is
        // decoded here once so that encoded dot segments, backslashes and NULs are seen.
        std::string_view raw(ctx->raw_uri);
        size_t qpos = raw.find('?');
        std::string_view query = qpos == std::string_view::npos ? "" : raw.substr(qpos + 1);
        std::string path = percent_decode(raw.substr(0, qpos), false);
        if (m == MHD_HTTP_METHOD_GET || m == MHD_HTTP_METHOD_HEAD) {
            if (!request_path_safe(path)) return send_not_found(con);
            return handle_get(con, path, query);
        }
        if (!post) {
            MHD_Response* resp = text_response("Method not allowed\n", "text/plain");
            if (resp != nullptr) MHD_add_response_header(resp, "Allow", "GET, HEAD, POST");
            return send(con, MHD_HTTP_METHOD_NOT_ALLOWED, resp);
        }
        if (!password_ok(con)) return send_auth_challenge(con);
        if (!request_path_safe(path) || !is_upload_target(path)) {
            return send_refused_upload(con, MHD_HTTP_FORBIDDEN,
                                       "Only config_server.cfg and cnf.ini can be uploaded\n");
        }
        const char* length =
            MHD_lookup_connection_value(con, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxUploadBytes) {
            return send_refused_upload(con, MHD_HTTP_CONTENT_TOO_LARGE,
                                       "The file is larger than 1 MiB\n");
        }
        ctx->path = std::move(path);
        return MHD_YES;
    }

    if (!post) return MHD_NO;  // GET and friends were answered on the first call
    if (*upload_data_size > 0) {
        if (ctx->body.size() + *upload_data_size > kMaxUploadBytes) {
            ctx->too_large = true;
            ctx->body.clear();
            ctx->body.shrink_to_fit();
        } else if (!ctx->too_large) {
            ctx->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (ctx->too_large) {
        return send_refused_upload(con, MHD_HTTP_CONTENT_TOO_LARGE,
                                   "The file is larger than 1 MiB\n");
    }
    UploadResult r = save_uploaded_file(ctx->path, ctx->body);
    return send_text(con, static_cast<unsigned>(r.status), r.message, "text/plain");
}

// Listening socket made here so that a failure names its cause.
int open_listen_socket(const WebServerOptions& o, std::string& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(o.port);
    if (inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr) != 1) {
        error = "Invalid listening address " + o.address;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("Could not create socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, static_cast<int>(o.listen_backlog)) != 0) {
        error = "Could not bind socket " + o.address + ":" + std::to_string(o.port) + ": " +
                std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool start_web_server_with(const WebServerOptions& o, std::string& error) {
    Server& s = server();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.daemon != nullptr) {
        error = "The web server is already running";
        return false;
    }
    int fd = open_listen_socket(o, error);
    if (fd < 0) return false;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);

    build_row_cache();
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle_request, nullptr,  //
                                MHD_OPTION_LISTEN_SOCKET, fd,                          //
                                MHD_OPTION_THREAD_POOL_SIZE, o.threads,                //
                                MHD_OPTION_CONNECTION_LIMIT, o.connection_limit,       //
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, o.per_ip_connection_limit,
                                MHD_OPTION_CONNECTION_TIMEOUT, o.connection_timeout_s,  //
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, o.connection_memory,
                                MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr,        //
                                MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,  //
                                MHD_OPTION_EXTERNAL_LOGGER, &on_mhd_log, nullptr,     //
                                MHD_OPTION_END);
    if (s.daemon == nullptr) {
        drop_row_cache();
        ::close(fd);
        error = "Could not start the HTTP server on " + o.address + ":" + std::to_string(o.port);
        return false;
    }
    s.port = ntohs(bound.sin_port);
    return true;
}

uint16_t web_server_port() {
    Server& s = server();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.daemon != nullptr ? s.port : 0;
}

}  // namespace web

void web_log_line(const std::string& text, const std::string& file_name) {
    append_log_line(text, file_name);
}

void start_web_server() {
    const Settings& cfg = settings();
    if (!cfg.UseWebServer) return;
    web::WebServerOptions o;
    if (const char* a = std::getenv("VELMORD_WEB_ADDRESS"); a != nullptr && *a != '\0') {
        o.address = a;
    }
    o.port = static_cast<uint16_t>(cfg.Port_WebServ);
    std::string error;
    if (!web::start_web_server_with(o, error)) {
        web_log_line("Web Serv Error " + error, "log_set4.txt");
        log_line(5, "Web Serv Error " + error);
    }
}

void stop_web_server() {
    web::Server& s = web::server();
    MHD_Daemon* d = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        d = s.daemon;
        s.daemon = nullptr;
        s.port = 0;
    }
    if (d != nullptr) {
        MHD_stop_daemon(d);
        web::drop_row_cache();
    }
}

}  // namespace velmord
