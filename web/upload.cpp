/*
 * Checks and stores uploaded replacements for the two configuration files in the program
 * directory. save_uploaded_file accepts only the targets named by is_upload_target. For
 * config_server.cfg it first checks the document's shape and then runs the full configuration
 * check against the cnf.ini in place and the active drivers, keeping only the problems that
 * concern the upload. An accepted body is written by replace_file through a temporary file, fsync
 * and rename. A new cnf.ini sets the service's reconfigure request, and each outcome becomes an
 * HTTP status with a plain-text message.
 */
#include "web/upload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/paths.h"
#include "base/service_state.h"
#include "config/settings.h"
#include "drivers/active_drivers.h"
#include "registry/check.h"
#include "web/routes.h"

namespace velmord::web {

namespace {

// Loops because write may take fewer bytes than asked; EINTR retries, and any other error returns
// false with errno left for the caller's message.
bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Writes data to dir + name through a temporary file in the same directory.
std::string replace_file(const std::string& dir, const std::string& name, const std::string& data) {
    // The temporary file sits in the same directory as the target and starts with '.', so rename
    // stays within one filesystem; mkstemp replaces the six X and creates the file exclusively.
    std::string target = dir + name;
    std::string tmp = dir + "." + name + ".upload.XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return std::string("cannot create a temporary file: ") + std::strerror(errno);
    // The configuration files hold passwords: a new file is readable by its owner only; a file
    // being replaced keeps the mode its administrator gave it.
    struct stat st {};
    // Only the permission bits (07777) of an existing target are kept; when stat fails the file
    // gets 0600.
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    std::string error;
    // Short-circuit order: a failed fchmod skips the write, a failed write skips fsync, so errno
    // still names the step that failed.
    if (::fchmod(fd, mode) != 0 || !write_all(fd, data) || ::fsync(fd) != 0) {
        error = std::string("cannot write the file: ") + std::strerror(errno);
    }
    // close runs even after an earlier failure; its own error is reported only when none came
    // before.
    if (::close(fd) != 0 && error.empty()) {
        error = std::string("cannot write the file: ") + std::strerror(errno);
    }
    if (error.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) {
        error = std::string("cannot replace the file: ") + std::strerror(errno);
    }
    // Any failure removes the temporary file; the target is replaced only by a successful rename.
    if (!error.empty()) {
        ::unlink(tmp.c_str());
        return error;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

// error_offset is zero-based and reported one-based: an error at offset 0 reads "character 1".
std::string config_document_problem(const std::string& body) {
    rapidjson::Document doc;
    ConfigParse parsed = parse_config_first_line(body, doc);
    if (!parsed.ok) {
        return "config_server.cfg refused: line 1 is not valid JSON (" + parsed.error +
               " at character " + std::to_string(parsed.error_offset + 1) +
               "); the whole document must be on the first line";
    }
    if (!doc.IsObject()) return "config_server.cfg refused: line 1 is not a JSON object";
    const rapidjson::Value* devices = json_member(doc, "devices");
    if (devices == nullptr) return "config_server.cfg refused: no \"devices\" array";
    if (!devices->IsArray()) return "config_server.cfg refused: \"devices\" is not an array";
    return {};
}

// When cnf.ini cannot be opened the check runs without it (null) instead of refusing the upload.
std::string config_check_problems(const std::string& body) {
    // Against the settings file in place, which the new configuration will run with.
    std::string ini;
    bool have_ini = false;
    {
        std::ifstream in(paths().Program_dir + "cnf.ini", std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            ini = ss.str();
            have_ini = true;
        }
    }
    const auto drivers = active_drivers();
    // An empty or missing driver list means drivers are not judged at all, rather than every
    // device failing against none.
    const bool judge_drivers = drivers != nullptr && !drivers->empty();
    ConfigCheck c = check_config_texts(&body, have_ini ? &ini : nullptr,
                                       judge_drivers ? drivers.get() : nullptr);
    std::string out;
    for (const auto& p : c.problems) {
        // Problems of cnf.ini alone are not the upload's; a clash between the two files is.
        if (p.file != "config_server.cfg" && p.text.find("config_server.cfg") == std::string::npos)
            continue;
        // Works as written (a port not plugged in yet, a newer "Conf" key): no reason to refuse.
        if (p.advisory) continue;
        // Problems are joined one per line with no trailing line feed; save_uploaded_file adds it.
        out += (out.empty() ? "" : "\n") + p.line();
    }
    if (!out.empty()) out = "config_server.cfg refused:\n" + out;
    return out;
}

UploadResult save_uploaded_file(std::string_view path, const std::string& body) {
    UploadResult r;
    if (!is_upload_target(path)) {
        r.status = 403;
        r.message = "Only config_server.cfg and cnf.ini can be uploaded\n";
        return r;
    }
    // is_upload_target accepted only two exact paths that start with '/', so dropping the first
    // character leaves the file name.
    const std::string name(path.substr(1));
    if (name == "config_server.cfg") {
        std::string problem = config_document_problem(body);
        // The full check runs only on a well-formed document.
        if (problem.empty()) problem = config_check_problems(body);
        if (!problem.empty()) {
            r.status = 400;
            r.message = problem + "\n";
            return r;
        }
    }
    std::string error = replace_file(paths().Program_dir, name, body);
    if (!error.empty()) {
        log_line(5, "Web upload of " + name + " failed: " + error);
        r.status = 500;
        r.message = name + " not saved: " + error + "\n";
        return r;
    }
    log_line(2, "Web upload: " + name + " replaced (" + std::to_string(body.size()) + " bytes)");
    r.message = name + " saved\n";
    // Only cnf.ini triggers a restart; a new config_server.cfg is just stored.
    if (name == "cnf.ini") {
        r.message += "The service restarts with the new settings\n";
        service_state().Reconfigure_request = true;
    }
    return r;
}

}  // namespace velmord::web
