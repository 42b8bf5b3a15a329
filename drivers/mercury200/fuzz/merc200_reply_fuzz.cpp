// libFuzzer target: a Mercury 200 reply of any bytes, decoded by every reply kind, with and
// without an echoed request in front.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "drivers/mercury200/merc200_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto& list = velmord::merc200_tag_list();
    for (int32_t n = 0; n <= velmord::TMerc200TagList::kHighest; ++n) {
        const auto& def = list.at(n);
        std::string reply = input;
        velmord::strip_echo(velmord::merc200_tag_read_frame(170, def), reply);
        std::array<double, 5> group{};
        velmord::merc200_decode(reply, def.reply_kind, group);
    }
    return 0;
}
