// Milur 307 meters end to end, alone and sharing a line with Mercury 200 meters.
#include "tests/meters/meter_drivers_fixture.h"

namespace velmord::meters_test {
namespace {

// Simulated Milur at address 31 whose clock is off by 3600 s, so a syncing driver must set it. Its
// values are the ones the first test checks on their tags, and its password must match the device
// entry's password param for a session to open.
const char* kMilur31 = R"({"kind":"Milur_307","address":31,"password":"01 02 03 04 05 06",
    "clock_offset_s":3600,"values":{"PHASE1_VOLTAGE":230.1,"PHASE2_VOLTAGE":-1.5,"THIS_TARIF":2,
    "TOP_LIMIT_A_POWER":12.5,"PHASE1_POWER_A":1.23,"ENERGY_ACTIVE_SUM_IMPORT":785634.12,
    "ENERGY_REACT_TARIF_8_EXPORT":42.5}})";

// With repeat_count 1 each request gets one retry, which is why the wrong-password test counts two
// session attempts per pass. sync is passed on as IsSynchrTime and turns on clock setting.
std::vector<std::string> milur_params(const std::string& name, int address, const std::string& port,
                                      const std::string& password, bool sync = false) {
    return {param("Name_dev", name),
            param("Address", std::to_string(address)),
            param("Com_port", port),
            param("password", password),
            param("timeout_dev", "20"),
            param("repeat_count", "1"),
            param("IsSynchrTime", sync ? "True" : "False")};
}

// Numbers 0 to 63 give 64 tags, with tag n+1 holding Number n. Number 0 is the Alarm; the other 63
// are values, each read by its own request.
std::vector<int> all_numbers() {
    std::vector<int> n;
    for (int i = 0; i <= 63; ++i) n.push_back(i);
    return n;
}

class MilurE2E : public MeterDriversTest {};

// The trace prints each outgoing frame as hex after " -> ", starting with the meter address (31 is
// 1F, 7 is 07). That is how the frame counts below tell the meters apart.
TEST_F(MilurE2E, PtyPassPublishesEveryTagGoodAndSetsTheClockOnce) {
    SimLine line("{\"line\":\"pty\",\"meters\":[" + std::string(kMilur31) + "]}");
    start({device_json("Milur_307",
                       milur_params("ML31", 31, line.com_port(), "1;01 02 03 04 05 06", true),
                       all_numbers())});
    // One tag for each Number in the entry.
    ASSERT_EQ(data_model().count_tags, 64);
    ASSERT_TRUE(wait_for([] { return all_good(1, 64); })) << log_tail();
    struct Expect {
        int tag;  // tag number = Number + 1
        const char* name;
        double value;
    };
    // Tag numbers follow Number + 1 over 0..63, so tag 64 is Number 63.
    const std::vector<Expect> expected = {
        {1, "Alarm", 0},
        {2, "THIS_TARIF", 2},
        {6, "TOP_LIMIT_A_POWER", 12.5},
        {11, "PHASE1_VOLTAGE", 230.1},
        {12, "PHASE2_VOLTAGE", -1.5},
        {17, "PHASE1_POWER_A", 1.23},
        {29, "ENERGY_ACTIVE_SUM_IMPORT", 785634.12},
        {56, "ENERGY_REACT_TARIF_SUM_EXPORT", 1158.25},
        {64, "ENERGY_REACT_TARIF_8_EXPORT", 42.5},
    };
    for (const auto& e : expected) {
        auto t = snapshot_tag(e.tag);
        EXPECT_EQ(t.Name, e.name);
        EXPECT_NEAR(t.Value, e.value, 1e-6) << e.name;
    }
    // Milur passes end only at the next start line, so three complete passes need a fourth to have
    // begun before counting per pass.
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "ML31", 0, false).size() >= 3; }));
    stop();
    auto log = file_lines("Thread1.txt");
    // The meter was an hour off: read every pass until set, set once.
    EXPECT_EQ(count_containing(log, " -> 1F 0A 0E "), 1u);
    EXPECT_GE(count_containing(log, " -> 1F 01 0E C0 52 "), 1u);
    // Each complete pass opens one session and reads each of the 63 value Numbers once. Any clock
    // read in the pass also begins " -> 1F 01 " and is added on the right.
    for (const auto& pass : passes(log, "ML31", 0, false)) {
        EXPECT_EQ(count_containing(pass, " -> 1F 08 00 01 02 03 04 05 06 "), 1u);
        EXPECT_EQ(count_containing(pass, " -> 1F 01 "),
                  63u + count_containing(pass, " -> 1F 01 0E "));
    }
}

