/*
 * Serves a tag's history in two ways: chart_page renders a Windows-1251 page with a trend drawn as
 * inline SVG, and api_history answers in JSON or CSV. Both read the query through query_params,
 * resolve the tag number with tag_names against the data model, and give up when
 * history::backend() yields nothing. All times are milliseconds since 1970. The chart asks
 * history::reduce for one column per plot pixel, and append_svg turns those columns into strokes
 * and shaded bad stretches. The API either reduces the range to points= columns or pages raw
 * changes from history::read_raw with a sequence cursor.
 */
#include "web/history_pages.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "base/cp1251.h"
#include "web/api.h"
#include "config/tags.h"
#include "history/history.h"
#include "web/pages.h"
#include "web/web_text.h"

namespace velmord::web {

namespace {

// The chart is 800 by 300 pixels and the plot is inset by these margins, so the plot is 720 wide
// and 260 high. chart_page asks history::reduce for one column per plot pixel, 720 in all.
constexpr int64_t kHourMs = 3'600'000;
constexpr int kChartWidth = 800, kChartHeight = 300;
constexpr int kPlotLeft = 70, kPlotRight = 10, kPlotTop = 10, kPlotBottom = 30;

// Splits on '&', then on the first '=' of each part, and decodes both sides. Empty parts are
// skipped, a key without '=' maps to an empty value, and a repeated key keeps its last value. For
// "tag=5&&range=day" the map is {range: day, tag: 5}. Callers' operator[] inserts a missing key as
// empty, which parse_int rejects.
std::map<std::string, std::string> query_params(std::string_view query) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view part = query.substr(start, end - start);
        size_t eq = part.find('=');
        if (!part.empty()) {
            std::string key = percent_decode(part.substr(0, eq), true);
            out[key] = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1), true);
        }
        start = end + 1;
    }
    return out;
}

// True only when the whole string is a decimal integer that fits int64_t. "12" and "-5" pass; "",
// "12x", " 12", "+12" and out-of-range numbers fail. Callers check their own ranges.
bool parse_int(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds are truncated to whole seconds and shown in the server's local time zone; format is
// a strftime format.
std::string local_time(int64_t ms, const char* format) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The tag's device and name (as stored: Windows-1251 or ASCII), false for no such tag.
bool tag_names(int32_t tag_no, std::string& device, std::string& name) {
    const DataModel& m = data_model();
    // Tags are numbered from 1 and slot 0 of the table is unused, so the number must lie within
    // both count_tags and the table. A device position outside the group table gives an empty
    // device name rather than a failure.
    if (tag_no < 1 || tag_no > m.count_tags ||
        static_cast<size_t>(tag_no) >= m.All_tags_of_opc.size())
        return false;
    const TAll_tags_of_opc& tag = m.All_tags_of_opc[static_cast<size_t>(tag_no)];
    name = tag.Name;
    device = tag.Dev_pos < m.All_groups_OPC_UA.size() ? m.All_groups_OPC_UA[tag.Dev_pos].Name : "";
    return true;
}

// Writes the shortest text that reads back as the same double (to_chars without a precision). NaN
// and infinities, which JSON cannot carry, come out as null.
void append_number(std::string& out, double v) {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc() || !std::isfinite(v)) {
        out += "null";
        return;
    }
    out.append(buf, p);
}


// Writes one change's value for JSON or CSV. UInt64 values are printed from their own integer
// field, which keeps all 64 bits that a double would round. Booleans become true/false in JSON and
// 1/0 in CSV. Other kinds go through history::number_of; a value it cannot turn into a number is
// null in JSON and an empty field in CSV.
void append_change_value(std::string& out, const journal::Change& c, bool json) {
    double v = 0;
    if (c.kind == journal::ValueKind::Text) {
        if (json) {
            append_json_string(out, c.text, true);
        } else {
            // CSV: quoted, quotes doubled.
            out += '"';
            // The text goes through utf8_for_display before quoting; a"b is written as "a""b".
            for (char ch : utf8_for_display(c.text)) {
                if (ch == '"') out += '"';
                out += ch;
            }
            out += '"';
        }
    } else if (c.kind == journal::ValueKind::UInt64) {
        out += std::to_string(c.u64);
    } else if (c.kind == journal::ValueKind::Boolean) {
        out += json ? (c.number != 0 ? "true" : "false") : (c.number != 0 ? "1" : "0");
    } else if (history::number_of(c, v)) {
        append_number(out, v);
    } else {
        out += json ? "null" : "";
    }
}

