// The Modbus driver's description for the driver table.
#include "drivers/driver_record.h"
#include "drivers/modbus/modbus.h"

namespace velmord {

namespace {

// The serial speed and parity of an RTU device, for the line's thread at start.
bool line_settings(const Tdev_pollig_th& dev, int32_t& baud, std::string& parity) {
    // dev.section<TModbusDevice>() gives null when the device has no Modbus section. That case,
    // and a device in TCP mode (params.rtu false), return false and leave baud and parity
    // unchanged, so callers may read them only after a true result.
    const auto* d = dev.section<TModbusDevice>();
    if (d == nullptr || !d->params.rtu) return false;
    baud = d->params.Baud;
    parity = d->params.Parity;
    return true;
}

}  // namespace

const TDriver& modbus_driver() {
    // A function-local static set up by a lambda that is called at once. The table is built on the
    // first call only, and every later call returns a reference to that same object.
    static const TDriver d = [] {
        TDriver t;
        t.name = "modbus";
        t.folder = "modbus";
        t.drv_code = kDrvModbus;
        t.before_walk = modbus_reset_devices;
        t.read_params = read_device_record<modbus_read_params>;
        t.setup_device = setup_device_record<modbus_setup_device>;
        t.poll_device = modbus_poll_device;
        t.line_settings = line_settings;
        t.make_thread_data = modbus_make_thread_data;
        t.stop = modbus_stop;
        t.write_back_async = modbus_write_back_async;
        // These names match the fields the tests read back from modbus_read_params (Port, Unit_id,
        // Baud, Parity, Stop_bits, Timeout, Interval, Max_gap). Baud and Parity are the two that
        // line_settings above copies out for RTU lines.
        t.params = {
            {"Name_dev", ParamKind::text},
            {"Mode", ParamKind::text},
            {"IP_addr", ParamKind::text},
            {"Port", ParamKind::integer, 1, 65535},
            {"Unit_id", ParamKind::integer, 0, 255},
            {"Com_port", ParamKind::text},
            {"Baud", ParamKind::integer, 50, 4000000},
            {"Parity", ParamKind::text},
            {"Stop_bits", ParamKind::integer, 1, 2},
            {"Timeout", ParamKind::integer, 1, 60000},
            {"Interval", ParamKind::integer, 0, 86400},
            {"Max_gap", ParamKind::integer, 0, 2000},
        };
        t.entry_problems = modbus_entry_problems;
        return t;
    }();
    return d;
}

}  // namespace velmord
