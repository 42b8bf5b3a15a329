// The SNMP driver's description for the driver table.
#include <iterator>

#include "drivers/snmp/snmp.h"

namespace velmord {

namespace {

TDeviceRecord read(const rapidjson::Value& entry) {
    auto dev = std::make_shared<TSnmpDevice>(snmp_prepare_device(snmp_read_params(entry)));
    std::string name = dev->params.Name_dev;
    return {std::move(name), std::move(dev)};
}

int32_t setup(int32_t dev_pos, const TDriverSection& dev) {
    return snmp_setup_device(dev_pos, dynamic_cast<const TSnmpDevice&>(dev));
}

}  // namespace

const TDriver& snmp_driver() {
    static const TDriver d = [] {
        TDriver t;
        t.name = "SNMP";
        t.folder = "snmp";
        t.drv_code = kDrvSnmp;
        t.read_params = read;
        t.setup_device = setup;
        t.poll_device = snmp_poll_device;
        t.secret_params.assign(std::begin(kSnmpSecretParams), std::end(kSnmpSecretParams));
        return t;
    }();
    return d;
}

}  // namespace velmord