// One choice of chart range: key is the value of range= in the query, ms is the span's length and
// label is the link text.
struct Span {
    const char* key;
    int64_t ms;
    const char* label;  // UTF-8
};
// Hour, day and week in ms: 3 600 000, 86 400 000 and 604 800 000.
constexpr Span kSpans[] = {{"hour", kHourMs, "час"},
                           {"day", 24 * kHourMs, "сутки"},
                           {"week", 7 * 24 * kHourMs, "неделя"}};

// The line of how far back history goes.
std::string retention_line(const history::Backend& b) {
    // oldest_retained_ms is optional on the backend. Without it, or when it yields 0, the line
    // reports an empty history. The retention period is appended only when it is positive.
    const int64_t oldest = b.oldest_retained_ms ? b.oldest_retained_ms() : 0;
    std::string line = "<p class=\"history-depth\">";
    if (oldest > 0)
        line += cp1251("История хранится с ") + local_time(oldest, "%d.%m.%Y %H:%M:%S");
    else
        line += cp1251("История пока пуста");
    if (b.retention_days > 0)
        line += cp1251(" (срок хранения ") + std::to_string(b.retention_days) + cp1251(" сут.)");
    line += "</p>\n";
    return line;
}

// The chart as inline SVG: per pixel column a vertical stroke from the least to the greatest
// value (spikes stay visible) joined to its neighbours; stretches of bad quality are left out of
// the line and shaded.
void append_svg(std::string& out, const history::Reduced& r, int64_t from, int64_t to) {
    const int plot_w = kChartWidth - kPlotLeft - kPlotRight;
    const int plot_h = kChartHeight - kPlotTop - kPlotBottom;
    // The scale spans every column that has a value, plus the value before the range when it was
    // good, so the line's entry level stays in view.
    double lo = 0, hi = 0;
    bool any = false;
    for (const auto& c : r.columns) {
        if (!c.has_value) continue;
        lo = any ? std::min(lo, c.min) : c.min;
        hi = any ? std::max(hi, c.max) : c.max;
        any = true;
    }
    if (r.has_before && r.before_good) {
        lo = any ? std::min(lo, r.before) : r.before;
        hi = any ? std::max(hi, r.before) : r.before;
        any = true;
    }
    // Degenerate scales: no values gives 0..1, and a flat line at 5 becomes 4..6. A 5 % margin is
    // then added on each side, so 4..6 is drawn as 3.9..6.1.
    if (!any) lo = 0, hi = 1;
    if (hi - lo < 1e-12) lo -= 1, hi += 1;
    const double pad = (hi - lo) * 0.05;
    lo -= pad;
    hi += pad;
    // Maps a value to a y pixel: hi lands on the plot's top edge and lo on its bottom edge, since
    // y grows downwards.
    auto y_of = [&](double v) {
        return kPlotTop + static_cast<double>(plot_h) * (hi - v) / (hi - lo);
    };
    char buf[96];
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" +
           std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) +
           "\" viewBox=\"0 0 " + std::to_string(kChartWidth) + " " + std::to_string(kChartHeight) +
           "\">\n";
    std::snprintf(buf, sizeof buf,
                  "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fff\" "
                  "stroke=\"#999\"/>\n",
                  kPlotLeft, kPlotTop, plot_w, plot_h);
    out += buf;
    // Axes: five time marks, the least and greatest value.
    for (int i = 0; i <= 4; ++i) {
        // Marks sit at 0, ¼, ½, ¾ and the whole plot width: x = 70, 250, 430, 610 and 790. The
        // first is anchored at its start and the last at its end, so both stay inside the chart.
        // Spans over two days, which means the week, add the date to the time.
        const int x = kPlotLeft + plot_w * i / 4;
        const int64_t t = from + (to - from) * i / 4;
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"%s\">",
                      x, kChartHeight - 10, i == 0 ? "start" : i == 4 ? "end" : "middle");
        out += buf;
        out += local_time(t, to - from > 2 * 24 * kHourMs ? "%d.%m %H:%M" : "%H:%M:%S");
        out += "</text>\n";
    }
    // hi - pad and lo + pad undo the margin, so the two labels show the data's own greatest and
    // least values.
    for (double v : {hi - pad, lo + pad}) {
        std::snprintf(buf, sizeof buf,
                      "<text x=\"%d\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%.6g</text>\n",
                      kPlotLeft - 4, y_of(v) + 4, v);
        out += buf;
    }
    // Shaded bad stretches and the line, column by column.
    const size_t n = r.columns.size();
    // Drawing state. bad is true inside a shaded stretch. have_last and last hold the value the
    // line carries forward. pen_down decides whether the next point continues the path (L) or
    // starts a new piece (M). bad_from is the column where the current stretch began. A bad value
    // just before the range starts a stretch at column 0.
    bool bad = r.has_before && !r.before_good;
    bool have_last = r.has_before && r.before_good;
    double last = r.before;
    std::string path, shade;
    bool pen_down = false;
    size_t bad_from = 0;
    // Column i starts at pixel x_of(i); points are drawn half a pixel in, at its centre.
    auto x_of = [&](size_t i) { return kPlotLeft + static_cast<double>(plot_w) * i / n; };
    auto point = [&](double x, double v) {
        std::snprintf(buf, sizeof buf, "%c%.1f %.1f", pen_down ? 'L' : 'M', x, y_of(v));
        path += buf;
        pen_down = true;
    };
    auto close_bad = [&](size_t until) {
        std::snprintf(buf, sizeof buf,
                      "<rect class=\"gap\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" "
                      "fill=\"#f4c7c3\"/>\n",
                      x_of(bad_from), kPlotTop, x_of(until) - x_of(bad_from), plot_h);
        shade += buf;
    };
    for (size_t i = 0; i < n; ++i) {
        const history::Column& c = r.columns[i];
        const double x = x_of(i) + 0.5;
        if (c.has_value) {
            if (bad) {  // good again: the shaded stretch ends here
                close_bad(i);
                bad = false;
            }
            // A good column first steps across from the carried value. It then draws first, min,
            // max and last at one x, so the vertical stroke covers the column's whole range and
            // ends at the last value, where the next column continues.
            if (have_last) point(x, last);
            point(x, c.first);
            point(x, c.min);
            point(x, c.max);
            point(x, c.last);
            last = c.last;
            have_last = true;
        } else if (!bad && have_last) {
            point(x, last);  // no change: the value holds
        }
        // A column with a gap and no value starts a shaded stretch at itself. The pen is lifted so
        // the line does not bridge the stretch.
        if (c.gap && !c.has_value && !bad) {
            bad = true;
            bad_from = i;
            pen_down = false;
            have_last = false;
        } else if (c.gap && c.has_value) {
            // Good and bad values in one column: the line stops after it, shaded until the next
            // good value, unless the column's last value was good.
            if (!c.ends_good) {
                bad = true;
                // In the last column the stretch starts at that column itself, so close_bad(n)
                // still shades one column's width.
                bad_from = i + 1 < n ? i + 1 : i;
                pen_down = false;
                have_last = false;
            }
        }
    }
    // A stretch still open at the end is shaded to the plot's right edge. The shading is written
    // before the path so the line lies on top of it.
    if (bad) close_bad(n);
    out += shade;
    if (!path.empty())
        out += "<path class=\"line\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1\" d=\"" +
               path + "\"/>\n";
    out += "</svg>\n";
}

}  // namespace

