// meter_sim: emulates Mercury 200 and Milur 307 meters on a pseudo-terminal or a TCP port.
//
//   meter_sim CONFIG.json [--seconds N]
//
// Prints "PTY <slave path>" or "TCP <port>" on its first output line once the line is open, then
// serves until SIGTERM/SIGINT, "quit" on standard input, or N seconds (default: one hour).
// Standard input also takes "set <meter index> <misbehave JSON object>" to change a meter's
// misbehaviour while running (e.g. set 0 {"no_reply": true}).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "sim/sim_core.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

void control_loop(velmord::sim::SimServer& server) {
    std::string pending;
    while (!g_stop) {
        pollfd p{0, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r <= 0) continue;
        char buf[512];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return;  // no control input: keep serving
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "quit") {
                g_stop = true;
                return;
            }
            if (line.rfind("set ", 0) == 0) {
                std::istringstream in(line.substr(4));
                size_t index = 0;
                in >> index;
                std::string json;
                std::getline(in, json);
                rapidjson::Document doc;
                doc.Parse(json.c_str());
                try {
                    if (doc.HasParseError()) throw std::runtime_error("bad JSON");
                    server.set_misbehaviour(
                        index, velmord::sim::parse_misbehaviour(doc, server.misbehaviour(index)));
                    std::printf("OK\n");
                } catch (const std::exception& e) {
                    std::printf("ERROR %s\n", e.what());
                }
                std::fflush(stdout);
            }
        }
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: %s CONFIG.json [--seconds N]\nmeter kinds:", argv[0]);
        for (const auto& k : velmord::sim::sim_meter_kinds())
            std::fprintf(stderr, " %s", k.c_str());
        std::fprintf(stderr, "\n");
        return argc < 2 ? 2 : 0;
    }
    long seconds = 3600;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtol(argv[i + 1], nullptr, 10);

    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "meter_sim: cannot read %s\n", argv[1]);
        return 2;
    }
    std::stringstream text;
    text << f.rdbuf();

    velmord::sim::SimServer server;
    std::string endpoint;
    try {
        server.configure(text.str());
        endpoint = server.open_line();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "meter_sim: %s\n", e.what());
        return 1;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("%s %s\n", server.line().kind == "tcp" ? "TCP" : "PTY", endpoint.c_str());
    std::fflush(stdout);

    std::thread control(control_loop, std::ref(server));
    std::thread timer([seconds] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!g_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_stop = true;
    });
    server.serve(g_stop);
    g_stop = true;
    timer.join();
    control.join();
    for (size_t i = 0; i < server.meter_count(); ++i)
        std::fprintf(stderr, "meter %zu: %llu requests\n", i,
                     static_cast<unsigned long long>(server.requests(i)));
    return 0;
}
