// libopcua3.so: the C interface through which the daemon drives the OPC UA server.
// Texts are bytes plus an int32 length, never zero-terminated.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPCUA3_API __attribute__((visibility("default")))

typedef int32_t (*opcua3_write_callback)(int32_t index_of_perem);

OPCUA3_API int32_t create_din_arrays(int32_t razmer_All_vars, int32_t razmer_All_groups);
OPCUA3_API int32_t add_new_group(int32_t len, int32_t index_g, const char* name);
OPCUA3_API int32_t Add_new_perem(int32_t len_str_perem, int32_t index_perem,
                                 int32_t UA_TYPE_OF_Perem, int32_t GROUPID, int32_t readaccess,
                                 int32_t writeaccess, const char* name);
OPCUA3_API void* UA_ServerNetworkLayerTCP_dll(int32_t port1, int32_t disbleAnonymousLogin1,
                                              int32_t len_str_user, int32_t len_str_pwd,
                                              opcua3_write_callback point_callback_func_write,
                                              const char* user_and_password);
OPCUA3_API bool setrunning_bool(bool running);
OPCUA3_API bool getrunning_bool(void);
OPCUA3_API int32_t Set_new_val_to_perem(int32_t type_val_0_10, int32_t index_of_perem,
                                        int32_t bool_val, double d, uint32_t quality,
                                        int64_t sourceTimestamp, int64_t serverTimestamp);
OPCUA3_API int32_t Set_new_quality_to_perem(int32_t index_of_perem, uint32_t quality,
                                            int64_t sourceTimestamp, int64_t serverTimestamp);
OPCUA3_API int32_t Set_new_string_to_perem(uint32_t type_val_0_10, uint32_t index_of_perem,
                                           uint32_t quality, int32_t len_str_p, const char* text);
OPCUA3_API int32_t get_int32_valwrite_by_index(int32_t index_of_perem);
OPCUA3_API double get_double_valwrite_by_index(int32_t index_of_perem);
OPCUA3_API bool get_bool_valwrite_by_index(int32_t index_of_perem);
// The text last written to a String variable, in UTF-8: copies at most out_len bytes to out and
// returns the text's whole length in bytes; -1 when the last write to the variable was no text.
// The three getters above carry only numbers, so a written text needs this one.
OPCUA3_API int32_t get_string_valwrite_dll(int32_t index_of_perem, char* out, int32_t out_len);
// Writes answered with their outcome. Once a callback is set, a client's Write of variable
// index_of_perem calls it with an id (on the server thread: read the written values with the
// getters above during the call, and do not wait there); the daemon answers with write_done_dll,
// from any thread, once, and the client gets that status. A write not answered within
// write_timeout_ms (a limit of set_server_option_dll, default 10000) is answered BadTimeout;
// other clients are served meanwhile. NULL returns to the plain callback (answered Good).
typedef void (*opcua3_write_async_callback)(int32_t index_of_perem, uint64_t write_id);
OPCUA3_API void set_write_async_callback_dll(opcua3_write_async_callback callback);
// The outcome of write write_id (an OPC UA status code, 0 Good). 0 when the write was waiting
// for it, -1 when it is unknown (answered already, timed out, or the server has stopped).
OPCUA3_API int32_t write_done_dll(uint64_t write_id, uint32_t status);
OPCUA3_API int32_t DLL_add(int32_t a, int32_t b);
OPCUA3_API int32_t Add_All_perem_to_serv(void);
// Settings the fixed interface lacks; call before UA_ServerNetworkLayerTCP_dll.
// Returns 0 when accepted, -1 for an unknown key or a bad value.
OPCUA3_API int32_t set_server_option_dll(int32_t len_key, const char* key, int32_t len_val,
                                         const char* val);
// Where the library's log lines go besides standard error: level 0 error (the server cannot
// serve), 1 warning (refused log-ins, connections dropped at a limit), 2 information. The text
// holds no password and no control bytes. NULL stops the forwarding.
typedef void (*opcua3_log_callback)(int32_t level, const char* text, int32_t len);
OPCUA3_API void set_log_callback_dll(opcua3_log_callback callback);

// History: where the server reads the stored values of its variables for HistoryRead. The
// daemon hands the library a callback (set it before UA_ServerNetworkLayerTCP_dll); without one
// no variable keeps history. The callback runs on the server thread and hands each value to
// `sink` (whose text is valid only during that call).
typedef struct opcua3_history_value {
    int64_t time_ms;  // source time, milliseconds since 1970-01-01 UTC
    uint64_t seq;     // order of values with equal times
    int32_t good;     // 1 good quality, 0 bad
    // OPC UA built-in type id of the value as recorded: 1 Boolean, 6 Int32, 7 UInt32,
    // 9 UInt64, 11 Double, 12 String; 0 a bad value without any value.
    int32_t type;
    double number;    // Boolean (0/1), Int32, UInt32, Double
    uint64_t u64;     // UInt64
    const char* text; // String, UTF-8
    int32_t text_len;
} opcua3_history_value;
typedef void (*opcua3_history_sink)(void* sink_context, const opcua3_history_value* value);
// mode 0: the values of variable index_of_perem with from_ms <= time <= to_ms in (time, seq)
// order (reverse != 0: newest first), at most max of them (0: no limit), after the value with
// seq after_seq in that order when after_seq != 0; mode 1: the last value at or before from_ms;
// mode 2: the first value at or after from_ms. Returns how many values went to the sink, -1 when
// history cannot be read at all.
typedef int32_t (*opcua3_history_callback)(int32_t mode, int32_t index_of_perem, int64_t from_ms,
                                           int64_t to_ms, int32_t reverse, uint64_t after_seq,
                                           int32_t max, void* sink_context,
                                           opcua3_history_sink sink);
OPCUA3_API void set_history_callback_dll(opcua3_history_callback callback);

// Monitoring figures, in this order: sessions, subscriptions, monitored items, notifications
// sent, refused log-ins. Fills at most count values and returns how many it filled.
OPCUA3_API int32_t get_server_counters_dll(uint64_t* values, int32_t count);

#ifdef __cplusplus
}
#endif
