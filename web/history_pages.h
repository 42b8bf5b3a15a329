#pragma once
// Trend charts of a tag's history (Windows-1251 page with an inline SVG drawn on the server)
// and /api/history (UTF-8 JSON or CSV), from the history the daemon binds (history/history.h).
#include <string>
#include <string_view>

namespace velmord::web {

// Whether tag rows link to their charts: only while history is kept.
bool history_links_on();

// GET /chart.php?tag=N[&range=hour|day|week][&end=ms]: the last hour (day, week) up to now or
// up to `end`, reduced to one min/max stroke per pixel column; bad stretches are gaps.
std::string chart_page(std::string_view path, std::string_view query);

// GET /api/history?tag=N[&from=ms][&to=ms][&format=json|csv][&points=K | &limit=L&after=seq]:
// the tag's raw changes in [from, to] (default the last hour; at most `limit`, default 10 000,
// continued with after=<seq of the last one>), or with points=K the range reduced to K columns
// (min, max, first, last, gap). 400 for a bad parameter, 404 for no such tag, 503 when no
// history is kept.
struct ApiAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};
ApiAnswer api_history(std::string_view query);

}  // namespace velmord::web
