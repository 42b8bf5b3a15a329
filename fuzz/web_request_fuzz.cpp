// libFuzzer target: the web interface's request handling below the HTTP library. The input is
//   method NUL target NUL Authorization NUL Content-Length NUL configuration NUL values NUL body
// (missing parts are empty; the first five cannot hold a NUL in a real request). The
// configuration's first line is read as config_server.cfg and walked with every driver of the
// driver table, so that the pages show fuzzed device and tag names; each line of values is stored
// into the next tag (a leading '!' stores a failed read). The request is then answered as the
// server would, uploads included, over a program directory of our own with a few static files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_program.h"
#include "web/pages.h"
#include "web/request.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "secret";  // seeds authenticate as admin:secret

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The static files and configuration files the routes lead to.
void make_program_files(const std::string& dir) {
    const fs::path d(dir);
    write_file(d / "web" / "index-7.html", "<p>about</p>");
    write_file(d / "web" / "help.html", "<p>help</p>\r\n");
    write_file(d / "web" / "css" / "style.css", "body { }\r");
    write_file(d / "web" / "app.js", "var a;");
    write_file(d / "web" / "logo.jpg", std::string("\xFF\xD8\xFF\0", 4));
    write_file(d / "web" / "logo.jpeg", "x");
    write_file(d / "secret.css", "outside the web folder");
    write_file(d / "test.cfg", "not sent");
    std::error_code ec;
    fs::create_symlink(d / "secret.css", d / "web" / "link.css", ec);
}

// Next NUL-ended part of the input; the rest when there is no NUL.
std::string_view next_part(std::string_view& input) {
    const size_t end = input.find('\0');
    std::string_view part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return part;
}

void store_values(std::string_view values) {
    using namespace velmord;
    auto& m = data_model();
    std::lock_guard<std::mutex> lock(m.Tags_lock);
    int32_t tag = 1;
    while (!values.empty() && tag <= m.count_tags) {
        const size_t end = values.find('\n');
        std::string line(values.substr(0, end));
        values = end == std::string_view::npos ? std::string_view() : values.substr(end + 1);
        const bool failed = !line.empty() && line[0] == '!';
        const double v = std::strtod(line.c_str() + (failed ? 1 : 0), nullptr);
        store_tag_value(failed, tag, v, std::chrono::system_clock::now());
        m.All_tags_of_opc[static_cast<size_t>(tag)].Str_value = line;
        ++tag;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmord;
    static const bool ready = [] {
        make_program_files(fuzz::program_dir());
        return true;
    }();
    (void)ready;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view method = next_part(input);
    const std::string_view target = next_part(input);
    const std::string_view authorization = next_part(input);
    const std::string_view content_length = next_part(input);
    const std::string config(next_part(input));
    const std::string_view values = next_part(input);
    const std::string body(input);

    fuzz::reset_service_state();
    settings().Web_pwd = kPassword;
    rapidjson::Document doc;
    if (parse_config_first_line(config, doc).ok) settings().Config_root.Swap(doc);
    start_devices(fuzz::program_registry());
    store_values(values);

    // Pages are built with and without the escaped names prepared beforehand.
    const bool cached = size % 2 == 1;
    if (cached) web::build_row_cache();
    web::WebAnswer a = web::answer_request(method, target, authorization, content_length, body);
    if (cached) web::drop_row_cache();
    if (a.status < 200 || a.status > 599) abort();
    if (a.auth_challenge != (a.status == 401)) abort();
    if (!a.file_path.empty() && a.status != 200) abort();

    stop_devices(fuzz::program_registry());
    fuzz::remove_logs();
    return 0;
}
