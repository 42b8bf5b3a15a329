#pragma once
// The two entry points every driver row has, built from the driver's own reader and set-up: the
// reader's record becomes the device's section, its Name_dev the device's group name.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "drivers/driver.h"

namespace velmord {

namespace driver_record_detail {

template <class Record>
const std::string& name_of(const Record& r) {
    if constexpr (requires { r.Name_dev; })
        return r.Name_dev;
    else
        return r.params.Name_dev;  // a prepared device that keeps its parameters
}

template <class F>
struct SetupRecord;
template <class Record>
struct SetupRecord<int32_t (*)(int32_t, const Record&)> {
    using type = Record;
};

}  // namespace driver_record_detail

// TDriver::read_params from Read(entry), which returns the driver's record by value.
template <auto Read>
TDeviceRecord read_device_record(const rapidjson::Value& entry) {
    using Record = std::decay_t<decltype(Read(entry))>;
    auto record = std::make_shared<Record>(Read(entry));
    std::string name = driver_record_detail::name_of(*record);
    return {std::move(name), std::move(record)};
}

// TDriver::setup_device from Setup(dev_pos, record), on the record read_device_record made.
template <auto Setup>
int32_t setup_device_record(int32_t dev_pos, const TDriverSection& section) {
    using Record = typename driver_record_detail::SetupRecord<decltype(Setup)>::type;
    return Setup(dev_pos, dynamic_cast<const Record&>(section));
}

}  // namespace velmord
