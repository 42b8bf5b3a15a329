#pragma once
#include <string>
#include <string_view>

namespace velmord::web {

// The answer to one request, before it is handed to the HTTP library. Every decision about a
// request is made here, so that it can be exercised without a socket.
struct WebAnswer {
    unsigned status = 200;
    std::string body;
    std::string content_type;     // as sent (text/html with its charset)
    std::string cache_control;    // empty: no header
    std::string allow;            // "Allow" header, empty: none
    std::string file_path;        // non-empty: the body is this file, streamed
    bool auth_challenge = false;  // 401 asking for Basic authentication
};

// The first look at a request, made once its line and headers are in. raw_uri is the target as
// the client sent it; authorization, content_length, origin and host are the header values, empty
// when absent.
// Either the request is answered at once, or it is an accepted upload whose body is collected for
// upload_path.
struct RequestStart {
    bool answered = true;
    WebAnswer answer;
    std::string upload_path;
};
RequestStart begin_request(std::string_view method, std::string_view raw_uri,
                           std::string_view authorization, std::string_view content_length,
                           std::string_view origin = {}, std::string_view host = {});

// The answer to an accepted upload once its whole body is in; too_large when the body passed
// kMaxUploadBytes (the body is then dropped).
WebAnswer finish_upload(const std::string& upload_path, const std::string& body, bool too_large);

// A whole request at once: begin_request, then finish_upload for an accepted upload.
WebAnswer answer_request(std::string_view method, std::string_view raw_uri,
                         std::string_view authorization, std::string_view content_length,
                         const std::string& body, std::string_view origin = {},
                         std::string_view host = {});

// The password of a Basic "Authorization" header value ("Basic " and base64 of user:password);
// false when the value is not of that form.
bool basic_auth_password(std::string_view authorization, std::string& password);

}  // namespace velmord::web
