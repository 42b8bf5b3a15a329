// Charts and /api/history over a history held in memory: rows link to charts only while history
// is kept, the chart draws spikes and shades bad stretches, the API answers raw pages, reduced
// columns and CSV, and refuses what it cannot answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/settings.h"
#include "config/tags.h"
#include "history/memory_backend.h"
#include "registry/registry.h"
#include "web/history_pages.h"
#include "web/pages.h"
#include "web/web_text.h"

using namespace velmord;

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WebHistory : public ::testing::Test {
  protected:
    history::MemoryHistory store_;
    int64_t now_ = now_ms();

    void SetUp() override {
        reset_data_model();
        reset_settings();
        auto& m = data_model();
        m.All_groups_OPC_UA.push_back(TAll_groups_OPC_UA{"Meter", "", 80000, 0});
        m.count_devices = 1;
        register_tag(0, 0, "P", "", kUaDouble);
        register_tag(0, 1, "Q", "", kUaDouble);
        // Tag 1: the last hour at 1 Hz, a sawtooth 0..9 with one spike of 1000 at 30 min ago
        // and 5 minutes of bad quality from 20 to 15 minutes ago.
        const int64_t start = now_ - 3'600'000;
        for (int64_t t = start, i = 0; t < now_; t += 1000, ++i) {
            const int64_t ago = now_ - t;
            const bool bad = ago <= 20 * 60'000 && ago > 15 * 60'000;
            store_.add(1, t, !bad, i == 1800 ? 1000 : static_cast<double>(i % 10));
        }
    }
    void TearDown() override {
        history::set_backend(nullptr);
        web::drop_row_cache();
        reset_data_model();
    }
};

TEST_F(WebHistory, RowsLinkToChartsOnlyWhileHistoryIsKept) {
    const std::string row = "<tr class=\"even\" ><td>1</td><td>Meter</td><td>";
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        if (cached) web::build_row_cache();
        std::string plain = web::data_page("/titek.php", web::DataKind::ti, "");
        EXPECT_NE(plain.find(row + "P</td><td>"), std::string::npos);
        history::set_backend(store_.backend());
        if (cached) web::build_row_cache();
        std::string linked = web::data_page("/titek.php", web::DataKind::ti, "");
        EXPECT_NE(linked.find(row + "<a href=\"chart.php?tag=1\">P</a></td><td>"),
                  std::string::npos);
        std::string one = web::data_page("/titek.php", web::DataKind::ti, "p_ti=Meter");
        EXPECT_NE(one.find("<a href=\"chart.php?tag=2\">Q</a></td><td>"), std::string::npos);
        history::set_backend(nullptr);
        web::drop_row_cache();
    }
}

TEST_F(WebHistory, ChartDrawsSpikesAndShadesBadStretches) {
    history::set_backend(store_.backend(7));
    const std::string page = web::chart_page("/chart.php", "tag=1&range=hour");
    EXPECT_NE(page.find("<meta charset=\"Windows-1251\">"), std::string::npos);
    EXPECT_NE(page.find("<svg"), std::string::npos);
    EXPECT_NE(page.find("Meter / P"), std::string::npos);
    // One shaded stretch, a quarter of the 720 px plot wide over 5 of 60 minutes (60 px).
    ASSERT_EQ(count_of(page, "<rect class=\"gap\""), 1u);
    const size_t w = page.find("width=\"", page.find("<rect class=\"gap\"")) + 7;
    const double width = std::stod(page.substr(w));
    EXPECT_NEAR(width, 60, 2.5);
    // The spike is on the chart: the value axis reaches 1000.
    EXPECT_NE(page.find(">1000<"), std::string::npos);
    // About one point per column: a path of a few thousand points, not 3 600 changes.
    const size_t d = page.find(" d=\"");
    ASSERT_NE(d, std::string::npos);
    const size_t points = count_of(page.substr(d, page.find('"', d + 4) - d), "L");
    EXPECT_GT(points, 700u);
    EXPECT_LT(points, 5 * 720u);
    // Ranges to choose, and how far back history goes.
    EXPECT_NE(page.find("href=\"chart.php?tag=1&amp;range=day\""), std::string::npos);
    EXPECT_NE(page.find("href=\"chart.php?tag=1&amp;range=week\""), std::string::npos);
    EXPECT_NE(page.find(web::cp1251("История хранится с ")), std::string::npos);
    EXPECT_NE(page.find(web::cp1251("срок хранения 7 сут.")), std::string::npos);

    // No such tag, no history.
    EXPECT_NE(web::chart_page("/chart.php", "tag=9").find(web::cp1251("Нет такого параметра")),
              std::string::npos);
    history::set_backend(nullptr);
    EXPECT_NE(web::chart_page("/chart.php", "tag=1").find(web::cp1251("История не ведется")),
              std::string::npos);
}

TEST_F(WebHistory, ApiAnswersRawPagesColumnsAndCsv) {
    history::set_backend(store_.backend());
    const int64_t from = now_ - 3'600'000;
    const std::string range = "&from=" + std::to_string(from) + "&to=" + std::to_string(now_);

    // Raw pages: 3 600 changes in pages of 1 000, continued by `after`.
    size_t values = 0, bad = 0;
    std::string after;
    for (int page = 0; page < 10; ++page) {
        auto a = web::api_history("tag=1&limit=1000" + range + after);
        ASSERT_EQ(a.status, 200u);
        EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
        values += count_of(a.body, "{\"t\":");
        bad += count_of(a.body, "\"q\":\"bad\"");
        const size_t m = a.body.find("\"after\":");
        if (m == std::string::npos) {
            EXPECT_NE(a.body.find("\"more\":false"), std::string::npos);
            break;
        }
        after = "&after=" + a.body.substr(m + 8, a.body.find('}', m) - m - 8);
    }
    EXPECT_EQ(values, 3600u);
    EXPECT_EQ(bad, 300u);

    auto csv = web::api_history("tag=1&format=csv&limit=5" + range);
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.body.substr(0, csv.body.find('\n')), "time_ms,value,quality,seq");
    EXPECT_EQ(count_of(csv.body, "\n"), 6u);
    EXPECT_NE(csv.body.find(std::to_string(from) + ",0,good,1\n"), std::string::npos);

    auto cols = web::api_history("tag=1&points=60" + range);
    ASSERT_EQ(cols.status, 200u);
    EXPECT_EQ(count_of(cols.body, "{\"t\":"), 60u);
    EXPECT_EQ(count_of(cols.body, "\"max\":1000"), 1u);
    EXPECT_EQ(count_of(cols.body, "\"gap\":true"), 5u);
    auto cols_csv = web::api_history("tag=1&points=60&format=csv" + range);
    EXPECT_EQ(count_of(cols_csv.body, "\n"), 61u);

    struct Bad {
        const char* query;
        unsigned status;
    };
    for (const Bad& b : {Bad{"", 400}, Bad{"tag=x", 400}, Bad{"tag=1&from=5&to=1", 400},
                         Bad{"tag=1&points=0", 400}, Bad{"tag=1&limit=1000000", 400},
                         Bad{"tag=1&to=-9223372036854775808", 400}, Bad{"tag=3", 404}}) {
        SCOPED_TRACE(b.query);
        EXPECT_EQ(web::api_history(b.query).status, b.status);
    }
    history::set_backend(nullptr);
    EXPECT_EQ(web::api_history("tag=1").status, 503u);
}

}  // namespace
