// Page building: the fixed lines, the data page's selector, filter, row limit and value texts,
// the configuration page, and escaping of names that come from the configuration.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/tags.h"
#include "registry/registry.h"
#include "web/api.h"
#include "web/buffers.h"
#include "web/pages.h"
#include "web/web_text.h"

using namespace velmord;
using velmord::web::cp1251;

namespace {

// Splits text at each '\n' and drops the separators; a final newline adds no empty last line, but
// a blank line between two newlines is kept, e.g. "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Counts lines that begin with "<tr class=", the form every data and configuration row takes in
// the expected lines below; header cells sit on lines that begin with "<th>", so they are not
// counted.
int count_rows(const std::string& page) {
    int n = 0;
    for (const auto& l : lines_of(page)) {
        if (l.rfind("<tr class=", 0) == 0) ++n;
    }
    return n;
}

// Compares whole lines only, so an expected line must match the page byte for byte, leading spaces
// and tabs included.
bool has_line(const std::string& page, const std::string& line) {
    for (const auto& l : lines_of(page)) {
        if (l == line) return true;
    }
    return false;
}

// Appends a group and sets count_devices to the new size, so it returns the zero-based position of
// the new group, e.g. 0 for the first call after a reset and 1 for the second; register_tag takes
// this position as its device.
int32_t add_group(const std::string& name) {
    auto& m = data_model();
    m.All_groups_OPC_UA.push_back(TAll_groups_OPC_UA{name, "", 80000, 0});
    m.count_devices = static_cast<int32_t>(m.All_groups_OPC_UA.size());
    return m.count_devices - 1;
}

// Every test starts from an empty data model and default settings; TearDown empties the model
// again so that tags and groups do not reach the next test.
class Pages : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_data_model();
        reset_settings();
    }
    void TearDown() override { reset_data_model(); }

    // Registers count Double tags on device dev, with i from 0 as the second argument and
    // one-based names, e.g. prefix "t" and count 3 give t1, t2 and t3.
    static void add_tags(int32_t dev, int count, const std::string& prefix) {
        for (int i = 0; i < count; ++i) {
            register_tag(static_cast<uint64_t>(dev), static_cast<uint64_t>(i),
                         prefix + std::to_string(i + 1), "", kUaDouble);
        }
    }
};

