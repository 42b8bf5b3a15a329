// The driver table against the driver folders: every row has its folder with a README and a
// sample entry, and the registry takes every sample with the real drivers.
#include "drivers/driver_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config/registry.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "service/paths.h"
#include "web/pages.h"

namespace velmord {
namespace {

namespace fs = std::filesystem;

const fs::path kDriversDir = VELMORD_DRIVERS_DIR;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sample_of(const TDriver& d) {
    return read_file(kDriversDir / d.folder / "sample.json");
}

class DriverTableTest : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velmord-drivers-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        set_install_path((dir / "velmord").string());
        reset_settings();
        reset_data_model();
        reset_polling_state();
    }
    void TearDown() override {
        reset_polling_state();
        reset_data_model();
        set_active_drivers({});
        fs::remove_all(dir);
    }
};

TEST_F(DriverTableTest, RowsAreDistinctAndComplete) {
    std::set<std::string> names;
    std::set<int32_t> codes;
    ASSERT_FALSE(driver_table().empty());
    for (const TDriver& d : driver_table()) {
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(names.insert(d.name).second) << "name twice";
        if (d.drv_code != 0) {
            EXPECT_TRUE(codes.insert(d.drv_code).second) << "code twice";
        }
        EXPECT_NE(d.read_params, nullptr);
        EXPECT_NE(d.setup_device, nullptr);
        // A polled driver needs its code on the devices it attaches; a write-back needs it on
        // the tags it takes writes for.
        if (d.poll_device || d.write_back) {
            EXPECT_NE(d.drv_code, 0);
        }
        EXPECT_TRUE(fs::is_regular_file(kDriversDir / d.folder / "README.md"));
    }
    EXPECT_THROW(drivers_named({"Mercury_200", "no such driver"}), std::invalid_argument);
}

// Every sample entry is one its driver accepts, and the registry sets all of them up together:
// one group per entry, every tag inside its group.
TEST_F(DriverTableTest, RegistryTakesEverySampleEntry) {
    std::string cfg = "{\"devices\":[";
    for (size_t i = 0; i < driver_table().size(); ++i) {
        const TDriver& d = driver_table()[i];
        std::string sample = sample_of(d);
        ASSERT_FALSE(sample.empty()) << d.folder << "/sample.json";
        rapidjson::Document doc;
        ASSERT_FALSE(doc.Parse(sample.c_str()).HasParseError()) << d.folder;
        EXPECT_EQ(json_as_text(json_member(doc, "Driver_Name")), d.name);
        TDeviceRecord rec = d.read_params(doc);
        EXPECT_FALSE(rec.Name_dev.empty()) << d.name;
        cfg += (i ? "," : "") + sample;
    }
    cfg += "],\"Conf\":{}}";
    ASSERT_FALSE(settings().Config_root.Parse(cfg.c_str()).HasParseError());

    RegistryTable t;
    t.drivers = driver_table();
    t.before_walk.push_back(reset_polling_state);
    ASSERT_TRUE(start_devices(t));
    const DataModel& m = data_model();
    ASSERT_EQ(m.count_devices, static_cast<int32_t>(driver_table().size()));
    for (int32_t i = 0; i < m.count_devices; ++i) {
        const auto& g = m.All_groups_OPC_UA[static_cast<size_t>(i)];
        SCOPED_TRACE(driver_table()[static_cast<size_t>(i)].name);
        EXPECT_EQ(g.Group_id, 80000 + i);
        EXPECT_FALSE(g.Name.empty());
        EXPECT_GT(g.Tag_count, 0);
        int32_t tags = 0;
        for (int32_t n = 1; n <= m.count_tags; ++n)
            if (m.All_tags_of_opc[static_cast<size_t>(n)].Dev_pos == static_cast<uint64_t>(i))
                ++tags;
        EXPECT_EQ(tags, g.Tag_count);
    }
    EXPECT_EQ(read_file(dir / "log_service.txt"), "");
    stop_devices(t);

    // The configuration page shows no value of a parameter the driver declares secret.
    const std::string page = web::config_page("/config.php");
    for (const TDriver& d : driver_table()) {
        rapidjson::Document doc;
        doc.Parse(sample_of(d).c_str());
        for (const auto& p : json_member(doc, "Params")->GetArray()) {
            const std::string name = json_as_text(json_member(p, "Name"));
            const std::string value = json_as_text(json_member(p, "Value"));
            const bool secret = is_secret_param(d.name, name);
            EXPECT_EQ(page.find("<td>" + value + "</td>") == std::string::npos, secret)
                << d.name << " " << name;
        }
    }
}

}  // namespace
}  // namespace velmord
