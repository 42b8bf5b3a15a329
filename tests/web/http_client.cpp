/*
 * Test-side HTTP client helpers that each open a fresh IPv4 connection to a loopback port, write
 * the whole request, and read until the server closes. The received bytes are then split into a
 * status, a lower-cased header map, the raw header and the body. http_get and http_post build a
 * request with Connection: close and optional Basic credentials, then pass it to http_raw, which
 * calls connect_from and then parse. Socket time-outs of 10 s bound each blocked send and recv, so
 * a silent server ends the read instead of hanging the test. The file helpers write and read whole
 * files in binary mode.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace webtest {

namespace {

// With SO_RCVTIMEO and SO_SNDTIMEO set, a blocked recv or send returns -1 after `seconds` instead
// of waiting without end.
void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns a default reply with status 0 unless the data starts with "HTTP/" and contains the blank
// line that ends the header. The status is the number after the first space, so "HTTP/1.1 404 Not
// Found" gives 404.
HttpReply parse(const std::string& data) {
    HttpReply r;
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos || data.compare(0, 5, "HTTP/") != 0) return r;
    // end + 2 keeps the CRLF of the last header line but drops the blank line.
    r.raw_header = data.substr(0, end + 2);
    r.status = std::atoi(data.c_str() + data.find(' ') + 1);
    // Skips the status line; each pass then takes one CRLF-terminated line, up to the blank line
    // at end.
    size_t pos = data.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        // Lines without a colon are skipped, and a repeated name overwrites the earlier value in
        // the map.
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Only spaces after the colon are trimmed: "Name:   v" gives "v", and "Name:" gives
            // "".
            size_t v = line.find_first_not_of(' ', colon + 1);
            r.header[name] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = eol + 2;
    }
    // The body is everything after the blank line, taken as is, with no Content-Length or chunked
    // decoding.
    r.body = data.substr(end + 4);
    return r;
}

}  // namespace

// The 10 s time-outs are set before bind and connect. On a failed bind or connect the socket is
// closed and -1 returned.
int connect_from(const char* local_address, unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd, 10);
    if (local_address != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, local_address, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

HttpReply http_raw(unsigned port, const std::string& request) {
    int fd = connect_from(nullptr, port);
    if (fd < 0) return {};
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before taking a refused body
        sent += static_cast<size_t>(n);
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed. A negative value also covers the receive time-out, so a
        // server that never closes yields whatever arrived before 10 s of silence.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return parse(data);
}

// Standard base64 with '=' padding. Each full 3-byte group gives 4 characters; a leftover single
// byte gives 2 characters and "==", and two leftover bytes give 3 and "=". A 5-byte input thus
// gives 4 + 3 + 1 = 8 characters.
std::string base64(const std::string& text) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The test i + 2 < size keeps this loop to complete triples and leaves 0, 1 or 2 bytes for the
    // tail.
    while (i + 2 < text.size()) {
        unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                     (static_cast<unsigned char>(text[i + 1]) << 8) |
                     static_cast<unsigned char>(text[i + 2]);
        // Bits 23..18, 17..12, 11..6 and 5..0 of the 24-bit group each index the 64-character
        // alphabet.
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
        i += 3;
    }
    if (i + 1 == text.size()) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                     (static_cast<unsigned char>(text[i + 1]) << 8);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

namespace {

// Credentials are encoded only when auth is non-empty. Content-Length is added only when a body
// pointer is given, so a GET has neither length nor body, while a POST with an empty body sends
// Content-Length: 0.
std::string request(const std::string& method, const std::string& target, const std::string& auth,
                    const std::string* body) {
    // Connection: close asks the server to close after its answer, which is what ends the read
    // loop in http_raw.
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!auth.empty()) r += "Authorization: Basic " + base64(auth) + "\r\n";
    if (body != nullptr) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    r += "\r\n";
    if (body != nullptr) r += *body;
    return r;
}

}  // namespace

HttpReply http_get(unsigned port, const std::string& target, const std::string& auth) {
    return http_raw(port, request("GET", target, auth, nullptr));
}

HttpReply http_post(unsigned port, const std::string& target, const std::string& body,
                    const std::string& auth) {
    return http_raw(port, request("POST", target, auth, &body));
}

// Missing parent folders are made first. The stream is a temporary, flushed and closed at the end
// of the statement.
void write_file(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The whole file buffer is copied in one step, with bytes kept as they are.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace webtest
