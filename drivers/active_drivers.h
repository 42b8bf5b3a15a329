#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "drivers/driver.h"

namespace velmord {

// Position in "devices" of the entry whose set-up is running, -1 outside the walk: lets the
// polling framework tag each attached device with its position without every driver passing it.
int32_t device_being_added();
// Set by the registry around the set-up of each entry.
void set_device_being_added(int32_t pos);

// The drivers of the running registry: set by start_devices (a copy of its table's drivers), read
// by the polling threads, the write-back and the web pages. Empty before the first start. Tests
// that run threads or pages without the registry set their own.
std::shared_ptr<const DriverTable> active_drivers();
void set_active_drivers(DriverTable drivers);

// True when the driver of the device entry named driver_name declares param_name secret.
// Parameters of an entry that no driver handles are judged by their name (passwords and keys).
bool is_secret_param(std::string_view driver_name, std::string_view param_name);

}  // namespace velmord
