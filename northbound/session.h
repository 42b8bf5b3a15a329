#pragma once
// One northbound session: what is published on one MQTT connection between its CONNACK and its
// loss. The session reads changes through a ChangeSource (the journal's durable cursor in the
// service), hands messages to a Transport (the MQTT client) and moves the cursor only over
// changes whose messages the broker acknowledged, in order, so that a restart or a reconnect
// resumes at the first change not known to be delivered.
//
// Single-threaded: every call comes from the connection's own thread, except write_done().
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivers/driver.h"
#include "journal/journal.h"
#include "northbound/payload.h"
#include "northbound/settings.h"

namespace velmord::northbound {

class ChangeSource {
public:
    virtual ~ChangeSource() = default;
    // Seq of the last change known delivered (the durable cursor).
    virtual uint64_t position() = 0;
    virtual std::vector<journal::Change> read(uint64_t after, size_t max) = 0;
    virtual void commit(uint64_t seq) = 0;
    // Seq of the last change read() can give (recorded, flushed or not).
    virtual uint64_t last_seq() = 0;
    // Waits until there is a change after `seq`, or the time-out; true if there is one.
    virtual bool wait_after(uint64_t seq, std::chrono::milliseconds timeout) = 0;
    virtual journal::Backlog backlog(uint64_t after) = 0;
    // Tag number of this run for a journal tag id, 0 when the tag is gone.
    virtual int32_t tag_no_of(uint32_t tag_id) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Queues one message; its id (>= 0) for delivered(), or -1 when the client refused it.
    virtual int publish(const std::string& topic, const std::string& payload, int qos) = 0;
};

// The devices and tags as published: built once from the tag table.
struct Layout {
    struct Device {
        std::string id;             // topic level: the device's OPC UA folder name
        std::vector<int32_t> tags;  // tag numbers in configuration order
    };
    struct Tag {
        int32_t device = -1;  // index into devices, -1 for tag numbers without a device
        std::string name;     // UTF-8, unique within its device
        int32_t ua_type = 0;
    };
    std::vector<Device> devices;
    std::vector<Tag> tags;  // indexed by tag number (0 unused)
};
Layout layout_from_tag_table();

// Writes a commanded value to a tag (write_tag in the service).
using TagWriter = std::function<void(int32_t tag_no, const WrittenValue&, WriteDone)>;

struct SessionLimits {
    size_t read_batch = 2000;        // changes per journal read
    size_t metrics_per_message = 500;
    size_t window = 64;              // messages awaiting their acknowledgement
    // Live changes are gathered for this long from the first one seen (or until a read's worth
    // waits), so that a message carries more than a change or two at high rates.
    std::chrono::milliseconds live_gather{0};
};

class Session {
public:
    Session(const ConnectionSettings& settings, const Layout& layout, ChangeSource& source,
            Transport& transport, uint64_t bd_seq, TagWriter writer = {},
            SessionLimits limits = {});
    ~Session();

    // Topics and the will (Sparkplug: NDEATH with the connection's bdSeq).
    static std::string node_topic(const ConnectionSettings& s, const char* type);
    static std::string device_topic(const ConnectionSettings& s, const char* type,
                                    const std::string& device);
    static std::string ndeath_payload(uint64_t bd_seq);
    // Topics to subscribe to before begin(): commands (Sparkplug).
    std::vector<std::string> subscriptions() const;

    // Starts publishing: the births (Sparkplug), then the backlog and the live changes.
    void begin();
    // Publishes what the window allows; true when it published anything.
    bool pump();
    // The broker acknowledged message `mid`.
    void delivered(int mid);
    // A message on a subscribed topic (NCMD / DCMD).
    void on_message(const std::string& topic, const void* payload, size_t size);
    // Whether a live change may be waiting: the caller then waits for the journal (or, with
    // live changes being gathered, for live_due_in()).
    bool idle() const;
    uint64_t live_after() const { return live_next_; }
    // Time until the live changes being gathered are due; none when none are.
    std::optional<std::chrono::milliseconds> live_due_in() const;

    uint64_t committed() const { return committed_; }
    size_t in_flight() const { return mids_.size(); }
    uint64_t published_changes() const { return published_changes_; }
    uint64_t messages() const { return messages_; }
    bool failed() const { return failed_; }  // the transport refused a message

private:
    struct Batch {
        uint64_t last = 0;
        size_t pending = 0;
    };
    struct Answer {
        int32_t tag_no;
        uint32_t status;
    };
    struct Answers {
        std::mutex mutex;
        std::vector<Answer> list;
    };

    void births();
    uint64_t next_seq();
    int send(const std::string& topic, const std::string& payload);
    // Reads (after, limit] (limit 0: no limit) and publishes it as one batch.
    bool publish_batch(uint64_t& next, uint64_t limit, bool historical);
    void publish_changes(uint64_t key, const std::vector<journal::Change>& changes,
                         size_t count, bool historical);
    void publish_answers();
    void advance();
    bool live_due();
    OutMetric metric_of(int32_t tag_no, const Value& v, bool good, bool is_null,
                        int64_t time_ms) const;

    const ConnectionSettings& s_;
    const Layout& layout_;
    ChangeSource& source_;
    Transport& transport_;
    uint64_t bd_seq_;
    TagWriter writer_;
    SessionLimits limits_;
    bool sparkplug_;
    bool begun_ = false;
    bool failed_ = false;
    uint64_t seq_ = 0;
    uint64_t committed_ = 0;
    uint64_t backlog_next_ = 0;  // backlog stream: (backlog_next_, birth_seq_]
    uint64_t birth_seq_ = 0;
    uint64_t live_next_ = 0;     // live stream: after live_next_
    std::optional<std::chrono::steady_clock::time_point> live_since_;  // gathering since
    std::map<uint64_t, Batch> batches_;  // by the seq the batch reads after
    std::unordered_map<int, uint64_t> mids_;
    uint64_t published_changes_ = 0;
    uint64_t messages_ = 0;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

}  // namespace velmord::northbound
