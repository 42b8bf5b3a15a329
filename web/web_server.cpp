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
#include "web/request.h"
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

MHD_Result send_answer(MHD_Connection* con, WebAnswer a) {
    if (!a.file_path.empty()) return send_file(con, a.file_path, a.content_type);
    MHD_Response* resp = text_response(std::move(a.body), a.content_type.c_str());
    if (resp == nullptr) return MHD_NO;
    if (!a.cache_control.empty()) {
        MHD_add_response_header(resp, "Cache-control", a.cache_control.c_str());
    }
    if (!a.allow.empty()) MHD_add_response_header(resp, "Allow", a.allow.c_str());
    if (a.auth_challenge) {
        MHD_Result r = MHD_queue_basic_auth_fail_response(con, kRealm, resp);
        MHD_destroy_response(resp);
        return r;
    }
    return send(con, a.status, resp);
}

std::string_view header_value(MHD_Connection* con, const char* name) {
    const char* v = MHD_lookup_connection_value(con, MHD_HEADER_KIND, name);
    return v != nullptr ? std::string_view(v) : std::string_view();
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
        RequestStart start =
            begin_request(m, ctx->raw_uri, header_value(con, MHD_HTTP_HEADER_AUTHORIZATION),
                          header_value(con, MHD_HTTP_HEADER_CONTENT_LENGTH));
        if (start.answered) return send_answer(con, std::move(start.answer));
        ctx->path = std::move(start.upload_path);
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
    return send_answer(con, finish_upload(ctx->path, ctx->body, ctx->too_large));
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
