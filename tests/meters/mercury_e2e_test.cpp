// Mercury 200 meters end to end: registry, polling thread, real line, simulated meter.
#include <ctime>

#include "tests/meters/meter_drivers_fixture.h"

namespace velmord::meters_test {
namespace {

// Values of the simulated meter at address 170.
const char* kMeter170 = R"({"kind":"Mercury_200","address":170,"clock_offset_s":3600,"values":{
    "U":230.1,"I":5.25,"P":1180,"Pmgnoven":1175,"Q":310,"F":50.01,"Ubat":3.05,"Serial":1234567,
    "Psevdo_Serial":7654321,"GroupADDR":5,"Limit_power":15000,"Limit_energ":900,"displ":2,
    "A_plus":[123.45,10,0,0.01],"R_plus":[1,2,3,4]}})";

std::string pty_config(const std::string& meters) {
    return "{\"line\":\"pty\",\"meters\":[" + meters + "]}";
}

std::vector<std::string> mercury_params(const std::string& name, int address,
                                        const std::string& port, int repeat = 1,
                                        bool sync = false) {
    return {param("Name_dev", name),
            param("Address", std::to_string(address)),
            param("Com_port", port),
            param("BaudRate", "9600"),
            param("Parity", "N"),
            param("timeout_dev", "20"),
            param("repeat_count", std::to_string(repeat)),
            param("IsSynchrTime", sync ? "True" : "False")};
}

class MercuryE2E : public MeterDriversTest {};

TEST_F(MercuryE2E, PtyPassPublishesEveryConfiguredTagGood) {
    SimLine line(pty_config(kMeter170));
    std::vector<int> numbers = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,
                                12, 13, 14, 15, 16, 17, 18, 19, 23, 24, 143, 150};
    start({device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 1, true),
                       numbers)});

    // Number 150 names no tag: no tag, one line in the service log.
    ASSERT_EQ(data_model().count_tags, 23);
    auto service_log = file_lines("log_service.txt");
    EXPECT_EQ(count_containing(service_log, "\"M170\": tag Number 150 is not defined"), 1u);
    EXPECT_EQ(polling_state().count_threads, 1);

    ASSERT_TRUE(wait_for([] { return all_good(1, 23); })) << log_tail();
    struct Expect {
        int tag;
        const char* name;
        double value;
    };
    const std::vector<Expect> expected = {
        {1, "Alarm", 0},
        {2, "GroupADDR", 5},
        {3, "Limit_power", 15000},
        {4, "Limit_energ", 900},
        {5, "P", 1180},
        {6, "Serial", 1234567},
        {7, "Ubat", 3.05},
        {8, "Psevdo_Serial", 7654321},
        {9, "Pmgnoven", 1175},
        {10, "U", 230.1},
        {11, "I", 5.25},
        {12, "Q", 310},
        {13, "F", 50.01},
        {14, "displ", 2},
        {15, "Esbr A_plus_Tarif_Summ", 133.46},
        {16, "Esbr A_plus_Tarif_1", 123.45},
        {17, "Esbr A_plus_Tarif_2", 10},
        {18, "Esbr A_plus_Tarif_3", 0},
        {19, "Esbr A_plus_Tarif_4", 0.01},
        {20, "Esbr R_plus_Tarif_Summ", 10},
        {21, "Esbr R_plus_Tarif_4", 4},
    };
    for (const auto& e : expected) {
        auto t = snapshot_tag(e.tag);
        EXPECT_EQ(t.Name, e.name);
        EXPECT_NEAR(t.Value, e.value, 1e-9) << e.name;
        EXPECT_EQ(t.UA_type, e.tag == 1 ? 0u : 10u) << e.name;
    }
    EXPECT_GT(snapshot_tag(22).Value, 0.0);  // January, A+
    EXPECT_GT(snapshot_tag(23).Value, 0.0);  // December, R+ tariff 4

    // A few complete passes, then look at the exchange traces.
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "M170", 0, true).size() >= 3; }));
    stop();
    auto log = file_lines("Thread1.txt");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find(" : Start thread N 1. Port " + line.where()), std::string::npos)
        << log.front();
    auto all = passes(log, "M170", 0, true);
    ASSERT_GE(all.size(), 3u);
    for (const auto& pass : all) {
        // One energy request serves the whole group; the clock exchange is not part of every pass.
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 27 "), 1u);
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 85 "), 1u);
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 32 00 "), 1u);  // January
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 38 0B "), 1u);
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 24 5A BB "), 1u);
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 63 "), 3u);
    }
    // The clock: read then set, once for the day.
    EXPECT_EQ(count_containing(log, " -> 00 00 00 AA 21 "), 1u);
    EXPECT_EQ(count_containing(log, " -> 00 00 00 AA 02 "), 1u);
    EXPECT_EQ(count_containing(log, " : Device communication"), 0u);
}

