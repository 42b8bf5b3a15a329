#pragma once
#include <string>

namespace velmord {

// Where the program lives. Every file the service reads or writes sits in Program_dir.
struct ProgramPaths {
    std::string Install_path;  // full path of the program file
    std::string Program_dir;   // directory part of Install_path, with its trailing '/'
    std::string process_name;  // file-name part of Install_path (what the watchdog looks for)
};

ProgramPaths& paths();

// Build-time default, overridden by the environment variable VELMORD_INSTALL_PATH.
std::string default_install_path();

// Sets Install_path, Program_dir and process_name from a full program path.
void set_install_path(const std::string& install_path);

// Directory part of a path, up to and including its last '/'.
std::string dir_of(const std::string& path);
std::string file_name_of(const std::string& path);

}  // namespace velmord
