// libFuzzer target: the service's start-up over fuzzed configuration files. The input is the
// text of "config_server.cfg", optionally followed by kIniMark and the text of "cnf.ini"; both are
// written into a program directory of our own, read with load_config and handed to the registry
// walk with every driver of the driver table (their threads are never started).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_program.h"

namespace {

constexpr std::string_view kIniMark = "\n--cnf.ini--\n";

void write_file(const std::string& path, std::string_view text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmord;
    const std::string& dir = fuzz::program_dir();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t mark = input.find(kIniMark);
    write_file(dir + "config_server.cfg", input.substr(0, mark));
    if (mark != std::string_view::npos) {
        write_file(dir + "cnf.ini", input.substr(mark + kIniMark.size()));
    } else {
        std::remove((dir + "cnf.ini").c_str());
    }
    fuzz::remove_logs();

    fuzz::reset_service_state();
    load_config(dir + "config_server.cfg");
    start_devices(fuzz::program_registry());

    // Every registered tag must be readable back.
    const auto& m = data_model();
    auto tags = snapshot_tags(1, m.count_tags);
    if (tags.size() != static_cast<size_t>(m.count_tags)) abort();
    for (const auto& g : m.All_groups_OPC_UA) {
        if (g.Tag_count < 0) abort();
    }
    stop_devices(fuzz::program_registry());
    return 0;
}
