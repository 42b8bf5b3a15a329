#pragma once
// End-to-end fixture for the meter drivers: the registry with the Mercury 200 and Milur 307 rows
// and the polling-thread hooks, polling threads on a real line (a pseudo-terminal or loopback
// TCP), and the meter simulator serving that line in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/mercury200/merc200.h"
#include "drivers/milur307/milur.h"
#include "registry/driver_table.h"
#include "registry/registry.h"
#include "sim/sim_core.h"

namespace velmord::meters_test {

// A simulator line served on its own thread.
class SimLine {
  public:
    explicit SimLine(const std::string& config_json) {
        server_.configure(config_json);
        where_ = server_.open_line();
        thread_ = std::thread([this] { server_.serve(stop_); });
    }
    ~SimLine() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Slave device path ("/dev/pts/N") or the TCP port as text.
    const std::string& where() const { return where_; }
    // The "Com_port" text of a serial device on this line (the service puts "/dev/" in front).
    std::string com_port() const {
        return where_.rfind("/dev/", 0) == 0 ? where_.substr(5) : where_;
    }
    sim::SimServer& server() { return server_; }

  private:
    sim::SimServer server_;
    std::string where_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline RegistryTable meter_registry() {
    RegistryTable t;
    t.drivers = drivers_named({"Mercury_200", "Milur_307"});
    t.before_walk.push_back(reset_polling_state);
    t.start_polling_threads = start_polling_threads;
    t.request_stop_polling_threads = request_stop_polling_threads;
    t.wait_polling_threads = wait_polling_threads;
    return t;
}

// A parameter object of a device entry.
inline std::string param(const std::string& name, const std::string& value) {
    return "{\"Name\":\"" + name + "\",\"Value\":\"" + value + "\"}";
}

inline std::string tags_json(const std::vector<int>& numbers) {
    std::string s = "[";
    for (size_t i = 0; i < numbers.size(); ++i)
        s += (i ? "," : "") + std::string("{\"Number\":") + std::to_string(numbers[i]) + "}";
    return s + "]";
}

inline std::string device_json(const std::string& driver, const std::vector<std::string>& params,
                               const std::vector<int>& numbers) {
    std::string s = "{\"Driver_Name\":\"" + driver + "\",\"Params\":[";
    for (size_t i = 0; i < params.size(); ++i) s += (i ? "," : "") + params[i];
    return s + "],\"tags\":" + tags_json(numbers) + "}";
}

class MeterDriversTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "velmord-meters-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        set_install_path(dir_ + "/velmord");
        reset_settings();
        reset_data_model();
        reset_polling_state();
    }

    void TearDown() override {
        if (started_) stop_devices(table_);
        reset_polling_state();
        reset_data_model();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts the registry over these device entries.
    void start(const std::vector<std::string>& devices, bool short_log = true, bool trace = true) {
        settings().Save_Short_log_to_file = short_log;
        settings().Save_Obmen_v_File = trace;
        std::string cfg = "{\"devices\":[";
        for (size_t i = 0; i < devices.size(); ++i) cfg += (i ? "," : "") + devices[i];
        cfg += "],\"Conf\":{}}";
        settings().Config_root.Parse(cfg.c_str());
        ASSERT_FALSE(settings().Config_root.HasParseError()) << cfg;
        table_ = meter_registry();
        ASSERT_TRUE(start_devices(table_));
        started_ = true;
    }

    void stop() {
        if (started_) stop_devices(table_);
        started_ = false;
    }

    // Polls pred every 20 ms for at most limit; true once it holds.
    static bool wait_for(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred();
    }

    static bool reported(const TAll_tags_of_opc& t) {
        return t.Stamp != std::chrono::system_clock::time_point{};
    }
    // Every tag of [first, last] has been reported with good quality.
    static bool all_good(int32_t first, int32_t last) {
        for (const auto& t : snapshot_tags(first, last))
            if (!reported(t) || t.Quality != kQualityGood) return false;
        return true;
    }

    std::string file_text(const std::string& name) const {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The end of a thread log, for failure messages.
    std::string log_tail(const std::string& name = "Thread1.txt") const {
        std::string t = file_text(name);
        return t.size() > 3000 ? t.substr(t.size() - 3000) : t;
    }
    std::vector<std::string> file_lines(const std::string& name) const {
        std::vector<std::string> out;
        std::istringstream in(file_text(name));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
        }
        return out;
    }
    static size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
        size_t n = 0;
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    // The lines of each complete pass over a device: from its " : Start polling device  " line
    // to its " : Stop polling device  " line (Mercury), or to the next start line (Milur).
    static std::vector<std::vector<std::string>> passes(const std::vector<std::string>& lines,
                                                        const std::string& name, int index,
                                                        bool has_stop_line) {
        const std::string start =
            " : Start polling device  " + name + "  " + std::to_string(index) + " ";
        const std::string stop =
            " : Stop polling device  " + name + "  " + std::to_string(index) + " ";
        std::vector<std::vector<std::string>> out;
        std::vector<std::string> cur;
        bool in = false;
        for (const auto& l : lines) {
            bool is_start = l.size() >= start.size() &&
                            l.compare(l.size() - start.size(), start.size(), start) == 0;
            bool is_stop = l.size() >= stop.size() &&
                           l.compare(l.size() - stop.size(), stop.size(), stop) == 0;
            bool any_start = l.find(" : Start polling device  ") != std::string::npos;
            if (any_start && in && !has_stop_line) {
                out.push_back(cur);
                in = false;
            }
            if (is_start) {
                cur.clear();
                in = true;
                continue;
            }
            if (in && is_stop) {
                out.push_back(cur);
                in = false;
                continue;
            }
            if (in) cur.push_back(l);
        }
        return out;
    }

    std::string dir_;
    RegistryTable table_;
    bool started_ = false;
};

}  // namespace velmord::meters_test
