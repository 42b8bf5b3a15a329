#pragma once
// SNMP driver: one polling thread per agent; each cycle opens one session, reads the device's
// OIDs with GetRequests of up to Max_zap_in_packet bindings and publishes every OID as a tag.
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "drivers/line/polling_thread.h"
#include "drivers/snmp/snmp_client.h"
#include "drivers/snmp/snmp_params.h"

namespace velmord {

// Driver code of SNMP devices on polling threads and of their tags.
inline constexpr int32_t kDrvSnmp = 205;

// The driver's description for the driver table ("SNMP").
const TDriver& snmp_driver();

// The device record on its polling thread: the parameters and each tag's OID, parsed once.
struct TSnmpDevice : TDriverSection {
    Tsnmp_poll params;
    std::vector<std::optional<SnmpOid>> oids;  // nullopt: the tag's OID text is no OID
    std::vector<int32_t> type_codes;
    // What the preparation mended or found wrong, written to log_service.txt at set-up (not
    // while a configuration is only checked).
    std::vector<std::string> notes;
};

// The pause after each cycle is Interval * 1000 + kSnmpPauseExtra milliseconds.
inline constexpr std::chrono::milliseconds kSnmpPauseExtra{100};

// Checks and completes a device's parameters before anything is registered: a Max_zap_in_packet
// below 1 is taken as 1 (with a note), a Timeout below 1 as the default, negative retries as 0;
// SNMPv3 settings that keep every request from being made and tags whose OID is no OID get a
// note too (those tags stay bad). Parses the OIDs.
TSnmpDevice snmp_prepare_device(Tsnmp_poll params);

// Registers the device's tags in order (comment: the OID), creates its polling thread (no line,
// port label Name_dev) and attaches the device; the preparation's notes go to log_service.txt.
// Returns the number of tags registered.
int32_t snmp_setup_device(int32_t dev_pos, const TSnmpDevice& dev);

// The requests of one cycle: one session, the tags in groups of Max_zap_in_packet, every tag
// published, each group's exchange counted for the device at dev_pos (none when -1). Ends early
// when stop turns true. Returns the number of GetRequests sent.
int32_t snmp_read_device(const TSnmpDevice& dev, const std::atomic<bool>* stop,
                         int32_t dev_pos = -1);

// One cycle over the thread's first device (snmp_read_device), ending with the pause of
// Interval * 1000 + 100 ms, also when the cycle fails.
void snmp_poll_device(int32_t dev_index, TPolling_dev_thread& th);

}  // namespace velmord