TEST_F(Pages, HeadAndFooterLinesByPath) {
    struct Case {
        const char* path;
        const char* title;
        bool data_current;
        bool config_current;
        bool certs_current = false;
    } cases[] = {
        {"/", "  <title>Текущие данные. Web-интерфейс ОРС-сервера.</title>", true, false},
        {"/titek.php", "  <title>Текущие данные. Web-интерфейс ОРС-сервера.</title>", true, false},
        {"/tstek.php", "  <title>Текущие сигналы. Web-интерфейс ОРС-сервера.</title>", false,
         false},
        {"/reg.php", "  <title>Журнал событий. Web-интерфейс ОРС-сервера.</title>", false, false},
        {"/config.php", "  <title>Конфигурация ОРС-сервера.</title>", false, true},
        {"/arch.php", "  <title>Архив измерений. Web-интерфейс ОРС-сервера.</title>", false, false},
        {"/certs.php", "  <title>Сертификаты ОРС-сервера.</title>", false, false, true},
    };
    // Each path gets the same page skeleton; only the title line and the "current" class on one
    // navigation link depend on the path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string page = web::empty_page(c.path);
        auto lines = lines_of(page);
        // 42 head lines and 23 footer lines with no content between them; the first footer line is
        // "</div>", which the configuration page test counts in its own fragment.
        ASSERT_EQ(lines.size(), 42u + 23u);
        EXPECT_EQ(page.back(), '\n');
        EXPECT_EQ(lines[0], "<!DOCTYPE html>");
        // The page is Windows-1251 (see the meta line), so expected Cyrillic text is converted
        // with cp1251 before it is compared.
        EXPECT_EQ(lines[3], cp1251(c.title));
        EXPECT_EQ(lines[4], "  <meta charset=\"Windows-1251\">");
        EXPECT_EQ(lines[9],
                  "  \t<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" "
                  "media=\"screen\">");
        EXPECT_EQ(lines[15], "");
        EXPECT_EQ(lines[16], "<body id=\"page2\">");
        // Only the start of the line is fixed; the rest of the heading link is not checked.
        EXPECT_EQ(lines[22].rfind("      \t<h1><a href=\"titek.php\">", 0), 0u);
        EXPECT_EQ(lines[23], cp1251("        <span>Текущие данные и конфигурация</span>"));
        // "/" and "/titek.php" both mark the data link, while pages such as /tstek.php and
        // /reg.php mark no link.
        EXPECT_EQ(
            lines[29],
            c.data_current
                ? cp1251("        \t<li><a href=\"titek.php\" class=\"current\">Данные</a></li>")
                : cp1251("        \t<li><a href=\"titek.php\">Данные</a></li>"));
        EXPECT_EQ(lines[30],
                  c.config_current
                      ? cp1251("        \t<li><a href=\"config.php\" "
                               "class=\"current\">Конфигурация</a></li>")
                      : cp1251("        \t<li><a href=\"config.php\">Конфигурация</a></li>"));
        EXPECT_EQ(lines[31],
                  c.certs_current
                      ? cp1251("        \t<li><a href=\"certs.php\" "
                               "class=\"current\">Сертификаты</a></li>")
                      : cp1251("        \t<li><a href=\"certs.php\">Сертификаты</a></li>"));
        EXPECT_EQ(lines[40], "  \t    \t<!-- .banner -->");
        EXPECT_EQ(lines[41], "  <section id=\"content\">");
        // Footer.
        EXPECT_EQ(lines[42], "</div>");
        EXPECT_EQ(
            lines[51],
            cp1251("      \t  \t<li><a href=\"titek.php\">Текущие данные счетчиков</a></li>"));
        EXPECT_EQ(lines[57], "          <div>");
        EXPECT_EQ(lines[58].find("<div class=\"vlinks\">"), 12u);
        EXPECT_NE(lines[59].find("<div class=\"v\">"), std::string::npos);
        EXPECT_EQ(lines[63], "</body>");
        EXPECT_EQ(lines[64], "</html>");
    }
}

TEST_F(Pages, RowLimitAndShowAllLink) {
    struct Case {
        int tags;
        const char* query;
        int rows;
        bool link;
    } cases[] = {
        {1500, "", 1319, true},
        {1319, "", 1319, false},
        {1320, "", 1319, true},
        {1500, "p_ti=all", 1500, false},
        {1500, "p_ti=Dev_1", 1319, false},    // one device's rows are cut, without a link
        {1500, "p_ti=Dev%5F1", 1319, false},  // the browser's escapes are decoded
        {10, "p_ti=Other", 0, false},
        {10, "x=1", 0, false},
    };
    const std::string link =
        cp1251("<a href=\"titek.php?p_ti=all\" class=\"button\">Показать все данные</a>");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tags) + " " + c.query);
        // add_group appends, so without the reset the device of each case would be at a later
        // position and the earlier tags would still be counted.
        reset_data_model();
        add_tags(add_group("Dev_1"), c.tags, "t");
        std::string page = web::data_page("/titek.php", web::DataKind::ti, c.query);
        EXPECT_EQ(count_rows(page), c.rows);
        EXPECT_EQ(has_line(page, link), c.link);
        // The table is closed even when no row is written.
        EXPECT_TRUE(has_line(page, "</table>"));
    }
}