// A 5 s offset lies within tolerance, so over two passes the clock is read once and never set.
TEST_F(MilurE2E, ClockWithinTenSecondsIsLeftAlone) {
    SimLine line(
        R"({"line":"pty","meters":[{"kind":"Milur_307","address":7,"clock_offset_s":5}]})");
    start({device_json("Milur_307", milur_params("ML7", 7, line.com_port(), "", true), {0, 10})});
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "ML7", 0, false).size() >= 2; }));
    stop();
    auto log = file_lines("Thread1.txt");
    EXPECT_EQ(count_containing(log, " -> 07 01 0E "), 1u);  // read once for the day
    EXPECT_EQ(count_containing(log, " -> 07 0A 0E "), 0u);
    // Tags 1 and 2 come from Numbers 0 and 10.
    EXPECT_TRUE(all_good(1, 2));
}

TEST_F(MilurE2E, BrokenMeterClockDoesNotHoldUpTheLine) {
    // The Milur answers its clock read with month 13; the Mercury after it on the line is still
    // polled in every cycle, and the clock read is tried again on the next pass.
    SimLine line(R"({"line":"pty","meters":[{"kind":"Milur_307","address":7,"clock_month":13},
                                            {"kind":"Mercury_200","address":170}]})");
    start({device_json("Milur_307", milur_params("ML7", 7, line.com_port(), "", true), {0, 10}),
           device_json("Mercury_200",
                       {param("Name_dev", "M170"), param("Address", "170"),
                        param("Com_port", line.com_port()), param("timeout_dev", "20")},
                       {0, 9})});
    // The Mercury is the second entry, so its passes carry index 1 and end at its own stop line.
    // Three of them show the line kept cycling while the Milur clock read kept failing.
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "M170", 1, true).size() >= 3; }));
    stop();
    auto log = file_lines("Thread1.txt");
    // At least one clock read per pass, because a failed read is not remembered as done.
    EXPECT_GE(count_containing(log, " -> 07 01 0E "), 3u);
    EXPECT_EQ(count_containing(log, " -> 07 0A 0E "), 0u);
    // Tags 1-2 belong to the Milur and 3-4 to the Mercury; the bad clock reply leaves value
    // quality good.
    EXPECT_TRUE(all_good(1, 4));
}

TEST_F(MilurE2E, SessionAnsweredOnTheRepeatKeepsTheLink) {
    // Every second request goes unanswered, so every second pass needs the repeat of its session
    // request: the Alarm stays 0 and the link is never logged as lost.
    SimLine line(R"({"line":"pty","meters":[{"kind":"Milur_307","address":7,
                                             "misbehave":{"no_reply":true,"every":2}}]})");
    start({device_json("Milur_307", milur_params("ML7", 7, line.com_port(), ""), {0})});
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "ML7", 0, false).size() >= 4; }));
    stop();
    auto t = snapshot_tag(1);
    EXPECT_EQ(t.Value, 0.0);
    EXPECT_EQ(t.Quality, kQualityGood);
    auto log = file_lines("Thread1.txt");
    // Lost-link messages begin " : Device communication", so none may appear.
    EXPECT_EQ(count_containing(log, " : Device communication"), 0u);
    size_t repeated = 0;
    // A pass holding two session requests is one where the first went unanswered and the repeat
    // succeeded.
    for (const auto& pass : passes(log, "ML7", 0, false))
        if (count_containing(pass, " -> 07 08 ") == 2) ++repeated;
    EXPECT_GE(repeated, 1u);
}

