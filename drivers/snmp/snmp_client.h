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
// unlocked, so an SNMPv3 session holds this lock from its open to its close: SNMPv3 devices take
// turns, v1/v2c devices run in parallel.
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
    // Opens the session (for SNMPv3 this discovers the agent's engine). cancel, when given, ends
    // waits for replies early once it turns true.
    SnmpSession(const Tsnmp_poll& p, const std::atomic<bool>* cancel);
    ~SnmpSession();
    SnmpSession(const SnmpSession&) = delete;
    SnmpSession& operator=(const SnmpSession&) = delete;

    bool is_open() const { return handle_ != nullptr; }

    // One GetRequest with a NULL binding per OID. An error status naming one binding
    // (noSuchName from an SNMPv1 agent) marks that OID missing and asks again for the rest.
    SnmpGroupResult get(const std::vector<const SnmpOid*>& oids);

  private:
    // Sends pdu (taken over) and waits for the response; nullptr on time-out, a report, a send
    // failure or cancel.
    netsnmp_pdu* exchange(netsnmp_pdu* pdu);

    void* handle_ = nullptr;
    bool v3_ = false;
    std::unique_lock<std::mutex> v3_lock_;  // released after the destructor's body
    std::string v3_user_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::chrono::milliseconds wait_limit_{0};  // longest wait for one request
};

}  // namespace velmord
