/*
 * Runs one MQTT publishing thread for each configured northbound connection. Each thread reads
 * journal changes through a ChangeSource and hands them to a Session, which publishes them over
 * libmosquitto. start_northbound reads the settings and builds and starts Connections using the
 * Wiring stored earlier by set_wiring. stop_northbound removes them under the lock, asks each to
 * stop and then joins them. Within a session each thread drives mosquitto_loop itself and relays
 * what the callbacks gathered into Events to the Session. Status is kept under a mutex for
 * status() and the metrics writer.
 */
#include "northbound/northbound.h"

#include <mosquitto.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/metrics.h"
#include "base/paths.h"
#include "config/settings.h"

namespace velmord::northbound {

namespace {

using clock = std::chrono::steady_clock;
// Keep-alive in seconds, passed to mosquitto_connect_async.
constexpr int kKeepAliveS = 30;
// Bounds how long run_broker waits for a CONNACK before trying the next broker.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Minimum interval between backlog and status refreshes, both while offline and within a session.
constexpr auto kStatusEvery = std::chrono::seconds(1);
// Retry pauses start at 1 s and double up to this cap: 1, 2, 4, 5, 5 s.
constexpr auto kMaxBackoff = std::chrono::seconds(5);
// Live changes go out this long after the first of them is recorded (or at once when a read's
// worth waits): a bound on the delay they add, and at high rates messages of many changes.
constexpr auto kLiveGather = std::chrono::milliseconds(10);

// Every format other than json is reported as sparkplug_b.
const char* format_name(Format f) {
    return f == Format::json ? "json" : "sparkplug_b";
}

// Events of one mosquitto client, gathered by its callbacks (which run inside mosquitto_loop on
// the connection's own thread) and handled after the loop returns.
struct Events {
    bool connack = false;
    int connack_rc = 0;
    bool lost = false;
    // Message ids of acknowledged publishes, matching the ids MosqTransport::publish returned.
    std::vector<int> delivered;
    // Topic and payload are copied into strings so they stay valid after the callback returns.
    std::vector<std::pair<std::string, std::string>> messages;
};

// obj is the Events given to mosquitto_new; a nonzero rc means the broker refused the connection.
void on_connect(mosquitto*, void* obj, int rc) {
    auto* e = static_cast<Events*>(obj);
    e->connack = true;
    e->connack_rc = rc;
}
void on_disconnect(mosquitto*, void* obj, int) {
    static_cast<Events*>(obj)->lost = true;
}
void on_publish(mosquitto*, void* obj, int mid) {
    static_cast<Events*>(obj)->delivered.push_back(mid);
}
void on_message(mosquitto*, void* obj, const mosquitto_message* m) {
    // A message without a topic is stored under an empty topic, so it never matches the STATE
    // topic.
    static_cast<Events*>(obj)->messages.emplace_back(
        m->topic ? m->topic : "",
        std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
}

// The Transport a Session publishes through, never retained; it returns the message id, or -1 when
// libmosquitto refuses the message.
struct MosqTransport : Transport {
    mosquitto* m = nullptr;
    int publish(const std::string& topic, const std::string& payload, int qos) override {
        int mid = 0;
        const int rc = mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), qos, false);
        return rc == MOSQ_ERR_SUCCESS ? mid : -1;
    }
};

class Connection {
public:
    // Builds the status labels and fills in a default client id, e.g. group "g", node "n" and
    // index 2 give "g-n-2", while index 0 gives "g-n". Each index gets its own bdSeq file.
    Connection(ConnectionSettings s, std::unique_ptr<ChangeSource> source, TagWriter writer)
        : s_(std::move(s)), source_(std::move(source)), writer_(std::move(writer)) {
        status_.index = s_.index;
        status_.format = format_name(s_.format);
        status_.edge_node = (s_.format == Format::json ? s_.topic_prefix : s_.group_id) + "/" +
                            s_.edge_node_id;
        status_.state = source_ ? "connecting" : "no journal";
        if (s_.client_id.empty())
            s_.client_id = s_.group_id + "-" + s_.edge_node_id +
                           (s_.index > 0 ? "-" + std::to_string(s_.index) : "");
        bd_seq_file_ = paths().Program_dir + "northbound_" + std::to_string(s_.index) + ".bdseq";
    }