TEST_F(MercuryE2E, LinkLossAndReturn) {
    SimLine line(pty_config(kMeter170));
    start({device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 2),
                       {0, 9, 15, 16})});
    ASSERT_TRUE(wait_for([] { return all_good(1, 4); })) << log_tail();
    EXPECT_EQ(snapshot_tag(1).Value, 0.0);

    line.server().set_misbehaviour(0, sim::Misbehaviour{.no_reply = true});
    ASSERT_TRUE(wait_for([] {
        auto t = snapshot_tags(1, 4);
        return t[0].Value == 1.0 && t[0].Quality == kQualityGood && t[1].Quality == kQualityBad &&
               t[2].Quality == kQualityBad && t[3].Quality == kQualityBad;
    }));
    EXPECT_NEAR(snapshot_tag(2).Value, 230.1, 1e-9);  // a bad report keeps the value

    line.server().set_misbehaviour(0, sim::Misbehaviour{});
    ASSERT_TRUE(wait_for([] { return snapshot_tag(1).Value == 0.0 && all_good(1, 4); }));
    stop();

    auto log = file_lines("Thread1.txt");
    EXPECT_EQ(count_containing(log, " : Device communication error M170"), 1u) << log_tail();
    EXPECT_EQ(count_containing(log, " : Device communication OK M170"), 1u);
    // A pass without link: repeat_count 2 gives three link checks, and no value is requested.
    size_t lost_passes = 0;
    for (const auto& pass : passes(log, "M170", 0, true)) {
        if (count_containing(pass, " -> 00 00 00 AA 63 ") == 0) {
            ++lost_passes;
            EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 24 5A BB "), 3u);
            EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 27 "), 0u);
        }
    }
    EXPECT_GE(lost_passes, 1u);
}

TEST_F(MercuryE2E, FaultyRepliesGiveBadQualityAndThePollingGoesOn) {
    SimLine line(pty_config(kMeter170));
    start(
        {device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 1), {0, 9, 15})});
    ASSERT_TRUE(wait_for([] { return all_good(1, 3); })) << log_tail();

    struct Case {
        const char* what;
        sim::Misbehaviour mis;
        bool values_good;
    };
    const std::vector<Case> cases = {
        {"wrong CRC", sim::Misbehaviour{.wrong_crc = true}, false},
        {"garbage before the reply", sim::Misbehaviour{.garbage = 5}, false},
        {"echo of the request", sim::Misbehaviour{.echo = true}, true},
        {"reply in two parts", sim::Misbehaviour{.split_pause_ms = 100}, true},
        {"normal again", sim::Misbehaviour{}, true},
    };
    for (const auto& c : cases) {
        line.server().set_misbehaviour(0, c.mis);
        // Any reply keeps the link, so the Alarm stays 0; the values follow the reply's fate.
        const uint64_t want = c.values_good ? kQualityGood : kQualityBad;
        auto since = std::chrono::system_clock::now();
        EXPECT_TRUE(wait_for([&] {
            auto t = snapshot_tags(1, 3);
            return t[1].Stamp > since && t[2].Stamp > since && t[1].Quality == want &&
                   t[2].Quality == want && t[0].Value == 0.0;
        })) << c.what;
    }
}

TEST_F(MercuryE2E, TcpConverterOnLoopback) {
    SimLine line("{\"line\":\"tcp\",\"tcp_host\":\"127.0.0.1\",\"meters\":[" +
                 std::string(kMeter170) + "]}");
    std::vector<std::string> params = {
        param("Name_dev", "MT"),         param("Address", "170"),
        param("Over_tcp", "True"),       param("IP_address", "127.0.0.1"),
        param("tcp_port", line.where()), param("timeout_dev", "20")};
    start({device_json("Mercury_200", params, {0, 10, 16})});
    ASSERT_TRUE(wait_for([] { return all_good(1, 3); })) << log_tail();
    EXPECT_NEAR(snapshot_tag(2).Value, 5.25, 1e-9);
    EXPECT_NEAR(snapshot_tag(3).Value, 10.0, 1e-9);
    stop();
    auto log = file_lines("Thread1.txt");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find(". Port 127.0.0.1:" + line.where()), std::string::npos)
        << log.front();
}

