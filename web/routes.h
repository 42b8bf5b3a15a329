#pragma once
#include <string>
#include <string_view>

namespace velmord::web {

// What a request path leads to.
struct Route {
    enum class Kind {
        none,      // nothing: 404
        text,      // a page or a text file, in `text`
        file,      // a picture streamed from `file_path`
        download,  // a configuration file at `file_path`, behind the password
    };
    Kind kind = Kind::none;
    unsigned status = 200;  // of a text answer
    std::string text;
    std::string file_path;
    std::string content_type;   // as routed; "text/html" gets its charset when sent
    std::string cache_control;  // empty: no header
    bool test_cfg = false;      // download of "test.cfg": answered without the file
};

// Maps a decoded request path and its raw query string to content.
Route route_request(std::string_view path, std::string_view query);

// A request path is usable only when it starts with '/' and holds no backslash, no NUL and no
// ".." segment; everything else is refused before routing.
bool request_path_safe(std::string_view path);

// Program_dir + "web", where the static files live.
std::string static_root();

// Canonical path of a regular file below root (links followed), empty when there is none.
std::string regular_file_inside(const std::string& path, const std::string& root);

// The two files an upload may replace, as request paths.
bool is_upload_target(std::string_view path);

}  // namespace velmord::web
