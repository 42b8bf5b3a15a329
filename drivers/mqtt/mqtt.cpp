#include "drivers/mqtt/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/metrics.h"
#include "base/paths.h"
#include "config/device_params.h"
#include "config/tags.h"
#include "drivers/driver_record.h"
#include "drivers/mqtt/mqtt_text.h"
#include "opcua/publish/publish.h"

namespace velmord {

namespace {

struct MqttDevice;

// Handler object of one device: the client's callbacks reach the device through it.
class TMQTT_test {
  public:
    TMQTT_test(int32_t dev_no, MqttDevice* dev) : dev_no_(dev_no), dev_(dev) {}
    int32_t dev_no() const { return dev_no_; }
    MqttDevice& device() const { return *dev_; }

  private:
    int32_t dev_no_;
    MqttDevice* dev_;
};

struct MqttDevice {
    int32_t dev_no = 0;
    int32_t dev_pos = -1;  // in "devices", for the exchange counts
    Tmqtt_poll params;
    std::string host;  // IP_addr in UTF-8
    // Per tag, in configuration order.
    std::vector<MqttTagRule> rules;
    std::vector<std::string> topic_sub;    // UTF-8
    std::vector<std::string> topic_write;  // Topic_pub, or Topic_sub when that is empty; UTF-8
    std::vector<int32_t> ua_type;
    // When each tag last logged a refused payload (network thread), for one line a minute.
    std::vector<std::chrono::steady_clock::time_point> oversize_logged;
    // Topic filters without wildcards, by topic; the others are matched one by one.
    std::unordered_map<std::string, std::vector<size_t>> exact_topics;
    std::vector<size_t> wildcard_tags;

    std::unique_ptr<TMQTT_test> handler;
    mosquitto* client = nullptr;
    std::thread thread;

    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    std::atomic<bool> stop{false};
    // Set by a stop that could not wait for the network thread (stuck in a name lookup): the
    // device is kept for good and its handlers do nothing any more.
    std::atomic<bool> abandoned{false};
    bool thread_done = false;  // under wake_mutex
    std::atomic<bool> connected{false};
    std::atomic<int32_t> pending_writes{0};
    std::atomic<uint64_t> messages{0};            // received since set-up
    std::atomic<int64_t> fault_logged_s{0};       // last handler fault logged, steady seconds
    std::atomic<int32_t> subscriptions_acked{0};  // since the last connection
    int32_t subscriptions = 0;                    // non-empty topics

