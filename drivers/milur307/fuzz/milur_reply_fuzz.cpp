// libFuzzer target: a Milur 307 reply of any bytes, checked and decoded for every tag of the list
// and read as a clock reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/milur307/milur_proto.h"
#include "drivers/milur307/milur_tags_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 600) return 0;  // the thread's reply buffer holds no more
    const int32_t len = static_cast<int32_t>(size);
    const auto& list = velmord::milur_tag_list();
    velmord::milur_session_ok(data, len);
    velmord::milur_clock_of_reply(data, len);
    for (int32_t n = 1; n <= velmord::TMilur305TagList::kHighest; ++n) {
        const auto& s = list.at(n);
        uint8_t req[8];
        velmord::milur_read_frame(req, size > 0 ? data[0] : 0, s.command, s.parameter_id);
        if (velmord::milur_read_reply_ok(data, len, req, s.length))
            velmord::milur_decode_value(data + velmord::kMilurDataOffset, s.parameter_id, s.length,
                                        s.energy, 0.01);
    }
    return 0;
}
