// Fuzz target for the OPC UA server's message handling: the input is what a client sends on
// one TCP connection (Hello, OpenSecureChannel, service requests...). It goes to a fresh
// server core, so the secure channel id and token id are 1 on every run; the seeds under
// corpus/opcua are recorded node-opcua sessions with their channel id set to 1, so they replay
// up to the first request that needs the (random) session token. The bytes arrive in two pieces, to
// exercise reassembly across reads, and the server's timers run once afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "opcua/stack/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ua::ServerConfig config;
    config.user = "operator";
    config.password = "fuzz-password";
    ua::ServerCore core(config);
    ua::Connection& c = core.open_connection();
    const uint64_t id = c.id();

    const size_t first = size / 2;
    c.receive(data, first);
    if (ua::Connection* again = core.connection(id); again && !again->closing()) {
        again->receive(data + first, size - first);
    }
    core.tick(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (core.connection(id)) core.close_connection(id);
    return 0;
}