TEST_F(Pages, DeviceSelectorAndFilter) {
    int32_t a = add_group("Meter_A");
    int32_t b = add_group("Meter_B");
    // A group with an empty name still gets an option, with an empty value and text.
    add_group("");  // entry without a known driver
    add_tags(a, 2, "a");
    add_tags(b, 3, "b");
    // Tag 1 (a1) then shows its default Value 0 as "0.000", and a2 shows the no-data text; row
    // classes start with "even" at row 1.
    data_model().All_tags_of_opc[1].Has_value = true;  // the others have no value yet

    std::string all = web::data_page("/titek.php", web::DataKind::ti, "");
    EXPECT_TRUE(has_line(all, cp1251("<OPTION selected value = all>Все")));
    EXPECT_TRUE(has_line(all, "<OPTION value = Meter_A>Meter_A"));
    EXPECT_TRUE(has_line(all, "<OPTION value = >"));
    EXPECT_TRUE(has_line(all, "<FORM ACTION=titek.php METHOD=GET>"));
    EXPECT_TRUE(
        has_line(all, cp1251("<th>№</th><th>Устройство</th><th>Параметр</th><th>Значение</th>")));
    EXPECT_TRUE(has_line(
        all, "<tr class=\"even\" ><td>1</td><td>Meter_A</td><td>a1</td><td>0.000</td></tr>"));
    EXPECT_TRUE(has_line(all, "<tr class=\"odd\" ><td>2</td><td>Meter_A</td><td>a2</td><td>" +
                                  cp1251("Нет данных") + "</td></tr>"));
    // 2 rows for Meter_A and 3 for Meter_B; the empty-named group has no tags.
    EXPECT_EQ(count_rows(all), 5);

    std::string one = web::data_page("/titek.php", web::DataKind::ti, "p_ti=Meter_B");
    EXPECT_TRUE(has_line(one, cp1251("<OPTION value = all>Все")));
    EXPECT_TRUE(has_line(one, "<OPTION selected value = Meter_B>Meter_B"));
    EXPECT_TRUE(has_line(one, "<OPTION value = Meter_A>Meter_A"));
    // Row numbers follow the tag number, not the place in the filtered list: b1 is row 1 and b3 is
    // row 3, both "even", since rows keep the tag's own number and class.
    EXPECT_EQ(count_rows(one), 3);
    const std::string none = "<td>" + cp1251("Нет данных") + "</td></tr>";
    EXPECT_TRUE(has_line(one, "<tr class=\"even\" ><td>1</td><td>Meter_B</td><td>b1</td>" + none));
    EXPECT_TRUE(has_line(one, "<tr class=\"even\" ><td>3</td><td>Meter_B</td><td>b3</td>" + none));

    // The ts kind uses its own form action and column headers, and leaves the value cell of every
    // row empty.
    std::string ts = web::data_page("/tstek.php", web::DataKind::ts, "p_ti=all");
    EXPECT_TRUE(has_line(ts, "<FORM ACTION=tstek.php METHOD=GET>"));
    EXPECT_TRUE(
        has_line(ts, cp1251("<th>№</th><th>Объект</th><th>Имя Сигнала</th><th>Значение</th>")));
    EXPECT_TRUE(has_line(ts, cp1251("<OPTION selected value = all>Все")));
    EXPECT_TRUE(
        has_line(ts, "<tr class=\"odd\" ><td>2</td><td>Meter_A</td><td>a2</td><td></td></tr>"));
}

