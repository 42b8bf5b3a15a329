// The Mercury 200 driver's description for the driver table.
#include "drivers/driver_record.h"
#include "drivers/mercury200/merc200.h"
#include "drivers/meter_common/meter_common.h"

namespace velmord {

// The lambda runs once, at the first call, to fill a function-local static; every later call
// returns that same record.
const TDriver& merc200_driver() {
    static const TDriver d = [] {
        TDriver t;
        t.name = "Mercury_200";
        t.folder = "mercury200";
        t.drv_code = kDrvMercury200;
        t.read_params = read_device_record<merc200_read_params>;
        t.setup_device = setup_device_record<merc200_setup_device>;
        t.poll_device = merc200_poll_device;
        t.line_settings = meter_line_settings<TMerc200>;
        t.make_thread_data = merc200_make_thread_data;
        t.params = meter_line_param_specs();
        // Accepts 0 to 4294967295, the whole unsigned 32-bit range that merc200_address_bytes puts
        // into each frame.
        t.params.push_back({"Address", ParamKind::integer, 0, 4294967295LL});
        t.entry_problems = [](const rapidjson::Value& entry) {
            // Numbers are judged by TMerc200TagList::defined, so only 0 to 143 count as known
            // tags.
            return meter_tag_problems(entry, [](int32_t n) { return TMerc200TagList::defined(n); });
        };
        return t;
    }();
    return d;
}

}  // namespace velmord
