/*
 * Maps a decoded request path to what answers it: pages and API views built in memory,
 * configuration downloads from the program directory, and static files below static_root. Only
 * paths that pass none of the fixed routes must pass request_path_safe. Those paths then go
 * through regular_file_inside, which resolves links with realpath and keeps only regular files
 * strictly below the resolved root. Text files are read whole into pooled buffers and normalized
 * to line-feed lines, while pictures are only named by path for streaming. The content type comes
 * from the last matching fragment in kTypes, and a path matching none routes to nothing.
 */
#include "web/routes.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/paths.h"
#include "web/api.h"
#include "web/buffers.h"
#include "web/certs.h"
#include "web/history_pages.h"
#include "web/pages.h"
#include "web/web_text.h"

namespace velmord::web {

namespace {

// True when part occurs anywhere in s, not only at its end; the file routes below rely on this.
bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Canonical form of an existing path, empty when it does not resolve.
std::string real_path(const std::string& path) {
    // With a null buffer realpath allocates its result, which the unique_ptr frees; a missing
    // file, a denied search or a link loop gives the empty string.
    std::unique_ptr<char, decltype(&free)> r(realpath(path.c_str(), nullptr), &free);
    return r ? std::string(r.get()) : std::string();
}

// Strictly below: path must be longer than dir and carry '/' right after it, so "/opt/web" itself
// and "/opt/webx/a" are both refused; an empty dir (a root that did not resolve) matches nothing.
bool is_below(const std::string& path, const std::string& dir) {
    return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

}  // namespace

// Both sides are canonicalized first, so a symlink inside root that leads outside is caught after
// resolution; a directory or device below root also gives empty.
std::string regular_file_inside(const std::string& path, const std::string& root) {
    std::string real = real_path(path);
    if (real.empty() || !is_below(real, real_path(root))) return {};
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return real;
}

namespace {

// Reads until read returns 0 instead of trusting the fstat size, so a file that changes while read
// is taken as it stands at the end; an unknown or zero size starts with 64 KiB of room.
bool read_whole_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // One byte more than the size, so that the end is seen without growing.
    size_t room =
        ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    out.resize(room);
    size_t len = 0;
    bool ok = true;
    for (;;) {
        // Room doubles only when full: a 10-byte file gets room 11, reads 10, and the next read
        // sees 1 free byte and returns 0, so no growth happens.
        if (len == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    // Trims to the bytes actually read; after a read error the partial content stays in out and
    // false is returned.
    out.resize(len);
    ::close(fd);
    return ok;
}

// Text files go out line by line, each line ended by a line feed.
bool read_text_file(const std::string& path, std::string& out) {
    // A pooled buffer whose old contents do not matter.
    std::string raw = take_dirty_buffer();  // read_whole_file overwrites it from the start
    if (!read_whole_file(path, raw)) {
        give_back_buffer(std::move(raw));
        return false;
    }
    // Without any '\r' the buffer itself becomes the result and only a missing final line feed is
    // added; an empty file stays empty.
    if (raw.find('\r') == std::string::npos) {
        if (!raw.empty() && raw.back() != '\n') raw.push_back('\n');
        out = std::move(raw);
    } else {
        // With any carriage return the lines are rebuilt by normalize_lines and the raw buffer
        // goes back to the pool.
        out = normalize_lines(raw);
        give_back_buffer(std::move(raw));
    }
    return true;
}

}  // namespace

std::string static_root() {
    return paths().Program_dir + "web";
}

// Segments are split on '/': "/a/../b" fails on its second segment, while "/a..b" and "/..." pass
// because only a whole ".." segment counts.
bool request_path_safe(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (contains(path, std::string_view("\0", 1)) || contains(path, "\\")) return false;
    size_t start = 1;
    // Using <= lets the loop also examine the empty segment after a trailing '/', which is
    // accepted.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_upload_target(std::string_view path) {
    return path == "/config_server.cfg" || path == "/cnf.ini";
}

// Pages and API views match by exact path before any safety check; a path that matches nothing and
// is unsafe returns kind none, a 404.
Route route_request(std::string_view path, std::string_view query) {
    Route r;
    auto page = [&](std::string text) {
        r.kind = Route::Kind::text;
        r.text = std::move(text);
        r.content_type = "text/html";
        r.cache_control = "no-cache";
    };
    if (path == "/" || path == "/titek.php") {
        page(data_page(path, DataKind::ti, query));
        return r;
    }
    if (path == "/tstek.php") {
        page(data_page(path, DataKind::ts, query));
        return r;
    }
    if (path == "/config.php") {
        page(config_page(path));
        return r;
    }
    if (path == "/certs.php") {
        page(certs_page(path));
        return r;
    }
    if (path == "/chart.php") {
        page(chart_page(path, query));
        return r;
    }
    if (path == "/reg.php" || path == "/arch.php") {
        page(empty_page(path));
        return r;
    }
    // Machine-readable views, UTF-8.
    auto data = [&](std::string text, const char* type) {
        r.kind = Route::Kind::text;
        r.text = std::move(text);
        r.content_type = type;
        r.cache_control = "no-cache";
    };
    if (path == "/metrics") {
        data(metrics_text(), kMetricsType);
        return r;
    }
    if (path == "/api/tags") {
        data(api_tags(query), kJsonType);
        return r;
    }
    // The history API chooses its own status and content type, replacing what data() set.
    if (path == "/api/history") {
        ApiAnswer a = api_history(query);
        data(std::move(a.body), "");
        r.content_type = std::move(a.content_type);
        r.status = a.status;
        return r;
    }
    if (path == "/api/devices") {
        data(api_devices(), kJsonType);
        return r;
    }
    if (path == "/api/northbound") {
        data(api_northbound(), kJsonType);
        return r;
    }
    if (path == "/api/journal") {
        data(api_journal(), kJsonType);
        return r;
    }
    // Everything past this point turns the path into a file name, so only safe paths go on.
    if (!request_path_safe(path)) return r;

    const std::string root = static_root();
    if (path == "/index-7.html") {
        std::string file = regular_file_inside(root + "/index-7.html", root);
        std::string text;
        if (!file.empty() && read_text_file(file, text)) page(std::move(text));
        return r;
    }

    // Matched anywhere in the path, so "/x/cnf.ini.bak" is a download too; the name is built from
    // the program directory, not static_root, and its existence is not checked here.
    if (contains(path, "config_server.cfg") || contains(path, "cnf.ini") ||
        contains(path, "test.cfg")) {
        // Program_dir without its final '/' + path.
        std::string dir = paths().Program_dir;
        // path begins with '/', so the trailing '/' is dropped: "/opt/app/" and "/cnf.ini" give
        // "/opt/app/cnf.ini".
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        r.kind = Route::Kind::download;
        r.file_path = dir + std::string(path);
        r.content_type = "application/octet-stream";
        r.test_cfg = contains(path, "test.cfg");
        return r;
    }

    // Any other path must be a regular file under the resolved static root.
    std::string file = regular_file_inside(root + std::string(path), root);
    if (file.empty()) return r;
    // A later match replaces an earlier one: "x.json" is a script, "logo.jpeg" nothing.
    static constexpr struct {
        const char* part;
        const char* type;
        bool text;
    } kTypes[] = {
        {".css", "text/css", true},
        {".html", "text/html", true},
        {".js", "application/x-javascript", true},
        {".jpg", "image/jpeg", false},
        {".gif", "image/gif", false},
        {".png", "image/png", false},
    };
    const char* type = nullptr;
    bool text = false;
    // Every entry is tested in order: "/a.html.png" matches ".html" and then ".png", and is
    // streamed as image/png.
    for (const auto& t : kTypes) {
        if (contains(path, t.part)) {
            type = t.type;
            text = t.text;
        }
    }
    if (type == nullptr) return r;
    r.content_type = type;
    if (text) {
        // If the read fails the kind stays none, so the client gets a 404 even though content_type
        // was set.
        if (read_text_file(file, r.text)) r.kind = Route::Kind::text;
    } else {
        // Pictures are not read here; the path is opened when the answer is sent.
        r.kind = Route::Kind::file;
        r.file_path = file;
    }
    return r;
}

}  // namespace velmord::web