TEST_F(Pages, ValueTextsByTypeAndQuality) {
    struct Case {
        int32_t type;
        uint64_t quality;
        double value;
        uint64_t u64;
        int32_t int_value;
        std::string str;
        std::string text;
        // Each case sets the fields that the page may read: Int_value and Value_u64 are set apart
        // from Value, so each case shows which field the page prints for its type.
        bool has_value = true;
    } cases[] = {
        {kUaDouble, kQualityGood, 12.5, 0, 0, "", "12.500"},
        {kUaDouble, kQualityGood, -0.5, 0, 0, "", "-0.500"},
        {kUaDouble, kQualityGood, 1234567.0, 0, 0, "", "1234567.000"},
        {kUaDouble, kQualityBad, 12.5, 0, 0, "", cp1251("Нет данных")},
        {kUaDouble, kQualityGood, 0, 0, 0, "", cp1251("Нет данных"), false},  // never answered
        {kUaInt32, kQualityGood, 230, 0, 230, "", "230.000"},
        {kUaBoolean, kQualityGood, 1, 0, 1, "", "1.000"},
        {kUaUInt64, kQualityGood, 0, 18446744073709551615ull, 0, "", "18446744073709551615"},
        {kUaUInt32, kQualityGood, 4294967295.0, 0, 2147483647, "", "4294967295"},
        {kUaUInt32, kQualityGood, 3000000000.0, 0, 2147483647, "", "3000000000"},
        // Texts are UTF-8 in the tag table: Windows-1251 on the page where the code page has
        // the character, a character reference where it has not.
        {kUaString, kQualityGood, 0, 0, 0, "Норма", cp1251("Норма")},
        {kUaString, kQualityGood, 0, 0, 0, "25 С° m² Müller", cp1251("25 С°") + " m&#178; M&#252;ller"},
        {kUaString, kQualityGood, 0, 0, 0, "温度", "&#28201;&#24230;"},
        {kUaString, kQualityGood, 0, 0, 0, "a\xFF<", "a&#65533;&lt;"},
        {kUaString, kQualityGood, 0, 0, 0, "<i>x</i> & y", "&lt;i&gt;x&lt;/i&gt; &amp; y"},
        {kUaString, kQualityBad, 0, 0, 0, "old", cp1251("Нет данных")},
    };
    // All cases share device "D" and tag name "v"; each register_tag adds a new tag, so row n of
    // the page is case n.
    int32_t dev = add_group("D");
    for (const auto& c : cases) {
        int32_t t = register_tag(static_cast<uint64_t>(dev), 0, "v", "", c.type);
        auto& tag = data_model().All_tags_of_opc[static_cast<size_t>(t)];
        tag.Quality = c.quality;
        tag.Value = c.value;
        tag.Value_u64 = c.u64;
        tag.Int_value = c.int_value;
        tag.Str_value = c.str;
        tag.Has_value = c.has_value;
    }
    std::string ti = web::data_page("/", web::DataKind::ti, "");
    std::string ts = web::data_page("/tstek.php", web::DataKind::ts, "");
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SCOPED_TRACE(n);
        // Odd rows are "even" and even rows "odd", matching the other tests.
        std::string cls = n % 2 == 1 ? "even" : "odd";
        std::string start =
            "<tr class=\"" + cls + "\" ><td>" + std::to_string(n) + "</td><td>D</td><td>v</td><td>";
        EXPECT_TRUE(has_line(ti, start + c.text + "</td></tr>"));
        // On the ts page the value cell is empty whatever the type, quality or value.
        EXPECT_TRUE(has_line(ts, start + "</td></tr>"));
    }
}

// The value column matches the exact fixed-point conversion for values of every size.
TEST_F(Pages, FixedPointValuesMatchExactConversion) {
    int32_t dev = add_group("D");
    std::vector<double> values = {0.0,         -0.0,   0.0005, 1.0005, 2.0015,       -1.0005,
                                  0.4995,      1e8,    1e11,   -1e15,  1e300,        5e-324,
                                  123.4564999, 0.1235, 0.0625, 2.5e-4, 1.23456789e10};
    // Xorshift steps from a fixed nonzero seed, so the values are the same on every run.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 3000; ++i) {  // xorshift: many magnitudes, many fractions
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // A mantissa from -1000.000 to 1000.000 in steps of 0.001, scaled by 10^-4 to 10^8, plus 0
        // to 3 times 0.0005 so that many values fall on or near a rounding half at the third
        // decimal.
        double mant = static_cast<double>(x % 2000001) / 1000.0 - 1000.0;
        values.push_back(mant * std::pow(10.0, static_cast<int>(x % 13) - 4) +
                         static_cast<double>(x % 7) * 0.0005);
    }
    // One tag per value, in order, so that row r of the page shows values[r].
    for (double v : values) {
        int32_t t = register_tag(static_cast<uint64_t>(dev), 0, "v", "", kUaDouble);
        data_model().All_tags_of_opc[static_cast<size_t>(t)].Value = v;
        data_model().All_tags_of_opc[static_cast<size_t>(t)].Has_value = true;
    }
    // "p_ti=all" lifts the row cap; there are over 3000 values, more than the 1319 rows shown
    // without it.
    std::string page = web::data_page("/", web::DataKind::ti, "p_ti=all");
    int row = 0;
    for (const auto& l : lines_of(page)) {
        if (l.rfind("<tr class=", 0) != 0) continue;
        double v = values[static_cast<size_t>(row++)];
        char buf[400];
        // to_chars in fixed form with precision 3 gives the correctly rounded decimal of the exact
        // double; 400 bytes hold 1e300, which has 301 integer digits before ".000".
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
        std::string want = "<td>" + std::string(buf, r.ptr) + "</td></tr>";
        // Only the end of the row is checked: the value cell and the row close.
        ASSERT_TRUE(l.size() >= want.size() &&
                    l.compare(l.size() - want.size(), want.size(), want) == 0)
            << l << " for " << v;
    }
    EXPECT_EQ(row, static_cast<int>(values.size()));
}

