#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace webtest {

struct HttpReply {
    int status = 0;                             // 0: no answer
    std::map<std::string, std::string> header;  // names in lower case
    std::string raw_header;
    std::string body;
};

// Sends raw request bytes to 127.0.0.1:port and reads the answer until the server closes.
// Every wait is bounded by a socket time-out.
HttpReply http_raw(unsigned port, const std::string& request);

// GET/POST with "Connection: close"; auth is "user:password" for Basic authentication.
HttpReply http_get(unsigned port, const std::string& target, const std::string& auth = {});
HttpReply http_post(unsigned port, const std::string& target, const std::string& body,
                    const std::string& auth = {});

// A connected socket from the given local address (for clients that must look like another
// host); -1 on failure.
int connect_from(const char* local_address, unsigned port);

std::string base64(const std::string& text);

// A whole file written (its folders made) or read; reading a missing file gives "".
void write_file(const std::filesystem::path& p, const std::string& data);
std::string read_file(const std::filesystem::path& p);

}  // namespace webtest