    // The layout is read once here, before the thread starts, and every session of this connection
    // uses it.
    void start() {
        if (!source_) {
            log_line(4, name() + ": the change journal is not running; nothing is published");
            return;
        }
        layout_ = layout_from_tag_table();
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set under wake_mutex_ so that a pause() between its predicate check and its wait
    // cannot miss the notify.
    void request_stop() {
        {
            std::lock_guard<std::mutex> g(wake_mutex_);
            stop_ = true;
        }
        wake_.notify_all();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ConnectionStatus status() {
        std::lock_guard<std::mutex> g(status_mutex_);
        return status_;
    }

private:
    std::string name() const { return "Northbound " + std::to_string(s_.index); }

    // An empty broker keeps the previously shown broker.
    void set_state(const std::string& state, const std::string& broker) {
        std::lock_guard<std::mutex> g(status_mutex_);
        status_.state = state;
        if (!broker.empty()) status_.broker = broker;
    }
    void set_error(const std::string& e) {
        log_line(4, name() + ": " + e);
        std::lock_guard<std::mutex> g(status_mutex_);
        status_.last_error = e;
    }
    // The age of the oldest unsent change is derived from wall-clock milliseconds, e.g. now 10500
    // and oldest 8000 give 2.5 s. It is 0 when nothing is pending or when the oldest time is
    // unknown or not in the past.
    void update_backlog(uint64_t committed, uint64_t published) {
        const journal::Backlog b = source_->backlog(committed);
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        std::lock_guard<std::mutex> g(status_mutex_);
        status_.backlog = b.count;
        status_.oldest_unsent_s =
            b.count > 0 && b.oldest_time_ms > 0 && now_ms > b.oldest_time_ms
                ? static_cast<double>(now_ms - b.oldest_time_ms) / 1000.0
                : 0.0;
        status_.published = published;
    }

    // Sleeps up to d, false when asked to stop.
    bool pause(clock::duration d) {
        std::unique_lock<std::mutex> l(wake_mutex_);
        // wait_for with a predicate returns true once stop_ is set, so pause reports false then
        // and true after a full sleep.
        return !wake_.wait_for(l, d, [this] { return stop_.load(); });
    }

    // The bdSeq of the next connection: one more than the last one used, kept in the program
    // directory so that a restarted service does not repeat the bdSeq of its predecessor's
    // will (a host would take the old NDEATH for the new session's).
    uint64_t next_bd_seq() {
        // On the first call the file is read: a stored 255 gives (255+1)%256 = 0, and a missing or
        // unreadable file leaves 0. Later calls step the value in memory.
        if (!bd_seq_loaded_) {
            bd_seq_loaded_ = true;
            std::ifstream in(bd_seq_file_);
            unsigned long v = 0;
            if (in >> v) bd_seq_ = (v + 1) % 256;
        } else {
            bd_seq_ = (bd_seq_ + 1) % 256;
        }
        // Written to a temporary file and renamed over the old one. If the file cannot be opened,
        // the new value is still used but is not kept.
        const std::string tmp = bd_seq_file_ + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%llu\n", static_cast<unsigned long long>(bd_seq_));
            std::fclose(f);
            std::rename(tmp.c_str(), bd_seq_file_.c_str());
        }
        return bd_seq_;
    }

    void run() {
        // s_.brokers must not be empty, because it is indexed and taken modulo its size below.
        auto backoff = std::chrono::seconds(1);
        size_t i = 0;
        size_t failures_in_row = 0;
        // Set one interval back so that the first offline round refreshes the status at once.
        auto last_status = clock::now() - kStatusEvery;
        while (!stop_) {
            const BrokerUrl& b = s_.brokers[i];
            const bool had_session = run_broker(b);
            if (stop_) break;
            if (had_session) {
                // Lost: start over with the first (preferred) broker.
                i = 0;
                failures_in_row = 0;
                backoff = std::chrono::seconds(1);
                continue;
            }
            // The next broker is tried at once. Only after a full round of failures does the state
            // go offline and the thread pause, e.g. with 3 brokers every third failure.
            i = (i + 1) % s_.brokers.size();
            if (++failures_in_row % s_.brokers.size() == 0) {
                set_state("offline", "");
                if (clock::now() - last_status >= kStatusEvery) {
                    // Without a session the cursor's own position stands for what has been
                    // committed.
                    update_backlog(source_->position(), published_);
                    last_status = clock::now();
                }
                if (!pause(backoff)) break;
                backoff = std::min<std::chrono::seconds>(backoff * 2, kMaxBackoff);
            }
        }
        set_state("stopped", "");
    }

    // One connection to one broker; true when a session was established (and then lost).
    bool run_broker(const BrokerUrl& b) {
        // ev is the userdata of m and must outlive it. destroy is declared after it, so m is
        // destroyed first at every return.
        Events ev;
        mosquitto* m = mosquitto_new(s_.client_id.c_str(), true, &ev);
        if (m == nullptr) {
            set_error("cannot create an MQTT client");
            return false;
        }
        struct Destroy {
            mosquitto* m;
            ~Destroy() { mosquitto_destroy(m); }
        } destroy{m};
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        SessionLimits limits;
        limits.live_gather = kLiveGather;
        // The client's in-flight limit is taken from the same SessionLimits window that the
        // Session is given below.
        mosquitto_max_inflight_messages_set(m, static_cast<unsigned>(limits.window));
        if (!s_.user.empty())
            mosquitto_username_pw_set(m, s_.user.c_str(),
                                      s_.password.empty() ? nullptr : s_.password.c_str());
        if (b.tls) {
            int rc = mosquitto_tls_set(m, s_.ca_file.c_str(), nullptr,
                                       s_.cert_file.empty() ? nullptr : s_.cert_file.c_str(),
                                       s_.key_file.empty() ? nullptr : s_.key_file.c_str(),
                                       nullptr);
            // cert_reqs 1 requires the broker's certificate to be verified against the CA file.
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                set_error("TLS settings refused (" + std::string(mosquitto_strerror(rc)) +
                          "): check CA_file, Cert_file and Key_file");
                return false;
            }
        }
        const bool sparkplug = s_.format == Format::sparkplug_b;
        // A Sparkplug connection uses up one bdSeq on every attempt, including attempts that then
        // fail.
        const uint64_t bd_seq = sparkplug ? next_bd_seq() : 0;
        if (sparkplug) {
            const std::string will = Session::ndeath_payload(bd_seq);
            // The will is an NDEATH carrying this attempt's bdSeq, at QoS 1 and not retained.
            mosquitto_will_set(m, Session::node_topic(s_, "NDEATH").c_str(),
                               static_cast<int>(will.size()), will.data(), 1, false);
        }
        mosquitto_connect_callback_set(m, on_connect);
        mosquitto_disconnect_callback_set(m, on_disconnect);
        mosquitto_publish_callback_set(m, on_publish);
        mosquitto_message_callback_set(m, on_message);

        set_state("connecting", b.text);
        // Only starts the connection; the CONNACK arrives through the mosquitto_loop calls below.
        int rc = mosquitto_connect_async(m, b.host.c_str(), b.port, kKeepAliveS);
        if (rc != MOSQ_ERR_SUCCESS) {
            set_error("cannot connect to " + b.text + ": " +
                      (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                            : mosquitto_strerror(rc)));
            return false;
        }
        const auto until = clock::now() + kConnectTimeout;
        // Each pass blocks at most 100 ms, so stop_ and the 10 s deadline are checked often.
        while (!ev.connack && !ev.lost && !stop_ && clock::now() < until) {
            rc = mosquitto_loop(m, 100, 1);
            if (rc != MOSQ_ERR_SUCCESS) break;
        }
        // Without an accepted CONNACK the attempt counts as a failure to run(). A stop during
        // connecting records no error.
        if (!ev.connack || ev.connack_rc != 0) {
            if (stop_) return false;
            set_error(ev.connack ? b.text + " refused the connection: " +
                                       mosquitto_connack_string(ev.connack_rc)
                                 : "no answer from " + b.text +
                                       (rc != MOSQ_ERR_SUCCESS
                                            ? std::string(": ") + (rc == MOSQ_ERR_ERRNO
                                                                       ? std::strerror(errno)
                                                                       : mosquitto_strerror(rc))
                                            : std::string()));
            return false;
        }

        MosqTransport transport;
        transport.m = m;
        // The Session gets the same bdSeq as the will, so its NBIRTH and NDEATH agree.
        Session session(s_, layout_, *source_, transport, bd_seq, writer_, limits);
        // Commands at QoS 0: hosts send NCMD/DCMD at QoS 0, so QoS 1 would add nothing, and a
        // broker may keep a QoS 1 subscription in a durable queue on the node it was made on
        // (RabbitMQ 3.10 does): with that node gone, subscribing again on another node of the
        // cluster fails and the session ends each time.
        for (const auto& t : session.subscriptions())
            mosquitto_subscribe(m, nullptr, t.c_str(), 0);
        // With a primary host configured, publishing waits until that host's STATE says online.
        const std::string state_topic =
            sparkplug && !s_.primary_host_id.empty() ? "spBv1.0/STATE/" + s_.primary_host_id
                                                     : std::string();
        if (!state_topic.empty()) {
            mosquitto_subscribe(m, nullptr, state_topic.c_str(), 1);
            set_state("waiting for host", b.text);
            log_line(2, name() + ": connected to " + b.text + ", waiting for host " +
                            s_.primary_host_id);
        } else {
            session.begin();
            set_state("online", b.text);
            log_line(2, name() + ": connected to " + b.text);
        }
        {
            std::lock_guard<std::mutex> g(status_mutex_);
            ++status_.connects;
            status_.last_error.clear();
        }
        // Without a STATE topic the session was begun above, so publishing starts at once.
        bool begun = state_topic.empty();
        bool host_left = false;
        auto last_status = clock::now() - kStatusEvery;
        // published_ accumulates across sessions, while the session counts only its own changes,
        // so they are added to this base.
        const uint64_t published_before = published_;
        while (!stop_ && !ev.lost && !host_left && !session.failed()) {
            for (auto& [topic, payload] : ev.messages) {
                if (!state_topic.empty() && topic == state_topic) {
                    bool online = false;
                    int64_t ts = 0;
                    // Unparseable payloads and timestamps older than the newest seen are ignored,
                    // so a stale STATE cannot override a newer one. host_state_ts_ survives
                    // reconnects.
                    if (!parse_host_state(payload, online, ts) || ts < host_state_ts_) continue;
                    host_state_ts_ = ts;
                    if (online && !begun) {
                        session.begin();
                        begun = true;
                        set_state("online", b.text);
                        log_line(2, name() + ": host " + s_.primary_host_id + " is online");
                    } else if (!online && begun) {
                        host_left = true;
                    }
                } else {
                    session.on_message(topic, payload.data(), payload.size());
                }
            }
            ev.messages.clear();
            for (int mid : ev.delivered) session.delivered(mid);
            ev.delivered.clear();
            // Ends the loop before pumping, so nothing more goes out once the host has left.
            if (host_left) break;
            bool sent = false;
            if (begun) {
                sent = session.pump();
                published_ = published_before + session.published_changes();
            }
            if (clock::now() - last_status >= kStatusEvery) {
                update_backlog(session.committed(), published_);
                last_status = clock::now();
            }
            // After sending, the loop polls without waiting to keep the output moving. While not
            // begun, busy or with bytes to write, it waits up to 10 ms. While live changes are
            // gathering it waits until they are due, capped at 10 ms (due 3 ms waits 3, due 40 ms
            // waits 10). When idle it blocks on the journal up to 20 ms, then polls.
            if (sent) {
                rc = mosquitto_loop(m, 0, 1);
            } else if (!begun || !session.idle() || mosquitto_want_write(m)) {
                rc = mosquitto_loop(m, 10, 1);
            } else if (const auto due = session.live_due_in()) {
                rc = mosquitto_loop(m, static_cast<int>(std::min<int64_t>(due->count(), 10)), 1);
            } else {
                source_->wait_after(session.live_after(), std::chrono::milliseconds(20));
                rc = mosquitto_loop(m, 0, 1);
            }
            // Any loop error, including a lost connection, ends the session.
            if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) ev.lost = true;
            if (rc == MOSQ_ERR_NO_CONN) ev.lost = true;
        }
        if (session.failed()) set_error("the MQTT client refused a message; reconnecting");
        if (host_left)
            log_line(4, name() + ": host " + s_.primary_host_id +
                            " went offline; ending the session");
        else if (ev.lost && !stop_)
            set_error("connection to " + b.text + " lost");
        // Only on a stop or a host leaving with the link still up, and only for Sparkplug B.
        if ((stop_ || host_left) && !ev.lost && sparkplug) {
            // A clean DISCONNECT discards the will: say NDEATH ourselves first.
            int mid = -1;
            const std::string death = Session::ndeath_payload(bd_seq);
            if (mosquitto_publish(m, &mid, Session::node_topic(s_, "NDEATH").c_str(),
                                  static_cast<int>(death.size()), death.data(), 1,
                                  false) == MOSQ_ERR_SUCCESS) {
                // Cleared so that only the NDEATH's acknowledgement is looked for; the wait lasts
                // up to 2 s.
                ev.delivered.clear();
                const auto end = clock::now() + std::chrono::seconds(2);
                while (clock::now() < end && !ev.lost &&
                       std::find(ev.delivered.begin(), ev.delivered.end(), mid) ==
                           ev.delivered.end()) {
                    if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS) break;
                }
            }
        }
        // After a clean DISCONNECT, a few short loop passes let it reach the broker before m is
        // destroyed.
        if (!ev.lost) {
            mosquitto_disconnect(m);
            for (int k = 0; k < 10 && mosquitto_loop(m, 10, 1) == MOSQ_ERR_SUCCESS; ++k) {
            }
        }
        update_backlog(session.committed(), published_);
        set_state(stop_ ? "stopped" : "connecting", "");
        // A CONNACK was accepted, so run() starts over with the first broker and a reset backoff.
        return true;
    }

    ConnectionSettings s_;
    std::unique_ptr<ChangeSource> source_;
    TagWriter writer_;
    Layout layout_;
    std::thread thread_;
    // Read by the connection thread without a lock and set by request_stop from another thread.
    std::atomic<bool> stop_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::mutex status_mutex_;
    ConnectionStatus status_;
    std::string bd_seq_file_;
    bool bd_seq_loaded_ = false;
    uint64_t bd_seq_ = 0;
    // Newest host STATE timestamp seen, kept across sessions of this connection.
    int64_t host_state_ts_ = 0;
    uint64_t published_ = 0;
};

