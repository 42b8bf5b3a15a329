#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmord {

// What a driver's set-up reports back to the registry for the group table.
struct DeviceAdded {
    std::string name_dev;   // the device's "Name_dev" parameter
    int32_t tag_count = 0;  // tags the device holds
};

// Reads the entry's parameters (each entry starts from the driver's defaults), registers the
// device's tags and, for polled drivers, attaches the device to a polling thread.
using AddDeviceFn = DeviceAdded (*)(int32_t dev_pos, const rapidjson::Value& entry);

struct DriverRow {
    const char* driver_name;  // compared exactly with "Driver_Name"
    AddDeviceFn add_device;
};

// The one place that names the drivers and the subsystems the registry starts and stops.
// An absent hook is skipped.
struct RegistryTable {
    std::vector<DriverRow> drivers;
    std::vector<void (*)()> before_walk;  // reset device counters, build tag lists
    void (*start_opcua_clients)() = nullptr;
    void (*start_opcua_server)() = nullptr;
    void (*start_polling_threads)() = nullptr;
    void (*start_web_server)() = nullptr;
    void (*request_stop_polling_threads)() = nullptr;  // ask every thread to end
    void (*wait_polling_threads)() = nullptr;          // bounded wait for them to end
    void (*stop_opcua_server)() = nullptr;
    void (*stop_web_server)() = nullptr;
    void (*stop_opcua_clients)() = nullptr;
    void (*stop_mqtt_clients)() = nullptr;
};

// The table of the real program (defined where the program is put together).
const RegistryTable& default_registry_table();

bool start_devices();
void stop_devices();
bool start_devices(const RegistryTable& table);
void stop_devices(const RegistryTable& table);

}  // namespace velmord