TEST_F(MercuryE2E, ShortClockReadIsRetriedWithoutSettingTheClock) {
    // The meter's clock reply is too short to carry its day of week: no setting is sent, and the
    // setting is not counted as done, so every pass asks again.
    SimLine line(pty_config(R"({"kind":"Mercury_200","address":170,"clock_reply_bytes":11})"));
    start({device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 1, true),
                       {0, 9})});
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "M170", 0, true).size() >= 3; }));
    stop();
    for (const auto& pass : passes(file_lines("Thread1.txt"), "M170", 0, true)) {
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 21 "), 1u);
        EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 02 "), 0u);
    }
    EXPECT_TRUE(all_good(1, 2));
}

TEST_F(MercuryE2E, EchoingLineSetsTheClockWithTheMetersDayOfWeek) {
    SimLine line(pty_config(R"({"kind":"Mercury_200","address":170,"misbehave":{"echo":true}})"));
    start({device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 1, true),
                       {0, 9})});
    ASSERT_TRUE(wait_for([&] {
        return count_containing(file_lines("Thread1.txt"), " -> 00 00 00 AA 02 ") >= 1;
    })) << log_tail();
    stop();
    std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    // The simulated meter counts the days of the week from 0 (Sunday); a pass across midnight
    // may have read the day before.
    const std::string today = " -> 00 00 00 AA 02 0" + std::to_string(now.tm_wday) + " ";
    const std::string yesterday =
        " -> 00 00 00 AA 02 0" + std::to_string((now.tm_wday + 6) % 7) + " ";
    auto log = file_lines("Thread1.txt");
    EXPECT_EQ(count_containing(log, today) + count_containing(log, yesterday), 1u) << log_tail();
}

TEST_F(MercuryE2E, ClockSettingDueWhileTheLinkIsDownWaitsForTheLink) {
    SimLine line(
        pty_config(R"({"kind":"Mercury_200","address":170,"misbehave":{"no_reply":true}})"));
    start({device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 1, true),
                       {0, 9})});
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "M170", 0, true).size() >= 2; }));
    EXPECT_EQ(snapshot_tag(1).Value, 1.0);
    line.server().set_misbehaviour(0, sim::Misbehaviour{});
    ASSERT_TRUE(wait_for([&] {
        return count_containing(file_lines("Thread1.txt"), " -> 00 00 00 AA 02 ") >= 1;
    })) << log_tail();
    stop();
    EXPECT_EQ(snapshot_tag(1).Value, 0.0);
    // Nothing of the clock was sent while the meter did not answer.
    for (const auto& pass : passes(file_lines("Thread1.txt"), "M170", 0, true)) {
        if (count_containing(pass, " -> 00 00 00 AA 63 ") == 0) {
            EXPECT_EQ(count_containing(pass, " -> 00 00 00 AA 21 "), 0u);
        }
    }
}

TEST_F(MercuryE2E, LateReplyIsNotTakenForTheNextRequest) {
    // P (command 0x26) is answered only after the driver has given up both attempts at it (each
    // waits timeout_dev and then up to the line's 0.6 s read time-out); the busy meter misses
    // the Ubat request, so its late P reply arrives alone while the driver waits for Ubat. It
    // must become the value of neither Ubat nor U.
    SimLine line(pty_config(R"({"kind":"Mercury_200","address":170,"values":{"P":1180,"Ubat":3.05,
        "U":230.1},"misbehave":{"delay_ms":1900,"command":38}})"));
    std::vector<std::string> params = mercury_params("M170", 170, line.com_port(), 1);
    params[5] = param("timeout_dev", "100");
    start({device_json("Mercury_200", params, {0, 4, 6, 9})});
    // Every good value seen while the line runs, by tag: Ubat, U.
    std::vector<double> seen[2];
    ASSERT_TRUE(wait_for(
        [&] {
            auto t = snapshot_tags(3, 4);
            for (size_t i = 0; i < 2; ++i)
                if (reported(t[i]) && t[i].Quality == kQualityGood &&
                    (seen[i].empty() || seen[i].back() != t[i].Value))
                    seen[i].push_back(t[i].Value);
            return passes(file_lines("Thread1.txt"), "M170", 0, true).size() >= 4;
        },
        std::chrono::seconds(40)));
    stop();
    // The repeat after the refused late reply brings Ubat in; P's 1.18 never shows anywhere.
    EXPECT_EQ(seen[0], std::vector<double>{3.05}) << "Ubat\n" << log_tail();
    EXPECT_EQ(seen[1], std::vector<double>{230.1}) << "U\n" << log_tail();
    EXPECT_EQ(snapshot_tag(1).Value, 0.0);
}

