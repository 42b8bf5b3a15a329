/*
 * Owns the single tag and group tables and the operations on them: resetting, registering tags,
 * storing readings and copying tags out. register_tag numbers tags from 1 and grows the tag vector
 * as it goes. store_tag_value expects its caller to hold Tags_lock, while the snapshot functions
 * take the lock themselves, so each copy is consistent with concurrent stores.
 */
#include "config/tags.h"

#include <cmath>

namespace velmord {

DataModel& data_model() {
    static DataModel m;
    return m;
}

void reset_data_model() {
    auto& m = data_model();
    // Taken so that a reset cannot clear the tables during a snapshot.
    std::lock_guard<std::mutex> lock(m.Tags_lock);
    m.All_tags_of_opc.clear();
    m.count_tags = 0;
    m.All_groups_OPC_UA.clear();
    m.count_devices = 0;
    m.Pollers_running = false;
}

int32_t var_type_of(int32_t ua_type) {
    switch (ua_type) {
        case kUaBoolean:
            return 11;
        case kUaInt32:
            return 3;
        case kUaUInt32:
            return 19;
        case kUaUInt64:
            return 21;
        case kUaDouble:
            return 5;
        case kUaString:
            return 8;
        // Any code not listed gives 0.
        default:
            return 0;
    }
}

int32_t register_tag(uint64_t dev_pos, uint64_t tag_pos, const std::string& name,
                     const std::string& comment, int32_t ua_type, const TagExtras& extras) {
    auto& m = data_model();
    m.count_tags += 1;
    // Grow in steps; only the first count_tags + 3 elements are ever in use, and the two after
    // the last tag stay all-zero.
    m.All_tags_of_opc.resize(static_cast<size_t>(m.count_tags) + 3);
    auto& t = m.All_tags_of_opc[static_cast<size_t>(m.count_tags)];
    // Cleared first, so the fields the arguments do not set, such as Value and Quality, start from
    // their defaults whatever the slot held.
    t = TAll_tags_of_opc{};
    t.Name = name;
    t.Comment = comment;
    t.Dev_pos = dev_pos;
    t.Tag_pos = tag_pos;
    t.UA_type = static_cast<uint64_t>(ua_type);
    t.Var_type = var_type_of(ua_type);
    t.Changed = false;
    t.Mode_code = extras.Mode_code;
    t.Drv_code = extras.Drv_code;
    t.Mqtt_dev_no = extras.Mqtt_dev_no;
    t.Ua_cli_no = extras.Ua_cli_no;
    // Otherwise Quality stays kQualityGood from the reset above.
    if (extras.starts_bad) t.Quality = kQualityBad;
    return m.count_tags;
}

void store_tag_value(bool failed, int32_t tag_no, double value,
                     std::chrono::system_clock::time_point time) {
    auto& m = data_model();
    // Out-of-range numbers, 0 included, are ignored without notice.
    if (!tag_no_valid(tag_no)) return;
    store_reading(m.All_tags_of_opc[static_cast<size_t>(tag_no)], failed, value, time);
}

TAll_tags_of_opc snapshot_tag(int32_t tag_no) {
    auto& m = data_model();
    std::lock_guard<std::mutex> lock(m.Tags_lock);
    // Checked under the lock, so count_tags is read together with the copy.
    if (!tag_no_valid(tag_no)) return {};
    return m.All_tags_of_opc[static_cast<size_t>(tag_no)];
}

std::vector<TAll_tags_of_opc> snapshot_tags(int32_t first, int32_t last) {
    auto& m = data_model();
    std::vector<TAll_tags_of_opc> out;
    std::lock_guard<std::mutex> lock(m.Tags_lock);
    // The range is clipped to 1..count_tags, and it is empty when first > last after clipping. For
    // example, first 5 and last 99 with 7 tags copies tags 5 to 7.
    if (first < 1) first = 1;
    if (last > m.count_tags) last = m.count_tags;
    if (last >= first) out.reserve(static_cast<size_t>(last - first + 1));
    for (int32_t i = first; i <= last; ++i)
        out.push_back(m.All_tags_of_opc[static_cast<size_t>(i)]);
    return out;
}

}  // namespace velmord
