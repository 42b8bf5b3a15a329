#pragma once
// Machine-readable views beside the pages: Prometheus metrics and a JSON API of the tag table.
// Both are UTF-8 (the pages stay Windows-1251) and carry no secret.
#include <string>
#include <string_view>

namespace velmord::web {

inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kJsonType = "application/json; charset=utf-8";

// GET /metrics: the service's own families (devices, tags, web requests, process) and those of
// every registered writer (polling threads, OPC UA server).
// A JSON string of text: names from the configuration are shown as UTF-8 (read as Windows-1251
// unless they are UTF-8 already); tag values (utf8_value) are UTF-8 and kept as they are.
void append_json_string(std::string& out, std::string_view text, bool utf8_value = false);

std::string metrics_text();

// GET /api/tags[?device=NAME]: array of {"number","device","name","type","quality","value",
// "timestamp"}; with device= only that device's tags (none when no device has the name).
std::string api_tags(std::string_view query);

// GET /api/devices: array of {"position","name","driver","group_id","tags","params"}; secret
// parameters are left out.
std::string api_devices();

// GET /api/northbound: array of {"connection","format","edge_node","state","broker","backlog",
// "oldest_unsent_s","published","sessions","last_error"}, one per northbound connection.
std::string api_northbound();
// GET /api/journal: the change journal's state, counts, size and how far back it goes.
std::string api_journal();

// Every answer the web server sends, by status, for /metrics.
void count_http_status(unsigned status);

// Device and tag names never change while the server runs: their JSON form is built once when it
// starts and dropped when it stops.
void build_api_cache();
void drop_api_cache();

}  // namespace velmord::web
