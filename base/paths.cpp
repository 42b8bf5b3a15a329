/*
 * Holds the program's paths and the service state as function-local statics, and derives the
 * program directory and file name from the install path.
 */
#include "base/paths.h"

#include <cstdlib>

#ifndef VELMORD_INSTALL_PATH_DEFAULT
#define VELMORD_INSTALL_PATH_DEFAULT "/etc/kardo/velmord"
#endif

namespace velmord {

ProgramPaths& paths() {
    static ProgramPaths p;
    return p;
}

std::string default_install_path() {
    const char* env = std::getenv("VELMORD_INSTALL_PATH");
    // A variable that is set but empty counts as unset, so the build-time default is used.
    if (env != nullptr && *env != '\0') return env;
    return VELMORD_INSTALL_PATH_DEFAULT;
}

std::string dir_of(const std::string& path) {
    auto pos = path.rfind('/');
    // With no '/' the directory is empty, so files named by Program_dir + name are opened relative
    // to the working directory.
    if (pos == std::string::npos) return std::string();
    // pos + 1 keeps the trailing '/'. For example, "/a/b/prog" gives "/a/b/" here and "prog" from
    // file_name_of.
    return path.substr(0, pos + 1);
}

std::string file_name_of(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return path;
    return path.substr(pos + 1);
}

void set_install_path(const std::string& install_path) {
    auto& p = paths();
    p.Install_path = install_path;
    p.Program_dir = dir_of(install_path);
    p.process_name = file_name_of(install_path);
}

}  // namespace velmord

#include "base/service_state.h"

namespace velmord {

ServiceState& service_state() {
    static ServiceState s;
    return s;
}

}  // namespace velmord
