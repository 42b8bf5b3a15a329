/*
 * Runs the HTTP server on libmicrohttpd and turns its callbacks into calls of begin_request and
 * finish_upload. handle_request answers most requests on its first call. For an accepted upload it
 * gathers body chunks in a per-request RequestCtx until the final empty call. A table of open
 * connections, kept by the connection notices and moved through phases by set_phase and
 * on_completed, lets a keeper thread shut sockets whose headers are late or whose upload crawls.
 * The same table lets a new connection evict the oldest one still waiting when the table nears its
 * limit. Start and stop share the single Server from server(), and stop joins the keeper before
 * the daemon ends.
 */
#include "web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "config/settings.h"
#include "web/api.h"
#include "web/buffers.h"
#include "web/pages.h"
#include "web/request.h"
#include "web/routes.h"
#include "web/upload.h"
#include "web/web_text.h"

namespace velmord {

namespace web {
namespace {

// Realm named in the Basic authentication challenge of a 401 answer.
constexpr const char* kRealm = "Orvanta. Enter your password ";
constexpr const char* kHtmlType = "text/html; charset=windows-1251";

using Clock = std::chrono::steady_clock;

// What the deadline keeper knows of one connection.
struct ConnInfo {
    // -1 when the library gave no descriptor; drop_connection then does nothing.
    int fd = -1;
    enum Phase { kHeaders, kBody, kAnswer } phase = kHeaders;
    Clock::time_point since;  // start of the current phase
    // Body bytes received since the current phase began; every phase change resets it.
    uint64_t body_bytes = 0;
    // Set at the first drop so a socket is shut and counted once.
    bool dropped = false;
};

// Connections of the running server. The library closes a socket only after its "closed"
// notice, which takes the lock: a socket listed here is never one reused for another.
struct Connections {
    // Guards every field here; the keeper holds it for a whole scan.
    std::mutex lock;
    std::map<MHD_Connection*, ConnInfo> open;
    std::condition_variable wake;
    bool stop = false;
    std::thread keeper;
    WebServerOptions options;
    // Counts every drop since the process began; starting the server again does not reset it.
    uint64_t dropped_total = 0;
};

struct Server {
    std::mutex lock;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
    Connections conns;
};

// One Server per process, built on first use and shared by start, stop and the callbacks.
Server& server() {
    static Server s;
    return s;
}

// One request: its raw target as the client sent it, and an upload's body.
struct RequestCtx {
    std::string raw_uri;
    std::string path;  // decoded upload target
    // Tells the first call of handle_request, made once the headers are in, from later calls
    // carrying body chunks.
    bool started = false;
    // Once set, later chunks are still counted but no longer stored.
    bool too_large = false;
    std::string body;
};

// The library calls this as soon as the target is read; the returned pointer becomes the request's
// con_cls, deleted in on_completed.
void* on_uri(void*, const char* uri, MHD_Connection*) {
    auto* ctx = new RequestCtx;
    ctx->raw_uri = uri != nullptr ? uri : "";
    return ctx;
}

// Ends a connection from outside the library's threads: the library sees the socket shut
// and closes the connection itself. Called with the connections' lock held.
void drop_connection(Connections& c, ConnInfo& info) {
    // Shutting the socket makes the library's own reads fail, so it closes the connection and
    // sends its closed notice, which erases the entry.
    if (info.dropped || info.fd < 0) return;
    info.dropped = true;
    ++c.dropped_total;
    ::shutdown(info.fd, SHUT_RDWR);
}

// Restarts the phase clock and byte count; a connection no longer listed is ignored.
void set_phase(MHD_Connection* con, ConnInfo::Phase phase) {
    Connections& c = server().conns;
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.open.find(con);
    if (it == c.open.end()) return;
    it->second.phase = phase;
    it->second.since = Clock::now();
    it->second.body_bytes = 0;
}

void count_body(MHD_Connection* con, size_t n) {
    Connections& c = server().conns;
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.open.find(con);
    if (it != c.open.end()) it->second.body_bytes += n;
}

// A new connection is listed in the header phase from the moment it arrives. Example: with a limit
// of 1000 the threshold is 968; once 968 are listed, the oldest one still sending headers and not
// yet dropped is shut before the new one is added. If all are past their headers, none is dropped.
void on_connection(void*, MHD_Connection* con, void**, MHD_ConnectionNotificationCode code) {
    Connections& c = server().conns;
    std::lock_guard<std::mutex> g(c.lock);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        c.open.erase(con);
        return;
    }
    ConnInfo info;
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (ci != nullptr) info.fd = ci->connect_fd;
    info.since = Clock::now();
    if (c.open.size() >= c.options.evict_threshold) {
        // The table is nearly full: the client that has waited longest without sending its
        // request gives way.
        ConnInfo* oldest = nullptr;
        for (auto& [k, v] : c.open)
            if (v.phase == ConnInfo::kHeaders && !v.dropped && (!oldest || v.since < oldest->since))
                oldest = &v;
        if (oldest != nullptr) drop_connection(c, *oldest);
    }
    c.open[con] = info;
}

// Drops connections whose headers are late and uploads that crawl; runs twice a second.
void keeper_run(Connections* c) {
    std::unique_lock<std::mutex> g(c->lock);
    const auto header_limit = std::chrono::seconds(c->options.header_timeout_s);
    while (!c->stop) {
        // Wakes every 500 ms or when stop_web_server notifies; while it scans, connection notices
        // wait for the lock.
        c->wake.wait_for(g, std::chrono::milliseconds(500));
        const auto now = Clock::now();
        for (auto& [con, info] : c->open) {
            if (info.dropped) continue;
            const auto age = now - info.since;
            // A header timeout of 0 turns the header deadline off.
            if (info.phase == ConnInfo::kHeaders && header_limit.count() > 0 &&
                age > header_limit) {
                drop_connection(*c, info);
            } else if (info.phase == ConnInfo::kBody && c->options.body_min_rate > 0 &&
                       age > header_limit) {
                const double seconds = std::chrono::duration<double>(age).count();
                if (static_cast<double>(info.body_bytes) < seconds * c->options.body_min_rate)
                    drop_connection(*c, info);
            }
        }
    }
}

// Runs after every request, however it ended; afterwards a kept-alive connection waits in the
// header phase again.
void on_completed(void*, MHD_Connection* con, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<RequestCtx*>(*con_cls);
    *con_cls = nullptr;
    // On a kept-alive connection the next request's headers have their own deadline.
    set_phase(con, ConnInfo::kHeaders);
}

// Messages of the HTTP library are mostly about clients (malformed or abandoned requests), so a
// client could flood the log with them: at most one line every 10 s, with the count of the rest.
void on_mhd_log(void*, const char* fmt, va_list ap) {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point last{};
    static unsigned suppressed = 0;
    char buf[512];
    // vsnprintf cuts messages longer than 511 characters.
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // This library version warns about the logger option's place even when it comes first.
    if (text.rfind("MHD_OPTION_EXTERNAL_LOGGER is not the first option", 0) == 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock);
    // The zero time point marks "never logged", so the first message always goes out. Example:
    // messages at 0, 3, 7 and 12 s log the first and the fourth, the fourth ending "(2 more
    // messages not shown)".
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(10)) {
        ++suppressed;
        return;
    }
    if (suppressed > 0) text += " (" + std::to_string(suppressed) + " more messages not shown)";
    suppressed = 0;
    last = now;
    log_line(4, "Web server: " + text);
}

// Counts the status, queues the response and releases this reference; a null response gives MHD_NO
// for the caller to return.
MHD_Result send(MHD_Connection* con, unsigned status, MHD_Response* resp) {
    if (resp == nullptr) return MHD_NO;
    count_http_status(status);
    MHD_Result r = MHD_queue_response(con, status, resp);
    MHD_destroy_response(resp);
    return r;
}

// The text moves to the heap so its bytes outlive this call; the free callback hands it back to
// the buffer pool once the library is done with it, and a failed creation deletes it here.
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
    // An empty content type adds no header.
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

// The file is opened again when answered, so one that vanished or is no longer regular gets a 404;
// on success the response takes over fd.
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

// A file answer uses only its content type and goes out as 200; status, cache control and Allow
// apply to text answers only.
MHD_Result send_answer(MHD_Connection* con, WebAnswer a) {
    if (!a.file_path.empty()) return send_file(con, a.file_path, a.content_type);
    MHD_Response* resp = text_response(std::move(a.body), a.content_type.c_str());
    if (resp == nullptr) return MHD_NO;
    if (!a.cache_control.empty()) {
        MHD_add_response_header(resp, "Cache-control", a.cache_control.c_str());
    }
    if (!a.allow.empty()) MHD_add_response_header(resp, "Allow", a.allow.c_str());
    // The library sends the challenge as a 401, so the status is counted here rather than in send.
    if (a.auth_challenge) {
        count_http_status(MHD_HTTP_UNAUTHORIZED);
        MHD_Result r = MHD_queue_basic_auth_fail_response(con, kRealm, resp);
        MHD_destroy_response(resp);
        return r;
    }
    return send(con, a.status, resp);
}

// A missing header gives an empty view; the view points into the library's storage for this
// request.
std::string_view header_value(MHD_Connection* con, const char* name) {
    const char* v = MHD_lookup_connection_value(con, MHD_HEADER_KIND, name);
    return v != nullptr ? std::string_view(v) : std::string_view();
}

MHD_Result handle_request(void*, MHD_Connection* con, const char* url, const char* method,
                          const char*, const char* upload_data, size_t* upload_data_size,
                          void** con_cls) {
    // Normally on_uri has already made the context; this covers a call without it.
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
        // A POST moves to the body deadline and anything else leaves the header deadline, before
        // its answer is built.
        set_phase(con, post ? ConnInfo::kBody : ConnInfo::kAnswer);
        RequestStart start = begin_request(
            m, ctx->raw_uri, header_value(con, MHD_HTTP_HEADER_AUTHORIZATION),
            header_value(con, MHD_HTTP_HEADER_CONTENT_LENGTH),
            header_value(con, MHD_HTTP_HEADER_ORIGIN), header_value(con, MHD_HTTP_HEADER_HOST));
        // Answered at once, including a refused POST; otherwise MHD_YES asks the library for the
        // body.
        if (start.answered) return send_answer(con, std::move(start.answer));
        ctx->path = std::move(start.upload_path);
        return MHD_YES;
    }

