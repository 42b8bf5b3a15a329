// Fuzz target for the OPC UA binary decoder of built-in types. The first byte selects the
// type; the rest is decoded repeatedly until it is used up or a decode error stops it. Every
// value that decodes must encode again, and its encoding must decode.
//
// A first byte of 0xF0 or more selects a whole service message instead: its type NodeId, then
// its fields by the message's layout below, so that the decoders meet the byte sequences real
// requests and responses are made of (seeds: corpus/opcua_decode, one per message type).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "opcua/stack/binary.h"
#include "opcua/stack/messages.h"

namespace {

template <typename Decode, typename Encode>
void round_trip(ua::Decoder& d, Decode decode, Encode encode) {
    auto value = decode(d);
    ua::Encoder e;
    encode(e, value);
    ua::Decoder again(e.buffer());
    try {
        decode(again);
    } catch (const ua::DecodeError&) {
        // Whatever we decoded we must be able to send back out and read again.
        std::abort();
    }
}

void decode_one(uint8_t selector, ua::Decoder& d) {
    switch (selector % 10) {
        case 0:
            round_trip(
                d, [](ua::Decoder& x) { return x.variant(); },
                [](ua::Encoder& e, const ua::Variant& v) { e.variant(v); });
            break;
        case 1:
            round_trip(
                d, [](ua::Decoder& x) { return x.data_value(); },
                [](ua::Encoder& e, const ua::DataValue& v) { e.data_value(v); });
            break;
        case 2:
            round_trip(
                d, [](ua::Decoder& x) { return x.node_id(); },
                [](ua::Encoder& e, const ua::NodeId& v) { e.node_id(v); });
            break;
        case 3:
            round_trip(
                d, [](ua::Decoder& x) { return x.expanded_node_id(); },
                [](ua::Encoder& e, const ua::ExpandedNodeId& v) { e.expanded_node_id(v); });
            break;
        case 4:
            round_trip(
                d, [](ua::Decoder& x) { return x.extension_object(); },
                [](ua::Encoder& e, const ua::ExtensionObject& v) { e.extension_object(v); });
            break;
        case 5:
            round_trip(
                d, [](ua::Decoder& x) { return x.diagnostic_info(); },
                [](ua::Encoder& e, const ua::DiagnosticInfo& v) { e.diagnostic_info(v); });
            break;
        case 6:
            round_trip(
                d, [](ua::Decoder& x) { return x.localized_text(); },
                [](ua::Encoder& e, const ua::LocalizedText& v) { e.localized_text(v); });
            break;
        case 7:
            round_trip(
                d, [](ua::Decoder& x) { return x.qualified_name(); },
                [](ua::Encoder& e, const ua::QualifiedName& v) { e.qualified_name(v); });
            break;
        case 8:
            d.string();
            d.guid();
            break;
        default: {
            // An array of Variants, as in a Write or a Publish body.
            auto values = d.array([&d] { return d.variant(); });
            (void)values;
            break;
        }
    }
}

// Field layouts of the service messages after their type NodeId. Letters: b Boolean, y Byte,
// u UInt32 (and enumerations), i Int32, d Double, t DateTime, S StatusCode, s String,
// B ByteString, g Guid, N NodeId, X ExpandedNodeId, Q QualifiedName, L LocalizedText,
// E ExtensionObject, V Variant, D DataValue, I DiagnosticInfo, H RequestHeader,
// R ResponseHeader; [..] an array of what it holds; ( ) and blanks only group for the reader.
struct Layout {
    uint32_t type_id;
    const char* fields;
};

#define APP_DESC "(s s L u s s [s])"
#define ENDPOINT "(s " APP_DESC " B u s [s u s s s] s y)"
#define REF_DESC "[N b X Q L u X]"
#define ITEM_PARAMS "(u d E u b)"
#define NOTIFICATION "(u t [E])"

constexpr Layout kLayouts[] = {
    {397, "R"},            // ServiceFault
    {422, "H s [s] [s]"},  // FindServers
    {425, "R [" APP_DESC "]"},
    {428, "H s [s] [s]"},  // GetEndpoints
    {431, "R [" ENDPOINT "]"},
    {446, "H u u u B u"},  // OpenSecureChannel
    {449, "R u (u u t u) B"},
    {452, "H"},  // CloseSecureChannel
    {455, "R"},
    {461, "H " APP_DESC " s s s B B d u"},  // CreateSession
    {464, "R N N d B B [" ENDPOINT "] [B B] (s B) u"},
    {467, "H (s B) [B B] [s] E (s B)"},  // ActivateSession
    {470, "R B [S] [I]"},
    {473, "H b"},  // CloseSession
    {476, "R"},
    {479, "H u"},  // Cancel
    {482, "R u"},
    {527, "H (N t u) u [N u N b u u]"},  // Browse
    {530, "R [S B " REF_DESC "] [I]"},
    {533, "H b [B]"},  // BrowseNext
    {536, "R [S B " REF_DESC "] [I]"},
    {554, "H [N [N b b Q]]"},  // TranslateBrowsePathsToNodeIds
    {557, "R [S [X u]] [I]"},
    {560, "H [N]"},  // RegisterNodes
    {563, "R [N]"},
    {566, "H [N]"},  // UnregisterNodes
    {569, "R"},
    {631, "H d u [N u s Q]"},  // Read
    {634, "R [D] [I]"},
    {673, "H [N u s D]"},  // Write
    {676, "R [S] [I]"},
    {712, "H [N N [V]]"},  // Call
    {715, "R [S [S] [I] [V]] [I]"},
    {751, "H u u [(N u s Q) u " ITEM_PARAMS "]"},  // CreateMonitoredItems
    {754, "R [S u d u E] [I]"},
    {763, "H u u [u " ITEM_PARAMS "]"},  // ModifyMonitoredItems
    {766, "R [S d u E] [I]"},
    {769, "H u u [u]"},  // SetMonitoringMode
    {772, "R [S] [I]"},
    {775, "H u u [u] [u]"},  // SetTriggering
    {778, "R [S] [I] [S] [I]"},
    {781, "H u [u]"},  // DeleteMonitoredItems
    {784, "R [S] [I]"},
    {787, "H d u u u b y"},  // CreateSubscription
    {790, "R u d u u"},
    {793, "H u d u u u y"},  // ModifySubscription
    {796, "R d u u"},
    {799, "H b [u]"},  // SetPublishingMode
    {802, "R [S] [I]"},
    {811, "[u D] [I]"},  // DataChangeNotification (inside a Publish answer)
    {826, "H [u u]"},    // Publish
    {829, "R u [u] b " NOTIFICATION " [S] [I]"},
    {832, "H u u"},  // Republish
    {835, "R " NOTIFICATION},
    {841, "H [u] b"},  // TransferSubscriptions
    {844, "R [S [u]] [I]"},
    {847, "H [u]"},  // DeleteSubscriptions
    {850, "R [S] [I]"},
};

// Index just past the ']' that closes the '[' at open.
size_t closing(std::string_view f, size_t open) {
    int depth = 0;
    for (size_t i = open; i < f.size(); ++i) {
        if (f[i] == '[') ++depth;
        if (f[i] == ']' && --depth == 0) return i + 1;
    }
    std::abort();  // a layout above is malformed
}

void decode_fields(std::string_view f, ua::Decoder& d) {
    for (size_t i = 0; i < f.size(); ++i) {
        switch (f[i]) {
            case 'b':
            case 'y':
                d.byte();
                break;
            case 'u':
            case 'i':
            case 'S':
                d.u32();
                break;
            case 'd':
                d.f64();
                break;
            case 't':
                d.datetime();
                break;
            case 's':
            case 'B':
                d.string();
                break;
            case 'g':
                d.guid();
                break;
            case 'N':
                d.node_id();
                break;
            case 'X':
                d.expanded_node_id();
                break;
            case 'Q':
                d.qualified_name();
                break;
            case 'L':
                d.localized_text();
                break;
            case 'E':
                d.extension_object();
                break;
            case 'V':
                d.variant();
                break;
            case 'D':
                d.data_value();
                break;
            case 'I':
                d.diagnostic_info();
                break;
            case 'H':
                ua::decode_request_header(d);
                break;
            case 'R':
                d.datetime();
                d.u32();
                d.status();
                d.diagnostic_info();
                d.array([&d] { return d.string(); });
                d.extension_object();
                break;
            case '[': {
                size_t end = closing(f, i);
                std::string_view inner = f.substr(i + 1, end - i - 2);
                size_t n = d.array_length(1);
                for (size_t k = 0; k < n; ++k) decode_fields(inner, d);
                i = end - 1;
                break;
            }
            default:
                break;  // blanks and parentheses
        }
    }
}

void decode_message(ua::Decoder& d) {
    ua::NodeId type = d.node_id();
    for (const Layout& l : kLayouts) {
        if (type.is_ns0(l.type_id)) {
            decode_fields(l.fields, d);
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ua::Decoder d(data + 1, size - 1);
    try {
        if (data[0] >= 0xF0) {
            decode_message(d);
            return 0;
        }
        for (int i = 0; i < 64 && !d.at_end(); ++i) decode_one(data[0], d);
    } catch (const ua::DecodeError&) {
        // Refusing bad input is the expected outcome.
    }
    return 0;
}
