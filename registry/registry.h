#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/active_drivers.h"
#include "drivers/driver.h"

namespace velmord {

// What the registry walks and starts: the drivers (from the driver table) and the subsystems
// around them. An absent hook is skipped.
struct RegistryTable {
    DriverTable drivers;
    std::vector<void (*)()> before_walk;  // subsystem state reset before the walk
    void (*start_opcua_server)() = nullptr;
    void (*start_polling_threads)() = nullptr;
    void (*start_web_server)() = nullptr;
    void (*request_stop_polling_threads)() = nullptr;  // ask every thread to end
    void (*wait_polling_threads)() = nullptr;          // bounded wait for them to end
    void (*stop_opcua_server)() = nullptr;
    void (*stop_web_server)() = nullptr;
    void (*start_northbound)() = nullptr;  // after the polling threads, before the web server
    void (*stop_northbound)() = nullptr;   // first of all: its sessions end with a death notice
    // The change journal: opened after the walk (every tag exists), before any driver starts;
    // closed last, after every driver has stopped.
    void (*start_journal)() = nullptr;
    void (*stop_journal)() = nullptr;
};

// The table of the real program (defined where the program is put together).
const RegistryTable& default_registry_table();

bool start_devices();
void stop_devices();
bool start_devices(const RegistryTable& table);
void stop_devices(const RegistryTable& table);

}  // namespace velmord
