#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmord {

// Registry hooks: start the web server when "UseWebServer" is on, listening on "0.0.0.0" (or the
// address in VELMORD_WEB_ADDRESS) and "Port_WebServ"; stop it again. A start failure is written
// to "log_set4.txt" and the service runs on without the web interface.
void start_web_server();
void stop_web_server();

// Appends text and a line end to file_name in the program directory; no time stamp.
void web_log_line(const std::string& text, const std::string& file_name);

namespace web {

// Limits of the HTTP facility. Every one is explicit so that idle or slow clients cannot hold
// more than their share.
struct WebServerOptions {
    std::string address = "0.0.0.0";
    uint16_t port = 8888;             // 0: any free port (tests)
    unsigned threads = 4;             // worker threads, each with its own event loop
    unsigned connection_limit = 512;  // all clients together
    unsigned per_ip_connection_limit = 64;
    unsigned connection_timeout_s = 30;    // idle time before a connection is closed
    size_t connection_memory = 64 * 1024;  // per connection: request line, headers, buffers
    unsigned listen_backlog = 128;
    // A request's headers must be complete within this time of the connection's start (or of
    // the end of the previous request on it), however slowly they trickle in.
    unsigned header_timeout_s = 10;
    // After header_timeout_s, an upload whose body arrives slower than this on average is
    // dropped (bytes per second; 0: no floor).
    unsigned body_min_rate = 1024;
    // When this many connections are open, each new one makes the oldest connection that has
    // not yet sent its headers give way, so that waiting clients cannot fill the table.
    unsigned evict_threshold = 480;
};

// Options from the cnf.ini settings (limits and time-outs of the web server).
WebServerOptions web_server_options_from_settings();

// Starts the server; on failure returns false with a message in error.
bool start_web_server_with(const WebServerOptions& options, std::string& error);
// Port the running server listens on, 0 when none runs.
uint16_t web_server_port();
// Connections dropped for late headers, crawling uploads or to make room, since start.
uint64_t web_dropped_connections();

}  // namespace web
}  // namespace velmord
