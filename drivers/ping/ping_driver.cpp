// The ping driver's description for the driver table.
#include "drivers/ping/ping.h"

namespace velmord {

namespace {

TDeviceRecord read(const rapidjson::Value& entry) {
    auto params = std::make_shared<TPing_poll>(ping_read_params(entry));
    std::string name = params->Name_dev;
    return {std::move(name), std::move(params)};
}

int32_t setup(int32_t dev_pos, const TDriverSection& params) {
    return ping_setup_device(dev_pos, dynamic_cast<const TPing_poll&>(params));
}

}  // namespace

const TDriver& ping_driver() {
    static const TDriver d = [] {
        TDriver t;
        t.name = "ping";
        t.folder = "ping";
        t.drv_code = kDrvPing;
        t.read_params = read;
        t.setup_device = setup;
        t.poll_device = ping_poll_device;
        return t;
    }();
    return d;
}

}  // namespace velmord
