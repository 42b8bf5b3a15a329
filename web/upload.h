#pragma once
#include <string>
#include <string_view>

namespace velmord::web {

struct UploadResult {
    int status = 200;     // HTTP status to answer with
    std::string message;  // plain text for the answer
};

// Largest request body accepted for an upload.
inline constexpr size_t kMaxUploadBytes = 1024 * 1024;

// Replaces "config_server.cfg" or "cnf.ini" in the program directory with body. The file is
// written beside the target, flushed and renamed into place, so a failed upload leaves the old
// file as it was. A configuration whose first line is not a JSON object with a "devices" array
// is refused. After a new "cnf.ini" the service is asked to restart.
UploadResult save_uploaded_file(std::string_view path, const std::string& body);

// Why a configuration document cannot be used, empty when it can.
std::string config_document_problem(const std::string& body);
// Every problem the configuration check finds in an uploaded config_server.cfg (with the
// cnf.ini in place and the drivers of the running registry), one per line; empty when none.
std::string config_check_problems(const std::string& body);

}  // namespace velmord::web
