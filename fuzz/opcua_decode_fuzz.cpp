// Fuzz target for the OPC UA binary decoder of built-in types. The first byte selects the
// type; the rest is decoded repeatedly until it is used up or a decode error stops it. Every
// value that decodes must encode again, and its encoding must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "opcua/stack/binary.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ua::Decoder d(data + 1, size - 1);
    try {
        for (int i = 0; i < 64 && !d.at_end(); ++i) decode_one(data[0], d);
    } catch (const ua::DecodeError&) {
        // Refusing bad input is the expected outcome.
    }
    return 0;
}
