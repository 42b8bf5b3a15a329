#pragma once
#include <string>
#include <string_view>

namespace velmord::web {

// Every page is Windows-1251 text made of lines, each ended by a line feed.

// Head lines of a page; the title and the highlighted menu entry depend on the request path.
void page_head(std::string_view path, std::string& out);
void page_footer(std::string& out);

enum class DataKind { ti, ts };  // current data / current signals

// Device selector and the table of tags. query is the request's raw query string.
void data_page_fragment(DataKind kind, std::string_view query, std::string& out);
// The configured devices with their parameters; secrets are masked.
void config_page_fragment(std::string& out);

// Whole pages.
std::string data_page(std::string_view path, DataKind kind, std::string_view query);
std::string config_page(std::string_view path);
std::string empty_page(std::string_view path);

// Tag and device names are fixed once the tables are complete; the web server escapes them once
// before it starts serving (build) and drops the copy after it stops. Pages built while no
// matching copy exists escape the names as they go.
void build_row_cache();
void drop_row_cache();

// Rows shown when the query does not ask for all of them.
inline constexpr int kRowLimit = 1319;

inline constexpr const char* kMaskedValue = "********";

}  // namespace velmord::web
