#pragma once
// MQTT driver: one libmosquitto client per device, on a network thread of its own, that keeps
// itself connected, subscribes every tag's topic and turns received payloads into tag values;
// values written by OPC UA clients are published back through the same client.
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "drivers/driver.h"
#include "drivers/mqtt/variables_mqtt.h"

namespace velmord {

inline constexpr auto kMqttFirstRetry = std::chrono::seconds(1);
inline constexpr auto kMqttLongestRetry = std::chrono::seconds(30);
// How long a stop waits for the network threads; one still busy after that (a slow name lookup)
// is left to end by itself.
inline constexpr auto kMqttStopWait = std::chrono::milliseconds(900);
// Written values waiting in a client for the network at most; more are dropped.
inline constexpr int32_t kMqttMaxPendingWrites = 1000;

// Registers the device and its tags and creates its client (not yet connected). Returns the
// number of tags registered. Throws std::runtime_error when the client cannot be set up (TLS
// files unreadable); nothing is registered then.
int32_t mqtt_setup_device(int32_t dev_pos, const Tmqtt_poll& params);

// The driver's row of the driver table: "mqtt", User and Password secret.
const TDriver& mqtt_driver();

// Registry hooks: forget the devices of an earlier walk; start every client's network thread
// once the tag table is complete and the OPC UA server runs (so that no retained value is lost
// to it); disconnect and free every client (returns when no handler runs any more, within about
// a second).
void reset_mqtt_devices();
void start_mqtt_clients();
void stop_mqtt_clients();

// Write-back of a value an OPC UA client wrote to MQTT tag tag_pos (from 0) of device dev_no
// (from 1): published retained, QoS 0, on Topic_pub or else Topic_sub. Never blocks on the
// network. Returns the write's status: Good once queued for the network thread, BadNotConnected
// while the client is not connected, BadResourceUnavailable while the broker does not take the
// written values, BadNodeIdUnknown for an unknown device or tag.
uint32_t mqtt_write_back(int32_t dev_no, int32_t tag_pos, int32_t ua_type, bool b, double d);
// The same for a text written to a String tag: the text itself (UTF-8) is the payload.
uint32_t mqtt_write_back_text(int32_t dev_no, int32_t tag_pos, std::string_view text);

// Number of MQTT devices set up.
int32_t mqtt_device_count();
// True while device dev_no (from 1) has an acknowledged connection.
bool mqtt_device_connected(int32_t dev_no);
// True once every subscription of the current connection is acknowledged.
bool mqtt_device_subscribed(int32_t dev_no);

// Messages device dev_no has received and handled since its set-up.
uint64_t mqtt_messages_received(int32_t dev_no);

// Where the driver's log lines go (standard output unless a test replaces it).
using MqttLogSink = void (*)(int32_t level, const std::string& text);
void set_mqtt_log_sink(MqttLogSink sink);

// Tests: called on the network thread just before each connection attempt (which resolves the
// broker's name there), to stand for a slow name server. nullptr: none.
void set_mqtt_before_connect_hook(void (*hook)());

// The message handler without a client, for the fuzz target and the benchmarks: applies one
// payload received on topic to the tags of device dev_no.
void mqtt_handle_message(int32_t dev_no, const char* topic, const void* payload,
                         int32_t payload_len);

}  // namespace velmord
