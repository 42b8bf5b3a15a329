// Windows-1251 and UTF-8 both ways (terminal, JSON API, pages, MQTT, OPC UA); the Prometheus
// text writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/cp1251.h"
#include "base/log.h"
#include "base/metrics.h"

using namespace velmord;

TEST(Cp1251, EveryByteMatchesIconv) {
    // The whole upper half against the system's converter.
    std::string all;
    for (int c = 0x80; c <= 0xFF; ++c)
        if (c != 0x98) all.push_back(static_cast<char>(c));
    char name[] = "/tmp/velmord-cp-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    std::string cmd = std::string("iconv -f CP1251 -t UTF-8 ") + name;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string expected;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) expected.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    unlink(name);
    EXPECT_EQ(utf8_from_cp1251(all), expected);
    EXPECT_EQ(utf8_from_cp1251("\x98"), "\xEF\xBF\xBD");
}

TEST(Cp1251, DisplayKeepsUtf8AndConvertsTheRest) {
    const std::string cp = "\xCD\xE0\xEF\xF0\xFF\xE6\xE5\xED\xE8\xE5";  // "Напряжение"
    EXPECT_EQ(utf8_for_display(cp), "Напряжение");
    EXPECT_EQ(utf8_for_display("Напряжение"), "Напряжение");
    EXPECT_EQ(utf8_for_display("plain ascii"), "plain ascii");
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"\xC3\xA9", true},         {"\xC3", false},
        {"\xC0\xAF", false},                                      // overlong
        {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},  // surrogate, >10FFFF
        {"\xF0\x9F\x98\x80", true}, {"a\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Cp1251, BackFromUtf8) {
    // Every byte with a character comes back from its UTF-8 form.
    for (int c = 0; c <= 0xFF; ++c) {
        if (c == 0x98) continue;
        const std::string b(1, static_cast<char>(c));
        EXPECT_EQ(cp1251_from_utf8(utf8_from_cp1251(b)), b) << c;
    }
    struct Case {
        const char* utf8;
        std::string cp;
    } cases[] = {
        {"Ручной 2", "\xD0\xF3\xF7\xED\xEE\xE9 2"},
        {"\xE2\x82\xAC 5", "\x88 5"},  // euro sign
        {"\xE4\xB8\xAD", "?"},         // no Windows-1251 form
        {"\xEF\xBF\xBD", "?"},         // the replacement character is no byte
        {"\xF0\x9F\x98\x80!", "?!"},   // outside the BMP
        {"a\xFF\xC3", "a\xFF\xC3"},    // not UTF-8: kept as it is
    };
    for (const auto& c : cases) EXPECT_EQ(cp1251_from_utf8(c.utf8), c.cp) << c.utf8;
}

TEST(Cp1251, TerminalLogLineIsUtf8) {
    // Standard output is redirected to a file for the call; log files keep their bytes.
    char name[] = "/tmp/velmord-log-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    log_line(2, "\xD1\xF7\xE5\xF2\xF7\xE8\xEA 1");  // "Счетчик 1" in Windows-1251
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char buf[256] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    unlink(name);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find(" INF Счетчик 1\r\n"),
              std::string::npos)
        << buf;
}

TEST(Metrics, FamiliesLabelsAndValues) {
    MetricsText m;
    m.family("velmord_x_total", "counter", "Things.");
    m.sample("velmord_x_total", {{"device", "a\"b\\c\nd"}, {"name", "\xD1\xF7"}}, uint64_t{7});
    m.sample("velmord_y", 0.5);
    m.sample("velmord_z", 1.0 / 0.0);
    EXPECT_EQ(m.text(),
              "# HELP velmord_x_total Things.\n# TYPE velmord_x_total counter\n"
              "velmord_x_total{device=\"a\\\"b\\\\c\\nd\",name=\"Сч\"} 7\n"
              "velmord_y 0.5\nvelmord_z +Inf\n");
}

TEST(Metrics, DeviceExchangesByPosition) {
    prepare_device_stats(2);
    count_device_exchange(1, true);
    count_device_exchange(1, false);
    count_device_exchange(5, true);   // no such device: ignored
    count_device_exchange(-1, true);  // a device attached outside the registry walk
    DeviceStatsView v = device_stats(1);
    EXPECT_EQ(v.exchanges, 2u);
    EXPECT_EQ(v.failed, 1u);
    EXPECT_EQ(v.link, 0);
    EXPECT_GT(v.last_good_s, 1.6e9);
    EXPECT_EQ(device_stats(0).link, -1);
    prepare_device_stats(1);  // a new start begins from zero
    EXPECT_EQ(device_stats(1).exchanges, 0u);
    EXPECT_EQ(device_stats(0).exchanges, 0u);
}
