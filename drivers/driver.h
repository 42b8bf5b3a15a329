#pragma once
// What a driver is to the rest of the program: one TDriver description, listed in the driver table
// (registry/driver_table.cpp, the only file that names drivers). The registry, the polling threads,
// the write-back and the web pages read everything they need from the table; none of them names a
// driver. See drivers/README.md, "Adding a driver".
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmord {

class TPolling_dev_thread;
struct Tdev_pollig_th;
struct TAll_tags_of_opc;

// Base of a driver's per-device record: its parameters as read from the device entry and, for a
// polled driver, the section a polling thread keeps for the device.
struct TDriverSection {
    virtual ~TDriverSection() = default;
};

// Base of a driver's per-thread data (for example a thread's own copy of a tag list), built by the
// driver's make_thread_data when a polling thread with one of its devices starts.
struct TThreadDriverData {
    virtual ~TThreadDriverData() = default;
};

// Thrown by a reader for an entry it refuses; the text says why (it goes to the service log).
struct DeviceRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A device entry read and validated by its driver.
struct TDeviceRecord {
    std::string Name_dev;                    // becomes the device's group name
    std::shared_ptr<TDriverSection> params;  // handed to the driver's set-up
};

// Where the registry starts a driver's own threads or clients.
enum class DriverStart {
    before_opcua_server,    // after the walk, before the OPC UA server registers the tags
    after_polling_threads,  // after the polling threads have started; reports already count
};

// One "Params" name a driver's reader knows, with the form of its value, for the configuration
// check. An integer may be given as a JSON number or a decimal text; a yes/no parameter is on
// only for the exact text "True".
enum class ParamKind { text, integer, yes_no };
// The outcome of a write-back: an OPC UA status code (0 Good; BadNotConnected, BadTimeout,
// BadCommunicationError, or the status the device or remote server answered). A driver calls it
// exactly once per write, from any thread, within its own time limit.
using WriteDone = std::function<void(uint32_t status)>;

// The status codes drivers answer writes with (OPC UA status codes; the drivers do not include
// the OPC UA stack).
namespace write_status {
inline constexpr uint32_t Good = 0;
inline constexpr uint32_t BadInternalError = 0x80020000;
inline constexpr uint32_t BadResourceUnavailable = 0x80040000;
inline constexpr uint32_t BadCommunicationError = 0x80050000;
inline constexpr uint32_t BadTimeout = 0x800A0000;
inline constexpr uint32_t BadShutdown = 0x800C0000;
inline constexpr uint32_t BadNodeIdUnknown = 0x80340000;
inline constexpr uint32_t BadNotWritable = 0x803B0000;
inline constexpr uint32_t BadNotConnected = 0x808A0000;
}  // namespace write_status

// A value an OPC UA client (or a northbound command) wrote to a tag.
struct WrittenValue {
    int32_t int_value = 0;
    bool bool_value = false;
    double double_value = 0.0;
    const std::string* text = nullptr;  // UTF-8, for String tags when the writer sent text
};

struct TParamSpec {
    const char* name = "";
    ParamKind kind = ParamKind::text;
    int64_t min = 0;  // integer range; min == max means no range
    int64_t max = 0;
};

struct TDriver {
    const char* name = "";    // the "Driver_Name" that selects it (exact, case-sensitive)
    const char* folder = "";  // its folder under drivers/ (code, README.md, sample.json)
    int32_t drv_code = 0;     // code of its polling devices and its tags; 0 when it has none

    // --- set-up, on the main thread during the registry's walk ---
    // Resets the driver's device counters; called once before the walk.
    void (*before_walk)() = nullptr;
    // Reads and validates one device entry, each entry from the driver's defaults. Refuses with
    // DeviceRefused (any exception counts as a refusal); it registers nothing, so a refused entry
    // leaves no tag and no thread behind.
    TDeviceRecord (*read_params)(const rapidjson::Value& entry) = nullptr;
    // Registers the device's tags and attaches it to a polling thread (or creates its client);
    // returns the number of tags registered. Runs only for an accepted entry and does not refuse.
    int32_t (*setup_device)(int32_t dev_pos, const TDriverSection& params) = nullptr;

    // --- polled drivers: devices attached to polling threads with Drv_code == drv_code ---
    // One pass over device dev_index of the thread.
    void (*poll_device)(int32_t dev_index, TPolling_dev_thread& th) = nullptr;
    // Serial speed and parity of a device; the thread takes them from its first device at start.
    // Return false to leave the thread's settings as they are.
    bool (*line_settings)(const Tdev_pollig_th& dev, int32_t& baud, std::string& parity) = nullptr;
    // The driver's per-thread data, built at thread start (read back with th.thread_data<T>()).
    std::unique_ptr<TThreadDriverData> (*make_thread_data)() = nullptr;

    // --- drivers with threads or clients of their own ---
    // Started by the registry at start_at; stopped after the web server, in table order.
    DriverStart start_at = DriverStart::before_opcua_server;
    void (*start)() = nullptr;
    void (*stop)() = nullptr;

    // --- write-back: a value an OPC UA client (or a northbound command) wrote to one of the
    // driver's tags (Drv_code), with a copy of the tag's record. The driver queues the write on its
    // own thread and calls `done` with the outcome; the caller never waits for the device. `value`
    // (and its text) lives only for the call: copy what the queued write needs. Null: the driver's
    // tags take no writes.
    void (*write_back_async)(const TAll_tags_of_opc& tag, const WrittenValue& value,
                             WriteDone done) = nullptr;

    // Parameter names ("Params" entries) whose values are never shown (compared without case).
    std::vector<std::string_view> secret_params;

    // --- the configuration check (velmord --check-config, uploads) ---
    // Every parameter name the reader knows; empty when the driver does not declare them.
    std::vector<TParamSpec> params;
    // What the reader accepts but passes over (for example tag Numbers that do not exist), as
    // texts that start with the JSON position below the entry, such as "/tags/3: ...".
    std::vector<std::string> (*entry_problems)(const rapidjson::Value& entry) = nullptr;
};

using DriverTable = std::vector<TDriver>;

inline const TDriver* driver_by_name(const DriverTable& table, std::string_view name) {
    for (const auto& d : table)
        if (name == d.name) return &d;
    return nullptr;
}

// Code 0 means "no code" and finds nothing.
inline const TDriver* driver_by_code(const DriverTable& table, int32_t drv_code) {
    if (drv_code == 0) return nullptr;
    for (const auto& d : table)
        if (d.drv_code == drv_code) return &d;
    return nullptr;
}

}  // namespace velmord
