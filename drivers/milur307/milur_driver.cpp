// The Milur 307 driver's description for the driver table.
#include "drivers/driver_record.h"
#include "drivers/meter_common/meter_common.h"
#include "drivers/milur307/milur.h"

namespace velmord {

namespace {

// Binds the Milur driver code so the record adapter can call setup with just position and
// parameters.
int32_t setup(int32_t dev_pos, const TMilur& params) {
    return milur_setup_device(dev_pos, kDrvMilur307, params);
}

}  // namespace

const TDriver& milur_driver() {
    // Built on the first call by a function-local static and returned by reference afterwards.
    static const TDriver d = [] {
        TDriver t;
        t.name = "Milur_307";
        t.folder = "milur307";
        t.drv_code = kDrvMilur307;
        t.read_params = read_device_record<milur_read_params>;
        t.setup_device = setup_device_record<setup>;
        t.poll_device = milur_poll_device;
        t.line_settings = meter_line_settings<TMilur>;
        t.make_thread_data = make_meter_thread_tags<TMilur305TagList>;
        // The password is listed as secret, apart from the ordinary parameter specs.
        t.secret_params = {"password"};
        t.params = meter_line_param_specs();
        // The 0..255 range matches the single byte that milur_read_params keeps.
        t.params.push_back({"Address", ParamKind::integer, 0, 255});
        t.params.push_back({"password", ParamKind::text});
        t.params.push_back({"razmernost_energy", ParamKind::text});
        t.params.push_back({"access", ParamKind::text});
        // Reports tag numbers in an entry that TMilur305TagList::defined rejects, the same test
        // that milur_read_params applies.
        t.entry_problems = [](const rapidjson::Value& entry) {
            return meter_tag_problems(entry,
                                      [](int32_t n) { return TMilur305TagList::defined(n); });
        };
        return t;
    }();
    return d;
}

}  // namespace velmord
