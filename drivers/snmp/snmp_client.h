#pragma once
// The SNMP exchange with one agent, on net-snmp's single-session API: one session per device and
// cycle, GetRequests of several OIDs, replies matched to the requested OIDs binding by binding.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/snmp/snmp_params.h"
#include "drivers/snmp/snmp_value.h"

namespace velmord {

// Prepares the library once per process, on the main thread before any polling thread runs: no
// configuration files, no MIB files, no persistent state, no log output of its own.
void snmp_library_init();

// net-snmp keeps its SNMPv3 state (users with their keys, engine times) process-wide and
// unlocked, so an SNMPv3 session holds this lock around each library call that can touch it
// (open, send, reading a reply, a resend, close), never while it waits for the agent: a slow or
// silent SNMPv3 agent does not hold up the other SNMPv3 devices; v1/v2c devices never take it.
std::mutex& snmp_library_lock();

// Why a device's requests cannot be made at all (a settings fault), or empty text.
std::string snmp_settings_fault(const Tsnmp_poll& p);

using SnmpOid = std::vector<oid>;

// Outcome of one GetRequest for a group of OIDs.
struct SnmpGroupResult {
    bool failed = true;                 // no valid reply: every tag of the group is bad
    std::vector<SnmpReading> readings;  // one per requested OID, in request order
    int32_t requests = 0;               // GetRequests sent for the group
};

// Matches a GetResponse to the requested OIDs: the binding of each OID's name (the first one when
// the agent repeats it), missing when the reply has none.
std::vector<SnmpReading> snmp_match_reply(const netsnmp_pdu& reply,
                                          const std::vector<const SnmpOid*>& oids);

class SnmpSession {
  public:
    // Opens the session. cancel, when given, ends waits for replies early once it turns true.
    // An SNMPv3 session discovers the agent's engine with its first get.
    SnmpSession(const Tsnmp_poll& p, const std::atomic<bool>* cancel);
    ~SnmpSession();
    SnmpSession(const SnmpSession&) = delete;
    SnmpSession& operator=(const SnmpSession&) = delete;

    bool is_open() const { return handle_ != nullptr; }

    // One GetRequest with a NULL binding per OID. An error status naming one binding
    // (noSuchName from an SNMPv1 agent) marks that OID missing and asks again for the rest.
    SnmpGroupResult get(const std::vector<const SnmpOid*>& oids);

    // The request in flight. The library may call back for a request after its wait was given
    // up (a stop, or at close), so this lives as long as the session, and a call back for an
    // older request than the one awaited is ignored.
    struct Pending {
        int reqid = 0;
        bool done = false;
        bool take_report = false;  // engine discovery: the agent's Report is the answer
        netsnmp_pdu* response = nullptr;
    };

  private:
    // Sends pdu (taken over) and waits for the response; nullptr on time-out, a report (unless
    // take_report), a send failure or cancel.
    netsnmp_pdu* exchange(netsnmp_pdu* pdu, bool take_report = false);
    // SNMPv3: the agent's engine identifier, asked for with an unauthenticated probe; false
    // when the agent did not give one.
    bool discover_engine();
    // The library lock for an SNMPv3 session (none for v1/v2c). Once the engine is known, the
    // process-wide user record of this session's user name holds this session's keys while the
    // lock is held: another device with the same user name may have replaced it in between.
    std::unique_lock<std::mutex> library_turn();

    void* handle_ = nullptr;
    bool v3_ = false;
    bool engine_known_ = false;
    bool discovery_failed_ = false;
    std::string v3_user_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::chrono::milliseconds wait_limit_{0};  // longest wait for one request
    Pending pending_;
};

}  // namespace velmord
