// SNMP polling benchmark (not a test).
//
// One device with 1 000 OIDs (INTEGER values) on a local snmpd, read over SNMPv2c with
// Max_zap_in_packet 1, 10 and 50: wall time of a cycle and CPU time per OID of the service side and
// of the agent. Reference, in the same run against the same agent: snmpget fetching the same OIDs
// in the same groups (one program run per group, as a script would), and snmpbulkget fetching
// them with as many repetitions per request.
//
// usage: snmp_bench [driver cycles per group size (default 5)] [reference cycles (default 1)]
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/polling_thread.h"
#include "drivers/snmp/snmp.h"
#include "drivers/snmp/tests/snmpd_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmord;
using snmp_test::kBase;
using snmp_test::kCommunity;

// The agent is loaded with one override per OID, oid_of(i) giving the integer i. main uses this to
// check that the last tag reads exactly kOids.
constexpr int kOids = 1000;

double seconds_of(const timeval& tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// getrusage is called with either RUSAGE_SELF or RUSAGE_CHILDREN. RUSAGE_CHILDREN counts only
// child processes that have ended and been waited for, so it covers finished snmpget and
// snmpbulkget runs.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// CPU seconds a running process has used so far (from /proc).
double process_cpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain ')' or spaces, so parsing starts after
    // the last ')'. The +2 then skips the ") " that follows it.
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < s.size()) {
        size_t sp = s.find(' ', at);
        fields.push_back(s.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    // Fields from the state on: utime and stime are the 12th and 13th.
    if (fields.size() < 13) return 0;
    // The tick counts are converted to seconds with the clock tick rate. If the file is missing or
    // has too few fields, the function returns 0.
    return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// oid_of(0) is also used, as the starting point of the first GetBulk group.
std::string oid_of(int i) {
    return std::string(kBase) + ".1." + std::to_string(i) + ".0";
}

// cycle_ms is the wall time of one cycle over all kOids OIDs. The other two fields are CPU
// microseconds per OID, for the reading side and for snmpd.
struct Figures {
    double cycle_ms = 0;
    double client_us_per_oid = 0;
    double agent_us_per_oid = 0;
};

// Runs program once per group of OIDs, at most kMaxRuns times per cycle; returns the figures
// scaled to one cycle over all OIDs.
constexpr int kMaxRuns = 100;
// head is copied for each run with program put in front of it. The kMaxRuns cap matters only for
// group 1: 100 runs fetch 100 OIDs per cycle, and the result is scaled by 1000/100. Group 10 needs
// 100 runs and group 50 needs 20, so both cover all OIDs.
Figures run_reference(const snmp_test::Snmpd& agent, const std::string& program,
                      const std::vector<std::string>& head, int group, bool bulk, int cycles) {
    double cpu0 = cpu_seconds(RUSAGE_CHILDREN), agent0 = process_cpu(agent.pid());
    auto t0 = Clock::now();
    long fetched = 0;
    for (int c = 0; c < cycles; ++c) {
        for (int first = 1, runs = 0; first <= kOids && runs < kMaxRuns; first += group, ++runs) {
            // A final short group counts only the OIDs left. For example, first 991 with group 50
            // counts 10.
            fetched += std::min(group, kOids - first + 1);
            std::vector<std::string> cmd = head;
            cmd.insert(cmd.begin(), program);
            if (bulk) {
                // Zero non-repeaters and group repetitions means one request returns the group's
                // OIDs in order.
                cmd.push_back("-Cn0");
                cmd.push_back("-Cr" + std::to_string(group));
                cmd.push_back(agent.peer());
                // GetBulk returns the OIDs after the one named: name the one before the group.
                cmd.push_back(oid_of(first - 1));
            } else {
                cmd.push_back(agent.peer());
                for (int i = first; i < first + group && i <= kOids; ++i) cmd.push_back(oid_of(i));
            }
            std::string out = snmp_test::run_capture(cmd);
            // A run with no output is only reported; its OIDs still count in fetched.
            if (out.empty()) std::fprintf(stderr, "%s gave no output\n", program.c_str());
        }
    }
    Figures f;
    // Scaling to a full cycle: with group 1, 100 OIDs fetched and 250 ms measured give 250 * 1000
    // / 100 = 2500 ms.
    f.cycle_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() * kOids /
                 static_cast<double>(fetched);
    f.client_us_per_oid = (cpu_seconds(RUSAGE_CHILDREN) - cpu0) * 1e6 / fetched;
    f.agent_us_per_oid = (process_cpu(agent.pid()) - agent0) * 1e6 / fetched;
    return f;
}

// The floor: the same GetRequests from a bare loop over net-snmp's synchronous call, with one
// session for all cycles and nothing done with the replies.
Figures run_bare(const snmp_test::Snmpd& agent, int group, int cycles) {
    netsnmp_session s;
    snmp_sess_init(&s);
    std::string peer = agent.peer();
    std::string community = kCommunity;
    s.peername = peer.data();
    s.version = SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char*>(community.data());
    s.community_len = community.size();
    // net-snmp takes the timeout in microseconds, so this is 5 s, matching the driver's Timeout of
    // 5000 ms.
    s.timeout = 5000000;
    void* h = snmp_sess_open(&s);
    if (h == nullptr) return {};
    std::vector<SnmpOid> oids;
    // oids[i] holds OID i+1, so the loop below counts from 0 while run_reference counts from 1.
    for (int i = 1; i <= kOids; ++i) oids.push_back(SnmpOid{1, 3, 6, 1, 4, 1, 53864, 1, oid(i), 0});
    double cpu0 = cpu_seconds(RUSAGE_SELF), agent0 = process_cpu(agent.pid());
    auto t0 = Clock::now();
    for (int c = 0; c < cycles; ++c) {
        for (int first = 0; first < kOids; first += group) {
            netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
            for (int i = first; i < first + group && i < kOids; ++i)
                snmp_add_null_var(pdu, oids[i].data(), oids[i].size());
            netsnmp_pdu* reply = nullptr;
            // A failed request is only reported; the loop and the timing go on.
            if (snmp_sess_synch_response(h, pdu, &reply) != STAT_SUCCESS)
                std::fprintf(stderr, "bare loop: no reply\n");
            if (reply) snmp_free_pdu(reply);
        }
    }
    Figures f;
    // Every OID is requested in each cycle, so no scaling is needed, unlike run_reference.
    f.cycle_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / cycles;
    f.client_us_per_oid = (cpu_seconds(RUSAGE_SELF) - cpu0) * 1e6 / cycles / kOids;
    f.agent_us_per_oid = (process_cpu(agent.pid()) - agent0) * 1e6 / cycles / kOids;
    snmp_sess_close(h);
    return f;
}

void print_row(const char* what, const Figures& f, const std::string& ratio) {
    std::printf("  %-28s %9.1f ms %9.2f us %9.2f us   %s\n", what, f.cycle_ms, f.client_us_per_oid,
                f.agent_us_per_oid, ratio.c_str());
}

std::string ratio(const char* text, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %.2f", text, v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    // The driver runs at least one cycle. A reference count of 0 skips the snmpget and snmpbulkget
    // rows.
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int ref_cycles = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1;

    std::string overrides;
    for (int i = 1; i <= kOids; ++i)
        overrides += "override " + oid_of(i) + " integer " + std::to_string(i) + "\n";
    snmp_test::Snmpd agent(overrides);

    // The driver's install path points into a fresh temporary directory, which is removed at the
    // end.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "velmord-snmp-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    set_install_path(tmpl + "/velmord");

    std::printf("SNMP benchmark: one device, %d OIDs (INTEGER), SNMPv2c, local snmpd on loopback\n",
                kOids);
    std::printf(
        "driver: %d cycles per size; snmpget/snmpbulkget: one program run per group, at most %d "
        "runs per size and cycle (%d cycle(s)), scaled to %d OIDs\n\n",
        cycles, kMaxRuns, ref_cycles, kOids);
    std::printf("  %-28s %12s %12s %12s\n", "", "cycle", "client CPU", "agent CPU");
    std::printf("  %-28s %12s %12s %12s\n", "", "(1000 OIDs)", "per OID", "per OID");
    // -m "" loads no MIB modules, -t 5 waits 5 s, and -r 1 allows one retry.
    const std::vector<std::string> head{"-m", "", "-v2c", "-c", kCommunity, "-t", "5", "-r", "1"};
    for (int group : {1, 10, 50}) {
        // Resetting before each group size sets up a fresh device with the new Max_zap_in_packet.
        reset_data_model();
        reset_polling_state();
        Tsnmp_poll p;
        p.Name_dev = "bench";
        p.IP_addr = "127.0.0.1";
        p.Port = agent.port();
        p.Version = "ver_02";
        p.Community = kCommunity;
        p.Max_zap_in_packet = group;
        p.Timeout = 5000;
        for (int i = 1; i <= kOids; ++i)
            p.tags.push_back({"t" + std::to_string(i), oid_of(i), "double"});
        p.tag_count = kOids;
        snmp_setup_device(0, snmp_prepare_device(p));
        data_model().Pollers_running = true;
        const TSnmpDevice* dev =
            polling_state().Polling_threads.back()->Devices[0].section<TSnmpDevice>();

        // The warm-up read lies outside the timed span.
        snmp_read_device(*dev, nullptr);  // warm-up
        double cpu0 = cpu_seconds(RUSAGE_SELF), agent0 = process_cpu(agent.pid());
        auto t0 = Clock::now();
        int32_t requests = 0;
        for (int c = 0; c < cycles; ++c) requests += snmp_read_device(*dev, nullptr);
        Figures d;
        d.cycle_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / cycles;
        d.client_us_per_oid = (cpu_seconds(RUSAGE_SELF) - cpu0) * 1e6 / cycles / kOids;
        d.agent_us_per_oid = (process_cpu(agent.pid()) - agent0) * 1e6 / cycles / kOids;
        auto last = snapshot_tag(kOids);
        // The expected request count is the ceiling of kOids/group per cycle. For example, group
        // 50 gives 20 per cycle, so 5 cycles must return 100; group 1 must return 5000.
        if (last.Quality != kQualityGood || last.Value != kOids ||
            requests != cycles * ((kOids + group - 1) / group)) {
            std::fprintf(stderr, "driver read wrong values or request counts (%d requests)\n",
                         requests);
            return 1;
        }

        Figures bare = run_bare(agent, group, cycles);
        std::printf("Max_zap_in_packet %d (%d GetRequests per cycle)\n", group,
                    (kOids + group - 1) / group);
        // The driver row's ratio compares its wall time against the bare loop at the same group
        // size.
        print_row("driver (snmp_read_device)", d, ratio("driver/loop", d.cycle_ms / bare.cycle_ms));
        print_row("bare net-snmp loop", bare, "");
        if (ref_cycles > 0) {
            Figures g = run_reference(agent, snmp_test::find_program("snmpget"), head, group, false,
                                      ref_cycles);
            print_row("snmpget, a run per group", g,
                      ratio("snmpget/driver", g.cycle_ms / d.cycle_ms));
            Figures b = run_reference(agent, snmp_test::find_program("snmpbulkget"), head, group,
                                      true, ref_cycles);
            print_row("snmpbulkget, a run per group", b,
                      ratio("snmpbulkget/driver", b.cycle_ms / d.cycle_ms));
        }
    }
    reset_polling_state();
    reset_data_model();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing at exit.
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
