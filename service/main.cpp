/*
 * Entry point of the service. It reads the first argument and either prints help or the version,
 * checks a configuration directory, runs the service in the foreground until SIGINT or SIGTERM, or
 * runs it as a daemon supervised by a watchdog. Both running modes take the program directory's
 * instance lock, load config_server.cfg and start the devices through the registry. They then loop
 * about once a second until the service state asks them to stop, stop the devices and wait for the
 * OPC UA server. In daemon mode the lock is taken before the watchdog is launched, and the owner
 * note is written only after daemonising.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cp1251.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/service_state.h"
#include "config/settings.h"
#include "config/tags.h"
#include "opcua/publish/publish.h"
#include "registry/check.h"
#include "registry/driver_table.h"
#include "registry/registry.h"
#include "service/instance_lock.h"
#include "service/systemd_notify.h"
#include "service/watchdog.h"

#ifndef VELMORD_VERSION
// Fallback when the build defines no version; it appears in the help text, in --version and in the
// foreground start line.
#define VELMORD_VERSION "0.0.0"
#endif

using namespace velmord;

namespace {

// Driver names are joined in table order, separated by commas; the program directory shown is the
// one set at the start of run.
void print_help(FILE* out) {
    std::string drivers;
    for (const auto& d : driver_table())
        drivers += std::string(drivers.empty() ? "" : ", ") + d.name;
    std::fprintf(
        out,
        "velmord %s - data-acquisition server: reads devices and publishes their values through\n"
        "an OPC UA server and a web interface.\n"
        "Drivers (\"Driver_Name\" of a device entry): %s\n\n"
        "Usage: velmord [--foreground [--debug] | --check-config [DIR] | -w | --help | --version]\n"
        "  (no argument)  run as a daemon with its own watchdog\n"
        "  -w             watchdog role: wait until the service is gone, then take its place\n"
        "  --foreground   run the service in the foreground, without watchdog, logging to\n"
        "                 standard output in UTF-8; stop with Ctrl-C or SIGTERM. Under systemd\n"
        "                 (Type=notify) it reports readiness and liveness to the service manager\n"
        "  --debug        with --foreground: also list every device and tag at start\n"
        "  --check-config [DIR]\n"
        "                 read config_server.cfg and cnf.ini of DIR (default: the program\n"
        "                 directory) as the service would and print every problem with its file\n"
        "                 and line or JSON position; exit status 0 when there is none, 1 "
        "otherwise\n"
        "  --help         this text\n"
        "  --version      print the version\n\n"
        "Program directory: %s (set VELMORD_INSTALL_PATH to the full program path to move it)\n"
        "Files there: config_server.cfg (devices, OPC UA server), cnf.ini (web server, logs),\n"
        "web/ (static pages), libopcua3.so, libopcuacli4.so, pki/ and pki_client/ (OPC UA\n"
        "certificates), log_velmord.txt (daemon mode), log_service.txt, log_set4.txt, ThreadN.txt.\n"
        "Web interface: /titek.php, /config.php, /certs.php, /metrics (Prometheus), /api/tags,\n"
        "/api/devices.\n",
        VELMORD_VERSION, drivers.c_str(), paths().Program_dir.c_str());
}

// Appends a timestamped line to log_service.txt; callers pass their own leading and trailing
// spaces.
void service_log(const std::string& text) {
    append_log_line(service_log_stamp(std::chrono::system_clock::now()) + text, "log_service.txt");
}

// The service's lock in the program directory; false (after saying who holds it) when another
// service has it.
bool lock_program_dir() {
    // A message comes both on a refusal and when the file could not be opened at all; only a
    // refusal makes this return false.
    std::string message;
    const bool ok = take_instance_lock(paths().Program_dir, message);
    if (!message.empty()) {
        std::fprintf(stderr, "velmord: %s\n", message.c_str());
        std::fflush(stderr);
    }
    return ok;
}

// The watchdog must exist before the first process of the daemon start ends.
void wait_watchdog_spawned() {
    // Polls every 100 ms for at most 100 rounds, so it gives up after about 10 seconds and lets
    // the caller go on.
    for (int i = 0; i < 100 && !watchdog_state().watchdog_launched; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void daemonise() {
    // First fork: the parent exits at once, and the child, no longer a process group leader, can
    // call setsid.
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("Error forking the process");
    if (pid > 0) _exit(0);
    if (setsid() < 0) throw std::runtime_error("Impossible to create an independent session");
    // SIGCHLD keeps its default action: children are reaped by whoever started them, so that
    // call_external_prog gets its command's exit status.
    int fd = open("/dev/null", O_RDWR);
    // Standard input, output and error now point to /dev/null; the descriptor is closed only when
    // it is not one of those three.
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    // Second fork: the session leader exits, so the process that goes on cannot acquire a
    // controlling terminal again.
    pid = fork();
    if (pid < 0) throw std::runtime_error("Error forking the process");
    if (pid > 0) _exit(0);
    // Files it creates get no write or execute permission for group and others.
    umask(27);  // decimal 27, octal 033
    if (chdir("/") != 0) {
        // Nothing depends on the working directory; every file path is absolute.
    }
}

// The whole table, for debugging a configuration: one line per device and per tag.
void print_tables() {
    auto& m = data_model();
    // Tags_lock is held for the whole listing, so the counts and tables are read as one state.
    std::lock_guard<std::mutex> g(m.Tags_lock);
    log_line(1, "devices: " + std::to_string(m.count_devices) +
                    ", tags: " + std::to_string(m.count_tags));
    for (int32_t i = 0; i < m.count_devices; ++i) {
        const auto& gr = m.All_groups_OPC_UA[static_cast<size_t>(i)];
        log_line(1, "  device " + std::to_string(i) + ": " +
                        (gr.Group_id ? gr.Name + " (group " + std::to_string(gr.Group_id) + ")"
                                     : std::string("(no driver)")));
    }
    for (int32_t t = 1; t <= m.count_tags; ++t) {
        const auto& tag = m.All_tags_of_opc[static_cast<size_t>(t)];
        log_line(1, "  tag " + std::to_string(t) + ": " + tag.Name + " [device " +
                        std::to_string(tag.Dev_pos) + ", type " + std::to_string(tag.UA_type) +
                        "] " + tag.Comment);
    }
    std::fflush(stdout);
}

int run_foreground(bool debug) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking SIGINT and SIGTERM keeps them pending until sigtimedwait below collects them in
    // this thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started below

    auto& st = service_state();
    st.Service_running = true;
    load_config(paths().Program_dir + "config_server.cfg");
    auto& s = settings();
    log_line(2, "velmord " VELMORD_VERSION " in the foreground, program directory " +
                    paths().Program_dir);
    // A run with no devices still goes on, with a hint in the log about where to describe them.
    start_devices();
    if (data_model().count_devices == 0)
        log_line(4, "no devices configured: describe them in " + paths().Program_dir +
                        "config_server.cfg (each driver's sample.json shows an entry) and restart");
    if (debug) {
        print_tables();
    } else {
        auto& m = data_model();
        log_line(2, "devices: " + std::to_string(m.count_devices) +
                        ", tags: " + std::to_string(m.count_tags) + " (--debug lists them)");
    }
    if (s.OPC_UA_use)
        log_line(2, "OPC UA server on port " + std::to_string(s.OPC_UA_Port));
    else
        log_line(2, "OPC UA server off");
    if (s.UseWebServer)
        log_line(2, "web server on port " + std::to_string(s.Port_WebServ));
    else
        log_line(2, "web server off");
    std::fflush(stdout);
    // Readiness is reported to systemd only after the devices have been started.
    notify_ready("devices " + std::to_string(data_model().count_devices) + ", tags " +
                 std::to_string(data_model().count_tags));

    bool reconfigure = false;
    while (st.Service_running) {
        notify_watchdog();
        // The 998 ms wait means the watchdog is notified and Reconfigure_request checked about
        // once a second; on a timeout sigtimedwait returns -1, so the signal branch is skipped and
        // the request is checked.
        timespec ts{0, 998 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) {
            log_line(2, std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
            st.Service_running = false;
        } else if (st.Reconfigure_request) {
            st.Service_running = false;
            reconfigure = true;
        }
    }
    // Stopping order: tell systemd, stop the devices, then wait up to 3 s for the OPC UA server.
    notify_stopping();
    if (reconfigure) service_log(" Reconfigure Service ");
    stop_devices();
    wait_opcua_server_stopped(std::chrono::seconds(3));
    service_log(" End stop ");
    log_line(2, "stopped");
    std::fflush(stdout);
    return 0;
}

int run(int argc, char** argv) {
    // Paths are set first, so help and --check-config use the default program directory.
    set_install_path(default_install_path());
    // An ignored SIGCHLD survives exec and would take every child's status away.
    signal(SIGCHLD, SIG_DFL);
    std::string arg1 = argc > 1 ? argv[1] : "";
    if (arg1 == "--help") {
        print_help(stdout);
        return 0;
    }
    if (arg1 == "--version") {
        std::printf("velmord %s\n", VELMORD_VERSION);
        return 0;
    }
    if (arg1 == "--check-config") {
        // An optional second argument names the directory to check; the exit status is 0 when no
        // problem is printed and 1 otherwise.
        const std::string dir = argc > 2 ? argv[2] : paths().Program_dir;
        ConfigCheck c = check_config_dir(dir, &driver_table());
        for (const auto& p : c.problems) std::printf("%s\n", utf8_for_display(p.line()).c_str());
        if (c.problems.empty()) {
            std::printf("configuration in %s is fine: %d devices, %d tags\n", dir.c_str(),
                        c.devices, c.tags);
            return 0;
        }
        std::printf("%zu problem%s found in %s\n", c.problems.size(),
                    c.problems.size() == 1 ? "" : "s", dir.c_str());
        return 1;
    }
    if (arg1 == "--foreground") {
        bool debug = false;
        // Only --debug may follow --foreground; anything else ends with status 2 before the lock
        // is taken.
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--debug") == 0) {
                debug = true;
            } else {
                std::fprintf(stderr, "velmord: unknown option %s (see --help)\n", argv[i]);
                return 2;
            }
        }
        if (!lock_program_dir()) return 1;
        note_instance_owner("foreground");
        return run_foreground(debug);
    }
    // Anything else runs the service, but a mistyped option must not start a second one.
    for (int i = 1; i < argc; ++i) {
        // Any argument starting with -- is unknown here, for example --debug without --foreground,
        // and ends with status 2 before any lock or watchdog exists. Single-dash arguments other
        // than -w fall through to the daemon start.
        if (std::strncmp(argv[i], "--", 2) == 0) {
            std::fprintf(stderr, "velmord: unknown option %s\n\n", argv[i]);
            print_help(stderr);
            return 2;
        }
    }

    bool service_role = true;
    if (arg1 == "-w") {
        // check_life decides whether this watchdog process becomes the service (true) or stays a
        // watchdog.
        service_role = check_life();
        // The service this watchdog replaces has ended and dropped the lock; anyone else who
        // holds it now is a service of its own.
        if (service_role && !lock_program_dir()) return 1;
    } else {
        // Refused before a watchdog is spawned: a refused start leaves nothing behind.
        if (!lock_program_dir()) return 1;
        launch_watchdog();
    }
    // As a watchdog only, it launches a fresh watchdog, waits with no time limit until that one is
    // marked launched, and returns.
    if (!service_role) {
        watchdog_state().watchdog_launched = false;
        launch_watchdog();
        while (!watchdog_state().watchdog_launched)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    }
    // As process 1 it neither daemonises nor starts the devices: it waits for the watchdog to be
    // spawned and returns.
    if (getpid() == 1) {
        wait_watchdog_spawned();
        return 0;
    }
    wait_watchdog_spawned();
    daemonise();
    // Written after both forks, when the process id in the note is final.
    note_instance_owner("daemon");
    // Standard output is /dev/null from here on: the leveled lines go to a file as well.
    set_log_file(kDaemonLogFile, kDaemonLogFileMax);
    service_supervision_start();

    auto& st = service_state();
    st.Service_running = true;
    load_config(paths().Program_dir + "config_server.cfg");
    set_install_path(paths().Install_path);
    start_devices();
    if (data_model().count_devices == 0)
        service_log(" No devices configured: describe them in config_server.cfg and restart ");
    // Besides Reconfigure_request, the loop ends when anything else clears Service_running; the
    // reconfigure line below is logged either way.
    while (st.Service_running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(998));
        service_supervision_tick();
        if (st.Reconfigure_request) st.Service_running = false;
    }
    service_log(" Reconfigure Service ");
    stop_devices();
    wait_opcua_server_stopped(std::chrono::seconds(3));
    service_log(" End stop ");
    return 0;
}

}  // namespace

// Any std::exception from run is printed to standard error and ends the process with status 1.
int main(int argc, char** argv) {
    int rc = 1;
    try {
        rc = run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        _exit(1);
    }
    std::fflush(stdout);
    // Threads of drivers that are still finishing a pass end with the process; skip static
    // destructors they might still be using.
    _exit(rc);
}