struct State {
    std::mutex mutex;
    Wiring wiring;
    std::vector<std::unique_ptr<Connection>> connections;
};

State& state() {
    static State* s = new State;  // outlives threads still ending at exit
    return *s;
}

// Writes nothing when there are no connections. The up gauge is 1 only in the "online" state, so
// "waiting for host" counts as 0.
void write_metrics(MetricsText& m) {
    const auto list = status();
    if (list.empty()) return;
    m.family("velmord_northbound_up", "gauge",
             "1 while the northbound connection publishes, 0 otherwise");
    for (const auto& c : list) {
        const std::string idx = std::to_string(c.index);
        m.sample("velmord_northbound_up", {{"connection", idx}, {"broker", c.broker}},
                 c.state == "online" ? 1.0 : 0.0);
    }
    m.family("velmord_northbound_backlog_changes", "gauge",
             "Changes in the journal not yet acknowledged by a broker");
    for (const auto& c : list)
        m.sample("velmord_northbound_backlog_changes", {{"connection", std::to_string(c.index)}},
                 c.backlog);
    m.family("velmord_northbound_oldest_unsent_seconds", "gauge",
             "Age of the oldest change not yet acknowledged by a broker");
    for (const auto& c : list)
        m.sample("velmord_northbound_oldest_unsent_seconds",
                 {{"connection", std::to_string(c.index)}}, c.oldest_unsent_s);
    m.family("velmord_northbound_published_changes_total", "counter",
             "Changes published since the service started");
    for (const auto& c : list)
        m.sample("velmord_northbound_published_changes_total",
                 {{"connection", std::to_string(c.index)}}, c.published);
    m.family("velmord_northbound_sessions_total", "counter",
             "MQTT sessions established since the service started");
    for (const auto& c : list)
        m.sample("velmord_northbound_sessions_total", {{"connection", std::to_string(c.index)}},
                 c.connects);
}

}  // namespace