bool history_links_on() {
    return history::available();
}

// Returns the chart page as Windows-1251 HTML between page_head and page_footer. An unknown tag or
// a missing history backend gives a one-line message instead of the chart.
std::string chart_page(std::string_view path, std::string_view query) {
    std::string out;
    page_head(path, out);
    auto params = query_params(query);
    int64_t tag_no = 0;
    std::string device, name;
    auto b = history::backend();
    // Closes the banner container and section that page_head leaves open, and opens the content
    // row the chart is written into.
    out += "    </div>\n</section>\n<section class=\"row-2\">\n  \t<div class=\"container_12\">\n";
    if (!parse_int(params["tag"], tag_no) || tag_no > INT32_MAX ||
        !tag_names(static_cast<int32_t>(tag_no), device, name)) {
        out += cp1251("<h6>Нет такого параметра</h6>\n");
    } else if (!b) {
        out += cp1251("<h6>История не ведется</h6>\n");
    } else {
        int64_t span = kHourMs;
        std::string span_key = "hour";
        // An absent or unknown range= falls back to the hour.
        for (const Span& s : kSpans)
            if (params["range"] == s.key) span = s.ms, span_key = s.key;
        int64_t to = now_ms();
        int64_t end = 0;
        // end= is taken only when it lies more than one span after 1970 and before now. This keeps
        // from positive and keeps the chart out of the future. Otherwise the range ends now.
        if (parse_int(params["end"], end) && end > span && end < to) to = end;
        const int64_t from = to - span;
        out += "<h6>";
        append_html_escaped(out, device);
        out += " / ";
        append_html_escaped(out, name);
        out += "</h6>\n<p class=\"ranges\">";
        const std::string base = "chart.php?tag=" + std::to_string(tag_no) + "&amp;range=";
        for (const Span& s : kSpans) {
            if (span_key == s.key)
                out += "<b>" + cp1251(s.label) + "</b> ";
            else
                out += "<a href=\"" + base + s.key + "\">" + cp1251(s.label) + "</a> ";
        }
        // "Earlier" moves the window back one whole span by ending it at this window's start; for
        // a day window ending at T it links to end=T−86 400 000. "Later" is offered only when this
        // window ends more than a second before now, and it never ends past now.
        out += "| <a class=\"earlier\" href=\"" + base + span_key + "&amp;end=" +
               std::to_string(to - span) + "\">" + cp1251("&larr; раньше") + "</a>";
        if (to < now_ms() - 1000)
            out += " <a class=\"later\" href=\"" + base + span_key + "&amp;end=" +
                   std::to_string(std::min(to + span, now_ms())) + "\">" +
                   cp1251("позже &rarr;") + "</a>";
        out += "</p>\n";
        // One column per plot pixel. r.raw is the number of raw changes in the range, and r.text
        // tells whether some values were text, which the chart cannot draw.
        const history::Reduced r = history::reduce(static_cast<int32_t>(tag_no), from, to,
                                                   kChartWidth - kPlotLeft - kPlotRight);
        out += "<p>" + local_time(from, "%d.%m.%Y %H:%M:%S") + " &mdash; " +
               local_time(to, "%d.%m.%Y %H:%M:%S") + cp1251(", изменений: ") +
               std::to_string(r.raw) + "</p>\n";
        append_svg(out, r, from, to);
        if (r.text) out += cp1251("<p>Текстовые значения на графике не показаны.</p>\n");
        out += retention_line(*b);
        // The CSV link repeats this window's from and to, so the download holds the raw changes of
        // the charted window, up to the API's default limit.
        out += "<p><a href=\"api/history?tag=" + std::to_string(tag_no) + "&amp;from=" +
               std::to_string(from) + "&amp;to=" + std::to_string(to) +
               "&amp;format=csv\">CSV</a></p>\n";
    }
    page_footer(out);
    return out;
}

