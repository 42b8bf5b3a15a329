// Runs the web server over a small in-memory tag table, for the curl and browser tests and the
// benchmark. Prints "PORT <n>" once listening; ends with status 0 after an upload of "cnf.ini"
// asks for a restart (printing "RECONFIGURE"), on SIGTERM/SIGINT, or after --max-seconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/metrics.h"
#include "base/paths.h"
#include "base/service_state.h"
#include "base/translit.h"
#include "config/settings.h"
#include "config/tags.h"
#include "history/memory_backend.h"
#include "web/web_server.h"
#include "web/web_text.h"

using namespace velmord;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop = true;
}

int32_t add_device(const std::string& name_dev) {
    auto& m = data_model();
    m.All_groups_OPC_UA.emplace_back();
    auto& g = m.All_groups_OPC_UA.back();
    m.count_devices = static_cast<int32_t>(m.All_groups_OPC_UA.size());
    if (!name_dev.empty()) {
        g.Name = translit_name(name_dev);
        g.Group_id = 80000 + m.count_devices - 1;
    }
    return m.count_devices - 1;
}

void set_value(int32_t tag, bool bad, double v) {
    auto& t = data_model().All_tags_of_opc[static_cast<size_t>(tag)];
    t.Quality = bad ? kQualityBad : kQualityGood;
    t.Value = v;
    t.Int_value = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
    t.Has_value = true;
}

// A few devices of every kind, with Windows-1251 Cyrillic tag names.
void fill_demo() {
    using web::cp1251;
    int32_t d = add_device(cp1251("Счетчик_1"));
    set_value(register_tag(static_cast<uint64_t>(d), 0, cp1251("Напряжение фазы А"), "", kUaDouble),
              false, 230.5);
    set_value(register_tag(static_cast<uint64_t>(d), 1, cp1251("Ток фазы А"), "", kUaDouble), true,
              1.25);
    int32_t e = register_tag(static_cast<uint64_t>(d), 2, cp1251("Энергия"), "", kUaUInt64);
    data_model().All_tags_of_opc[static_cast<size_t>(e)].Value_u64 = 18446744073709551615ull;
    data_model().All_tags_of_opc[static_cast<size_t>(e)].Has_value = true;
    d = add_device("Ping_router");
    set_value(register_tag(static_cast<uint64_t>(d), 0, cp1251("Доступность"), "", kUaBoolean),
              false, 1);
    d = add_device("Agent snmp");
    int32_t s = register_tag(static_cast<uint64_t>(d), 0, "sysDescr", "", kUaString);
    // Text values are UTF-8 in the tag table.
    data_model().All_tags_of_opc[static_cast<size_t>(s)].Str_value = "Коммутатор <core>";
    data_model().All_tags_of_opc[static_cast<size_t>(s)].Has_value = true;
    int32_t u = register_tag(static_cast<uint64_t>(d), 1, "ifSpeed", "", kUaUInt32);
    set_value(u, false, 4294967295.0);  // its int32 field cannot hold it
    register_tag(static_cast<uint64_t>(d), 2, "<b>bold</b>&name", "", kUaInt32);  // no value yet
    add_device("");  // an entry whose driver is not known: no name, no tags

    // Known activity for /metrics and /api: the meter 6 exchanges, 2 of them failed, the last
    // one good; the ping device one failed exchange.
    prepare_device_stats(static_cast<size_t>(data_model().count_devices));
    for (bool ok : {true, false, true, false, true, true}) count_device_exchange(0, ok);
    count_device_exchange(1, false);
    // 2024-03-05 07:08:09.123 UTC
    data_model().All_tags_of_opc[1].Stamp =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489123));
}

// Many devices of 100 tags each, for the benchmark.
void fill_many(int32_t tags) {
    const std::string prefix = web::cp1251("Параметр ");
    int32_t dev = -1;
    for (int32_t i = 0; i < tags; ++i) {
        if (i % 100 == 0) dev = add_device("Device_" + std::to_string(i / 100 + 1));
        int32_t t = register_tag(static_cast<uint64_t>(dev), static_cast<uint64_t>(i % 100),
                                 prefix + std::to_string(i + 1), "", kUaDouble);
        set_value(t, i % 17 == 0, 220.0 + i * 0.125);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::string pwd;
    bool pwd_set = false;
    int port = 0;
    int tags = -1;
    bool updates = false;
    int max_seconds = 600;
    int history_days = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--dir") {
            dir = next();
        } else if (a == "--pwd") {
            pwd = next();
            pwd_set = true;
        } else if (a == "--port") {
            port = std::atoi(next().c_str());
        } else if (a == "--tags") {
            tags = std::atoi(next().c_str());
        } else if (a == "--updates") {
            updates = true;
        } else if (a == "--max-seconds") {
            max_seconds = std::atoi(next().c_str());
        } else if (a == "--history") {
            history_days = std::atoi(next().c_str());
        } else {
            std::fprintf(stderr,
                         "usage: web_host --dir DIR [--pwd P] [--port N] [--tags N] "
                         "[--updates] [--max-seconds N] [--history DAYS]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "web_host: --dir is required\n");
        return 2;
    }
    if (dir.back() != '/') dir += '/';
    set_install_path(dir + "velmord");
    load_config(dir + "config_server.cfg");
    if (pwd_set) settings().Web_pwd = pwd;

    reset_data_model();
    if (tags >= 0) {
        fill_many(tags);
    } else {
        fill_demo();
    }

    // History of tag 1: DAYS days of 1 Hz values up to now, with a bad stretch from 10 to 5
    // minutes ago (a meter that did not answer).
    history::MemoryHistory kept;
    if (history_days > 0) {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        const int64_t start = now - int64_t{history_days} * 86'400'000;
        for (int64_t t = start, i = 0; t <= now; t += 1000, ++i) {
            const int64_t ago = now - t;
            const bool bad = ago <= 600'000 && ago > 300'000;
            kept.add(1, t, !bad, 230 + 5 * std::sin(static_cast<double>(i) / 600.0) + (i % 7) * 0.1);
        }
        history::set_backend(kept.backend(history_days));
    }

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    web::WebServerOptions o;
    o.address = "127.0.0.1";
    o.port = static_cast<uint16_t>(port);
    std::string error;
    if (!web::start_web_server_with(o, error)) {
        std::fprintf(stderr, "web_host: %s\n", error.c_str());
        return 1;
    }
    std::printf("PORT %u\n", web::web_server_port());
    std::fflush(stdout);

    // Values keep changing under the lock, as the drivers change them.
    std::thread updater;
    if (updates) {
        updater = std::thread([] {
            auto& m = data_model();
            for (uint64_t n = 0; !g_stop; ++n) {
                {
                    std::lock_guard<std::mutex> lock(m.Tags_lock);
                    for (int32_t t = 1; t <= m.count_tags; ++t) {
                        auto& tag = m.All_tags_of_opc[static_cast<size_t>(t)];
                        if (tag.UA_type == kUaDouble) tag.Value += 0.001;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    int rc = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (!g_stop && std::chrono::steady_clock::now() < deadline) {
        if (service_state().Reconfigure_request) {
            std::printf("RECONFIGURE\n");
            std::fflush(stdout);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_stop = true;
    if (updater.joinable()) updater.join();
    stop_web_server();
    history::set_backend(nullptr);
    return rc;
}
