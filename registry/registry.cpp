#include "registry/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/log.h"
#include "base/metrics.h"
#include "base/translit.h"
#include "config/settings.h"
#include "config/tags.h"

namespace velmord {

namespace {

void log_skipped(size_t pos, const std::string& why) {
    service_log_line(5, "devices[" + std::to_string(pos) + "]: " + why + "; device skipped");
}

// A malformed entry would otherwise end every service start, and the watchdog would restart it
// forever without the web server ever coming up to take a fixed file.
const char* entry_fault(const rapidjson::Value& entry) {
    if (!entry.IsObject()) return "entry is not an object";
    if (const auto* p = json_member(entry, "Params"); p != nullptr && !p->IsArray())
        return "\"Params\" is not an array";
    if (const auto* t = json_member(entry, "tags"); t != nullptr && !t->IsArray())
        return "\"tags\" is not an array";
    return nullptr;
}

// Drops the tags registered after the first `keep` ones.
void drop_tags_after(int32_t keep) {
    auto& m = data_model();
    m.count_tags = keep;
    m.All_tags_of_opc.resize(static_cast<size_t>(keep) + 3);
    m.All_tags_of_opc[static_cast<size_t>(keep) + 1] = TAll_tags_of_opc{};
    m.All_tags_of_opc[static_cast<size_t>(keep) + 2] = TAll_tags_of_opc{};
}

// Sets up one entry; false when it was skipped (and logged).
bool add_device(const TDriver& drv, size_t pos, const rapidjson::Value& entry) {
    if (const char* fault = entry_fault(entry)) {
        log_skipped(pos, fault);
        return false;
    }
    TDeviceRecord rec;
    try {
        rec = drv.read_params(entry);
        if (!rec.params) throw DeviceRefused("no parameters");
    } catch (const std::exception& e) {
        log_skipped(pos, std::string(drv.name) + " entry refused: " + e.what());
        return false;
    }
    const int32_t tags_before = data_model().count_tags;
    int32_t tag_count = 0;
    try {
        tag_count = drv.setup_device(static_cast<int32_t>(pos), *rec.params);
    } catch (const std::exception& e) {
        // A device is registered whole or not at all: its tags would otherwise appear without
        // their folder.
        drop_tags_after(tags_before);
        log_skipped(pos, std::string(drv.name) + " set-up failed: " + e.what());
        return false;
    }
    auto& g = data_model().All_groups_OPC_UA[pos];
    g.Name = translit_name(rec.Name_dev);
    g.Group_id = 80000 + static_cast<int32_t>(pos);
    g.Tag_count = tag_count;
    return true;
}

}  // namespace

bool start_devices(const RegistryTable& table) {
    auto& m = data_model();
    m.Pollers_running = false;
    set_active_drivers(table.drivers);
    for (auto* f : table.before_walk) f();
    for (const auto& d : table.drivers)
        if (d.before_walk) d.before_walk();

    m.count_tags = 0;
    m.All_tags_of_opc.assign(3, TAll_tags_of_opc{});

    const rapidjson::Value* devices = json_member(settings().Config_root, "devices");
    if (devices != nullptr && !devices->IsArray()) {
        service_log_line(5, "\"devices\" is not an array; running with no devices");
        devices = nullptr;
    }
    size_t n = devices ? devices->Size() : 0;
    m.count_devices = static_cast<int32_t>(n);
    m.All_groups_OPC_UA.assign(n, TAll_groups_OPC_UA{});
    prepare_device_stats(n);

    for (size_t i = 0; i < n; ++i) {
        const rapidjson::Value& entry = (*devices)[static_cast<rapidjson::SizeType>(i)];
        const rapidjson::Value* name =
            entry.IsObject() ? json_member(entry, "Driver_Name") : nullptr;
        const std::string driver = name ? json_as_text(name) : std::string();
        const TDriver* drv = driver_by_name(table.drivers, driver);
        if (drv == nullptr || drv->read_params == nullptr || drv->setup_device == nullptr) {
            // The position and group identifiers of the following entries stay as they are.
            log_skipped(i, name ? "no driver \"" + driver + "\"" : "no \"Driver_Name\"");
            continue;
        }
        set_device_being_added(static_cast<int32_t>(i));
        add_device(*drv, i, entry);
        set_device_being_added(-1);
    }

    if (table.start_journal) table.start_journal();
    for (const auto& d : table.drivers)
        if (d.start && d.start_at == DriverStart::before_opcua_server) d.start();
    if (table.start_opcua_server) table.start_opcua_server();
    // Reports count from here on: every tag and the server's variables exist. Set before the
    // threads start, or a quick first pass (one SNMP request, one ping) is dropped and its tags
    // wait a whole interval for their first value.
    m.Pollers_running = true;
    if (table.start_polling_threads) table.start_polling_threads();
    for (const auto& d : table.drivers)
        if (d.start && d.start_at == DriverStart::after_polling_threads) d.start();
    if (table.start_northbound) table.start_northbound();
    if (table.start_web_server) table.start_web_server();
    return true;
}

void stop_devices(const RegistryTable& table) {
    auto& m = data_model();
    if (table.stop_northbound) table.stop_northbound();
    m.Pollers_running = false;
    if (table.request_stop_polling_threads) table.request_stop_polling_threads();
    if (table.stop_opcua_server) table.stop_opcua_server();
    // Tags_lock lives as long as the process; the threads that could still take it are given
    // a bounded time to leave their pass first.
    if (table.wait_polling_threads) table.wait_polling_threads();
    if (table.stop_web_server) table.stop_web_server();
    for (const auto& d : table.drivers)
        if (d.stop) d.stop();
    if (table.stop_journal) table.stop_journal();
}

}  // namespace velmord
