// The driver table: one row per driver, in the order the registry starts and stops their own
// threads or clients (the OPC UA client before MQTT). Adding a driver is its folder plus one row
// here; see drivers/README.md.
#include "registry/driver_table.h"

#include <stdexcept>
#include <string>

#include "drivers/mercury200/merc200.h"
#include "drivers/milur307/milur.h"
#include "drivers/modbus/modbus.h"
#include "drivers/mqtt/mqtt.h"
#include "drivers/opcua_client/opcua_client.h"
#include "drivers/ping/ping.h"
#include "drivers/snmp/snmp.h"

namespace velmord {

const DriverTable& driver_table() {
    // clang-format off
    static const DriverTable table = {
        merc200_driver(),
        milur_driver(),
        modbus_driver(),
        ping_driver(),
        snmp_driver(),
        opcua_client_driver(),
        mqtt_driver(),
    };
    // clang-format on
    return table;
}

DriverTable drivers_named(std::initializer_list<std::string_view> names) {
    DriverTable out;
    for (auto name : names) {
        const TDriver* d = driver_by_name(driver_table(), name);
        if (d == nullptr) throw std::invalid_argument("no driver named " + std::string(name));
        out.push_back(*d);
    }
    return out;
}

}  // namespace velmord
