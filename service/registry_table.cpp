// The program's registry table: the drivers of the driver table and the subsystems that the
// registry starts and stops around them.
#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "history/history.h"
#include "journal/journal.h"
#include "northbound/journal_source.h"
#include "northbound/northbound.h"
#include "opcua/publish/publish.h"
#include "registry/driver_table.h"
#include "registry/registry.h"
#include "web/web_server.h"

namespace velmord {

namespace {

void stop_opcua_server_hook() {
    stop_opcua_server();
}

// Opens the journal in the program directory and names every tag by its device folder and
// its own name, so that its history follows it when the configuration is reordered.
void start_journal_hook() {
    if (!journal::start_journal(paths().Program_dir, settings().Journal)) {
        history::set_backend(nullptr);
        return;
    }
    const auto& m = data_model();
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(m.count_tags));
    for (int32_t t = 1; t <= m.count_tags; ++t) {
        const auto& tag = m.All_tags_of_opc[static_cast<size_t>(t)];
        std::string folder;
        if (tag.Dev_pos < m.All_groups_OPC_UA.size()) folder = m.All_groups_OPC_UA[tag.Dev_pos].Name;
        keys.push_back(journal::tag_key(folder, tag.Name));
    }
    journal::bind_tags(keys);
    // History is read from the journal by the OPC UA server and the pages started after it.
    history::bind_journal(settings().Journal.retention_days);
}

void stop_journal_hook() {
    history::set_backend(nullptr);
    journal::stop_journal();
}

// The northbound connections read the change journal through cursors of their own; their
// commands are written to devices as OPC UA writes are.
void start_northbound_hook() {
    northbound::Wiring w;
    w.source = northbound::journal_source;
    w.writer = write_tag;
    northbound::set_wiring(std::move(w));
    northbound::start_northbound();
}

RegistryTable make_table() {
    RegistryTable t;
    t.drivers = driver_table();
    t.before_walk.push_back(reset_polling_state);
    t.start_polling_threads = start_polling_threads;
    t.request_stop_polling_threads = request_stop_polling_threads;
    t.wait_polling_threads = wait_polling_threads;
    t.start_opcua_server = start_opcua_server;
    t.stop_opcua_server = stop_opcua_server_hook;
    t.start_web_server = start_web_server;
    t.stop_web_server = stop_web_server;
    t.start_northbound = start_northbound_hook;
    t.stop_northbound = northbound::stop_northbound;
    t.start_journal = start_journal_hook;
    t.stop_journal = stop_journal_hook;
    return t;
}

}  // namespace

const RegistryTable& default_registry_table() {
    static const RegistryTable table = make_table();
    return table;
}

bool start_devices() {
    return start_devices(default_registry_table());
}
void stop_devices() {
    stop_devices(default_registry_table());
}

}  // namespace velmord