// Answer buffers are reused without clearing; a page built into one carries nothing of the last.
TEST_F(Pages, ReusedBuffersLeaveNothingBehind) {
    // 3000 tags with long names make the full page far longer than the small one.
    add_tags(add_group("Dev_1"), 3000, "tag number ");
    // An unknown device gives a page with no rows, used as the reference.
    const std::string small = web::data_page("/", web::DataKind::ti, "p_ti=None");
    // Large pages go back to the buffer pool, so the next pages are built into buffers that still
    // hold their old bytes.
    for (int i = 0; i < 3; ++i)
        web::give_back_buffer(web::data_page("/", web::DataKind::ti, "p_ti=all"));
    // Equal to the first small page only if the old bytes past the new end were not kept.
    EXPECT_EQ(web::data_page("/", web::DataKind::ti, "p_ti=None"), small);
    web::give_back_buffer(web::data_page("/", web::DataKind::ti, "p_ti=all"));
    // The empty page is built in a reused buffer too and must show no tag name from the earlier
    // page.
    EXPECT_EQ(web::empty_page("/reg.php").find("tag number"), std::string::npos);
}

// /api/tags copies the runs of tags that did not change since the thread's last answer; after any
// mix of changes the answer is the one built afresh.
TEST_F(Pages, ApiTagsReuseMatchesFreshAnswer) {
    auto& m = data_model();
    const int32_t dev = add_group("Dev");
    // Tag n gets types[(n - 1) % 6], so tag 60 is UInt32, tag 31 is Double and tag 2 is String, as
    // the comments on the changes below say.
    const int32_t types[] = {kUaDouble, kUaString, kUaUInt64, kUaBoolean, kUaInt32, kUaUInt32};
    for (int i = 0; i < 60; ++i)
        register_tag(static_cast<uint64_t>(dev), static_cast<uint64_t>(i), "t" + std::to_string(i),
                     "", types[i % 6]);
    const auto stamp =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    for (int32_t n = 1; n <= m.count_tags; ++n) {
        auto& t = m.All_tags_of_opc[static_cast<size_t>(n)];
        // Every seventh tag (7, 14, ...) starts bad, so tag 14 can go from bad to good and tag 15
        // from good to bad.
        t.Quality = n % 7 == 0 ? kQualityBad : kQualityGood;
        t.Value = n * 1.5;
        t.Int_value = n;
        t.Value_u64 = 1000u + static_cast<uint64_t>(n);
        t.Str_value = "s" + std::to_string(n);
        t.Stamp = stamp;
        t.Has_value = true;
    }
    auto tag = [&](int32_t n) -> TAll_tags_of_opc& {
        return m.All_tags_of_opc[static_cast<size_t>(n)];
    };
    const std::vector<std::function<void()>> changes = {
        [] {},                                      // nothing: one run
        [&] { tag(1).Value = 2.25; },               // the first tag
        [&] { tag(60).Value = 7; },                 // the last (a UInt32)
        [&] { tag(31).Value = 0.0; },               // a Double
        [&] { tag(31).Value = -0.0; },              // equal as a number, printed apart
        [&] { tag(2).Str_value = "longer text"; },  // a string grows
        [&] { tag(14).Quality = kQualityGood; },    // bad to good
        [&] { tag(15).Quality = kQualityBad; },     // good to bad
        [&] { tag(16).Has_value = false; },         // a value no more (a test's reset)
        [&] {
            for (int32_t n = 10; n <= 20; ++n) tag(n).Stamp += std::chrono::milliseconds(1);
        },
        [&] {  // every tag
            for (int32_t n = 1; n <= m.count_tags; ++n) tag(n).Value += 1;
        },
    };
    for (size_t c = 0; c < changes.size(); ++c) {
        SCOPED_TRACE(c);
        // A fresh cache makes the first answer a full build, which then becomes this thread's last
        // answer for the next call.
        web::build_api_cache();
        const std::string before = web::api_tags("");
        changes[c]();
        const std::string reused = web::api_tags("");
        // The second call reuses the whole of the first, since nothing changed between them.
        EXPECT_EQ(web::api_tags(""), reused);  // and once more, unchanged
        // Without a stored cache every call builds a new one; the cache object differs from the
        // one the last answer was built with, so nothing is reused.
        web::drop_api_cache();                 // no cache: built afresh
        EXPECT_EQ(reused, web::api_tags(""));
        // Only the empty change may give the same text as before; every other change must show.
        EXPECT_EQ(reused == before, c == 0);
    }
    web::build_api_cache();
    web::api_tags("");
    // The filter on the only device lists the same tags; a filtered answer is always built afresh
    // and leaves the last answer untouched.
    EXPECT_EQ(web::api_tags("device=Dev"), web::api_tags(""));
    web::drop_api_cache();
}

