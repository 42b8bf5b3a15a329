/*
 * Builds the Windows-1251 HTML pages of the web interface: a shared head and footer, the tag data
 * pages and the configuration page. Fixed texts are converted once by texts(). On the data pages,
 * write_data_fragment copies tag values under Tags_lock into thread-local snapshots. It then
 * writes the selector and the rows through RowWriter, a raw cursor into a reused buffer that must
 * be reserved ahead of each row. When build_row_cache has run and the cache still matches the data
 * model, each row's fixed opening comes prepared; otherwise rows are built directly into the same
 * markup. The configuration page adds device parameters, northbound connections and the journal's
 * state.
 */
#include "web/pages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/cp1251.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/active_drivers.h"
#include "journal/journal.h"
#include "northbound/northbound.h"
#include "web/buffers.h"
#include "web/history_pages.h"
#include "web/web_text.h"

namespace velmord::web {

namespace {

// Lines of the head and footer, converted once to Windows-1251.
struct FixedTexts {
    std::string head_before_title;
    std::string title_data, title_signals, title_events, title_config, title_archive;
    std::string head_after_title;
    std::string nav_data_current, nav_data;
    std::string nav_config_current, nav_config;
    std::string title_certs, nav_certs_current, nav_certs;
    std::string head_tail;
    std::string footer;
    std::string select_device, all_selected, all_plain, submit, header_ti, header_ts;
    std::string no_data, no_devices, show_all, config_heading, device_no, type_word;
};

// The texts are built on the first call and kept for the program's life. C++ initialises the
// function-local static once, even when several threads call at the same time.
const FixedTexts& texts() {
    static const FixedTexts t = [] {
        FixedTexts f;
        f.head_before_title = cp1251(
            "<!DOCTYPE html>\n"
            "<html lang=\"ru\">\n"
            "<head>\n");
        f.title_data = cp1251("  <title>Текущие данные. Web-интерфейс ОРС-сервера.</title>\n");
        f.title_signals = cp1251("  <title>Текущие сигналы. Web-интерфейс ОРС-сервера.</title>\n");
        f.title_events = cp1251("  <title>Журнал событий. Web-интерфейс ОРС-сервера.</title>\n");
        f.title_config = cp1251("  <title>Конфигурация ОРС-сервера.</title>\n");
        f.title_archive = cp1251("  <title>Архив измерений. Web-интерфейс ОРС-сервера.</title>\n");
        f.head_after_title = cp1251(
            "  <meta charset=\"Windows-1251\">\n"
            "  <link rel=\"stylesheet\" href=\"css/reset.css\" type=\"text/css\" media=\"all\">\n"
            "  <link rel=\"stylesheet\" href=\"css/grid.css\" type=\"text/css\" media=\"all\">\n"
            "  <link rel=\"stylesheet\" href=\"css/style.css\" type=\"text/css\" media=\"all\">\n"
            "  <!--[if lt IE 7]>\n"
            "  \t<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" "
            "media=\"screen\">\n"
            "  <![endif]-->\n"
            "  <!--[if lt IE 9]>\n"
            "  \t<script type=\"text/javascript\" src=\"js/html5.js\"></script>\n"
            "  <![endif]-->\n"
            "</head>\n"
            "\n"
            "<body id=\"page2\">\n"
            "  <!-- header -->\n"
            "  <header>\n"
            "    <div class=\"container_12\">\n"
            "    \t<!-- .logo -->\n"
            "    \t<div class=\"logo\">\n"
            "      \t<h1><a href=\"titek.php\">Velmord</a></h1>\n"
            "        <span>Текущие данные и конфигурация</span>\n"
            "      </div>\n"
            "    \t<!-- /.logo -->\n"
            "      <a href=\"#\" class=\"rss\"> </a>\n"
            "      <nav>\n"
            "        <ul>\n");
        f.nav_data_current =
            cp1251("        \t<li><a href=\"titek.php\" class=\"current\">Данные</a></li>\n");
        f.nav_data = cp1251("        \t<li><a href=\"titek.php\">Данные</a></li>\n");
        f.nav_config_current = cp1251(
            "        \t<li><a href=\"config.php\" class=\"current\">Конфигурация</a></li>\n");
        f.nav_config = cp1251("        \t<li><a href=\"config.php\">Конфигурация</a></li>\n");
        f.title_certs = cp1251("  <title>Сертификаты ОРС-сервера.</title>\n");
        f.nav_certs_current =
            cp1251("        \t<li><a href=\"certs.php\" class=\"current\">Сертификаты</a></li>\n");
        f.nav_certs = cp1251("        \t<li><a href=\"certs.php\">Сертификаты</a></li>\n");
        f.head_tail = cp1251(
            "          <li><a href=\"help.html\">Помощь</a></li>\n"
            "          <li><a href=\"index-7.html\">О программе</a></li>\n"
            "        </ul>\n"
            "      </nav>\n"
            "    </div>\n"
            "  </header>\n"
            "  <section id=\"main-banner\">\n"
            "  \t<div class=\"container_12\">\n"
            "  \t    \t<!-- .banner -->\n"
            "  <section id=\"content\">\n");
        f.footer = cp1251(
            "</div>\n"
            "    </section>\n"
            "  </section>\n"
            "  <!-- footer -->\n"
            "  <footer>\n"
            "    <div class=\"container_12\">\n"
            "      <div class=\"indent\">\n"
            "      \t<nav>\n"
            "      \t  <ul>\n"
            "      \t  \t<li><a href=\"titek.php\">Текущие данные счетчиков</a></li>\n"
            "            <li><a href=\"config.php\">Конфигурация ОРС-сервера</a></li>\n"
            "            <li><a href=\"help.html\">Помощь</a></li>\n"
            "            <li><a href=\"index-7.html\">О программе</a></li>\n"
            "          </ul>\n"
            "      \t</nav>\n"
            "          <div>\n"
            "            <div class=\"vlinks\"><a href=\"index-7.html\">Velmord</a> — сбор данных "
            "со счётчиков и устройств</div>\n"
            "            <div class=\"v\">Velmord, ОРС-сервер сбора данных &copy; <a "
            "href=\"index-7.html\">2026</a></div></div>\n"
            "      </div>\n"
            "    </div>\n"
            "  </footer>\n"
            "</body>\n"
            "</html>\n");
        f.select_device = cp1251("<h7>Выберите счетчик</h7>\n<SELECT NAME=p_ti>\n");
        f.all_selected = cp1251("<OPTION selected value = all>Все\n");
        f.all_plain = cp1251("<OPTION value = all>Все\n");
        f.submit = cp1251(
            "</SELECT>\n"
            "<INPUT TYPE=submit VALUE=\"Отобразить данные!\">\n"
            "</FORM>\n"
            "    </div>\n"
            "  </section>\n"
            "\t<section class=\"row-2\">\n"
            "    \t<div class=\"container_12\">\n"
            "<table>\n");
        f.header_ti = cp1251("<th>№</th><th>Устройство</th><th>Параметр</th><th>Значение</th>\n");
        f.header_ts = cp1251("<th>№</th><th>Объект</th><th>Имя Сигнала</th><th>Значение</th>\n");
        f.no_data = cp1251("Нет данных");
        f.no_devices = cp1251(
            "<tr><td colspan=\"4\">Устройства не настроены: опишите их в config_server.cfg "
            "в каталоге программы и перезапустите службу</td></tr>\n");
        f.show_all =
            cp1251("<a href=\"titek.php?p_ti=all\" class=\"button\">Показать все данные</a>\n");
        f.config_heading = cp1251(
            "    </div>\n"
            "</section>\n"
            "<section class=\"row-2\">\n"
            "  \t<div class=\"container_12\">\n"
            "<h6>Список устройств</h6>\n");
        f.device_no = cp1251("<h4>Устройство № ");
        f.type_word = cp1251(". Тип ");
        return f;
    }();
    return t;
}

// Writes an integer's decimal digits; 24 bytes hold any 64-bit value with its sign.
template <typename Int>
void append_int(std::string& out, Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The longest fixed-point text of a double with three decimals (309 digits, sign, point).
constexpr size_t kMaxFixed3 = 320;

// Which bytes carry HTML markup.
struct MarkupTable {
    // The byte table lets put_escaped copy an ordinary byte after one lookup. Bytes from 0x80 up,
    // the Windows-1251 letters, are never special and pass unchanged.
    bool special[256] = {};
    constexpr MarkupTable() {
        special[static_cast<unsigned char>('&')] = true;
        special[static_cast<unsigned char>('<')] = true;
        special[static_cast<unsigned char>('>')] = true;
        special[static_cast<unsigned char>('"')] = true;
        special[static_cast<unsigned char>('\'')] = true;
    }
};
constexpr MarkupTable kMarkup;

// Appends to a string through a raw cursor; reserve() before each row guarantees the room.
class RowWriter {
  public:
    // Writes from pos on; what the string holds beyond pos is overwritten, and finish() cuts it.
    RowWriter(std::string& out, size_t pos) : out_(out), pos_(pos), p_(out.data()) {}
    // The string's size, not its capacity, is the writer's room. The put* calls write without
    // checks, so each row first calls reserve with its worst case. Growth is at least half the
    // current size, which keeps the number of resizes small. p_ is refreshed because resize may
    // move the data.
    void reserve(size_t bytes) {
        if (pos_ + bytes > out_.size()) {
            out_.resize(std::max(out_.size() + out_.size() / 2, pos_ + bytes));
        }
        p_ = out_.data();
    }
    template <size_t N>
    void put(const char (&lit)[N]) {
        // N counts the literal's terminating NUL, which is not written.
        std::memcpy(p_ + pos_, lit, N - 1);
        pos_ += N - 1;
    }
    void put(std::string_view s) {
        std::memcpy(p_ + pos_, s.data(), s.size());
        pos_ += s.size();
    }
    template <typename Int>
    void put_int(Int v) {
        // Relies on the 24 bytes of room that callers reserve; the cursor moves to the end of the
        // digits.
        auto r = std::to_chars(p_ + pos_, p_ + pos_ + 24, v);
        pos_ = static_cast<size_t>(r.ptr - p_);
    }
    // The worst case is 6 bytes per input byte (a quote becomes &quot;), which is the factor
    // append_escaped reserves.
    void put_escaped(std::string_view s) {
        for (char c : s) {
            if (!kMarkup.special[static_cast<unsigned char>(c)]) {
                p_[pos_++] = c;
                continue;
            }
            switch (c) {
                case '&':
                    put("&amp;");
                    break;
                case '<':
                    put("&lt;");
                    break;
                case '>':
                    put("&gt;");
                    break;
                case '"':
                    put("&quot;");
                    break;
                default:
                    put("&#39;");
                    break;
            }
        }
    }
    // UTF-8 text (tag values from peers) on a Windows-1251 page: each character the code page
    // has as its byte, any other as a numeric character reference, markup escaped. Room: 10
    // bytes per input byte at most ("&#65533;" for a stray byte).
    void put_escaped_utf8(std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            uint32_t cp = 0;
            size_t n = utf8_char_at(s, i, cp);
            // A byte that starts no valid UTF-8 character is replaced by U+FFFD and consumes one
            // byte. U+FFFD has no Windows-1251 byte, so it is written as &#65533;.
            if (n == 0) {
                cp = 0xFFFD;
                n = 1;
            }
            i += n;
            if (cp < 0x80) {
                // i has already moved past the character, so s[i - 1] is its one ASCII byte,
                // escaped like any markup.
                put_escaped(std::string_view(s.data() + i - 1, 1));
                continue;
            }
            int b = cp1251_byte_of(cp);
            if (b >= 0) {
                p_[pos_++] = static_cast<char>(b);
                continue;
            }
            // Characters the code page lacks become decimal references: U+4E2D is written as
            // &#20013;.
            put("&#");
            put_int(cp);
            p_[pos_++] = ';';
        }
    }
    void put_fixed3(double v) {
        // Common values take an integer path; values near a rounding tie, huge values and
        // non-finite ones go through the exact conversion. Below 1e11 the error of the scaling
        // is far smaller than the tie margin.
        double scaled = v * 1000.0;
        double mag = scaled < 0 ? -scaled : scaled;
        if (mag < 1e11) {
            auto whole = static_cast<uint64_t>(mag);
            double frac = mag - static_cast<double>(whole);
            // Outside the band 0.4999..0.5001 the fraction rounds half-up without doubt. 2.71828
            // scales to 2718.28 and gives 2.718. 0.9996 scales to 999.6, rounds to 1000 and prints
            // 1.000. 1.2345 scales to about 1234.5, falls inside the band and goes to to_chars.
            if (frac < 0.4999 || frac > 0.5001) {
                if (frac > 0.5) ++whole;
                // The sign comes from signbit, so -0.0004 prints as -0.000, as the exact
                // conversion also writes it.
                if (std::signbit(v)) p_[pos_++] = '-';
                put_int(whole / 1000);
                auto f = static_cast<unsigned>(whole % 1000);
                p_[pos_++] = '.';
                p_[pos_++] = static_cast<char>('0' + f / 100);
                p_[pos_++] = static_cast<char>('0' + f / 10 % 10);
                p_[pos_++] = static_cast<char>('0' + f % 10);
                return;
            }
        }
        // kMaxFixed3 bytes fit the longest fixed form of any double, so the conversion has room
        // for every value.
        auto r = std::to_chars(p_ + pos_, p_ + pos_ + kMaxFixed3, v, std::chars_format::fixed, 3);
        if (r.ec == std::errc()) pos_ = static_cast<size_t>(r.ptr - p_);
    }
    // append and append_escaped reserve for themselves; the put* calls rely on an earlier reserve.
    void append(std::string_view s) {
        reserve(s.size());
        put(s);
    }
    void append_escaped(std::string_view s) {
        reserve(6 * s.size());
        put_escaped(s);
    }
    // Cuts whatever the string held past the cursor: stale bytes of a reused buffer or unused room
    // from reserve.
    void finish() { out_.resize(pos_); }

  private:
    std::string& out_;
    size_t pos_;
    char* p_;
};

// The fixed part of every tag's row. Names never change once the tables are complete, so the
// web server builds this before it starts serving and drops it after it stops. For tag i:
// text[start[i], end[i]) is the row opening with its number when every tag is listed
// ("<tr ...><td>i</td><td>group</td><td>name</td><td>"), and text[names[i], end[i] - 9) the
// escaped "group</td><td>name" used when one device is listed.
struct RowCache {
    // table and the two counts record which data model the cache was built from, and
    // usable_row_cache refuses the cache when any of them differs. The three offset vectors are
    // indexed by tag number, with slot 0 unused, and hold uint32_t offsets into text.
    const TAll_tags_of_opc* table = nullptr;
    int32_t count_tags = 0;
    int32_t count_devices = 0;
    std::string text;
    std::vector<uint32_t> start, names, end;
    bool links = false;  // names link to their charts
};

// A tag's name in its row; while history is kept, a link to the tag's chart.
void append_tag_name(std::string& out, int32_t tag_no, std::string_view name, bool link) {
    // The link carries the tag number, not the row number, since rows of one device are renumbered
    // from 1.
    if (link) out += "<a href=\"chart.php?tag=" + std::to_string(tag_no) + "\">";
    append_html_escaped(out, name);
    if (link) out += "</a>";
}
// Owned by build_row_cache and drop_row_cache, which replace it without a lock; readers take the
// pointer as it stands.
const RowCache* g_row_cache = nullptr;

// Returns the cache only while it matches the current table, counts and link setting. nullptr
// sends write_data_fragment to its direct path, which writes the same rows.
const RowCache* usable_row_cache(const DataModel& m) {
    const RowCache* c = g_row_cache;
    if (c == nullptr || c->table != m.All_tags_of_opc.data() || c->count_tags != m.count_tags ||
        c->count_devices != m.count_devices || c->links != history_links_on()) {
        return nullptr;
    }
    return c;
}

// What the data page needs of one tag's changing fields, copied under Tags_lock.
struct ValueSnap {
    uint64_t type;
    uint64_t quality;  // bad also while the tag has no value yet
    double value;
    uint64_t value_u64;
    int32_t int_value;
    // str_off and str_len locate a string value in the thread-local strings buffer of
    // write_data_fragment, so all string values are copied under the lock into one buffer.
    uint32_t str_off;
    uint32_t str_len;
};

// A UInt32 tag's value from its double, which carries all 32 bits (the int32 field cannot).
uint32_t uint32_of(double v) {
    // NaN and values up to 0 give 0, values from 4294967295 up give 4294967295, and others round
    // to nearest: 3.6 gives 4.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(std::llround(v));
}

const std::string& group_name(const DataModel& m, uint64_t dev_pos) {
    // An unknown device position yields this static empty string, whose reference stays valid
    // after the call.
    static const std::string empty;
    return dev_pos < m.All_groups_OPC_UA.size() ? m.All_groups_OPC_UA[dev_pos].Name : empty;
}

}  // namespace

// Replaces any earlier cache and publishes the new one only after every row is built. The tag
// count is bounded by count_tags and by the table's size less slot 0. An empty or negative count
// gives a cache with slot 0 only.
void build_row_cache() {
    drop_row_cache();
    const DataModel& m = data_model();
    auto* c = new RowCache;
    c->table = m.All_tags_of_opc.data();
    c->count_tags = m.count_tags;
    c->count_devices = m.count_devices;
    const int32_t count = std::max(
        0, std::min<int32_t>(m.count_tags, static_cast<int32_t>(m.All_tags_of_opc.size()) - 1));
    const size_t slots = static_cast<size_t>(count) + 1;
    c->start.assign(slots, 0);
    c->names.assign(slots, 0);
    c->end.assign(slots, 0);
    // About 64 bytes per row is an estimate; text grows as needed.
    c->text.reserve(slots * 64);
    const bool links = history_links_on();
    c->links = links;
    for (int32_t i = 1; i <= count; ++i) {
        const TAll_tags_of_opc& tag = m.All_tags_of_opc[static_cast<size_t>(i)];
        const auto k = static_cast<size_t>(i);
        c->start[k] = static_cast<uint32_t>(c->text.size());
        // Odd tag numbers get class even, as odd row numbers do in the direct path, so cached and
        // direct rows look alike.
        c->text += i % 2 == 1 ? "<tr class=\"even\" ><td>" : "<tr class=\"odd\" ><td>";
        c->text += std::to_string(i);
        c->text += "</td><td>";
        c->names[k] = static_cast<uint32_t>(c->text.size());
        append_html_escaped(c->text, group_name(m, tag.Dev_pos));
        c->text += "</td><td>";
        append_tag_name(c->text, i, tag.Name, links);
        c->text += "</td><td>";
        c->end[k] = static_cast<uint32_t>(c->text.size());
    }
    g_row_cache = c;
}

// Frees the cache; with none built this does nothing, and pages then use the direct path.
void drop_row_cache() {
    delete g_row_cache;
    g_row_cache = nullptr;
}

// Picks the title by request path, using the data title for any path not listed. It marks as
// current the one nav entry matching the path; "/" counts as the data page.
void page_head(std::string_view path, std::string& out) {
    const FixedTexts& t = texts();
    out += t.head_before_title;
    if (path == "/tstek.php") {
        out += t.title_signals;
    } else if (path == "/reg.php") {
        out += t.title_events;
    } else if (path == "/config.php") {
        out += t.title_config;
    } else if (path == "/arch.php") {
        out += t.title_archive;
    } else if (path == "/certs.php") {
        out += t.title_certs;
    } else {
        out += t.title_data;
    }
    out += t.head_after_title;
    out += (path == "/" || path == "/titek.php") ? t.nav_data_current : t.nav_data;
    out += path == "/config.php" ? t.nav_config_current : t.nav_config;
    out += path == "/certs.php" ? t.nav_certs_current : t.nav_certs;
    out += t.head_tail;
}

void page_footer(std::string& out) {
    out += texts().footer;
}

namespace {

// Writes the device selector and the tag table through w. ti pages show values; ts pages leave the
// value cell empty and take no snapshot.
void write_data_fragment(DataKind kind, std::string_view query, RowWriter& w) {
    const FixedTexts& t = texts();
    const DataModel& m = data_model();
    // The selector submits the device name form-encoded; compare the decoded query so that a
    // name the browser escapes still selects its device.
    const std::string q = percent_decode(query, true);
    // An empty query or p_ti=all lists every device. Only the explicit p_ti=all lifts kRowLimit,
    // so a bare request shows the first kRowLimit rows and a button to the full list.
    const bool show_all_devices = q.empty() || q == "p_ti=all";
    const bool unlimited = q == "p_ti=all";
    std::string_view wanted;  // device name asked for, when one is
    // The whole query is decoded before anything is split, so a name with an encoded & or = still
    // compares whole. A query other than p_ti=... matches no device and lists no rows.
    if (!show_all_devices && q.compare(0, 5, "p_ti=") == 0) wanted = std::string_view(q).substr(5);

    w.append(kind == DataKind::ti ? "<FORM ACTION=titek.php METHOD=GET>\n"
                                  : "<FORM ACTION=tstek.php METHOD=GET>\n");
    w.append(t.select_device);
    w.append(show_all_devices ? t.all_selected : t.all_plain);
    // The devices listed are bounded by both count_devices and the group table.
    const int32_t devices =
        std::min<int32_t>(m.count_devices, static_cast<int32_t>(m.All_groups_OPC_UA.size()));
    for (int32_t g = 0; g < devices; ++g) {
        const std::string& n = m.All_groups_OPC_UA[static_cast<size_t>(g)].Name;
        bool selected = !show_all_devices && q.size() == n.size() + 5 && wanted == n &&
                        q.compare(0, 5, "p_ti=") == 0;
        w.append(selected ? "<OPTION selected value = " : "<OPTION value = ");
        w.append_escaped(n);
        w.append(">");
        w.append_escaped(n);
        w.append("\n");
    }
    w.append(t.submit);
    w.append(kind == DataKind::ti ? t.header_ti : t.header_ts);
    if (devices == 0) w.append(t.no_devices);

    // Names, device positions and types are fixed before the server starts; only values and
    // qualities change, so only those are copied under the lock.
    const int32_t count =
        std::min<int32_t>(m.count_tags, static_cast<int32_t>(m.All_tags_of_opc.size()) - 1);
    // Thread-local, so each serving thread reuses its buffers across pages; they are cleared, not
    // freed, on each call.
    thread_local std::vector<ValueSnap> snaps;
    thread_local std::string strings;
    snaps.clear();
    strings.clear();
    if (kind == DataKind::ti && count > 0) {
        // Slot i holds tag i and slot 0 stays unused. The lock is held only while copying, not
        // while the page is written.
        snaps.resize(static_cast<size_t>(count) + 1);
        std::lock_guard<std::mutex> lock(data_model().Tags_lock);
        for (int32_t i = 1; i <= count; ++i) {
            const TAll_tags_of_opc& tag = m.All_tags_of_opc[static_cast<size_t>(i)];
            ValueSnap& s = snaps[static_cast<size_t>(i)];
            // Only the field the type shows is read: for most tags one cache line of the record.
            s.type = tag.UA_type;
            s.quality = tag.Has_value ? tag.Quality : kQualityBad;
            s.str_off = static_cast<uint32_t>(strings.size());
            s.str_len = 0;
            switch (tag.UA_type) {
                case kUaString:
                    strings += tag.Str_value;
                    s.str_len = static_cast<uint32_t>(tag.Str_value.size());
                    break;
                case kUaUInt64:
                    s.value_u64 = tag.Value_u64;
                    break;
                default:  // UInt32 too: its double holds the whole unsigned value
                    s.value = tag.Value;
                    break;
            }
        }
    }

    // Rows are written straight into the page through a cursor: one bound check per row and
    // plain copies, since a page can hold tens of thousands of rows.
    const RowCache* cache = usable_row_cache(m);
    auto put_value = [&](int32_t i, std::string_view str_value) {
        const ValueSnap& s = snaps[static_cast<size_t>(i)];
        // Only quality 0 shows a value; any other quality shows the no-data text.
        if (s.quality != 0) {
            w.put(t.no_data);
        } else if (s.type == kUaString) {
            w.put_escaped_utf8(str_value);
        } else if (s.type == kUaUInt64) {
            w.put_int(s.value_u64);
        } else if (s.type == kUaUInt32) {
            // UInt32 values are printed from the double, clamped and rounded by uint32_of.
            w.put_int(uint32_of(s.value));
        } else {
            w.put_fixed3(s.value);
        }
    };
    auto string_of = [&](int32_t i) {
        const ValueSnap& s = snaps[static_cast<size_t>(i)];
        return std::string_view(strings).substr(s.str_off, s.str_len);
    };
    int n = 0;
    if (cache != nullptr && show_all_devices) {
        // Every tag is listed in order, so row n is tag n and its opening is all prepared.
        const int32_t rows = unlimited ? count : std::min(count, kRowLimit);
        // Room for the prepared openings and typical values at once.
        if (rows > 0) {
            // The openings of rows 1..rows lie back to back in text, so end[rows] − start[1] is
            // their total size. To that are added 32 bytes per value, 10 bytes per byte of string
            // values and one worst-case number. Each row still reserves its own worst case, since
            // long strings may exceed this.
            w.reserve(cache->end[static_cast<size_t>(rows)] - cache->start[1] +
                      static_cast<size_t>(rows) * 32 + strings.size() * 10 + kMaxFixed3);
        }
        for (int32_t i = 1; i <= rows; ++i) {
            const auto k = static_cast<size_t>(i);
            std::string_view open = std::string_view(cache->text)
                                        .substr(cache->start[k], cache->end[k] - cache->start[k]);
            std::string_view str_value = kind == DataKind::ti ? string_of(i) : std::string_view();
            w.reserve(open.size() + 10 * str_value.size() + t.no_data.size() + kMaxFixed3 + 16);
            w.put(open);
            if (kind == DataKind::ti) put_value(i, str_value);
            w.put("</td></tr>\n");
        }
        // n is the full tag count, not the number of rows written, so the show-all button appears
        // whenever more tags exist than kRowLimit.
        n = count;
    }
    // Runs only when the cached path above did not: for one device, or with no usable cache.
    for (int32_t i = 1; i <= count && !(cache != nullptr && show_all_devices); ++i) {
        const TAll_tags_of_opc& tag = m.All_tags_of_opc[static_cast<size_t>(i)];
        const std::string& g = group_name(m, tag.Dev_pos);
        // Only tags of the requested device pass. The prefix check keeps a query other than p_ti=
        // from matching a device with an empty name.
        if (!show_all_devices && (wanted != g || q.compare(0, 5, "p_ti=") != 0)) continue;
        // n counts every matching tag, even past kRowLimit, so the show-all check sees the total;
        // rows past the limit are counted but not written.
        ++n;
        if (!unlimited && n > kRowLimit) continue;
        std::string_view str_value = kind == DataKind::ti ? string_of(i) : std::string_view();
        std::string_view names;
        if (cache != nullptr) {
            const auto k = static_cast<size_t>(i);
            names = std::string_view(cache->text)
                        .substr(cache->names[k], cache->end[k] - 9 - cache->names[k]);
        }
        // 160 bytes cover the fixed markup and row number. Names count 6 bytes per byte once
        // escaped, string values 10.
        w.reserve(160 + names.size() + 6 * (g.size() + tag.Name.size()) + 10 * str_value.size() +
                  t.no_data.size() + kMaxFixed3);
        if (n % 2 == 1) {
            w.put("<tr class=\"even\" ><td>");
        } else {
            w.put("<tr class=\"odd\" ><td>");
        }
        // Rows are numbered by their place in the list; the chart link still uses the tag number
        // i.
        w.put_int(static_cast<uint32_t>(n));
        w.put("</td><td>");
        // The cached slice holds the group and name already escaped, with the chart link when
        // links are on.
        if (cache != nullptr) {
            w.put(names);
        } else {
            w.put_escaped(g);
            w.put("</td><td>");
            if (history_links_on()) {
                std::string linked;
                append_tag_name(linked, i, tag.Name, true);
                w.put(linked);
            } else {
                w.put_escaped(tag.Name);
            }
        }
        w.put("</td><td>");
        if (kind == DataKind::ti) put_value(i, str_value);
        w.put("</td></tr>\n");
    }
    w.append("</table>\n");
    // The show-all button appears only on a bare request with more than kRowLimit matching tags.
    if (q.empty() && n > kRowLimit) w.append(t.show_all);
}

}  // namespace

// Appends after what out already holds, then trims out to the written end.
void data_page_fragment(DataKind kind, std::string_view query, std::string& out) {
    RowWriter w(out, out.size());
    write_data_fragment(kind, query, w);
    w.finish();
}

// Lists each device from the settings' devices array with its driver and parameters. A missing or
// non-array devices member leaves only the heading. Devices and parameters are numbered from 1,
// and the first parameter row gets class odd.
void config_page_fragment(std::string& out) {
    const FixedTexts& t = texts();
    out += t.config_heading;
    const rapidjson::Value& root = settings().Config_root;
    const rapidjson::Value* devices = json_member(root, "devices");
    if (devices == nullptr || !devices->IsArray()) return;
    for (rapidjson::SizeType j = 0; j < devices->Size(); ++j) {
        const rapidjson::Value& entry = (*devices)[j];
        out += t.device_no;
        append_int(out, j + 1);
        out += t.type_word;
        const std::string driver = json_as_text(json_member(entry, "Driver_Name"));
        append_html_escaped(out, driver);
        out += "</h4>\n<table>\n";
        const rapidjson::Value* params = json_member(entry, "Params");
        if (params != nullptr && params->IsArray()) {
            for (rapidjson::SizeType k = 0; k < params->Size(); ++k) {
                const rapidjson::Value& p = (*params)[k];
                out += (k % 2 == 0) ? "<tr class=\"odd\" ><td>" : "<tr class=\"even\" ><td>";
                append_int(out, k + 1);
                out += "</td><td>";
                append_html_escaped(out, json_as_text(json_member(p, "Comment")));
                out += "</td><td>";
                // A parameter that is_secret_param marks for its driver is shown as kMaskedValue
                // instead of its value.
                if (is_secret_param(driver, json_as_text(json_member(p, "Name")))) {
                    out += kMaskedValue;
                } else {
                    append_html_escaped(out, json_as_text(json_member(p, "Value")));
                }
                out += "</td></tr>\n";
            }
        }
        out += "</table>\n";
    }
}

namespace {

// Example: 10 devices and 1 000 tags on a ti page give 8 192 + 640 + 96 000 = 104 832 bytes. A
// negative tag count counts as 0.
size_t data_page_estimate(DataKind kind) {
    const DataModel& m = data_model();
    // Fixed lines, one option per device and one row per tag; names are counted as they come.
    size_t size = 8192 + static_cast<size_t>(m.count_devices) * 64;
    size += static_cast<size_t>(std::max(m.count_tags, 0)) * (kind == DataKind::ti ? 96 : 80);
    return size;
}

}  // namespace

std::string data_page(std::string_view path, DataKind kind, std::string_view query) {
    // A reused buffer is overwritten from the start, without clearing it first.
    std::string out = take_dirty_buffer();
    if (out.capacity() < data_page_estimate(kind)) out.reserve(data_page_estimate(kind));
    // page_head appends with +=, so the head is built in a reused thread-local string and then
    // copied in through the writer.
    thread_local std::string head;
    head.clear();
    page_head(path, head);
    // The writer starts at 0 over the buffer's old size, and finish() at the end cuts the stale
    // tail.
    RowWriter w(out, 0);
    w.append(head);
    write_data_fragment(kind, query, w);
    w.append(texts().footer);
    w.finish();
    return out;
}

namespace {

// The northbound connections, under the devices: state, broker and what waits to be sent.
void northbound_fragment(std::string& out) {
    const auto list = northbound::status();
    // With no connections there is no section at all.
    if (list.empty()) return;
    out += "<h4>Northbound</h4>\n<table>\n<tr><th>#</th><th>Format</th><th>Edge node</th>"
           "<th>State</th><th>Broker</th><th>Backlog</th><th>Oldest unsent, s</th>"
           "<th>Published</th></tr>\n";
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        out += (i % 2 == 0) ? "<tr class=\"odd\" ><td>" : "<tr class=\"even\" ><td>";
        append_int(out, c.index);
        out += "</td><td>";
        append_html_escaped(out, c.format);
        out += "</td><td>";
        append_html_escaped(out, c.edge_node);
        out += "</td><td>";
        append_html_escaped(out, c.state);
        out += "</td><td>";
        append_html_escaped(out, c.broker);
        out += "</td><td>";
        append_int(out, static_cast<int64_t>(c.backlog));
        out += "</td><td>";
        append_int(out, static_cast<int64_t>(c.oldest_unsent_s));
        out += "</td><td>";
        append_int(out, static_cast<int64_t>(c.published));
        out += "</td></tr>\n";
    }
    out += "</table>\n";
}

// The change journal's state under the device list, while it runs or when it could not.
void journal_section(std::string& out) {
    const journal::Status s = journal::journal_status();
    // Nothing is shown when the journal neither runs nor has an error to report.
    if (!s.running && s.last_error.empty()) return;
    static const std::string heading = cp1251("<h6>Журнал изменений</h6>\n<table>\n");
    static const std::string names[] = {cp1251("Состояние"),           cp1251("Записано изменений"),
                                        cp1251("Хранится изменений"),  cp1251("Потеряно изменений"),
                                        cp1251("Размер на диске, КБ"), cp1251("История с")};
    static const std::string running = cp1251("работает"), stopped = cp1251("не работает"),
                             error = cp1251(", ошибка: ");
    std::string values[6];
    values[0] = s.running ? running : stopped;
    if (!s.last_error.empty()) values[0] += error + s.last_error;
    values[1] = std::to_string(s.recorded);
    values[2] = std::to_string(s.retained);
    values[3] = std::to_string(s.dropped);
    // Bytes are rounded up to whole kilobytes: 1 byte and 1 024 bytes both give 1, and 1 025 give
    // 2.
    values[4] = std::to_string((s.bytes + 1023) / 1024);
    // With no retained change, the history-since field stays empty.
    if (int64_t oldest = journal::oldest_retained_ms(); oldest > 0) {
        std::time_t t = static_cast<std::time_t>(oldest / 1000);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
        values[5] = buf;
    }
    out += heading;
    for (size_t i = 0; i < 6; ++i) {
        out += i % 2 == 0 ? "<tr class=\"odd\" ><td>" : "<tr class=\"even\" ><td>";
        out += names[i];
        out += "</td><td>";
        // Every value is escaped, the error text included.
        append_html_escaped(out, values[i]);
        out += "</td></tr>\n";
    }
    out += "</table>\n";
}

}  // namespace

std::string config_page(std::string_view path) {
    // Built with += in order: head, device configuration, northbound table, journal state, footer.
    std::string out = take_buffer();
    out.reserve(16384);
    page_head(path, out);
    config_page_fragment(out);
    northbound_fragment(out);
    journal_section(out);
    page_footer(out);
    return out;
}

// A page with only the shared head and footer.
std::string empty_page(std::string_view path) {
    std::string out = take_buffer();
    out.reserve(4096);
    page_head(path, out);
    page_footer(out);
    return out;
}

}  // namespace velmord::web
