/*
 * Builds the group table from the "devices" array of the loaded configuration and starts, then
 * stops, the subsystems named in a RegistryTable. start_devices clears the running flag and runs
 * the before_walk hooks. It then hands each entry whose Driver_Name matches a driver row to that
 * row's add_device, and records the returned name and tag count in the group slot at the entry's
 * position. Entries with an unknown driver are skipped silently; those with a malformed shape or a
 * throwing set-up are skipped with a service log line, so one bad entry does not stop the start.
 * The subsystem hooks then run in a fixed order, and stop_devices shuts them down in its own
 * order.
 */
#include "config/registry.h"

#include <cstring>
#include <exception>

#include "config/settings.h"
#include "config/tags.h"
#include "opcua/publish/translit.h"
#include "service/log.h"

namespace velmord {

namespace {

// One line in log_service.txt naming the entry's position in the devices array and why it was left
// out.
void log_skipped(size_t pos, const std::string& why) {
    append_log_line(service_log_stamp(std::chrono::system_clock::now()) + " devices[" +
                        std::to_string(pos) + "]: " + why + "; device skipped",
                    "log_service.txt");
}

// A malformed entry would otherwise end every service start, and the watchdog would restart it
// forever without the web server ever coming up to take a fixed file.
const char* entry_fault(const rapidjson::Value& entry) {
    if (!entry.IsObject()) return "entry is not an object";
    // Absent members pass; only a present member of the wrong kind is a fault.
    if (const auto* p = json_member(entry, "Params"); p != nullptr && !p->IsArray())
        return "\"Params\" is not an array";
    if (const auto* t = json_member(entry, "tags"); t != nullptr && !t->IsArray())
        return "\"tags\" is not an array";
    return nullptr;
}

}  // namespace

bool start_devices(const RegistryTable& table) {
    auto& m = data_model();
    // Pollers stay marked as stopped through the whole set-up and are set true only after the
    // polling threads are started.
    m.Pollers_running = false;
    for (auto* f : table.before_walk) f();

    m.count_tags = 0;
    // Tag numbers start at 1, so element 0 is never a tag; register_tag keeps count_tags + 3
    // elements, and these three match a table with no tags.
    m.All_tags_of_opc.assign(3, TAll_tags_of_opc{});

    const rapidjson::Value* devices = json_member(settings().Config_root, "devices");
    // A non-array "devices" is treated like an absent one: n becomes 0 and no groups are made, but
    // the subsystems below still start.
    if (devices != nullptr && !devices->IsArray()) {
        append_log_line(service_log_stamp(std::chrono::system_clock::now()) +
                            " \"devices\" is not an array; running with no devices",
                        "log_service.txt");
        devices = nullptr;
    }
    size_t n = devices ? devices->Size() : 0;
    m.count_devices = static_cast<int32_t>(n);
    // One group slot per entry, skipped ones included, so a group's index equals its entry's
    // position; a skipped entry's slot keeps its empty default.
    m.All_groups_OPC_UA.assign(n, TAll_groups_OPC_UA{});

    for (size_t i = 0; i < n; ++i) {
        const rapidjson::Value& entry = (*devices)[static_cast<rapidjson::SizeType>(i)];
        // A non-text Driver_Name becomes its JSON text through json_as_text, so the number 5
        // becomes "5" and matches only a row named so.
        std::string driver = json_member(entry, "Driver_Name")
                                 ? json_as_text(json_member(entry, "Driver_Name"))
                                 : std::string();
        const DriverRow* row = nullptr;
        for (const auto& r : table.drivers) {
            if (driver == r.driver_name) {
                row = &r;
                break;
            }
        }
        // A missing or unknown driver skips the entry without a log line, before the shape check.
        if (row == nullptr) continue;
        if (const char* fault = entry_fault(entry)) {
            log_skipped(i, fault);
            continue;
        }
        DeviceAdded added;
        try {
            // Whatever add_device changed before throwing is not undone here; only the group slot
            // stays empty.
            added = row->add_device(static_cast<int32_t>(i), entry);
        } catch (const std::exception& e) {
            log_skipped(i, std::string("set-up failed: ") + e.what());
            continue;
        }
        auto& g = m.All_groups_OPC_UA[i];
        g.Name = translit_name(added.name_dev);
        // Group ids are 80000 plus the entry position: the entry at position 2 gets 80002 whether
        // or not earlier entries were skipped.
        g.Group_id = 80000 + static_cast<int32_t>(i);
        g.Tag_count = added.tag_count;
    }

    if (table.start_opcua_clients) table.start_opcua_clients();
    if (table.start_opcua_server) table.start_opcua_server();
    if (table.start_polling_threads) table.start_polling_threads();
    m.Pollers_running = true;
    if (table.start_web_server) table.start_web_server();
    // Always returns true; the failures above only skip devices.
    return true;
}

void stop_devices(const RegistryTable& table) {
    auto& m = data_model();
    m.Pollers_running = false;
    // The running flag is cleared before the threads are asked to end, and the OPC UA server stops
    // before the wait for them.
    if (table.request_stop_polling_threads) table.request_stop_polling_threads();
    if (table.stop_opcua_server) table.stop_opcua_server();
    // Tags_lock lives as long as the process; the threads that could still take it are given
    // a bounded time to leave their pass first.
    if (table.wait_polling_threads) table.wait_polling_threads();
    // Web server, OPC UA clients and MQTT clients stop only after the bounded wait for the polling
    // threads.
    if (table.stop_web_server) table.stop_web_server();
    if (table.stop_opcua_clients) table.stop_opcua_clients();
    if (table.stop_mqtt_clients) table.stop_mqtt_clients();
}

}  // namespace velmord