TEST_F(MercuryE2E, EveryNumberZeroTagShowsTheAlarm) {
    SimLine line(pty_config(kMeter170));
    start({device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 1), {0, 9, 0})});
    ASSERT_TRUE(wait_for([] { return all_good(1, 3); })) << log_tail();
    EXPECT_EQ(snapshot_tag(1).Value, 0.0);
    EXPECT_EQ(snapshot_tag(3).Value, 0.0);
    line.server().set_misbehaviour(0, sim::Misbehaviour{.no_reply = true});
    EXPECT_TRUE(
        wait_for([] { return snapshot_tag(1).Value == 1.0 && snapshot_tag(3).Value == 1.0; }));
}

TEST_F(MercuryE2E, RetriesRecoverLostReplies) {
    // Every second request goes unanswered; one repeat per request brings every value in.
    SimLine line(pty_config(R"({"kind":"Mercury_200","address":170,
                                "misbehave":{"no_reply":true,"every":2}})"));
    start({device_json("Mercury_200", mercury_params("M170", 170, line.com_port(), 1),
                       {0, 4, 9, 15})});
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "M170", 0, true).size() >= 2; }));
    stop();
    for (const auto& t : snapshot_tags(1, 4)) {
        EXPECT_TRUE(reported(t)) << t.Name;
        EXPECT_EQ(t.Quality, kQualityGood) << t.Name;
    }
    EXPECT_EQ(snapshot_tag(1).Value, 0.0);
    // Seen on the line: some request went out twice in a row within one pass.
    size_t repeated = 0;
    for (const auto& pass : passes(file_lines("Thread1.txt"), "M170", 0, true)) {
        std::string prev;
        for (const auto& l : pass) {
            auto at = l.find(" -> ");
            if (at == std::string::npos) continue;
            if (l.substr(at) == prev) ++repeated;
            prev = l.substr(at);
        }
    }
    EXPECT_GE(repeated, 1u);
}

// "Com_port" takes the port with or without "/dev/" (the web help's example is "/dev/ttyS0"):
// both forms name one port, so the two meters share one line. An absolute path of a link to
// the port (as udev rules make) opens it too.
TEST_F(MercuryE2E, ComPortWithDevPrefixOrAsALinkOpensThePort) {
    std::string meter171 = kMeter170;
    const std::string a170 = "\"address\":170";
    meter171.replace(meter171.find(a170), a170.size(), "\"address\":171");
    SimLine line(pty_config(std::string(kMeter170) + "," + meter171));
    ASSERT_EQ(line.where().rfind("/dev/", 0), 0u);
    const std::string link = dir_ + "/ttyMeters";
    ASSERT_EQ(symlink(line.where().c_str(), link.c_str()), 0);
    start({device_json("Mercury_200", mercury_params("A", 170, line.where()), {0, 9}),
           device_json("Mercury_200", mercury_params("B", 171, line.com_port()), {0, 9})});
    EXPECT_EQ(polling_state().count_threads, 1);
    ASSERT_TRUE(wait_for([] { return all_good(1, 4); })) << log_tail();
    stop();
    EXPECT_EQ(count_containing(file_lines("Thread1.txt"), " : Start thread N 1. Port " + line.where()),
              1u);

    reset_data_model();
    start({device_json("Mercury_200", mercury_params("C", 171, link), {0, 9})});
    ASSERT_TRUE(wait_for([] { return all_good(1, 2); })) << log_tail();
}

TEST_F(MercuryE2E, MissingSerialPortReportsAlarmEveryPass) {
    start({device_json("Mercury_200", mercury_params("MX", 170, "ttyNoSuchPortVelmord"), {0, 9})});
    ASSERT_TRUE(wait_for([] {
        auto t = snapshot_tag(1);
        return reported(t) && t.Value == 1.0;
    }));
    auto first = snapshot_tag(1).Stamp;
    ASSERT_TRUE(wait_for([&] { return snapshot_tag(1).Stamp > first; }));
    EXPECT_FALSE(reported(snapshot_tag(2)));  // the value tag is left alone
    stop();
    auto log = file_lines("Thread1.txt");
    EXPECT_EQ(count_containing(log, " : Can not open COM-port /dev/ttyNoSuchPortVelmord"), 1u);
}

}  // namespace
}  // namespace velmord::meters_test
