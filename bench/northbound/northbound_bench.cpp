// Northbound publishing benchmark: the service's own publisher (journal cursor, Sparkplug B
// session, libmosquitto connection thread) into a local mosquitto, against a bare libmosquitto
// publish loop of the same payloads in the same run.
//
//   northbound_bench [seconds=10] [rate=100000] [tags=10000] [backlog=1000000] [dir=/tmp]
//                    [flush_ms=100]
//
// A mosquitto broker on a free loopback port (started and stopped here); one consumer client
// (QoS 1) that decodes every DDATA with protobuf-c and counts its metrics.
//
// 1. Live: a producer thread records `rate` changes a second into the journal (flush every
//    `flush_ms`), in 1 ms steps round-robin over `tags` Double tags of 10 devices, for
//    `seconds`; the publisher sends them. Delivered changes/s; CPU of the journal's writer
//    thread and of the publisher's connection thread (/proc/self/task); the delay from a
//    change's time stamp to its decoding at the consumer (p50/p99, the first second left out).
//    The publisher reads a change as soon as it is recorded (not when it is flushed) and
//    gathers live changes for 10 ms, so the delay does not depend on flush_ms.
// 2. Bare loop: the DDATA payloads the consumer received in phase 1, published again by one
//    libmosquitto client in a loop (QoS 1, the same 64-message window, mosquitto_loop on the
//    publishing thread as the service does), as fast as it goes: changes/s and CPU.
// 3. Full speed: the publisher stopped, `backlog` changes recorded, the publisher started again:
//    the time until the consumer has them all (changes/s, the ratio to the live rate and to the
//    bare loop), and the process RSS sampled every 50 ms while it drains.
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "journal/journal.h"
#include "northbound/journal_source.h"
#include "northbound/northbound.h"
#include "northbound/sparkplug_b.pb-c.h"
#include "tests/lib/free_port.h"

