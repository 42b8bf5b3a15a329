// Binary encoding of the built-in types: known byte strings both ways, and rejection of
// truncated or hostile input.
#include <gtest/gtest.h>

#include "binary.h"
#include "node_ids.h"

namespace ua {
namespace {

// Turns bytes into lowercase hex, high nibble first: the byte 0xfe becomes "fe" and the two bytes
// 0x00 0xff become "00ff", the form the expected strings use.
std::string hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One known encoding: encode writes the value, expected is the exact byte string in hex, and check
// decodes it back; a null check means the case is only encoded.
struct Case {
    const char* name;
    std::function<void(Encoder&)> encode;
    const char* expected;                 // hex
    std::function<void(Decoder&)> check;  // decodes and checks the value
};

// Built the same way for encoding and for comparison, so equality requires all sixteen raw bytes
// in text to come back in the same order.
NodeId guid_id() {
    NodeId id;
    id.ns = 2;
    id.kind = NodeId::Kind::Guid;
    id.text = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
    return id;
}

// Rebuilt on each call and read by both the byte test and the truncation test.
std::vector<Case> cases() {
    return {
        {"Boolean", [](Encoder& e) { e.boolean(true); }, "01",
         [](Decoder& d) { EXPECT_TRUE(d.boolean()); }},
        {"Int32", [](Encoder& e) { e.i32(-2); }, "feffffff",
         [](Decoder& d) { EXPECT_EQ(d.i32(), -2); }},
        {"UInt16", [](Encoder& e) { e.u16(0x1234); }, "3412",
         [](Decoder& d) { EXPECT_EQ(d.u16(), 0x1234); }},
        {"UInt64", [](Encoder& e) { e.u64(0x0102030405060708ULL); }, "0807060504030201",
         [](Decoder& d) { EXPECT_EQ(d.u64(), 0x0102030405060708ULL); }},
        {"Double", [](Encoder& e) { e.f64(1.0); }, "000000000000f03f",
         [](Decoder& d) { EXPECT_EQ(d.f64(), 1.0); }},
        {"Float", [](Encoder& e) { e.f32(-2.0f); }, "000000c0",
         [](Decoder& d) { EXPECT_EQ(d.f32(), -2.0f); }},
        {"String", [](Encoder& e) { e.string("abc"); }, "03000000616263",
         [](Decoder& d) { EXPECT_EQ(d.string(), "abc"); }},
        {"empty String", [](Encoder& e) { e.string(""); }, "00000000",
         [](Decoder& d) { EXPECT_EQ(d.string(), ""); }},
        {"null ByteString", [](Encoder& e) { e.byte_string(""); }, "ffffffff",
         [](Decoder& d) { EXPECT_EQ(d.byte_string(), ""); }},
        {"ByteString", [](Encoder& e) { e.byte_string(std::string("\x00\xff", 2)); },
         "0200000000ff",
         [](Decoder& d) { EXPECT_EQ(d.byte_string(), std::string("\x00\xff", 2)); }},
        {"DateTime", [](Encoder& e) { e.datetime(116444736000000000LL); }, "00803ed5deb19d01",
         [](Decoder& d) { EXPECT_EQ(d.datetime(), 116444736000000000LL); }},
        {"NodeId two-byte", [](Encoder& e) { e.node_id(NodeId(0, 85)); }, "0055",
         [](Decoder& d) { EXPECT_EQ(d.node_id(), NodeId(0, 85)); }},
        {"NodeId four-byte", [](Encoder& e) { e.node_id(NodeId(1, 811)); }, "01012b03",
         [](Decoder& d) { EXPECT_EQ(d.node_id(), NodeId(1, 811)); }},
        {"NodeId numeric", [](Encoder& e) { e.node_id(NodeId(0, 70000)); }, "02000070110100",
         [](Decoder& d) { EXPECT_EQ(d.node_id(), NodeId(0, 70000)); }},
        {"NodeId numeric ns 300", [](Encoder& e) { e.node_id(NodeId(300, 1)); }, "022c0101000000",
         [](Decoder& d) { EXPECT_EQ(d.node_id(), NodeId(300, 1)); }},
        {"NodeId string", [](Encoder& e) { e.node_id(NodeId::string_id(1, "ab")); },
         "0301000200000061 62",
         [](Decoder& d) { EXPECT_EQ(d.node_id(), NodeId::string_id(1, "ab")); }},
        {"NodeId guid", [](Encoder& e) { e.node_id(guid_id()); },
         "0402000102030405060708090a0b0c0d0e0f10",
         [](Decoder& d) { EXPECT_EQ(d.node_id(), guid_id()); }},
        {"NodeId opaque",
         [](Encoder& e) {
             // An Opaque NodeId set field by field: namespace, kind and its bytes in text.
             NodeId id;
             id.ns = 1;
             id.kind = NodeId::Kind::Opaque;
             id.text = "xy";
             e.node_id(id);
         },
         "050100020000007879",
         [](Decoder& d) {
             // Only kind and text are checked for the opaque id; ns is not compared.
             NodeId id = d.node_id();
             EXPECT_EQ(id.kind, NodeId::Kind::Opaque);
             EXPECT_EQ(id.text, "xy");
         }},
        {"ExpandedNodeId with URI and server",
         [](Encoder& e) {
             // All three parts of the ExpandedNodeId are set, so the encoding carries both the
             // namespace URI and the server index.
             e.expanded_node_id({NodeId(0, 5), "u", 2});
         },
         "c005010000007502000000",
         [](Decoder& d) {
             ExpandedNodeId x = d.expanded_node_id();
             EXPECT_EQ(x.node, NodeId(0, 5));
             EXPECT_EQ(x.namespace_uri, "u");
             EXPECT_EQ(x.server_index, 2u);
         }},
        {"QualifiedName",
         [](Encoder& e) {
             e.qualified_name({1, "N"});
         },
         "0100010000004e",
         [](Decoder& d) {
             EXPECT_EQ(d.qualified_name(), (QualifiedName{1, "N"}));
         }},
        {"LocalizedText text only", [](Encoder& e) { e.localized_text(LocalizedText("T")); },
         "020100000054", [](Decoder& d) { EXPECT_EQ(d.localized_text().text, "T"); }},
        {"LocalizedText empty", [](Encoder& e) { e.localized_text(LocalizedText()); }, "00",
         [](Decoder& d) { EXPECT_FALSE(d.localized_text().has_text); }},
        {"Variant Int32", [](Encoder& e) { e.variant(Variant::int32(5)); }, "0605000000",
         [](Decoder& d) {
             // An Int32 comes back held as int64_t in values, with type recording that it was
             // Int32.
             Variant v = d.variant();
             EXPECT_EQ(v.type, Builtin::Int32);
             EXPECT_EQ(std::get<int64_t>(v.values.at(0)), 5);
         }},
        {"Variant null", [](Encoder& e) { e.variant(Variant()); }, "00",
         [](Decoder& d) { EXPECT_TRUE(d.variant().empty()); }},
        {"Variant String array", [](Encoder& e) { e.variant(Variant::strings({"a"})); },
         "8c010000000100000061",
         [](Decoder& d) {
             // Even a one-element array must decode with is_array set, which keeps it apart from a
             // scalar String.
             Variant v = d.variant();
             EXPECT_TRUE(v.is_array);
             EXPECT_EQ(std::get<std::string>(v.values.at(0)), "a");
         }},
        {"Variant matrix",
         [](Encoder& e) {
             // Two Bytes given dimensions {1, 2}; with check null only the bytes are compared, and
             // the truncation test skips the case.
             Variant v = Variant::array(Builtin::Byte, {uint64_t{1}, uint64_t{2}});
             v.dimensions = {1, 2};
             e.variant(v);
         },
         "c3020000000102020000000100000002000000"
         "",
         nullptr},
        {"DataValue value+status+source",
         [](Encoder& e) {
             // A bad status and a source timestamp are set but no server timestamp, so the decoded
             // value must report has_server_timestamp false.
             DataValue dv = DataValue::of(Variant::boolean(true));
             dv.has_status = true;
             dv.status = 0x80000000;
             dv.has_source_timestamp = true;
             dv.source_timestamp = 1;
             e.data_value(dv);
         },
         "07010100000080"
         "0100000000000000",
         [](Decoder& d) {
             DataValue dv = d.data_value();
             EXPECT_TRUE(dv.has_value);
             EXPECT_EQ(dv.status, 0x80000000u);
             EXPECT_EQ(dv.source_timestamp, 1);
             EXPECT_FALSE(dv.has_server_timestamp);
         }},
        {"DataValue Good status omitted",
         [](Encoder& e) {
             // has_status is set while status keeps its default; the case expects the encoder to
             // leave that Good status out anyway.
             DataValue dv = DataValue::of(Variant::int32(1));
             dv.has_status = true;
             e.data_value(dv);
         },
         "010601000000", nullptr},
        {"ExtensionObject binary",
         [](Encoder& e) {
             // The body "xy" is carried as opaque bytes; the check compares the type id with the
             // number 811, so a change to id::DataChangeNotification shows up here.
             ExtensionObject eo;
             eo.type_id = NodeId(0, id::DataChangeNotification);
             eo.encoding = ExtensionObject::Encoding::Binary;
             eo.body = "xy";
             e.extension_object(eo);
         },
         "01002b0301020000007879",
         [](Decoder& d) {
             ExtensionObject eo = d.extension_object();
             EXPECT_EQ(eo.type_id, NodeId(0, 811));
             EXPECT_EQ(eo.body, "xy");
         }},
        {"ExtensionObject empty", [](Encoder& e) { e.null_extension_object(); }, "000000",
         [](Decoder& d) {
             // A null ExtensionObject must come back with encoding None, not as an empty Binary
             // body.
             EXPECT_EQ(d.extension_object().encoding, ExtensionObject::Encoding::None);
         }},
        {"DiagnosticInfo null", [](Encoder& e) { e.null_diagnostic_info(); }, "00",
         [](Decoder& d) { EXPECT_EQ(d.diagnostic_info().mask, 0); }},
    };
}

// Drops spaces so an expected string may be grouped for reading, as "61 62" in the string NodeId
// case.
std::string strip(const char* s) {
    std::string out;
    for (const char* p = s; *p; ++p)
        if (*p != ' ') out += *p;
    return out;
}

// For each case the exact bytes are checked, then decoded from that same buffer; at_end makes sure
// check read every byte and no more.
TEST(Encoding, KnownBytesBothWays) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Encoder e;
        c.encode(e);
        EXPECT_EQ(hex(e.buffer()), strip(c.expected));
        if (!c.check) continue;
        Decoder d(e.buffer());
        c.check(d);
        EXPECT_TRUE(d.at_end());
    }
}