// /api/tags: a tag without a value yet is bad with no value, whatever its quality field says;
// every tag that has a value has a time, from the store step or else from the publish step;
// UInt32 values of 2^31 and more are shown unsigned.
TEST_F(Pages, ApiTagsValuesAndTimes) {
    auto& m = data_model();
    const int32_t dev = add_group("Dev");
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    struct Case {
        int32_t type;
        bool has_value;
        double value;
        std::string str;
        std::chrono::system_clock::time_point stamp, updated;
        std::string want;
    } cases[] = {
        {kUaDouble, false, 0, "", {}, {}, R"("quality":"bad","value":null,"timestamp":null})"},
        {kUaDouble, true, 1.5, "", t0, {}, R"("quality":"good","value":1.5,"timestamp":"2023-11-14T22:13:20.123Z"})"},
        {kUaString, true, 0, "温度", {}, t0, R"("quality":"good","value":"温度","timestamp":"2023-11-14T22:13:20.123Z"})"},
        {kUaUInt32, true, 3000000000.0, "", {}, t0, R"("quality":"good","value":3000000000,"timestamp":"2023-11-14T22:13:20.123Z"})"},
    };
    for (const auto& c : cases) {
        auto& t = m.All_tags_of_opc[static_cast<size_t>(
            register_tag(static_cast<uint64_t>(dev), 0, "v", "", c.type))];
        t.Has_value = c.has_value;
        t.Value = c.value;
        // Int_value is held at the Int32 maximum for every case, so the UInt32 case shows that its
        // value comes from Value.
        t.Int_value = 2147483647;
        t.Str_value = c.str;
        // Cases 3 and 4 leave Stamp at its zero default, so their time must come from Updated.
        t.Stamp = c.stamp;
        t.Updated = c.updated;
    }
    const std::string out = web::api_tags("");
    for (const auto& c : cases) EXPECT_NE(out.find(c.want), std::string::npos) << c.want << "\n" << out;
}