using namespace velmord;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double thread_cpu(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double rss_mb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::set<int> task_ids() {
    std::set<int> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return out;
}

// CPU seconds of one thread of this process (0 when it is gone).
double task_cpu(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::atof(f.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The thread that appeared between two snapshots (-1 if none).
int new_task(const std::set<int>& before) {
    for (int t : task_ids())
        if (!before.count(t)) return t;
    return -1;
}

using velmord::testing::free_port;

bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

pid_t start_mosquitto(const std::string& dir, int port) {
    const std::string conf = dir + "/mosquitto.conf";
    std::ofstream(conf) << (getuid() == 0 ? "user root\n" : "") << "persistence false\n"
                        << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                        << "max_queued_messages 0\nmax_inflight_messages 1000\n";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!port_open(port)) {
        std::fprintf(stderr, "mosquitto did not start (is it installed?)\n");
        std::exit(1);
    }
    return pid;
}

struct Captured {
    std::string topic;
    std::string payload;
    size_t metrics = 0;
};

// The consumer: counts the metrics of every DDATA, keeps delays while asked to and the first
// payloads for the bare loop.
struct Consumer {
    mosquitto* m = nullptr;
    std::atomic<uint64_t> metrics{0};
    std::atomic<bool> keep_delays{false};
    std::atomic<bool> keep_payloads{false};
    std::mutex mutex;
    std::vector<int64_t> delays;
    std::vector<Captured> payloads;

    void on_message(const mosquitto_message* msg) {
        const std::string_view topic(msg->topic);
        if (topic.find("/DDATA/") == std::string_view::npos) return;
        auto* p = org__eclipse__tahu__protobuf__payload__unpack(
            nullptr, static_cast<size_t>(msg->payloadlen),
            static_cast<const uint8_t*>(msg->payload));
        if (p == nullptr) return;
        const int64_t now = now_ms();
        if (keep_delays || keep_payloads) {
            std::lock_guard<std::mutex> g(mutex);
            if (keep_delays)
                for (size_t i = 0; i < p->n_metrics; ++i)
                    delays.push_back(now - static_cast<int64_t>(p->metrics[i]->timestamp));
            if (keep_payloads && payloads.size() < 100000) {
                payloads.push_back({std::string(msg->topic),
                                    std::string(static_cast<const char*>(msg->payload),
                                                static_cast<size_t>(msg->payloadlen)),
                                    p->n_metrics});
            }
        }
        metrics.fetch_add(p->n_metrics, std::memory_order_relaxed);
        org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
    }
};

void wait_for(Consumer& c, uint64_t target, double limit_s) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit_s);
    while (c.metrics.load() < target && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

// Records `rate` changes a second for `seconds` (rate 0: as fast as it goes, `count` changes).
struct Producer {
    int32_t tags;
    uint64_t made = 0;
    double value = 0;
    double cpu = 0;

    void run(double seconds, uint64_t rate, uint64_t count) {
        std::thread t([&] {
            const auto start = Clock::now();
            const double cpu0 = thread_cpu(CLOCK_THREAD_CPUTIME_ID);
            uint64_t target = count;
            for (uint64_t step = 0;; ++step) {
                if (rate > 0) {
                    const auto at = start + std::chrono::milliseconds(step);
                    if (at >= start + std::chrono::duration<double>(seconds)) break;
                    std::this_thread::sleep_until(at);
                    target = rate * (step + 1) / 1000;
                } else if (made >= count) {
                    break;
                }
                const auto now = std::chrono::system_clock::now();
                uint64_t n = rate > 0 ? target - made : std::min<uint64_t>(count - made, 2000);
                for (; n > 0; --n, ++made) {
                    value += 0.01;
                    journal::journal_record(static_cast<int32_t>(made % static_cast<uint64_t>(tags)) + 1,
                                            true, journal::ValueKind::Double, value, 0, nullptr,
                                            now);
                }
                // At full speed, stay within what the journal takes between two flushes.
                if (rate == 0) std::this_thread::sleep_for(std::chrono::microseconds(2000));
            }
            cpu = thread_cpu(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        });
        t.join();
    }
};

// Publishes the payloads in a loop until `changes` metrics went out; the window as the service's.
// Returns the seconds taken and the changes sent (`changes` or a little more: whole payloads).
double bare_loop(int port, const std::vector<Captured>& payloads, uint64_t& changes, double& cpu) {
    struct State {
        int in_flight = 0;
    } st;
    mosquitto* m = mosquitto_new("bare-loop", true, &st);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(m, 64);
    mosquitto_publish_callback_set(m, [](mosquitto*, void* obj, int) {
        --static_cast<State*>(obj)->in_flight;
    });
    mosquitto_connect(m, "127.0.0.1", port, 30);
    const double cpu0 = thread_cpu(CLOCK_THREAD_CPUTIME_ID);
    uint64_t sent = 0;
    size_t i = 0;
    const auto start = Clock::now();
    while (sent < changes) {
        while (st.in_flight < 64 && sent < changes) {
            const Captured& c = payloads[i];
            int mid = 0;
            if (mosquitto_publish(m, &mid, c.topic.c_str(), static_cast<int>(c.payload.size()),
                                  c.payload.data(), 1, false) != MOSQ_ERR_SUCCESS)
                break;
            ++st.in_flight;
            sent += c.metrics;
            i = (i + 1) % payloads.size();
        }
        mosquitto_loop(m, 10, 1);
    }
    while (st.in_flight > 0) mosquitto_loop(m, 10, 1);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = thread_cpu(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    changes = sent;
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const uint64_t rate = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const int32_t tags = argc > 3 ? std::atoi(argv[3]) : 10000;
    const uint64_t backlog = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000000;
    const std::string base = argc > 5 ? argv[5] : "/tmp";
    const int flush_ms = argc > 6 ? std::atoi(argv[6]) : 100;
    std::string tmpl = base + "/nb-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl.data());
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    const int port = free_port();
    const pid_t broker = start_mosquitto(dir, port);

    // 10 devices of tags/10 Double tags.
    reset_data_model();
    auto& dm = data_model();
    constexpr int kDevices = 10;
    dm.count_devices = kDevices;
    dm.All_groups_OPC_UA.assign(kDevices, TAll_groups_OPC_UA{});
    std::vector<std::string> keys;
    for (int d = 0; d < kDevices; ++d) dm.All_groups_OPC_UA[d].Name = "Dev" + std::to_string(d);
    for (int32_t t = 0; t < tags; ++t) {
        const int d = t % kDevices;
        const std::string name = "T" + std::to_string(t);
        register_tag(static_cast<uint64_t>(d), static_cast<uint64_t>(t / kDevices), name, "",
                     kUaDouble);
        keys.push_back(journal::tag_key(dm.All_groups_OPC_UA[d].Name, name));
    }
    set_install_path(dir + "/velmord");
    journal::Settings js;
    js.flush_ms = flush_ms;
    auto tasks = task_ids();
    journal::start_journal(dir, js);
    const int journal_tid = new_task(tasks);
    journal::bind_tags(keys);
    const std::string conf = R"({"Conf":{"Northbound":[{"Brokers":["mqtt://127.0.0.1:)" +
                             std::to_string(port) +
                             R"("],"Group_id":"Bench","Edge_node_id":"edge"}]}})";
    settings().Config_root.Parse(conf.c_str());
    northbound::Wiring w;
    w.source = northbound::journal_source;
    northbound::set_wiring(std::move(w));

    Consumer consumer;
    consumer.m = mosquitto_new("bench-consumer", true, &consumer);
    mosquitto_int_option(consumer.m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_message_callback_set(consumer.m, [](mosquitto*, void* obj, const mosquitto_message* msg) {
        static_cast<Consumer*>(obj)->on_message(msg);
    });
    mosquitto_connect(consumer.m, "127.0.0.1", port, 30);
    mosquitto_subscribe(consumer.m, nullptr, "spBv1.0/Bench/#", 1);
    mosquitto_loop_start(consumer.m);

    // The cursor starts at the journal's end when first opened: open it before the first change.
    tasks = task_ids();
    northbound::start_northbound();
    const int publisher_tid = new_task(tasks);
    for (int i = 0; i < 200; ++i) {
        auto st = northbound::status();
        if (!st.empty() && st[0].state == "online") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    // --- 1. live ---
    Producer prod{tags};
    consumer.keep_payloads = true;
    const double jcpu0 = task_cpu(journal_tid), pcpu0 = task_cpu(publisher_tid);
    const auto t0 = Clock::now();
    std::thread delays_on([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        consumer.keep_delays = true;
    });
    prod.run(seconds, rate, 0);
    delays_on.join();
    consumer.keep_payloads = false;
    wait_for(consumer, prod.made, 30);
    const double live_s = std::chrono::duration<double>(Clock::now() - t0).count();
    consumer.keep_delays = false;
    const double live_journal_cpu = task_cpu(journal_tid) - jcpu0;
    const double live_cpu = task_cpu(publisher_tid) - pcpu0;
    const uint64_t live_got = consumer.metrics.load();
    std::vector<int64_t> delays;
    {
        std::lock_guard<std::mutex> g(consumer.mutex);
        delays.swap(consumer.delays);
    }

    // --- 2. bare loop of the same payloads ---
    std::vector<Captured> payloads;
    size_t per_payload = 1;
    {
        std::lock_guard<std::mutex> g(consumer.mutex);
        payloads.swap(consumer.payloads);
        size_t total = 0;
        for (const auto& c : payloads) total += c.metrics;
        if (!payloads.empty()) per_payload = std::max<size_t>(1, total / payloads.size());
    }
    double bare_cpu = 0, bare_s = 0;
    uint64_t bare_changes = 0;
    if (!payloads.empty()) {
        const uint64_t before = consumer.metrics.load();
        bare_changes = std::max<uint64_t>(backlog, prod.made);
        const auto b0 = Clock::now();
        bare_loop(port, payloads, bare_changes, bare_cpu);
        wait_for(consumer, before + bare_changes, 60);
        bare_s = std::chrono::duration<double>(Clock::now() - b0).count();
    }

    // --- 3. full speed: a backlog ---
    northbound::stop_northbound();
    const uint64_t before = consumer.metrics.load();
    Producer filler{tags};
    filler.run(0, 0, backlog);
    for (int i = 0; i < 500 && journal::journal_status().flushed < journal::journal_status().recorded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double rss_before = rss_mb();
    double rss_max = rss_before, rss_min = rss_before;
    const auto r0 = Clock::now();
    tasks = task_ids();
    northbound::start_northbound();
    const int replay_tid = new_task(tasks);
    const double rcpu0 = task_cpu(replay_tid);
    while (consumer.metrics.load() < before + backlog &&
           Clock::now() - r0 < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double r = rss_mb();
        rss_max = std::max(rss_max, r);
        rss_min = std::min(rss_min, r);
    }
    const double replay_s = std::chrono::duration<double>(Clock::now() - r0).count();
    const double replay_cpu = task_cpu(replay_tid) - rcpu0;
    const uint64_t replay_got = consumer.metrics.load() - before;
    const double rss_after = rss_mb();

    northbound::stop_northbound();
    mosquitto_loop_stop(consumer.m, true);
    mosquitto_disconnect(consumer.m);
    mosquitto_destroy(consumer.m);
    journal::stop_journal();
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    fs::remove_all(dir);

    const double live_rate = static_cast<double>(live_got) / live_s;
    const double bare_rate = bare_s > 0 ? static_cast<double>(bare_changes) / bare_s : 0;
    const double replay_rate = static_cast<double>(replay_got) / replay_s;
    std::printf("live: %llu changes made at %llu/s over %d tags, flush every %d ms, %llu received "
                "in %.2f s (%.0f/s); publisher thread %.1f %% of a core (%.2f us/change), "
                "journal writer %.1f %%\n",
                static_cast<unsigned long long>(prod.made), static_cast<unsigned long long>(rate),
                tags, flush_ms, static_cast<unsigned long long>(live_got), live_s, live_rate,
                100.0 * live_cpu / live_s, 1e6 * live_cpu / static_cast<double>(live_got),
                100.0 * live_journal_cpu / live_s);
    std::printf("delay change -> consumer (%zu changes, ms resolution): p50 %.0f ms, p99 %.0f ms, "
                "max %.0f ms\n",
                delays.size(), percentile(delays, 0.5), percentile(delays, 0.99),
                percentile(delays, 1.0));
    std::printf("bare loop: %zu payloads of ~%zu changes, %llu changes in %.2f s (%.0f/s), "
                "%.2f us/change on the publishing thread\n",
                payloads.size(), per_payload, static_cast<unsigned long long>(bare_changes), bare_s,
                bare_rate, bare_changes ? 1e6 * bare_cpu / static_cast<double>(bare_changes) : 0);
    std::printf("full speed: backlog of %llu changes, %llu received in %.2f s (%.0f/s), "
                "%.2f us/change on the publisher thread; RSS %.1f MB before, %.1f..%.1f MB while draining, %.1f MB after\n",
                static_cast<unsigned long long>(backlog), static_cast<unsigned long long>(replay_got),
                replay_s, replay_rate, 1e6 * replay_cpu / static_cast<double>(std::max<uint64_t>(1, replay_got)),
                rss_before, rss_min, rss_max, rss_after);
    std::printf("ratios: full speed / bare loop %.2f (goal >= 0.8); full speed / live rate %.1f "
                "(goal >= 5)\n",
                bare_rate > 0 ? replay_rate / bare_rate : 0, replay_rate / static_cast<double>(rate));
    return 0;
}