// Every prefix shorter than the full encoding, from zero bytes up to one short, must throw
// DecodeError; an Int32's four bytes, for example, give prefixes of 0 to 3 bytes.
TEST(Encoding, EveryTruncationIsRejected) {
    for (const Case& c : cases()) {
        if (!c.check) continue;
        Encoder e;
        c.encode(e);
        const std::string& full = e.buffer();
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
            // The decoder is bounded to the first n bytes of full, so reading past n must fail
            // instead of seeing the rest.
            Decoder d(full.data(), n);
            EXPECT_THROW(c.check(d), DecodeError);
        }
    }
}

TEST(Encoding, HostileLengthsAndTypes) {
    // Each input must throw DecodeError; the bytes in hex go into the failure message to show
    // which one was accepted.
    auto rejects = [](const std::string& bytes, auto&& fn) {
        Decoder d(bytes);
        EXPECT_THROW(fn(d), DecodeError) << hex(bytes);
    };
    rejects(std::string("\xfe\xff\xff\xff", 4), [](Decoder& d) { d.string(); });    // -2
    rejects(std::string("\xff\xff\xff\x7f", 4), [](Decoder& d) { d.string(); });    // 2 GiB
    rejects(std::string("\x10\x00\x00\x00xx", 6), [](Decoder& d) { d.string(); });  // past end
    rejects(std::string("\x00\x00\x00\x10", 4),
            [](Decoder& d) { d.array_length(); });                     // huge array
    rejects(std::string("\x1e", 1), [](Decoder& d) { d.variant(); });  // type 30
    rejects(std::string("\x06", 1), [](Decoder& d) { d.node_id(); });  // bad NodeId form
    rejects(std::string("\x00\x00\x07", 3),
            [](Decoder& d) { d.extension_object(); });  // bad encoding
    rejects(std::string("\x46\x01\x00\x00\x00", 5),
            [](Decoder& d) { d.variant(); });  // dims on scalar
    rejects(std::string("\xc3\x02\x00\x00\x00\x01\x02\x01\x00\x00\x00\x05\x00\x00\x00", 15),
            [](Decoder& d) { d.variant(); });  // dimensions [5] for 2 elements
}

