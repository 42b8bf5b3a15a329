// libopcuacli4.so: the C interface through which the daemon mirrors variables of other OPC UA
// servers. Clients are addressed by number from 0, tags of a client by position from 0. Texts
// are bytes plus an int32 length, never zero-terminated; several texts share one buffer back
// to back. See README.md beside this file.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPCUACLI4_API __attribute__((visibility("default")))

// --- what the driver calls ---

// Sizes the client table (grows only). 0 on success.
OPCUACLI4_API int32_t create_din_arrays_cli(int32_t count_clients);
// Frees every client and the library's tables. Called last, once no thread is inside the
// library any more, just before the library is unloaded (its tables would otherwise be lost
// with it).
OPCUACLI4_API void free_din_arrays_cli();
// Sizes the tag table of client cli (grows only). 0 on success, -1 for an unknown client.
OPCUACLI4_API int32_t create_din_array_tag(int32_t cli, int32_t count_tags);
// Names the remote variable of tag pos: namespace ns and either the numeric identifier
// ident_num (ident_is_num 1) or the text identifier (ident_is_num 0: len_str bytes at str; a
// text starting with "s=" is the string identifier after it, "g=" a GUID
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", "b=" an opaque identifier in base64, anything else a
// string identifier as it is). Monitored from the next create_new_client_dll. 0 on success.
OPCUACLI4_API int32_t add_tag_to_cli_with_numeric_dll(int32_t cli, int32_t pos, uint16_t ns,
                                                      int32_t ident_is_num, int32_t ident_num,
                                                      int32_t len_str, const char* str);
// Connects client cli (dropping the one it had): endpoint discovery, secure channel, session,
// one subscription with a monitored item per tag sampled every sampling_ms (publishing
// interval the same). buf holds login, password and endpoint URL back to back; the login
// and password are used when use_password is non-zero. security: 1 picks the most secure
// endpoint both sides support, 0 the None endpoint only. strict_trust: 1 accepts only server
// certificates under pki_client/trusted; 0 also accepts an untrusted one while that folder
// holds no certificate at all. Returns 0 when connected, else the OPC UA status code of the
// failure (never 0).
OPCUACLI4_API int32_t create_new_client_dll(int32_t use_password, int32_t cli, int32_t sampling_ms,
                                            int32_t len_login, int32_t len_password,
                                            int32_t len_url, int32_t security, int32_t strict_trust,
                                            const char* buf);
// Runs the publish loop of client cli for a short while and stores what arrived. 0 = good,
// values changed; 1 = good, nothing new; 2 = connection lost (or refused its subscription);
// 3 = no such client or not connected.
OPCUACLI4_API int32_t Subscriptions_manuallySendPublishRequest_dll(int32_t cli);
// True once per new value of tag pos (reading it clears the flag).
OPCUACLI4_API bool Get_is_changed_tag_dll(int32_t cli, int32_t pos);
// The remote value's type code: built-in type id - 1 (0 Boolean, 5 Int32, 9 Float, 10
// Double, 11 String, ...); -1 for no value or an array.
OPCUACLI4_API int32_t Get_type_tag_dll(int32_t cli, int32_t pos);
// 0 for a good value, else its OPC UA status code (Uncertain counts as not good).
OPCUACLI4_API int32_t Get_status_tag_dll(int32_t cli, int32_t pos);
OPCUACLI4_API bool Get_bool_val_tag_dll(int32_t cli, int32_t pos);
OPCUACLI4_API int32_t Get_int32_val_tag_dll(int32_t cli, int32_t pos);
// Every numeric value as double (Boolean 0/1).
OPCUACLI4_API double Get_double_val_tag_dll(int32_t cli, int32_t pos);
// OPC UA DateTime (100 ns since 1601-01-01 UTC), 0 when the server sent none.
OPCUACLI4_API int64_t Get_server_timesamp_tag_dll(int32_t cli, int32_t pos);
OPCUACLI4_API int64_t Get_source_timesamp_tag_dll(int32_t cli, int32_t pos);
// Drops client cli without closing its session politely (its connection is gone). 0.
OPCUACLI4_API int64_t Delete_server_dll(int32_t cli);
// Deletes the subscription of client cli, closes session and channel, and drops the client.
OPCUACLI4_API int32_t Delete_UA_subscription_dll(int32_t cli);
// Writes a value to the remote variable of tag pos, converted to the variable's data type
// (as last seen in a value; type_code tells which of the three values counts otherwise).
// Returns the Write's status code (0 good), -1 for an unknown tag, 3 when not connected.
OPCUACLI4_API int32_t write_tag_dll(int32_t cli, int32_t pos, int32_t type_code, double d,
                                    int32_t i, bool b);

// --- looked up by the loader, not used by the driver ---

// The endpoints of the server at the URL: one line per endpoint, "policy-uri mode level\n"
// (mode 1 None, 2 Sign, 3 SignAndEncrypt), written to out (at most out_size bytes, never
// zero-terminated). Returns the number of endpoints, or a negative status on failure.
OPCUACLI4_API int32_t UA_getEndpoints_dll(int32_t len_url, const char* url, char* out,
                                          int32_t out_size);
// Connects anonymously (None) to the URL and browses the forward hierarchical references of
// one node (given as for add_tag_to_cli_with_numeric_dll). Returns a browse handle for the
// getters below (free it with UA_free_breq_dll), or NULL on failure.
OPCUACLI4_API void* UA_connect_and_browse_dll(int32_t len_url, const char* url, uint16_t ns,
                                              int32_t ident_is_num, int32_t ident_num,
                                              int32_t len_str, const char* str);
OPCUACLI4_API int32_t UA_get_bresp_resultssize_dll(void* browse);
OPCUACLI4_API int32_t UA_get_bresp_results_referencessize_dll(void* browse, int32_t result);
// Reference ref of result: "node-id\nbrowse-name\ndisplay-name\nnode-class" into out (at most
// out_size bytes); returns the length written, -1 when out of range.
OPCUACLI4_API int32_t UA_get_info_ref_dll(void* browse, int32_t result, int32_t ref, char* out,
                                          int32_t out_size);
OPCUACLI4_API void UA_free_breq_dll(void* browse);
// Same as Delete_server_dll.
OPCUACLI4_API int32_t UA_free_client_dll(int32_t cli);
// A tag with a text identifier (as add_tag_to_cli_with_numeric_dll with ident_is_num 0).
OPCUACLI4_API int32_t add_tag_to_cli_dll(int32_t cli, int32_t pos, uint16_t ns, int32_t len_str,
                                         const char* str);
// The server's monitored item id of tag pos; 0 when not monitored.
OPCUACLI4_API uint32_t Get_monitor_id_tag_dll(int32_t cli, int32_t pos);
// As write_tag_dll, but reads the variable's DataType attribute first instead of relying on
// the last value seen.
OPCUACLI4_API int32_t write_tag_highlevel_dll(int32_t cli, int32_t pos, int32_t type_code, double d,
                                              int32_t i, bool b);

#ifdef __cplusplus
}
#endif
