// libFuzzer target over SNMP replies: the PDU of a GetResponse decoded by net-snmp, matched to
// requested OIDs and converted for every tag type, as the driver does with an agent's answer.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drivers/snmp/snmp_client.h"
#include "drivers/snmp/snmp_value.h"

using namespace velmord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        snmp_library_init();
        return true;
    }();
    (void)ready;
    std::vector<u_char> bytes(data, data + size);
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
    size_t len = bytes.size();
    if (snmp_pdu_parse(pdu, bytes.data(), &len) == 0) {
        // Ask for the reply's own names in reverse order, plus one it does not hold.
        std::vector<SnmpOid> names;
        for (netsnmp_variable_list* v = pdu->variables; v && names.size() < 64;
             v = v->next_variable)
            names.emplace_back(v->name, v->name + v->name_length);
        names.push_back(SnmpOid{1, 3, 6, 1, 4, 1, 53864, 99, 0});
        std::vector<const SnmpOid*> asked;
        for (auto it = names.rbegin(); it != names.rend(); ++it) asked.push_back(&*it);
        std::vector<SnmpReading> got = snmp_match_reply(*pdu, asked);
        if (got.size() != asked.size()) std::abort();
        for (const SnmpReading& r : got) {
            if (!std::isfinite(r.number)) std::abort();
            volatile int32_t i = snmp_round_int32(r.number);
            (void)i;
        }
    }
    snmp_free_pdu(pdu);
    return 0;
}