TEST_F(MilurE2E, WrongPasswordIsNoLink) {
    SimLine line("{\"line\":\"pty\",\"meters\":[" + std::string(kMilur31) + "]}");
    // This password ends in 07, while the simulated meter expects 06.
    start({device_json("Milur_307",
                       milur_params("ML31", 31, line.com_port(), "01 02 03 04 05 07", true),
                       {0, 10, 28})});
    ASSERT_TRUE(
        wait_for([&] { return passes(file_lines("Thread1.txt"), "ML31", 0, false).size() >= 2; }));
    stop();
    auto t = snapshot_tags(1, 3);
    // Tag 1 (Number 0, the Alarm) reports 1 with good quality, while value tags 2 and 3 turn bad.
    EXPECT_EQ(t[0].Value, 1.0);
    EXPECT_EQ(t[0].Quality, kQualityGood);
    EXPECT_EQ(t[1].Quality, kQualityBad);
    EXPECT_EQ(t[2].Quality, kQualityBad);
    auto log = file_lines("Thread1.txt");
    // The loss is logged once, not on every failing pass.
    EXPECT_EQ(count_containing(log, " : Device communication error ML31"), 1u);
    EXPECT_EQ(count_containing(log, " -> 1F 01 "), 0u);  // nothing read, no clock exchange
    for (const auto& pass : passes(log, "ML31", 0, false))
        EXPECT_EQ(count_containing(pass, " -> 1F 08 "), 2u);  // repeat_count 1: two attempts
}

TEST_F(MilurE2E, SharesOneLineWithMercuryMeters) {
    // Three meters share one pseudo-terminal, and entries with the same Com_port are polled by one
    // thread.
    SimLine line(std::string("{\"line\":\"pty\",\"meters\":[") + kMilur31 +
                 R"(,{"kind":"Mercury_200","address":170},{"kind":"Mercury_200","address":171}]})");
    auto merc = [&](const std::string& name, int address) {
        return device_json("Mercury_200",
                           {param("Name_dev", name), param("Address", std::to_string(address)),
                            param("Com_port", line.com_port()), param("timeout_dev", "20")},
                           {0, 9, 14});
    };
    start({merc("M170", 170),
           device_json("Milur_307", milur_params("ML31", 31, line.com_port(), "01 02 03 04 05 06"),
                       {0, 10}),
           merc("M171", 171)});
    EXPECT_EQ(polling_state().count_threads, 1);
    ASSERT_EQ(polling_state().Polling_threads.size(), 1u);
    // The three devices are in entry order: M170, ML31, M171.
    EXPECT_EQ(polling_state().Polling_threads[0]->Dev_count, 3);
    ASSERT_TRUE(wait_for([] { return all_good(1, 8); })) << log_tail();
    // Tags 1-3 are M170, 4-5 ML31 and 6-8 M171. Tag 5 is ML31's Number 10, the PHASE1_VOLTAGE of
    // 230.1 seen in the first test.
    EXPECT_NEAR(snapshot_tag(5).Value, 230.1, 1e-6);
    // Group 1 is the Milur entry, which has two tags.
    EXPECT_EQ(data_model().All_groups_OPC_UA[1].Tag_count, 2);
}

TEST_F(MilurE2E, TcpConverterAndNoThreadLogWhenShortLogIsOff) {
    SimLine line("{\"line\":\"tcp\",\"tcp_host\":\"127.0.0.1\",\"meters\":[" +
                 std::string(kMilur31) + "]}");
    // Over_tcp, IP_address and tcp_port take the place of Com_port; where() holds the simulator's
    // port as text.
    std::vector<std::string> params = {param("Name_dev", "MLT"),
                                       param("Address", "31"),
                                       param("password", "01 02 03 04 05 06"),
                                       param("Over_tcp", "True"),
                                       param("IP_address", "127.0.0.1"),
                                       param("tcp_port", line.where()),
                                       param("timeout_dev", "20")};
    // Trace stays on, so an empty thread log shows that short_log alone gates the file.
    start({device_json("Milur_307", params, {0, 10, 28})}, /*short_log=*/false, /*trace=*/true);
    ASSERT_TRUE(wait_for([] { return all_good(1, 3); })) << log_tail();
    EXPECT_NEAR(snapshot_tag(2).Value, 230.1, 1e-6);
    stop();
    EXPECT_TRUE(file_text("Thread1.txt").empty());
    // access returns nonzero when the file is absent, so no service log was written either.
    EXPECT_NE(access((dir_ + "/log_service.txt").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velmord::meters_test