TEST(Encoding, ArrayElementsPerMessageAreLimited) {
    // Two million one-byte Booleans fit the bytes but not the element budget.
    Encoder e;
    // A header byte, a count of 2 Mi and then all 2 Mi one-byte elements: nothing is missing, so
    // the refusal must come from the element budget and carry BadEncodingLimitsExceeded.
    e.byte(0x81);
    e.i32(2 * 1024 * 1024);
    e.raw(std::string(2 * 1024 * 1024, '\x01'));
    Decoder d(e.buffer());
    try {
        // Accepting the array is reported as a failure; a DecodeError with another code fails the
        // code check below.
        d.variant();
        ADD_FAILURE() << "accepted";
    } catch (const DecodeError& err) {
        EXPECT_EQ(err.code, status::BadEncodingLimitsExceeded);
    }
}

TEST(Encoding, NestingDepthIsLimited) {
    // A Variant holding a Variant holding ... 100 deep.
    std::string bytes(100, '\x18');
    bytes += '\x00';
    Decoder d(bytes);
    // A hundred nested levels must be refused while ten decode, so the depth limit lies somewhere
    // between.
    EXPECT_THROW(d.variant(), DecodeError);
    // Within the limit it decodes.
    std::string shallow(10, '\x18');
    shallow += '\x00';
    Decoder ok(shallow);
    EXPECT_NO_THROW(ok.variant());
    // DiagnosticInfo chains are bounded too.
    std::string diag(100, '\x40');
    diag += '\x00';
    Decoder dd(diag);
    // A chain of a hundred DiagnosticInfos must be refused the same way.
    EXPECT_THROW(dd.diagnostic_info(), DecodeError);
}

}  // namespace
}  // namespace ua
