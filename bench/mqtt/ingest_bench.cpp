// MQTT ingest: one MQTT device with N tags (default 1000, topics bench/0 .. bench/N-1) on a local
// mosquitto broker, a publisher process sending QoS 0 messages round-robin over the topics as fast
// as the broker takes them, and, in the same run and on the same stream, mosquitto_sub as the
// reference receiver. Reports messages/s applied to the tag table and CPU per message for both.
//
//   mqtt_ingest_bench [seconds=20] [tags=1000]
//
// Not a test: run it by hand on a quiet machine.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/tags.h"
#include "drivers/mqtt/mqtt.h"
#include "drivers/mqtt/tests/test_broker.h"

extern char** environ;

using namespace std::chrono;
using namespace velmord;

namespace {

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The publisher, in a child process: QoS 0, round-robin over the topics, waiting only when the
// socket does not take more (the broker's pace). Exits after `seconds`, printing its count.
[[noreturn]] void publisher(int port, int tags, int seconds, int out_fd) {
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) _exit(2);
    uint64_t sent = 0;
    char topic[32], payload[32];
    auto end = steady_clock::now() + std::chrono::seconds(seconds);
    while (steady_clock::now() < end) {
        for (int k = 0; k < 64; ++k, ++sent) {
            std::snprintf(topic, sizeof topic, "bench/%d", static_cast<int>(sent % tags));
            int n = std::snprintf(payload, sizeof payload, "%llu.5",
                                  static_cast<unsigned long long>(sent));
            mosquitto_publish(m, nullptr, topic, n, payload, 0, false);
        }
        while (mosquitto_want_write(m)) mosquitto_loop(m, 10, 1);
        mosquitto_loop(m, 0, 1);  // read the broker's pings
    }
    mosquitto_disconnect(m);
    mosquitto_loop(m, 100, 1);
    dprintf(out_fd, "%llu\n", static_cast<unsigned long long>(sent));
    _exit(0);
}