// Must come before start_northbound, which copies the source hook and writer into each connection
// it creates.
void set_wiring(Wiring wiring) {
    auto& st = state();
    std::lock_guard<std::mutex> g(st.mutex);
    st.wiring = std::move(wiring);
}

void start_northbound() {
    static std::once_flag once;
    // Library setup and metrics registration happen once, however often start_northbound is
    // called.
    std::call_once(once, [] {
        mosquitto_lib_init();
        add_metrics_writer("northbound", write_metrics);
    });
    const rapidjson::Value* conf = json_member(settings().Config_root, "Conf");
    std::vector<SettingsProblem> problems;
    auto list = read_settings(conf, &problems);
    // Problems are only logged; connections are still built from the list that was returned.
    for (const auto& p : problems) log_line(4, "config_server.cfg " + p.where + ": " + p.text);
    auto& st = state();
    std::lock_guard<std::mutex> g(st.mutex);
    for (auto& s : list) {
        // Each connection gets its own durable cursor, e.g. index 2 reads "northbound.2". Without
        // a source hook it gets null and reports "no journal".
        auto source = st.wiring.source
                          ? st.wiring.source("northbound." + std::to_string(s.index))
                          : nullptr;
        st.connections.push_back(
            std::make_unique<Connection>(std::move(s), std::move(source), st.wiring.writer));
        st.connections.back()->start();
    }
}

// Connections are taken out under the lock so that status() does not wait on joins. All are asked
// to stop before any join, so they wind down together.
void stop_northbound() {
    auto& st = state();
    std::vector<std::unique_ptr<Connection>> list;
    {
        std::lock_guard<std::mutex> g(st.mutex);
        list.swap(st.connections);
    }
    for (auto& c : list) c->request_stop();
    for (auto& c : list) c->join();
}

// Copies each connection's status while holding both the state mutex and that connection's status
// mutex.
std::vector<ConnectionStatus> status() {
    auto& st = state();
    std::lock_guard<std::mutex> g(st.mutex);
    std::vector<ConnectionStatus> out;
    for (auto& c : st.connections) out.push_back(c->status());
    return out;
}

}  // namespace velmord::northbound