TEST_F(Pages, NamesAreEscaped) {
    int32_t dev = add_group("<b>&x");
    register_tag(static_cast<uint64_t>(dev), 0, "<img src=x onerror=alert(1)>", "", kUaDouble);
    std::string page = web::data_page("/", web::DataKind::ti, "");
    // No raw "<img" or "<b>" may appear anywhere, in option text, option values or cells.
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_TRUE(has_line(page, "<OPTION value = &lt;b&gt;&amp;x>&lt;b&gt;&amp;x"));
    EXPECT_TRUE(has_line(page,
                         "<tr class=\"even\" ><td>1</td><td>&lt;b&gt;&amp;x</td><td>&lt;img "
                         "src=x onerror=alert(1)&gt;</td><td>" +
                             cp1251("Нет данных") + "</td></tr>"));

    // The server's copy of the escaped names gives the same page, and a copy that no longer
    // matches the tables is not used.
    register_tag(static_cast<uint64_t>(dev), 1, "a'b\"c", "", kUaDouble);
    std::string fresh = web::data_page("/", web::DataKind::ti, "");
    // The row cache is built from the tables as they are now, the quoted name included, and the
    // next page must match the one built without it.
    web::build_row_cache();
    EXPECT_EQ(web::data_page("/", web::DataKind::ti, ""), fresh);
    // The query is percent-decoded before the device is matched, so the encoded and raw names pick
    // the same device.
    EXPECT_EQ(web::data_page("/", web::DataKind::ti, "p_ti=%3Cb%3E%26x"),
              web::data_page("/", web::DataKind::ti, "p_ti=<b>&x"));
    // A tag added after the row cache was built changes the tables, so the later page must be
    // built without that cache, as the equality after drop_row_cache shows.
    register_tag(static_cast<uint64_t>(dev), 2, "late", "", kUaDouble);
    std::string later = web::data_page("/", web::DataKind::ti, "");
    web::drop_row_cache();
    EXPECT_EQ(later, web::data_page("/", web::DataKind::ti, ""));
    EXPECT_NE(later.find("<td>late</td>"), std::string::npos);
}

TEST_F(Pages, ConfigurationPage) {
    // The configuration text is converted to Windows-1251 first, matching the encoding of the
    // configuration the page reads.
    const std::string cfg =
        cp1251(R"({"devices":[{"Driver_Name":"Mercury_200","Params":[)"
               R"({"Name":"Name_dev","Comment":"Имя устройства","Value":"Счетчик 1"},)"
               R"({"Name":"Port_Speed","Comment":"Скорость","Value":9600},)"
               R"({"Name":"Password","Comment":"Пароль","Value":"hunter2"},)"
               R"({"Name":"AuthKey","Comment":"k","Value":"authsecret"},)"
               R"({"Name":"mqtt_PASSword","Comment":"p","Value":"pw3"},)"
               R"({"Name":"Note","Comment":"<script>x</script>","Value":"a&b"}]},)"
               R"({"Driver_Name":"Something <else>"},)"
               R"({"Driver_Name":"ping","Params":[{"Value":"h"}]}],"Conf":{}})");
    ASSERT_FALSE(settings().Config_root.Parse(cfg.c_str(), cfg.size()).HasParseError());
    std::string page = web::config_page("/config.php");
    auto lines = lines_of(page);
    std::vector<std::string> expected = {
        "    </div>",
        "</section>",
        "<section class=\"row-2\">",
        "  \t<div class=\"container_12\">",
        cp1251("<h6>Список устройств</h6>"),
        cp1251("<h4>Устройство № 1. Тип Mercury_200</h4>"),
        "<table>",
        cp1251("<tr class=\"odd\" ><td>1</td><td>Имя устройства</td><td>Счетчик 1</td></tr>"),
        cp1251("<tr class=\"even\" ><td>2</td><td>Скорость</td><td>9600</td></tr>"),
        cp1251("<tr class=\"odd\" ><td>3</td><td>Пароль</td><td>********</td></tr>"),
        "<tr class=\"even\" ><td>4</td><td>k</td><td>********</td></tr>",
        "<tr class=\"odd\" ><td>5</td><td>p</td><td>********</td></tr>",
        "<tr class=\"even\" "
        "><td>6</td><td>&lt;script&gt;x&lt;/script&gt;</td><td>a&amp;b</td></tr>",
        "</table>",
        cp1251("<h4>Устройство № 2. Тип Something &lt;else&gt;</h4>"),
        "<table>",
        "</table>",
        cp1251("<h4>Устройство № 3. Тип ping</h4>"),
        "<table>",
        "<tr class=\"odd\" ><td>1</td><td></td><td>h</td></tr>",
        "</table>",
        "</div>",
    };
    // 42 head lines, the content fragment, and the 22 footer lines that follow the fragment's
    // closing "</div>".
    ASSERT_EQ(lines.size(), 42u + expected.size() + 22u);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[42 + i], expected[i]) << i;
    // The secret values must appear nowhere on the page, not even in a hidden part.
    EXPECT_EQ(page.find("hunter2"), std::string::npos);
    EXPECT_EQ(page.find("authsecret"), std::string::npos);
    EXPECT_EQ(page.find("pw3"), std::string::npos);
}