    if (!post) return MHD_NO;  // GET and friends were answered on the first call
    if (*upload_data_size > 0) {
        count_body(con, *upload_data_size);
        // The limit is checked before appending: once the chunks pass 1048576 bytes the stored
        // part is freed and later chunks are only counted. Setting the size to 0 marks each chunk
        // as consumed, so the library keeps reading to the end.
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
    // The final call carries no data; finish_upload answers with the path and too_large gathered
    // above.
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

// Held under s.lock, so two starts cannot race. The caches are built before the daemon exists, so
// its first requests find them, and a failed start drops them and closes the socket.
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
    {
        std::lock_guard<std::mutex> g(s.conns.lock);
        // The table is reset and the options copied before the daemon can send notices.
        s.conns.open.clear();
        s.conns.options = o;
        s.conns.stop = false;
    }
    build_api_cache();
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle_request, nullptr,  //
                                MHD_OPTION_LISTEN_SOCKET, fd,                          //
                                MHD_OPTION_THREAD_POOL_SIZE, o.threads,                //
                                MHD_OPTION_CONNECTION_LIMIT, o.connection_limit,       //
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, o.per_ip_connection_limit,
                                MHD_OPTION_CONNECTION_TIMEOUT, o.connection_timeout_s,  //
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, o.connection_memory,
                                MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr,          //
                                MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,    //
                                MHD_OPTION_NOTIFY_CONNECTION, &on_connection, nullptr,  //
                                MHD_OPTION_EXTERNAL_LOGGER, &on_mhd_log, nullptr,       //
                                MHD_OPTION_END);
    if (s.daemon == nullptr) {
        drop_row_cache();
        drop_api_cache();
        ::close(fd);
        error = "Could not start the HTTP server on " + o.address + ":" + std::to_string(o.port);
        return false;
    }
    // The port is published only once the daemon runs.
    s.port = ntohs(bound.sin_port);
    s.conns.keeper = std::thread(keeper_run, &s.conns);
    return true;
}

