#pragma once
// The OPC UA client driver's state: one home for the client table, the loaded library and the
// threads, shared by its two source files.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "drivers/opcua_client/opcua_client.h"

namespace velmord {

// The library's entry points (C calling convention).
struct UaClientLib {
    void* handle = nullptr;
    int32_t (*create_din_arrays_cli)(int32_t) = nullptr;
    void (*free_din_arrays_cli)() = nullptr;  // optional: older libraries lack it
    int32_t (*create_din_array_tag)(int32_t, int32_t) = nullptr;
    int32_t (*add_tag_to_cli_with_numeric_dll)(int32_t, int32_t, uint16_t, int32_t, int32_t,
                                               int32_t, const char*) = nullptr;
    int32_t (*create_new_client_dll)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                     int32_t, const char*) = nullptr;
    int32_t (*Subscriptions_manuallySendPublishRequest_dll)(int32_t) = nullptr;
    bool (*Get_is_changed_tag_dll)(int32_t, int32_t) = nullptr;
    int32_t (*Get_type_tag_dll)(int32_t, int32_t) = nullptr;
    int32_t (*Get_status_tag_dll)(int32_t, int32_t) = nullptr;
    bool (*Get_bool_val_tag_dll)(int32_t, int32_t) = nullptr;
    int32_t (*Get_int32_val_tag_dll)(int32_t, int32_t) = nullptr;
    double (*Get_double_val_tag_dll)(int32_t, int32_t) = nullptr;
    int64_t (*Get_server_timesamp_tag_dll)(int32_t, int32_t) = nullptr;
    int64_t (*Get_source_timesamp_tag_dll)(int32_t, int32_t) = nullptr;
    int64_t (*Delete_server_dll)(int32_t) = nullptr;
    int32_t (*Delete_UA_subscription_dll)(int32_t) = nullptr;
    int32_t (*write_tag_dll)(int32_t, int32_t, int32_t, double, int32_t, bool) = nullptr;
    // Looked up as well, never called by the driver.
    void* UA_getEndpoints_dll = nullptr;
    void* UA_connect_and_browse_dll = nullptr;
    void* UA_get_bresp_resultssize_dll = nullptr;
    void* UA_get_bresp_results_referencessize_dll = nullptr;
    void* UA_get_info_ref_dll = nullptr;
    void* UA_free_breq_dll = nullptr;
    void* UA_free_client_dll = nullptr;
    void* add_tag_to_cli_dll = nullptr;
    void* Get_monitor_id_tag_dll = nullptr;
    void* write_tag_highlevel_dll = nullptr;
};

// A value written to one of the client's tags, waiting for the client thread.
struct QueuedWrite {
    int32_t pos = 0;  // tag position, from 1
    double d = 0.0;
    int32_t i = 0;
    bool b = false;
    WriteDone done;
};

struct UaClient {
    int32_t cli_no = 0;  // from 1
    int32_t dev_pos = -1;  // in "devices", for the exchange counts and the link state
    TOPCUA_clienst_drivers rec;
    std::vector<bool> non_numeric_logged;  // per tag: the "not a number" line was written
    std::atomic<bool> Connected{false};
    std::atomic<bool> stop{false};
    // Last connect result logged (0 connected, else the refusal's status); -1 none yet.
    int64_t last_logged = -1;
    // Writes for the client thread, which alone talks to the remote server; open while the
    // thread runs (it answers what is left when it ends).
    std::mutex writes_mutex;
    std::deque<QueuedWrite> writes;
    bool writes_open = false;
    std::atomic<bool> writes_waiting{false};
    std::atomic<uint64_t> connect_attempts{0};
};

struct UaClientState {
    std::vector<std::unique_ptr<UaClient>> clients;  // filled on the main thread
    // The library and its entry points: shared by calls, unique while loading or unloading.
    std::shared_timed_mutex lib_lock;
    UaClientLib lib;
    std::atomic<bool> ua_client_lib_loaded{false};
    std::atomic<bool> ua_clients_running{false};
    // Client threads still running, and the wake-up of their sleeps.
    std::mutex threads_mutex;
    std::condition_variable threads_cv;
    int32_t threads_running = 0;
    OpcuaClientTiming timing;
    std::atomic<OpcuaClientLogSink> log{nullptr};
};

UaClientState& ua_client_state();

}  // namespace velmord
