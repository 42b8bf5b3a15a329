#pragma once
// The configuration check: reads "config_server.cfg" and "cnf.ini" the way the service does and
// lists every problem with its file and its line or JSON position. Used by
// `velmord --check-config [DIR]` and by the web upload of config_server.cfg.
#include <string>
#include <vector>

#include "drivers/driver.h"

namespace velmord {

struct ConfigProblem {
    std::string file;   // "config_server.cfg" or "cnf.ini"
    std::string where;  // "line 3", "line 1, column 17" or a JSON pointer such as "/devices/0"
    std::string text;
    // Reported, but no reason to refuse an upload: the configuration works as written, only
    // probably not as meant (a port not plugged in yet, a misspelled or newer "Conf" key, ...).
    bool advisory = false;
    std::string line() const { return file + ": " + where + ": " + text; }
};

struct ConfigCheck {
    std::vector<ConfigProblem> problems;
    int32_t devices = 0;  // device entries with a driver
    int32_t tags = 0;     // tag elements of those entries
};

// Checks config_text (the whole file; nullptr: the file is missing) and ini_text (nullptr: missing)
// against the drivers of the table; with no table, device entries are checked for their shape only.
ConfigCheck check_config_texts(const std::string* config_text, const std::string* ini_text,
                               const DriverTable* drivers);

// Checks the two files in dir.
ConfigCheck check_config_dir(const std::string& dir, const DriverTable* drivers);

}  // namespace velmord
