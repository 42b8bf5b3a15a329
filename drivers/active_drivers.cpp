/*
 * Holds the driver table of the running registry as a shared pointer to an immutable table behind
 * a mutex. set_active_drivers swaps in a new table, and each reader takes its own reference, so a
 * reader keeps its table alive after a later swap. It also holds the position of the entry being
 * set up, and judges secret parameters from the driver's list plus a name rule.
 */
#include "drivers/active_drivers.h"
#include "base/ascii.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

namespace velmord {

namespace {

int32_t adding_dev_pos = -1;  // main thread only

struct ActiveDrivers {
    std::mutex mutex;
    std::shared_ptr<const DriverTable> table = std::make_shared<const DriverTable>();
};

ActiveDrivers& active() {
    static ActiveDrivers* a = new ActiveDrivers;  // outlives threads still ending at exit
    return *a;
}

}  // namespace

int32_t device_being_added() {
    return adding_dev_pos;
}

void set_device_being_added(int32_t pos) {
    adding_dev_pos = pos;
}

std::shared_ptr<const DriverTable> active_drivers() {
    auto& a = active();
    std::lock_guard<std::mutex> g(a.mutex);
    return a.table;
}

void set_active_drivers(DriverTable drivers) {
    auto table = std::make_shared<const DriverTable>(std::move(drivers));
    auto& a = active();
    std::lock_guard<std::mutex> g(a.mutex);
    a.table = std::move(table);
}

bool is_secret_param(std::string_view driver_name, std::string_view param_name) {
    // Both sides are lowercased, so driver-declared names match in any ASCII case.
    const std::string name = ascii_lower(param_name);
    if (auto table = active_drivers()) {
        if (const TDriver* d = driver_by_name(*table, driver_name)) {
            for (auto s : d->secret_params)
                if (ascii_lower(s) == name) return true;
        }
    }
    // Whatever the driver, a value named like a password or a key is never shown.
    return name.find("pass") != std::string::npos || name.find("key") != std::string::npos;
}

}  // namespace velmord