    // Network thread only.
    std::chrono::steady_clock::duration retry_delay = kMqttFirstRetry;
    bool ever_tried = false;
    int last_refusal = 0;            // CONNACK code last logged since the last connection
    std::string last_connect_error;  // connect error last logged since the last connection
};

// Connection events are rare; each line is flushed so that it is seen when it happens.
void default_log(int32_t level, const std::string& text) {
    log_line(level, text);
    std::fflush(stdout);
}

struct MqttState {
    // The list is filled on the main thread before any client thread runs; the write-back
    // reads it from the OPC UA server's thread, so freeing it waits for readers.
    std::shared_mutex lock;
    std::vector<std::unique_ptr<MqttDevice>> devices;
    // Devices whose network thread outlived a stop; never freed.
    std::vector<std::unique_ptr<MqttDevice>> abandoned;
    std::atomic<MqttLogSink> log{default_log};
    std::atomic<void (*)()> before_connect{nullptr};
};

MqttState& state() {
    static MqttState* s = new MqttState;  // outlives late callbacks at process exit
    return *s;
}

void mqtt_log(int32_t level, const MqttDevice& d, const std::string& text) {
    state().log.load()(level, "MQTT " + d.params.Name_dev + ": " + text);
}

std::string endpoint(const MqttDevice& d) {
    return d.params.IP_addr + ":" + std::to_string(d.params.Port);
}

// A topic from the broker made safe for a log line, and short.
std::string printable(std::string_view in) {
    std::string out;
    for (unsigned char c : in.substr(0, 200)) out.push_back(c >= 0x20 && c != 0x7f ? c : '?');
    return out;
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

void mark_all_bad(MqttDevice& d) {
    auto& m = data_model();
    std::lock_guard<std::mutex> g(m.Tags_lock);
    for (int32_t i = 0; i < d.params.tag_count; ++i) {
        int32_t tag_no = d.params.tag_map[static_cast<size_t>(i)].first;
        if (d.ua_type[static_cast<size_t>(i)] == kUaString)
            publish_tag_text(true, tag_no, kUaString, std::string());
        else
            publish_tag_value(true, tag_no, d.ua_type[static_cast<size_t>(i)], 0, 0.0);
    }
}

// Applies one received payload to every tag of the device whose Topic_sub matches the topic
// (by MQTT's rules, so wildcard subscriptions get their values).
void apply_message(MqttDevice& d, const char* topic, const void* payload, int32_t len) {
    if (topic == nullptr) return;
    std::string_view body(static_cast<const char*>(payload),
                          len > 0 ? static_cast<size_t>(len) : 0);
    if (payload == nullptr) body = std::string_view();
    struct Update {
        size_t tag;
        MqttReading r;
    };
    thread_local std::vector<size_t> matched;
    thread_local std::vector<Update> updates;
    matched.clear();
    updates.clear();
    if (auto it = d.exact_topics.find(topic); it != d.exact_topics.end()) matched = it->second;
    bool merged = !matched.empty();
    for (size_t i : d.wildcard_tags) {
        bool match = false;
        if (mosquitto_topic_matches_sub(d.topic_sub[i].c_str(), topic, &match) ==
                MOSQ_ERR_SUCCESS &&
            match)
            matched.push_back(i);
    }
    // Tags in configuration order, whichever way they matched.
    if (merged && matched.size() > 1) std::sort(matched.begin(), matched.end());
    if (matched.empty()) return;
    // A payload over the limit is not parsed: its tags turn bad, one line per tag a minute.
    if (body.size() > static_cast<size_t>(d.params.Max_payload)) {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i : matched) {
            auto& last = d.oversize_logged[i];
            if (last != std::chrono::steady_clock::time_point{} &&
                now - last < std::chrono::minutes(1))
                continue;
            last = now;
            mqtt_log(4, d,
                     "tag " + d.params.tags[i].Name + ": payload of " +
                         std::to_string(body.size()) + " bytes on " + printable(topic) +
                         " is over Max_payload (" + std::to_string(d.params.Max_payload) +
                         " bytes); tag bad");
        }
        for (size_t i : matched) {
            MqttReading r;
            r.failed = true;
            updates.push_back({i, std::move(r)});
        }
    } else {
        for (size_t i : matched) {
            MqttReading r = mqtt_decode_payload(d.rules[i], body);
            if (r.apply) updates.push_back({i, std::move(r)});
        }
    }
    if (updates.empty()) return;
    auto& m = data_model();
    std::lock_guard<std::mutex> g(m.Tags_lock);
    for (auto& u : updates) {
        int32_t tag_no = d.params.tag_map[u.tag].first;
        int32_t type = d.ua_type[u.tag];
        if (type == kUaString)
            publish_tag_text(u.r.failed, tag_no, type, u.r.text);
        else
            publish_tag_value(u.r.failed, tag_no, type, u.r.int_value, u.r.value);
    }
}

// --- handlers, on the device's network thread ---

// Nothing may unwind into libmosquitto's frames: a fault in a handler is logged (one line a
// minute per device) and the thread goes on with the next packet.
template <class F>
void guarded(void* obj, const char* what, F&& f) noexcept {
    try {
        if (obj != nullptr && static_cast<TMQTT_test*>(obj)->device().abandoned) return;
        f();
        return;
    } catch (const std::exception& e) {
        try {
            if (obj == nullptr) return;
            MqttDevice& d = static_cast<TMQTT_test*>(obj)->device();
            auto now = std::chrono::steady_clock::now().time_since_epoch();
            int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
            int64_t last = d.fault_logged_s.load();
            if (last != 0 && now_s - last < 60) return;
            d.fault_logged_s = now_s;
            mqtt_log(5, d, std::string(what) + " failed: " + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

void mqtt_on_connack(mosquitto* client, void* obj, int rc) {
    MqttDevice& d = static_cast<TMQTT_test*>(obj)->device();
    // Exchanges of an MQTT device: each connection attempt that ends in an answer or a failure,
    // and each message received.
    count_device_exchange(d.dev_pos, rc == 0);
    if (rc != 0) {
        // A refused connection is closed by the broker; the retry follows the back-off. One
        // line per kind of refusal until a connection succeeds.
        if (rc != d.last_refusal) {
            d.last_refusal = rc;
            mqtt_log(
                5, d,
                std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
        }
        return;
    }
    d.last_refusal = 0;
    d.last_connect_error.clear();
    d.retry_delay = kMqttFirstRetry;
    d.pending_writes = 0;
    d.subscriptions_acked = 0;
    d.connected = true;
    mqtt_log(2, d, "connected to " + endpoint(d));
    for (const auto& topic : d.topic_sub) {
        if (topic.empty()) continue;
        mosquitto_subscribe(client, nullptr, topic.c_str(), d.params.QoS);
    }
}

void mqtt_on_connection_lost(mosquitto*, void* obj, int) {
    MqttDevice& d = static_cast<TMQTT_test*>(obj)->device();
    bool was_connected = d.connected.exchange(false);
    if (was_connected && !d.stop) count_device_exchange(d.dev_pos, false);
    if (was_connected && !d.stop) mqtt_log(4, d, "connection to " + endpoint(d) + " lost");
    mark_all_bad(d);
}

void mqtt_on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    if (msg == nullptr) return;
    MqttDevice& d = static_cast<TMQTT_test*>(obj)->device();
    d.messages.fetch_add(1, std::memory_order_relaxed);
    count_device_exchange(d.dev_pos, true);
    apply_message(d, msg->topic, msg->payload, msg->payloadlen);
}

// A QoS 0 publish is reported once its packet has gone to the socket.
void mqtt_on_publish(mosquitto*, void* obj, int) {
    MqttDevice& d = static_cast<TMQTT_test*>(obj)->device();
    int32_t n = d.pending_writes.load();
    while (n > 0 && !d.pending_writes.compare_exchange_weak(n, n - 1)) {
    }
}

void mqtt_on_subscribe(mosquitto*, void* obj, int, int, const int*) {
    static_cast<TMQTT_test*>(obj)->device().subscriptions_acked += 1;
}

// --- the network thread ---

bool wait_or_stop(MqttDevice& d, std::chrono::steady_clock::duration delay) {
    std::unique_lock<std::mutex> g(d.wake_mutex);
    return d.wake_cv.wait_for(g, delay, [&] { return d.stop.load(); });
}

void log_connect_error(MqttDevice& d, int rc) {
    count_device_exchange(d.dev_pos, false);
    std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (why == d.last_connect_error) return;
    d.last_connect_error = why;
    mqtt_log(4, d, "cannot connect to " + endpoint(d) + ": " + why);
}

void network_thread_loop(MqttDevice& d);

// The thread's own barrier: a fault outside the handlers (out of memory) is logged and the loop
// resumes after a pause, so one device never takes the process down.
void network_thread(MqttDevice& d) {
    while (!d.stop) {
        bool ended = false;
        guarded(d.handler.get(), "network thread", [&] {
            network_thread_loop(d);
            ended = true;
        });
        if (ended || wait_or_stop(d, std::chrono::seconds(1))) break;
    }
    std::lock_guard<std::mutex> g(d.wake_mutex);
    d.thread_done = true;
    d.wake_cv.notify_all();
}

void network_thread_loop(MqttDevice& d) {
    using clock = std::chrono::steady_clock;
    while (!d.stop) {
        if (mosquitto_socket(d.client) < 0) {
            if (d.ever_tried) {
                if (wait_or_stop(d, d.retry_delay)) break;
                d.retry_delay = std::min<clock::duration>(d.retry_delay * 2, kMqttLongestRetry);
            }
            if (auto hook = state().before_connect.load()) hook();
            if (d.stop) break;
            int rc;
            if (!d.ever_tried) {
                d.ever_tried = true;
                rc = mosquitto_connect_async(d.client, d.host.c_str(), d.params.Port,
                                             d.params.KeepAlive);
            } else {
                rc = mosquitto_reconnect_async(d.client);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                log_connect_error(d, rc);
                continue;
            }
        }
        int rc = mosquitto_loop(d.client, 250, 1);
        // Socket errors while connecting (refused, unreachable); a lost connection is logged by
        // its handler, a refusal by the broker by the acknowledgement's.
        if (rc == MOSQ_ERR_ERRNO && !d.connected) log_connect_error(d, rc);
    }
    // Send the DISCONNECT queued by the stop, briefly.
    auto until = clock::now() + std::chrono::milliseconds(300);
    while (mosquitto_socket(d.client) >= 0 && clock::now() < until) mosquitto_loop(d.client, 50, 1);
}

MqttDevice* find_device(int32_t dev_no) {
    auto& s = state();
    if (dev_no < 1 || dev_no > static_cast<int32_t>(s.devices.size())) return nullptr;
    return s.devices[static_cast<size_t>(dev_no - 1)].get();
}

mosquitto* create_client(MqttDevice& d) {
    init_library();
    const Tmqtt_poll& p = d.params;
    std::string id = mqtt_config_to_utf8(p.ClientID);
    mosquitto* c = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, d.handler.get());
    if (c == nullptr) throw std::runtime_error("MQTT client could not be created");
    auto fail = [&](const std::string& why) {
        mosquitto_destroy(c);
        throw std::runtime_error("MQTT " + why);
    };
    int version = p.Protocol == "5"       ? MQTT_PROTOCOL_V5
                  : p.Protocol == "3.1.1" ? MQTT_PROTOCOL_V311
                                          : MQTT_PROTOCOL_V31;
    mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, version);
    // Callbacks come from our own network thread; other threads only publish.
    mosquitto_threaded_set(c, true);
    if (!p.User.empty()) {
        std::string user = mqtt_config_to_utf8(p.User);
        std::string pwd = mqtt_config_to_utf8(p.Password);
        if (mosquitto_username_pw_set(c, user.c_str(), pwd.empty() ? nullptr : pwd.c_str()) !=
            MOSQ_ERR_SUCCESS)
            fail("User is not valid");
    }
    if (p.TLS) {
        std::string ca = mqtt_program_file(p.CA_file);
        std::string cert = mqtt_program_file(p.Cert_file);
        std::string key = mqtt_program_file(p.Key_file);
        if (mosquitto_tls_set(c, ca.c_str(), nullptr, cert.empty() ? nullptr : cert.c_str(),
                              key.empty() ? nullptr : key.c_str(), nullptr) != MOSQ_ERR_SUCCESS)
            fail("TLS files cannot be read (CA_file, Cert_file, Key_file)");
    }
    mosquitto_connect_callback_set(c, [](mosquitto* m, void* obj, int rc) {
        guarded(obj, "connection handler", [&] { mqtt_on_connack(m, obj, rc); });
    });
    mosquitto_disconnect_callback_set(c, [](mosquitto* m, void* obj, int rc) {
        guarded(obj, "disconnection handler", [&] { mqtt_on_connection_lost(m, obj, rc); });
    });
    mosquitto_message_callback_set(c, [](mosquitto* m, void* obj, const mosquitto_message* msg) {
        guarded(obj, "message handler", [&] { mqtt_on_message(m, obj, msg); });
    });
    mosquitto_publish_callback_set(c, [](mosquitto* m, void* obj, int mid) {
        guarded(obj, "publish handler", [&] { mqtt_on_publish(m, obj, mid); });
    });
    mosquitto_subscribe_callback_set(c, [](mosquitto* m, void* obj, int mid, int n, const int* q) {
        guarded(obj, "subscription handler", [&] { mqtt_on_subscribe(m, obj, mid, n, q); });
    });
    return c;
}

}  // namespace

int32_t mqtt_setup_device(int32_t dev_pos, const Tmqtt_poll& params) {
    auto& s = state();
    auto dev = std::make_unique<MqttDevice>();
    MqttDevice& d = *dev;
    d.dev_no = static_cast<int32_t>(s.devices.size()) + 1;
    d.dev_pos = dev_pos;
    d.params = params;
    d.params.tag_count = static_cast<int32_t>(d.params.tags.size());
    d.host = mqtt_config_to_utf8(params.IP_addr);
    d.handler = std::make_unique<TMQTT_test>(d.dev_no, &d);
    d.client = create_client(d);

    d.params.tag_map.assign(static_cast<size_t>(d.params.tag_count) + 1, TOutPointers_mqtt{});
    for (int32_t i = 0; i < d.params.tag_count; ++i) {
        const TMQTT_poll_arr& t = d.params.tags[static_cast<size_t>(i)];
        int32_t type = mqtt_ua_type(t.Type_tag);
        TagExtras extras;
        extras.Drv_code = kDrvMqtt;
        extras.Mqtt_dev_no = static_cast<uint64_t>(d.dev_no);
        extras.Mode_code = 3;
        extras.starts_bad = true;
        int32_t tag_no = register_tag(static_cast<uint64_t>(dev_pos), static_cast<uint64_t>(i),
                                      t.Name, t.Topic_sub + "  " + t.Json_key, type, extras);
        d.params.tag_map[static_cast<size_t>(i)].first = tag_no;
        d.rules.push_back(mqtt_tag_rule(t));
        d.topic_sub.push_back(mqtt_config_to_utf8(t.Topic_sub));
        d.topic_write.push_back(
            mqtt_config_to_utf8(t.Topic_pub.empty() ? t.Topic_sub : t.Topic_pub));
        d.ua_type.push_back(type);
        d.oversize_logged.emplace_back();
        const std::string& filter = d.topic_sub.back();
        if (!filter.empty()) d.subscriptions += 1;
        if (filter.find_first_of("+#") == std::string::npos)
            d.exact_topics[filter].push_back(static_cast<size_t>(i));
        else
            d.wildcard_tags.push_back(static_cast<size_t>(i));
    }
    std::unique_lock<std::shared_mutex> g(s.lock);
    s.devices.push_back(std::move(dev));
    return d.params.tag_count;
}

namespace {

// What an accepted entry still gets wrong: no broker, and tags whose topics can never work.
std::vector<std::string> entry_problems(const rapidjson::Value& entry) {
    std::vector<std::string> out;
    const Tmqtt_poll p = mqtt_read_params(entry);
    if (p.IP_addr.empty())
        out.push_back(param_position(entry, "IP_addr") +
                      ": no broker address (\"IP_addr\"); the tags stay bad");
    for (size_t i = 0; i < p.tags.size(); ++i) {
        const TMQTT_poll_arr& t = p.tags[i];
        const std::string at = "/tags/" + std::to_string(i);
        const std::string sub = mqtt_config_to_utf8(t.Topic_sub);
        const bool sub_ok =
            !sub.empty() && mosquitto_sub_topic_check(sub.c_str()) == MOSQ_ERR_SUCCESS;
        if (sub.empty())
            out.push_back(at + ": no \"Topic_sub\"; the tag never gets a value");
        else if (!sub_ok)
            out.push_back(at + "/Topic_sub: \"" + t.Topic_sub +
                          "\" is no valid topic filter; the tag never gets a value");
        const std::string pub =
            mqtt_config_to_utf8(t.Topic_pub.empty() ? t.Topic_sub : t.Topic_pub);
        if ((sub_ok || !t.Topic_pub.empty()) && !pub.empty() &&
            mosquitto_pub_topic_check(pub.c_str()) != MOSQ_ERR_SUCCESS)
            out.push_back(at + (t.Topic_pub.empty() ? "/Topic_sub" : "/Topic_pub") + ": \"" +
                          (t.Topic_pub.empty() ? t.Topic_sub : t.Topic_pub) +
                          "\" holds a wildcard: values written to the tag are not published");
    }
    return out;
}

// Publishing only queues the packet for the network thread, so the outcome is known at once:
// Good once queued, BadNotConnected while the broker is away.
void write_back_async(const TAll_tags_of_opc& tag, const WrittenValue& v, WriteDone done) {
    const auto dev = static_cast<int32_t>(tag.Mqtt_dev_no);
    const auto pos = static_cast<int32_t>(tag.Tag_pos);
    uint32_t status = tag.UA_type == kUaString && v.text != nullptr
                          ? mqtt_write_back_text(dev, pos, *v.text)
                          : mqtt_write_back(dev, pos, static_cast<int32_t>(tag.UA_type),
                                            v.bool_value, v.double_value);
    done(status);
}

}  // namespace

const TDriver& mqtt_driver() {
    static const TDriver d = [] {
        TDriver t;
        t.name = "mqtt";
        t.folder = "mqtt";
        t.drv_code = kDrvMqtt;
        t.before_walk = reset_mqtt_devices;
        t.read_params = read_device_record<mqtt_read_params>;
        t.setup_device = setup_device_record<mqtt_setup_device>;
        t.start_at = DriverStart::after_polling_threads;
        t.start = start_mqtt_clients;
        t.stop = stop_mqtt_clients;
        t.write_back_async = write_back_async;
        t.secret_params = {"User", "Password"};
        for (const char* text : {"Name_dev", "Comment_rus", "IP_addr", "User", "Password",
                                 "ClientID", "Protocol", "CA_file", "Cert_file", "Key_file"})
            t.params.push_back({text, ParamKind::text});
        // Port and QoS out of range refuse the entry, which the check reports once; no range
        // here, or the check would say it twice.
        t.params.push_back({"Port", ParamKind::integer});
        t.params.push_back({"KeepAlive", ParamKind::integer, 0, 65535});
        t.params.push_back({"QoS", ParamKind::integer});
        t.params.push_back({"TLS", ParamKind::yes_no});
        t.params.push_back({"Max_payload", ParamKind::integer, 1, 268435455});
        t.entry_problems = entry_problems;
        return t;
    }();
    return d;
}

void reset_mqtt_devices() {
    stop_mqtt_clients();
}

void start_mqtt_clients() {
    auto& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    for (auto& dev : s.devices) {
        MqttDevice& d = *dev;
        if (d.thread.joinable() || d.stop) continue;
        d.thread = std::thread([&d] { network_thread(d); });
    }
}

void stop_mqtt_clients() {
    auto& s = state();
    {
        std::shared_lock<std::shared_mutex> g(s.lock);
        // Every client first, so that they wind down together.
        for (auto& dev : s.devices) {
            MqttDevice& d = *dev;
            {
                std::lock_guard<std::mutex> w(d.wake_mutex);
                d.stop = true;
            }
            d.wake_cv.notify_all();
            mosquitto_disconnect(d.client);
        }
        // A thread inside a name lookup (mosquitto_connect_async resolves the broker's name on
        // the calling thread) cannot be woken: the stop waits one second for all, then leaves
        // the rest behind, detached, with their devices.
        const auto until = std::chrono::steady_clock::now() + kMqttStopWait;
        for (auto& dev : s.devices) {
            MqttDevice& d = *dev;
            if (!d.thread.joinable()) continue;
            std::unique_lock<std::mutex> w(d.wake_mutex);
            if (d.wake_cv.wait_until(w, until, [&] { return d.thread_done; })) {
                w.unlock();
                d.thread.join();
            } else {
                d.abandoned = true;
            }
        }
    }
    // No handler runs any more; wait for write-backs in progress, then free the clients.
    std::unique_lock<std::shared_mutex> g(s.lock);
    for (auto& dev : s.devices) {
        if (dev->abandoned) {
            mqtt_log(4, *dev, "still resolving the broker's name at the stop; left behind");
            dev->thread.detach();
            s.abandoned.push_back(std::move(dev));
            continue;
        }
        mosquitto_disconnect_callback_set(dev->client, nullptr);
        mosquitto_destroy(dev->client);
        dev->client = nullptr;
    }
    s.devices.clear();
}

namespace {

// Publishes a written value's payload (made by payload_of from the tag's rule) on the tag's write
// topic, retained, QoS 0. The status of the write (see mqtt_write_back).
template <class PayloadOf>
uint32_t publish_written(int32_t dev_no, int32_t tag_pos, PayloadOf payload_of) {
    auto& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    MqttDevice* dev = find_device(dev_no);
    if (dev == nullptr || dev->client == nullptr || tag_pos < 0 || tag_pos >= dev->params.tag_count)
        return write_status::BadNodeIdUnknown;
    if (!dev->connected) return write_status::BadNotConnected;
    if (dev->pending_writes.load() >= kMqttMaxPendingWrites)
        return write_status::BadResourceUnavailable;
    const std::string& topic = dev->topic_write[static_cast<size_t>(tag_pos)];
    const std::string payload = payload_of(dev->rules[static_cast<size_t>(tag_pos)]);
    // With the client in threaded mode this only queues the packet and wakes the network
    // thread, which writes it.
    dev->pending_writes += 1;
    int rc = mosquitto_publish(dev->client, nullptr, topic.c_str(),
                               static_cast<int>(payload.size()), payload.data(), 0, true);
    if (rc == MOSQ_ERR_SUCCESS) return write_status::Good;
    dev->pending_writes -= 1;
    return rc == MOSQ_ERR_NO_CONN ? write_status::BadNotConnected
                                  : write_status::BadCommunicationError;
}

}  // namespace

uint32_t mqtt_write_back(int32_t dev_no, int32_t tag_pos, int32_t ua_type, bool b, double d) {
    return publish_written(dev_no, tag_pos, [&](const MqttTagRule& rule) {
        return mqtt_written_payload(rule, ua_type, b, d);
    });
}

uint32_t mqtt_write_back_text(int32_t dev_no, int32_t tag_pos, std::string_view text) {
    return publish_written(dev_no, tag_pos,
                           [&](const MqttTagRule&) { return std::string(text); });
}

int32_t mqtt_device_count() {
    auto& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    return static_cast<int32_t>(s.devices.size());
}

bool mqtt_device_connected(int32_t dev_no) {
    auto& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    MqttDevice* d = find_device(dev_no);
    return d != nullptr && d->connected;
}

bool mqtt_device_subscribed(int32_t dev_no) {
    auto& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    MqttDevice* d = find_device(dev_no);
    return d != nullptr && d->connected && d->subscriptions_acked >= d->subscriptions;
}

uint64_t mqtt_messages_received(int32_t dev_no) {
    auto& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    MqttDevice* d = find_device(dev_no);
    return d != nullptr ? d->messages.load(std::memory_order_relaxed) : 0;
}

void set_mqtt_before_connect_hook(void (*hook)()) {
    state().before_connect = hook;
}

void set_mqtt_log_sink(MqttLogSink sink) {
    state().log = sink != nullptr ? sink : default_log;
}

void mqtt_handle_message(int32_t dev_no, const char* topic, const void* payload,
                         int32_t payload_len) {
    auto& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    MqttDevice* d = find_device(dev_no);
    if (d != nullptr) apply_message(*d, topic, payload, payload_len);
}

}  // namespace velmord