// CPU seconds of every thread of this process but the main one (which counts mosquitto_sub's
// output): the driver's network thread.
double driver_threads_cpu() {
    double total = 0;
    std::string self = std::to_string(getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        if (e.path().filename() == self) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close_paren = text.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream fields(text.substr(close_paren + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    int tags = argc > 2 ? std::atoi(argv[2]) : 1000;
    signal(SIGPIPE, SIG_IGN);

    mqtt_test::TestBroker broker(false);
    broker.start();

    reset_data_model();
    Tmqtt_poll p;
    p.Name_dev = "bench";
    p.IP_addr = "127.0.0.1";
    p.Port = broker.port();
    p.KeepAlive = 60;
    for (int i = 0; i < tags; ++i) {
        TMQTT_poll_arr t;
        t.Name = "t" + std::to_string(i);
        t.Topic_sub = "bench/" + std::to_string(i);
        t.Type_tag = "analog";
        p.tags.push_back(t);
    }
    p.tag_count = tags;
    mqtt_setup_device(0, p);
    start_mqtt_clients();
    for (int i = 0; i < 500 && !mqtt_device_subscribed(1); ++i)
        std::this_thread::sleep_for(milliseconds(20));
    if (!mqtt_device_subscribed(1)) {
        std::fprintf(stderr, "the driver did not subscribe\n");
        return 1;
    }

    // Reference receiver: mosquitto_sub on the same stream, its output counted line by line.
    int sub_pipe[2];
    if (pipe(sub_pipe) != 0) return 1;
    std::string port_text = std::to_string(broker.port());
    const char* sub_argv[] = {"mosquitto_sub", "-h", "127.0.0.1", "-p",   port_text.c_str(), "-t",
                              "bench/#",       "-V", "mqttv311",  nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sub_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, sub_pipe[0]);
    pid_t sub_pid;
    if (posix_spawnp(&sub_pid, "mosquitto_sub", &fa, nullptr, const_cast<char**>(sub_argv),
                     environ) != 0) {
        std::fprintf(stderr, "mosquitto_sub is missing (Debian package mosquitto-clients)\n");
        return 1;
    }
    close(sub_pipe[1]);
    std::this_thread::sleep_for(milliseconds(500));  // its subscription in place

    int pub_pipe[2];
    if (pipe(pub_pipe) != 0) return 1;
    uint64_t ours_before = mqtt_messages_received(1);
    double driver_cpu_before = driver_threads_cpu();
    pid_t pub_pid = fork();
    if (pub_pid == 0) {
        close(pub_pipe[0]);
        publisher(broker.port(), tags, seconds, pub_pipe[1]);
    }
    close(pub_pipe[1]);
    auto t0 = steady_clock::now();

    // Count mosquitto_sub's lines while the stream runs, then one more second for stragglers.
    uint64_t sub_lines = 0;
    char buf[65536];
    auto stop_at = t0 + std::chrono::seconds(seconds) + milliseconds(1000);
    uint64_t ours_at_end = 0;
    double driver_cpu_after = 0;
    bool publisher_done = false;
    while (steady_clock::now() < stop_at) {
        pollfd pf{sub_pipe[0], POLLIN, 0};
        if (poll(&pf, 1, 20) > 0) {
            ssize_t n = read(sub_pipe[0], buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) sub_lines += buf[i] == '\n';
        }
        if (!publisher_done) {
            int st;
            if (waitpid(pub_pid, &st, WNOHANG) == pub_pid) publisher_done = true;
        }
    }
    ours_at_end = mqtt_messages_received(1) - ours_before;
    driver_cpu_after = driver_threads_cpu();
    double elapsed = duration<double>(steady_clock::now() - t0).count() - 1.0;

    kill(sub_pid, SIGTERM);
    rusage sub_usage{};
    int st;
    wait4(sub_pid, &st, 0, &sub_usage);
    if (!publisher_done) waitpid(pub_pid, &st, 0);
    char sent_text[32] = {0};
    ssize_t got = read(pub_pipe[0], sent_text, sizeof sent_text - 1);
    uint64_t sent = got > 0 ? std::strtoull(sent_text, nullptr, 10) : 0;

    int good = 0;
    for (const auto& t : snapshot_tags(1, data_model().count_tags))
        good += t.Quality == kQualityGood;
    stop_mqtt_clients();

    double ours_cpu = driver_cpu_after - driver_cpu_before;
    double sub_cpu = cpu_seconds(sub_usage);
    double ours_rate = static_cast<double>(ours_at_end) / elapsed;
    double sub_rate = static_cast<double>(sub_lines) / elapsed;
    std::printf(
        "workload: 1 MQTT device, %d tags (analog), %d s of QoS 0 messages round-robin "
        "over the tags\n",
        tags, seconds);
    std::printf("published: %llu messages (%.0f/s)\n", static_cast<unsigned long long>(sent),
                static_cast<double>(sent) / elapsed);
    std::printf(
        "velmord:       %10llu messages, %9.0f msg/s, CPU %.2f s, %.2f us/message, "
        "%d/%d tags good\n",
        static_cast<unsigned long long>(ours_at_end), ours_rate, ours_cpu,
        ours_at_end ? ours_cpu * 1e6 / static_cast<double>(ours_at_end) : 0.0, good, tags);
    std::printf("mosquitto_sub: %10llu messages, %9.0f msg/s, CPU %.2f s, %.2f us/message\n",
                static_cast<unsigned long long>(sub_lines), sub_rate, sub_cpu,
                sub_lines ? sub_cpu * 1e6 / static_cast<double>(sub_lines) : 0.0);
    std::printf("ratio (velmord / mosquitto_sub): rate %.2f, CPU per message %.2f\n",
                sub_rate > 0 ? ours_rate / sub_rate : 0.0,
                (sub_lines && ours_at_end) ? (ours_cpu / static_cast<double>(ours_at_end)) /
                                                 (sub_cpu / static_cast<double>(sub_lines))
                                           : 0.0);
    return 0;
}
