#pragma once
// The northbound publisher: one MQTT connection (own thread) per "Northbound" entry of
// config_server.cfg, publishing every tag change from the change journal as a Sparkplug B edge
// node or as JSON, with store-and-forward through the journal's durable cursors.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "northbound/session.h"

namespace velmord::northbound {

// What the program hands the publisher: the journal cursor of a connection ("northbound.<n>";
// null when the journal is not running) and the write path for commands.
struct Wiring {
    std::function<std::unique_ptr<ChangeSource>(const std::string& cursor_name)> source;
    TagWriter writer;
};
void set_wiring(Wiring wiring);

// Reads the settings from the loaded configuration and starts one thread per connection.
// Call after the tag table is complete and the journal is running.
void start_northbound();
// Ends every connection (Sparkplug: NDEATH first) and waits for the threads.
void stop_northbound();

struct ConnectionStatus {
    int index = 0;
    std::string format;     // "sparkplug_b" or "json"
    std::string edge_node;  // group/edge node id (Sparkplug), prefix/edge node id (JSON)
    std::string state;      // "no journal", "connecting", "waiting for host", "online", "offline"
    std::string broker;     // the URL in use or last tried
    uint64_t backlog = 0;   // changes not yet acknowledged by a broker
    double oldest_unsent_s = 0;  // age of the oldest of them, seconds
    uint64_t published = 0;      // changes published since start
    uint64_t connects = 0;       // sessions established since start
    std::string last_error;
};
std::vector<ConnectionStatus> status();

}  // namespace velmord::northbound