uint64_t web_dropped_connections() {
    Connections& c = server().conns;
    std::lock_guard<std::mutex> g(c.lock);
    return c.dropped_total;
}

WebServerOptions web_server_options_from_settings() {
    const Settings& cfg = settings();
    WebServerOptions o;
    o.port = static_cast<uint16_t>(cfg.Port_WebServ);
    o.header_timeout_s = static_cast<unsigned>(cfg.Web_header_timeout);
    o.connection_timeout_s = static_cast<unsigned>(cfg.Web_idle_timeout);
    o.body_min_rate = static_cast<unsigned>(cfg.Web_body_min_rate);
    o.connection_limit = static_cast<unsigned>(cfg.Web_max_connections);
    o.per_ip_connection_limit = static_cast<unsigned>(cfg.Web_max_connections_per_ip);
    // Room for a few clients beyond the point where waiting ones start to give way.
    o.evict_threshold = o.connection_limit - std::min(o.connection_limit / 16, 32u);
    return o;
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
    web::WebServerOptions o = web::web_server_options_from_settings();
    // The environment variable replaces the listening address only when set and non-empty.
    if (const char* a = std::getenv("VELMORD_WEB_ADDRESS"); a != nullptr && *a != '\0') {
        o.address = a;
    }
    std::string error;
    // A failure is written both to the web log file and to the main log.
    if (!web::start_web_server_with(o, error)) {
        web_log_line("Web Serv Error " + error, "log_set4.txt");
        log_line(5, "Web Serv Error " + error);
    }
}

// The daemon pointer is taken and cleared under s.lock, so web_server_port reports 0 at once and a
// second stop does nothing. The keeper is stopped and joined before MHD_stop_daemon, and the
// caches are dropped last.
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
        {
            std::lock_guard<std::mutex> g(s.conns.lock);
            s.conns.stop = true;
        }
        s.conns.wake.notify_all();
        if (s.conns.keeper.joinable()) s.conns.keeper.join();
        MHD_stop_daemon(d);
        web::drop_row_cache();
        web::drop_api_cache();
    }
}

}  // namespace velmord
