// Shared set-up of the fuzz targets that run the service's own start-up over fuzzed input: a
// program directory of their own and the registry table of the real drivers, without the
// threads.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "registry/driver_table.h"
#include "registry/registry.h"

namespace velmord::fuzz {

// A fresh program directory below the system's temporary directory, removed at exit. Returns it
// with its trailing '/'.
inline const std::string& program_dir() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmord-fuzz-XXXXXX");
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        set_install_path(tmpl + "/velmord");
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir_of(paths().Install_path), ec);
        });
        return dir_of(paths().Install_path);
    }();
    return dir;
}

// The drivers of the real program, walked without starting anything (set-ups create threads
// and clients but do not start them).
inline const RegistryTable& program_registry() {
    static const RegistryTable table = [] {
        RegistryTable t;
        t.drivers = driver_table();
        // Drivers with clients of their own (MQTT) would connect to the fuzzed hosts.
        for (auto& d : t.drivers) d.start = nullptr;
        t.before_walk.push_back(reset_polling_state);
        return t;
    }();
    return table;
}

// Back to the state before the configuration was read, so that inputs do not depend on each other.
inline void reset_service_state() {
    reset_data_model();
    reset_polling_state();
    reset_settings();
}

// The service appends its logs to text files in the program directory; they would grow with
// every input.
inline void remove_logs() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(program_dir(), ec)) {
        if (e.path().extension() == ".txt") std::filesystem::remove(e.path(), ec);
    }
}

}  // namespace velmord::fuzz
