// Subscriptions and monitored items of a session.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "types.h"
#include "value_store.h"

namespace ua {

struct Session;
struct Subscription;

enum class MonitoringMode : uint32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
enum class TimestampsToReturn : uint32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };

// One queued notification. A pushed tag value stays in the store's compact form (no Variant,
// no heap storage for numbers) and becomes a DataValue only when it is encoded; a sampled
// attribute keeps its DataValue on the heap, so that the entries of the many pushed values
// stay small.
struct QueuedValue {
    ValueStore::Value value;             // pushed
    std::unique_ptr<DataValue> sampled;  // not pushed
    StatusCode overflow = 0;             // InfoBits added to the status
    bool pushed = false;
};

// Laid out for size: a server may hold hundreds of thousands of them.
struct MonitoredItem {
    uint32_t id = 0;
    uint32_t client_handle = 0;
    NodeId node;
    uint32_t attribute = 13;
    MonitoringMode mode = MonitoringMode::Reporting;
    TimestampsToReturn timestamps = TimestampsToReturn::Both;
    uint32_t queue_size = 1;
    double sampling_interval = 0;
    uint32_t trigger = 1;  // 0 Status, 1 StatusValue, 2 StatusValueTimestamp
    uint32_t deadband_type = 0;
    double deadband = 0;
    int32_t slot = -1;  // tag variables get pushed changes; others are sampled
    bool polled = false;
    bool discard_oldest = true;
    bool has_last = false;
    bool in_ready = false;
    std::chrono::steady_clock::time_point next_sample;

    ValueStore::Value last_pushed;    // last pushed value that counted as a change
    std::unique_ptr<DataValue> last;  // the same for sampled values (only items that have them)
    std::vector<QueuedValue> queue;   // short (queue size), so a vector beats a deque
    Subscription* subscription = nullptr;
    // The other items watching the same ValueStore slot (a list through the items, so that a
    // slot costs one pointer).
    MonitoredItem* next_watcher = nullptr;
    MonitoredItem* prev_watcher = nullptr;

    // Apply the filter and queue the value when it counts as a change.
    void offer(const DataValue& value, bool force = false);
    void offer(const ValueStore::Value& value, bool force = false);

  private:
    // The queue entry for a new value, dropping one per discardOldest when the queue is full.
    QueuedValue& enqueue();
};

struct Subscription {
    uint32_t id = 0;
    Session* session = nullptr;
    double publishing_interval = 1000;
    uint32_t lifetime_count = 10000;
    uint32_t max_keep_alive = 10;
    uint32_t max_notifications = 0;
    bool enabled = true;
    uint8_t priority = 0;

    uint32_t next_sequence = 1;
    uint32_t keep_alive_counter = 0;
    uint32_t lifetime_counter = 0;
    bool late = false;
    bool continuing = false;  // listed to send its further notifications next round
    std::chrono::steady_clock::time_point next_cycle;
    std::map<uint32_t, std::unique_ptr<MonitoredItem>> items;
    size_t queued_notifications = 0;   // values waiting in the items' queues
    std::deque<MonitoredItem*> ready;  // items with queued values, in arrival order
    size_t polled_items = 0;           // items sampled by the server (not pushed)
    std::deque<std::pair<uint32_t, std::string>> retransmit;  // sequence number, message bytes

    bool has_notifications() const { return enabled && queued_notifications > 0; }
};

}  // namespace ua
