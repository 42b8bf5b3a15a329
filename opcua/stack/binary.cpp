/*
 * Writes and reads the OPC UA binary forms of built-in types, plus a few NodeId and time helpers.
 * The encoder appends to one growing string, turning each Scalar alternative into the wire type
 * the caller asks for, even when the stored alternative differs, for example an int64_t written as
 * a Byte. The decoder walks a fixed buffer and throws DecodeError on truncated, malformed or
 * oversized input. Variant, DataValue, ExtensionObject and DiagnosticInfo take a DepthGuard, and
 * nested values reach one another through scalar(), so the depth limit covers the whole recursion.
 * All Variant arrays read by one Decoder draw on a single element budget.
 */
#include "binary.h"

#include <chrono>

namespace ua {

namespace {

// Returns the stored T, or the fallback when the Scalar holds another alternative. The result is a
// reference, so the fallback must outlive the expression that uses it.
template <typename T>
const T& get_or(const Scalar& s, const T& fallback) {
    if (auto* p = std::get_if<T>(&s)) return *p;
    return fallback;
}

// Numeric coercion for the encoder. A bool becomes 0 or 1, and a double is truncated toward zero.
// Any non-numeric alternative gives 0.
int64_t as_signed(const Scalar& s) {
    if (auto* p = std::get_if<int64_t>(&s)) return *p;
    if (auto* p = std::get_if<uint64_t>(&s)) return static_cast<int64_t>(*p);
    if (auto* p = std::get_if<bool>(&s)) return *p ? 1 : 0;
    if (auto* p = std::get_if<double>(&s)) return static_cast<int64_t>(*p);
    return 0;
}

// A negative int64_t keeps its two's-complement bits, so -1 written as a Byte comes out as 0xFF
// after the caller's narrowing cast.
uint64_t as_unsigned(const Scalar& s) {
    if (auto* p = std::get_if<uint64_t>(&s)) return *p;
    if (auto* p = std::get_if<int64_t>(&s)) return static_cast<uint64_t>(*p);
    if (auto* p = std::get_if<bool>(&s)) return *p ? 1 : 0;
    if (auto* p = std::get_if<double>(&s)) return static_cast<uint64_t>(*p);
    return 0;
}

// A bool is not converted here and gives 0.0.
double as_double(const Scalar& s) {
    if (auto* p = std::get_if<double>(&s)) return *p;
    if (auto* p = std::get_if<int64_t>(&s)) return static_cast<double>(*p);
    if (auto* p = std::get_if<uint64_t>(&s)) return static_cast<double>(*p);
    return 0.0;
}

// A fallback for get_or<std::string> that lives for the whole program, so the returned reference
// never dangles.
const std::string kEmpty;

}  // namespace

// ---------------------------------------------------------------- Encoder

void Encoder::node_id(const NodeId& id) {
    switch (id.kind) {
        case NodeId::Kind::Numeric:
            // Picks the smallest numeric form. ns=0;i=85 takes two bytes (00 55). ns=2;i=1000
            // takes four bytes (01 02 E8 03). ns=0;i=70000 needs the full form: 02, a u16
            // namespace and a u32 id.
            if (id.ns == 0 && id.numeric <= 0xFF) {
                byte(0x00);
                byte(static_cast<uint8_t>(id.numeric));
            } else if (id.ns <= 0xFF && id.numeric <= 0xFFFF) {
                byte(0x01);
                byte(static_cast<uint8_t>(id.ns));
                u16(static_cast<uint16_t>(id.numeric));
            } else {
                byte(0x02);
                u16(id.ns);
                u32(id.numeric);
            }
            break;
        case NodeId::Kind::String:
            byte(0x03);
            u16(id.ns);
            string(id.text);
            break;
        case NodeId::Kind::Guid: {
            byte(0x04);
            u16(id.ns);
            // The Guid bytes live in text. Resizing pads a short text with zero bytes and cuts a
            // long one, so exactly 16 bytes always follow.
            std::string g = id.text;
            g.resize(16);
            raw(g);
            break;
        }
        case NodeId::Kind::Opaque:
            byte(0x05);
            u16(id.ns);
            byte_string(id.text);
            break;
    }
}

void Encoder::expanded_node_id(const ExpandedNodeId& id) {
    // Remembers where the NodeId starts, because the expanded flags are ORed into that first
    // encoding byte after it is written.
    size_t at = buf_.size();
    node_id(id.node);
    uint8_t flags = 0;
    if (!id.namespace_uri.empty()) flags |= 0x80;
    if (id.server_index != 0) flags |= 0x40;
    buf_[at] = static_cast<char>(static_cast<uint8_t>(buf_[at]) | flags);
    if (flags & 0x80) string(id.namespace_uri);
    if (flags & 0x40) u32(id.server_index);
}

void Encoder::localized_text(const LocalizedText& t) {
    // Only the parts that are present are written. An empty LocalizedText is the single byte 00.
    uint8_t mask = (t.has_locale ? 0x01 : 0) | (t.has_text ? 0x02 : 0);
    byte(mask);
    if (mask & 0x01) string(t.locale);
    if (mask & 0x02) string(t.text);
}

void Encoder::extension_object(const ExtensionObject& e) {
    node_id(e.type_id);
    // With no body only the encoding byte 0 follows the type id. Otherwise the body goes out as a
    // length-prefixed string.
    if (e.encoding == ExtensionObject::Encoding::None) {
        byte(0);
        return;
    }
    byte(static_cast<uint8_t>(e.encoding));
    string(e.body);
}

void Encoder::scalar(Builtin t, const Scalar& s) {
    switch (t) {
        case Builtin::Null:
            break;
        case Builtin::Boolean:
            // True when the value is a true bool or any nonzero number. A string or other
            // non-numeric value gives false.
            boolean(get_or<bool>(s, false) || as_signed(s) != 0);
            break;
        case Builtin::SByte:
            byte(static_cast<uint8_t>(as_signed(s)));
            break;
        case Builtin::Byte:
            byte(static_cast<uint8_t>(as_unsigned(s)));
            break;
        case Builtin::Int16:
            i16(static_cast<int16_t>(as_signed(s)));
            break;
        case Builtin::UInt16:
            u16(static_cast<uint16_t>(as_unsigned(s)));
            break;
        case Builtin::Int32:
            i32(static_cast<int32_t>(as_signed(s)));
            break;
        case Builtin::UInt32:
            u32(static_cast<uint32_t>(as_unsigned(s)));
            break;
        case Builtin::Int64:
            i64(as_signed(s));
            break;
        case Builtin::UInt64:
            u64(as_unsigned(s));
            break;
        case Builtin::Float:
            f32(static_cast<float>(as_double(s)));
            break;
        case Builtin::Double:
            f64(as_double(s));
            break;
        case Builtin::String:
            string(get_or<std::string>(s, kEmpty));
            break;
        case Builtin::DateTime:
            // DateTime is carried as signed 100-nanosecond ticks in an integer alternative.
            i64(as_signed(s));
            break;
        case Builtin::Guid:
            guid(get_or<Guid>(s, Guid{}));
            break;
        case Builtin::ByteString:
        case Builtin::XmlElement:
            byte_string(get_or<std::string>(s, kEmpty));
            break;
        case Builtin::NodeId:
            node_id(get_or<NodeId>(s, NodeId{}));
            break;
        case Builtin::ExpandedNodeId:
            expanded_node_id(get_or<ExpandedNodeId>(s, ExpandedNodeId{}));
            break;
        case Builtin::StatusCode:
            u32(static_cast<uint32_t>(as_unsigned(s)));
            break;
        case Builtin::QualifiedName:
            qualified_name(get_or<QualifiedName>(s, QualifiedName{}));
            break;
        case Builtin::LocalizedText:
            localized_text(get_or<LocalizedText>(s, LocalizedText{}));
            break;
        case Builtin::ExtensionObject:
            extension_object(get_or<ExtensionObject>(s, ExtensionObject{}));
            break;
        case Builtin::DataValue: {
            auto* p = std::get_if<std::shared_ptr<DataValue>>(&s);
            // A missing or null shared pointer encodes a default DataValue, Variant or
            // DiagnosticInfo instead of failing.
            data_value(p && *p ? **p : DataValue{});
            break;
        }
        case Builtin::Variant: {
            auto* p = std::get_if<std::shared_ptr<Variant>>(&s);
            variant(p && *p ? **p : Variant{});
            break;
        }
        case Builtin::DiagnosticInfo: {
            auto* p = std::get_if<std::shared_ptr<DiagnosticInfo>>(&s);
            diagnostic_info(p && *p ? **p : DiagnosticInfo{});
            break;
        }
    }
}

void Encoder::variant(const Variant& v) {
    if (v.type == Builtin::Null) {
        byte(0);
        return;
    }
    // The low bits of the mask are the built-in type id. 0x80 marks an array and 0x40 marks array
    // dimensions, which are sent only for a non-empty dimension list.
    uint8_t mask = static_cast<uint8_t>(v.type);
    if (v.is_array) mask |= 0x80;
    if (v.is_array && !v.dimensions.empty()) mask |= 0x40;
    byte(mask);
    if (v.is_array) {
        array_length(v.values.size());
        for (const auto& s : v.values) scalar(v.type, s);
        if (mask & 0x40) {
            array_length(v.dimensions.size());
            for (int32_t d : v.dimensions) i32(d);
        }
    } else {
        // A scalar with no stored value still writes one element, built from a default Scalar, so
        // the type byte is always followed by a body.
        scalar(v.type, v.values.empty() ? Scalar{} : v.values.front());
    }
}

void Encoder::data_value(const DataValue& d) {
    uint8_t mask = 0;
    if (d.has_value) mask |= 0x01;
    // A Good status is never written. The decoder leaves has_status false when bit 0x02 is absent.
    if (d.has_status && d.status != status::Good) mask |= 0x02;
    if (d.has_source_timestamp) mask |= 0x04;
    if (d.has_server_timestamp) mask |= 0x08;
    // Picoseconds go out only when their timestamp is present and they are nonzero.
    if (d.has_source_timestamp && d.source_picoseconds) mask |= 0x10;
    if (d.has_server_timestamp && d.server_picoseconds) mask |= 0x20;
    byte(mask);
    if (mask & 0x01) variant(d.value);
    if (mask & 0x02) u32(d.status);
    // Wire order differs from bit order: source timestamp, source picoseconds, server timestamp,
    // server picoseconds. The decoder reads in the same order.
    if (mask & 0x04) i64(d.source_timestamp);
    if (mask & 0x10) u16(d.source_picoseconds);
    if (mask & 0x08) i64(d.server_timestamp);
    if (mask & 0x20) u16(d.server_picoseconds);
}

void Encoder::diagnostic_info(const DiagnosticInfo& d) {
    // The caller's 0x40 bit is dropped and rebuilt from whether inner is set, so the bit and the
    // pointer cannot disagree.
    uint8_t mask = d.mask & 0x3F;
    if (d.inner) mask |= 0x40;
    byte(mask);
    if (mask & 0x01) i32(d.symbolic_id);
    if (mask & 0x02) i32(d.namespace_uri);
    // The locale (0x08) is written before the localized text (0x04), the field order the decoder
    // mirrors.
    if (mask & 0x08) i32(d.locale);
    if (mask & 0x04) i32(d.localized_text);
    if (mask & 0x10) string(d.additional_info);
    if (mask & 0x20) u32(d.inner_status);
    if (mask & 0x40) diagnostic_info(*d.inner);
}

// ---------------------------------------------------------------- Decoder

std::string Decoder::string() {
    int32_t n = i32();
    // Length -1 is the null string and gives "". Any other negative length is malformed.
    if (n < 0) {
        if (n != -1) throw DecodeError(status::BadDecodingError, "negative length");
        return {};
    }
    if (n > kMaxStringLength)
        throw DecodeError(status::BadEncodingLimitsExceeded, "string too long");
    // Checks that n bytes remain before copying, so a length prefix larger than the buffer throws
    // instead of reading past the end.
    need(static_cast<size_t>(n));
    std::string s(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
}

Guid Decoder::guid() {
    need(16);
    Guid g;
    std::memcpy(g.bytes.data(), p_ + pos_, 16);
    pos_ += 16;
    return g;
}

size_t Decoder::array_length(size_t min_element_size) {
    int32_t n = i32();
    if (n == -1) return 0;
    if (n < 0) throw DecodeError(status::BadDecodingError, "negative array length");
    // Treats a size of 0 as 1 so the division below stays defined.
    if (min_element_size == 0) min_element_size = 1;
    // Division instead of multiplication avoids overflow. With 100 bytes left and 4-byte elements,
    // at most 25 elements pass.
    if (static_cast<size_t>(n) > remaining() / min_element_size)
        throw DecodeError(status::BadDecodingError, "array longer than message");
    return static_cast<size_t>(n);
}

namespace {
// The form byte selects the layout: 00 two-byte numeric, 01 four-byte numeric, 02 full numeric, 03
// string, 04 Guid, 05 opaque. Any other form throws.
NodeId decode_node_id_body(Decoder& d, uint8_t form) {
    NodeId id;
    switch (form) {
        case 0x00:
            id.numeric = d.byte();
            break;
        case 0x01:
            id.ns = d.byte();
            id.numeric = d.u16();
            break;
        case 0x02:
            id.ns = d.u16();
            id.numeric = d.u32();
            break;
        case 0x03:
            id.ns = d.u16();
            id.kind = NodeId::Kind::String;
            id.text = d.string();
            break;
        case 0x04: {
            id.ns = d.u16();
            id.kind = NodeId::Kind::Guid;
            Guid g = d.guid();
            // Stores the Guid as 16 raw bytes in text, matching what Encoder::node_id writes for
            // the Guid kind.
            id.text.assign(reinterpret_cast<const char*>(g.bytes.data()), 16);
            break;
        }
        case 0x05:
            id.ns = d.u16();
            id.kind = NodeId::Kind::Opaque;
            id.text = d.byte_string();
            break;
        default:
            throw DecodeError(status::BadDecodingError, "bad NodeId encoding");
    }
    return id;
}
}  // namespace

NodeId Decoder::node_id() {
    uint8_t form = byte();
    return decode_node_id_body(*this, form);
}

ExpandedNodeId Decoder::expanded_node_id() {
    uint8_t form = byte();
    ExpandedNodeId e;
    // Only the low six bits choose the NodeId form. 0x80 adds a namespace URI and 0x40 adds a
    // server index, read in that order after the body.
    e.node = decode_node_id_body(*this, form & 0x3F);
    if (form & 0x80) e.namespace_uri = string();
    if (form & 0x40) e.server_index = u32();
    return e;
}

QualifiedName Decoder::qualified_name() {
    QualifiedName q;
    q.ns = u16();
    q.name = string();
    return q;
}

LocalizedText Decoder::localized_text() {
    uint8_t mask = byte();
    LocalizedText t;
    if (mask & 0x01) {
        t.has_locale = true;
        t.locale = string();
    }
    if (mask & 0x02) {
        t.has_text = true;
        t.text = string();
    }
    return t;
}

ExtensionObject Decoder::extension_object() {
    // The body is kept as undecoded bytes, but the call still counts one level of nesting.
    DepthGuard guard(*this);
    ExtensionObject e;
    e.type_id = node_id();
    uint8_t enc = byte();
    if (enc == 0) return e;
    // Encoding 1 and encoding 2 are both read as a length-prefixed byte string. Other values
    // throw.
    if (enc != 1 && enc != 2)
        throw DecodeError(status::BadDecodingError, "bad ExtensionObject encoding");
    e.encoding = static_cast<ExtensionObject::Encoding>(enc);
    e.body = byte_string();
    return e;
}

Scalar Decoder::scalar(Builtin t) {
    switch (t) {
        case Builtin::Null:
            return std::monostate{};
        case Builtin::Boolean:
            return boolean();
        case Builtin::SByte:
            // Signed types widen to int64_t, unsigned ones and StatusCode widen to uint64_t, and
            // Float widens to double. These are the alternatives the encoder's coercions read
            // back.
            return int64_t{static_cast<int8_t>(byte())};
        case Builtin::Byte:
            return uint64_t{byte()};
        case Builtin::Int16:
            return int64_t{i16()};
        case Builtin::UInt16:
            return uint64_t{u16()};
        case Builtin::Int32:
            return int64_t{i32()};
        case Builtin::UInt32:
            return uint64_t{u32()};
        case Builtin::Int64:
            return i64();
        case Builtin::UInt64:
            return u64();
        case Builtin::Float:
            return double{f32()};
        case Builtin::Double:
            return f64();
        case Builtin::String:
        case Builtin::ByteString:
        case Builtin::XmlElement:
            // ByteString and XmlElement share the string reader, so a null ByteString comes back
            // as an empty string.
            return string();
        case Builtin::DateTime:
            return i64();
        case Builtin::Guid:
            return guid();
        case Builtin::NodeId:
            return node_id();
        case Builtin::ExpandedNodeId:
            return expanded_node_id();
        case Builtin::StatusCode:
            return uint64_t{u32()};
        case Builtin::QualifiedName:
            return qualified_name();
        case Builtin::LocalizedText:
            return localized_text();
        case Builtin::ExtensionObject:
            return extension_object();
        case Builtin::DataValue:
            return std::make_shared<DataValue>(data_value());
        case Builtin::Variant:
            return std::make_shared<Variant>(variant());
        case Builtin::DiagnosticInfo:
            return std::make_shared<DiagnosticInfo>(diagnostic_info());
    }
    // Reached only for a Builtin value outside the listed enumerators.
    throw DecodeError(status::BadDecodingError, "unknown built-in type");
}

Variant Decoder::variant() {
    DepthGuard guard(*this);
    uint8_t mask = byte();
    // Type ids occupy the low six bits. Anything above DiagnosticInfo is rejected before the cast
    // to Builtin.
    uint8_t type = mask & 0x3F;
    if (type > static_cast<uint8_t>(Builtin::DiagnosticInfo))
        throw DecodeError(status::BadDecodingError, "unknown Variant type");
    Variant v;
    v.type = static_cast<Builtin>(type);
    if (v.type == Builtin::Null) {
        // A Null Variant carries no body, so array or dimension flags on it mark a malformed
        // value.
        if (mask & 0xC0)
            throw DecodeError(status::BadDecodingError, "null Variant with array flags");
        return v;
    }
    if (mask & 0x80) {
        v.is_array = true;
        size_t n = array_length();
        // The budget is shared by every array this Decoder reads and is never restored. Two arrays
        // of 600 000 elements in one message therefore fail on the second.
        if (n > element_budget_)
            throw DecodeError(status::BadEncodingLimitsExceeded, "array too long");
        element_budget_ -= n;
        v.values.reserve(n);
        for (size_t i = 0; i < n; ++i) v.values.push_back(scalar(v.type));
        if (mask & 0x40) {
            // Each dimension is an Int32, so 4 bytes per entry bounds the count against the
            // remaining buffer.
            size_t nd = array_length(4);
            int64_t product = 1;
            for (size_t i = 0; i < nd; ++i) {
                int32_t dim = i32();
                if (dim < 0) throw DecodeError(status::BadDecodingError, "negative dimension");
                product *= dim;
                // The product is capped at size+1, which stops it from overflowing yet still fails
                // the match. With 5 values, dimensions 1000000 and 1000000 cap at 6 and throw.
                // Dimensions 3 and 4 with 12 values pass.
                if (product > static_cast<int64_t>(v.values.size()) + 1)
                    product = static_cast<int64_t>(v.values.size()) + 1;
                v.dimensions.push_back(dim);
            }
            // An empty dimension list leaves the product at 1, so it matches only a one-element
            // array.
            if (product != static_cast<int64_t>(v.values.size()))
                throw DecodeError(status::BadDecodingError, "dimensions do not match array");
        }
    } else {
        if (mask & 0x40) throw DecodeError(status::BadDecodingError, "dimensions on scalar");
        // A scalar Variant does not draw on the element budget.
        v.values.push_back(scalar(v.type));
    }
    return v;
}

DataValue Decoder::data_value() {
    DepthGuard guard(*this);
    uint8_t mask = byte();
    DataValue d;
    if (mask & 0x01) {
        d.has_value = true;
        d.value = variant();
    }
    if (mask & 0x02) {
        d.has_status = true;
        d.status = u32();
    }
    if (mask & 0x04) {
        d.has_source_timestamp = true;
        d.source_timestamp = i64();
    }
    // Picoseconds are read whenever their bit is set, even without the matching timestamp bit.
    if (mask & 0x10) d.source_picoseconds = u16();
    if (mask & 0x08) {
        d.has_server_timestamp = true;
        d.server_timestamp = i64();
    }
    if (mask & 0x20) d.server_picoseconds = u16();
    return d;
}

DiagnosticInfo Decoder::diagnostic_info() {
    DepthGuard guard(*this);
    DiagnosticInfo d;
    d.mask = byte();
    if (d.mask & 0x01) d.symbolic_id = i32();
    if (d.mask & 0x02) d.namespace_uri = i32();
    if (d.mask & 0x08) d.locale = i32();
    if (d.mask & 0x04) d.localized_text = i32();
    if (d.mask & 0x10) d.additional_info = string();
    if (d.mask & 0x20) d.inner_status = u32();
    if (d.mask & 0x40) d.inner = std::make_shared<DiagnosticInfo>(diagnostic_info());
    // Bit 0x40 is cleared after use, so from here on only inner tells whether a nested
    // DiagnosticInfo exists. This matches the encoder, which rebuilds that bit from inner.
    d.mask &= 0x3F;
    return d;
}

// ---------------------------------------------------------------- types helpers

std::string NodeId::to_string() const {
    // Namespace 0 is left out of the text, giving "i=85" but "ns=2;i=85". Guid and opaque ids
    // print a fixed placeholder.
    std::string out = ns ? "ns=" + std::to_string(ns) + ";" : "";
    switch (kind) {
        case Kind::Numeric:
            return out + "i=" + std::to_string(numeric);
        case Kind::String:
            return out + "s=" + text;
        case Kind::Guid:
            return out + "g=<guid>";
        case Kind::Opaque:
            return out + "b=<opaque>";
    }
    return out;
}

size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
    // Mixes namespace and kind, then folds in the numeric id or the text depending on the kind.
    // This stays consistent with equality on those same fields.
    size_t h = std::hash<uint32_t>()(id.ns) * 31 + static_cast<size_t>(id.kind);
    if (id.kind == NodeId::Kind::Numeric) return h * 1000003u ^ std::hash<uint32_t>()(id.numeric);
    return h * 1000003u ^ std::hash<std::string>()(id.text);
}

DateTime now_datetime() {
    using namespace std::chrono;
    // Converts the system clock to 100-nanosecond ticks, then shifts the Unix-based count by a
    // fixed offset into the DateTime epoch.
    auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return ticks + 116444736000000000LL;
}

}  // namespace ua
