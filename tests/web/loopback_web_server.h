#pragma once
// The web server of the tests: on 127.0.0.1 and a port the kernel picks.
#include <string>

#include "web/web_server.h"

namespace webtest {

// The port it listens on, or 0 with `error` set.
inline unsigned start_loopback_web_server(std::string& error) {
    velmord::web::WebServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    if (!velmord::web::start_web_server_with(o, error)) return 0;
    return velmord::web::web_server_port();
}

}  // namespace webtest
