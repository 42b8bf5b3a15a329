#pragma once
#include <atomic>

namespace velmord {

// State of the service role's main loop.
struct ServiceState {
    std::atomic<bool> Service_running{false};
    // Set by the web interface after an upload of "cnf.ini"; the main loop ends within a tick.
    std::atomic<bool> Reconfigure_request{false};
};

ServiceState& service_state();

}  // namespace velmord