// Checks parameters in a fixed order (tag, existence, backend, to, from, their order, points,
// limit, after) and answers the first failure. Errors are always JSON, even when format=csv was
// asked for.
ApiAnswer api_history(std::string_view query) {
    ApiAnswer a;
    auto params = query_params(query);
    const bool csv = params["format"] == "csv";
    auto fail = [&](unsigned status, const char* text) {
        a.status = status;
        a.content_type = "application/json; charset=utf-8";
        a.body = std::string("{\"error\":\"") + text + "\"}\n";
        return a;
    };
    int64_t tag_no = 0;
    std::string device, name;
    if (!parse_int(params["tag"], tag_no) || tag_no > INT32_MAX)
        return fail(400, "tag= must be a tag number");
    if (!tag_names(static_cast<int32_t>(tag_no), device, name)) return fail(404, "no such tag");
    auto b = history::backend();
    if (!b) return fail(503, "history is not kept (the journal is off)");
    // Milliseconds since 1970 up to about the year 33 000.
    constexpr int64_t kLatest = 1'000'000'000'000'000;
    // to defaults to now, and from defaults to one hour before to but not below 0. count() is
    // checked before operator[], so an absent parameter keeps its default instead of failing
    // parse_int on an empty string.
    int64_t to = now_ms(), from = 0;
    if (params.count("to") && (!parse_int(params["to"], to) || to < 0 || to > kLatest))
        return fail(400, "to= must be ms since 1970");
    from = std::max<int64_t>(0, to - kHourMs);
    if (params.count("from") && (!parse_int(params["from"], from) || from < 0 || from > kLatest))
        return fail(400, "from= must be ms since 1970");
    if (from > to) return fail(400, "from= is after to=");
    // points stays 0 unless given, which selects raw mode; limit defaults to 10 000 and after to
    // 0.
    int64_t points = 0, limit = 10000, after = 0;
    if (params.count("points") && (!parse_int(params["points"], points) || points < 1 ||
                                   points > 10000))
        return fail(400, "points= must be 1..10000");
    if (params.count("limit") && (!parse_int(params["limit"], limit) || limit < 1 ||
                                  limit > 100000))
        return fail(400, "limit= must be 1..100000");
    if (params.count("after") && (!parse_int(params["after"], after) || after < 0))
        return fail(400, "after= must be a sequence number");
    const int64_t oldest = b->oldest_retained_ms ? b->oldest_retained_ms() : 0;
    a.status = 200;
    a.content_type = csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8";
    std::string& out = a.body;
    // Reduced mode cuts the range into points columns. CSV leaves min, max, first and last empty
    // for a column without a value; JSON omits them, and writes gap only when it is true.
    if (points > 0) {
        const history::Reduced r =
            history::reduce(static_cast<int32_t>(tag_no), from, to, static_cast<int>(points));
        if (csv) {
            out += "time_ms,min,max,first,last,gap\n";
        } else {
            out += "{\"tag\":" + std::to_string(tag_no) + ",\"device\":";
            append_json_string(out, device);
            out += ",\"name\":";
            append_json_string(out, name);
            out += ",\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) +
                   ",\"oldest\":" + std::to_string(oldest) + ",\"changes\":" +
                   std::to_string(r.raw) + ",\"columns\":[";
        }
        bool first = true;
        for (const history::Column& c : r.columns) {
            if (csv) {
                out += std::to_string(c.from_ms) + ",";
                if (c.has_value) {
                    append_number(out, c.min);
                    out += ",";
                    append_number(out, c.max);
                    out += ",";
                    append_number(out, c.first);
                    out += ",";
                    append_number(out, c.last);
                } else {
                    out += ",,,";
                }
                out += c.gap ? ",1\n" : ",0\n";
                continue;
            }
            if (!first) out += ',';
            first = false;
            out += "{\"t\":" + std::to_string(c.from_ms);
            if (c.has_value) {
                out += ",\"min\":";
                append_number(out, c.min);
                out += ",\"max\":";
                append_number(out, c.max);
                out += ",\"first\":";
                append_number(out, c.first);
                out += ",\"last\":";
                append_number(out, c.last);
            }
            out += c.gap ? ",\"gap\":true}" : "}";
        }
        if (!csv) out += "]}\n";
        return a;
    }
    // Raw mode returns at most limit changes, starting from the cursor after. In CSV each row
    // carries its seq, which the caller can pass back as after= to continue.
    const history::RawPage p = history::read_raw(static_cast<int32_t>(tag_no), from, to,
                                                 static_cast<size_t>(limit),
                                                 static_cast<uint64_t>(after));
    if (csv) {
        out += "time_ms,value,quality,seq\n";
        for (const journal::Change& c : p.changes) {
            out += std::to_string(c.time_ms) + ",";
            append_change_value(out, c, false);
            out += c.good ? ",good," : ",bad,";
            out += std::to_string(c.seq) + "\n";
        }
        return a;
    }
    out += "{\"tag\":" + std::to_string(tag_no) + ",\"device\":";
    append_json_string(out, device);
    out += ",\"name\":";
    append_json_string(out, name);
    out += ",\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) +
           ",\"oldest\":" + std::to_string(oldest) + ",\"values\":[";
    bool first = true;
    for (const journal::Change& c : p.changes) {
        if (!first) out += ',';
        first = false;
        out += "{\"t\":" + std::to_string(c.time_ms) + ",\"v\":";
        append_change_value(out, c, true);
        out += c.good ? ",\"q\":\"good\"}" : ",\"q\":\"bad\"}";
    }
    out += "],\"more\":";
    out += p.more ? "true" : "false";
    // When more changes remain, after carries the seq of the last one written, to be passed back
    // for the next page.
    if (p.more) out += ",\"after\":" + std::to_string(p.changes.back().seq);
    out += "}\n";
    return a;
}

}  // namespace velmord::web