TEST_F(Pages, ConfigurationWithoutDevicesShowsHeadingOnly) {
    // An empty device list, no "devices" member, and a "devices" member that is an object all give
    // the same heading-only fragment.
    for (const char* cfg :
         {R"({"devices":[],"Conf":{}})", R"({"Conf":{}})", R"({"devices":{"a":1}})"}) {
        SCOPED_TRACE(cfg);
        ASSERT_FALSE(settings().Config_root.Parse(cfg).HasParseError());
        std::string frag;
        web::config_page_fragment(frag);
        EXPECT_EQ(frag, cp1251("    </div>\n</section>\n<section class=\"row-2\">\n  \t<div "
                               "class=\"container_12\">\n<h6>Список устройств</h6>\n"));
        EXPECT_EQ(frag.find("<h4>"), std::string::npos);
    }
}

TEST(WebText, SecretNames) {
    // Whatever the driver, names of passwords and keys are secret.
    for (const char* name : {"Password", "password", "PrivPassword", "AuthKey", "PrivKey",
                             "Use_Password", "api_KEY", "passphrase"}) {
        EXPECT_TRUE(is_secret_param("no such driver", name)) << name;
    }
    for (const char* name : {"Name_dev", "Login", "Port", "Comment_rus", "Community", ""}) {
        EXPECT_FALSE(is_secret_param("no such driver", name)) << name;
    }
    // Other secrets are those the entry's driver declares.
    TDriver d;
    d.name = "agent";
    d.secret_params = {"Community"};
    set_active_drivers({d});
    EXPECT_TRUE(is_secret_param("agent", "Community"));
    EXPECT_TRUE(is_secret_param("agent", "community"));
    EXPECT_FALSE(is_secret_param("other", "Community"));
    EXPECT_FALSE(is_secret_param("agent", "Name_dev"));
    // Empties the global driver list again so that later tests see no declared secrets.
    set_active_drivers({});
}

TEST(WebText, Helpers) {
    // CR LF and a lone CR both become LF, and a missing final newline is added; an empty text
    // stays empty.
    EXPECT_EQ(web::normalize_lines("a\r\nb\rc\nd"), "a\nb\nc\nd\n");
    EXPECT_EQ(web::normalize_lines("a\n\n"), "a\n\n");
    EXPECT_EQ(web::normalize_lines(""), "");
    // With true, '+' becomes a space; malformed escapes such as "%zz" and a cut-off "%4" are kept
    // as they are.
    EXPECT_EQ(web::percent_decode("p_ti=a%20b+c%zz%4", true), "p_ti=a b c%zz%4");
    // With false, '+' is kept, and hex digits may be either case.
    EXPECT_EQ(web::percent_decode("/a+b%2e%2E", false), "/a+b..");
    EXPECT_TRUE(web::secret_equals("s3cret", "s3cret"));
    EXPECT_FALSE(web::secret_equals("s3cre", "s3cret"));
    // Texts that differ in length are unequal, even when one starts with the other.
    EXPECT_FALSE(web::secret_equals("s3cret\x01", "s3cret"));
    EXPECT_FALSE(web::secret_equals("", "x"));
    // Each Cyrillic letter here becomes one byte, and ASCII is copied unchanged.
    EXPECT_EQ(web::cp1251("АЯаяЁё№ ok"), "\xC0\xDF\xE0\xFF\xA8\xB8\xB9 ok");
}

}  // namespace
