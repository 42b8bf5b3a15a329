// The program's registry table: the drivers of the driver table and the subsystems that the
// registry starts and stops around them.
#include "config/registry.h"
#include "drivers/driver_table.h"
#include "drivers/line/polling_thread.h"
#include "northbound/northbound.h"
#include "opcua/publish/publish.h"
#include "web/web_server.h"

namespace velmord {

namespace {

void stop_opcua_server_hook() {
    stop_opcua_server();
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
    t.start_northbound = northbound::start_northbound;
    t.stop_northbound = northbound::stop_northbound;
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
