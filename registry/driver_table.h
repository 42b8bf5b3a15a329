#pragma once
// The drivers of the program. Tests, fuzz targets and benchmarks select from the same table.
#include <initializer_list>
#include <string_view>

#include "drivers/driver.h"

namespace velmord {

// Every driver, in the order the registry starts and stops them.
const DriverTable& driver_table();

// The named drivers of the table, in the order given; a name the table lacks throws
// std::invalid_argument (a test that selects a driver that is gone fails loudly).
DriverTable drivers_named(std::initializer_list<std::string_view> names);

}  // namespace velmord
