// Built-in OPC UA data types as plain C++ values.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "status.h"

namespace ua {

using DateTime = int64_t;  // 100 ns ticks since 1601-01-01 UTC

// Built-in type ids (also the Variant encoding mask values).
enum class Builtin : uint8_t {
    Null = 0,
    Boolean = 1,
    // SByte and the types after it take their numbers from their order after Boolean = 1, so SByte
    // is 2 and DiagnosticInfo is 25; inserting or moving a member shifts every mask value that
    // follows it.
    SByte,
    Byte,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float,
    Double,
    String,
    DateTime,
    Guid,
    ByteString,
    XmlElement,
    NodeId,
    ExpandedNodeId,
    StatusCode,
    QualifiedName,
    LocalizedText,
    ExtensionObject,
    DataValue,
    Variant,
    DiagnosticInfo,
};

// The defaulted equality compares all sixteen bytes in the order they are stored.
struct Guid {
    std::array<uint8_t, 16> bytes{};  // in wire order
    bool operator==(const Guid&) const = default;
};

// kind says which field holds the identifier: numeric for Numeric, and text for the other three
// kinds.
struct NodeId {
    enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
    uint16_t ns = 0;
    Kind kind = Kind::Numeric;
    uint32_t numeric = 0;
    std::string text;  // String and Opaque identifiers; Guid bytes (16) for Guid

    NodeId() = default;
    // kind keeps its default of Numeric, so this builds a numeric id.
    NodeId(uint16_t n, uint32_t v) : ns(n), numeric(v) {}
    static NodeId numeric_id(uint16_t n, uint32_t v) { return NodeId(n, v); }
    static NodeId string_id(uint16_t n, std::string s) {
        NodeId id;
        id.ns = n;
        id.kind = Kind::String;
        id.text = std::move(s);
        return id;
    }
    // Only a numeric id can be null under this test; a String, Guid or Opaque id never is,
    // whatever its namespace.
    bool is_null() const { return ns == 0 && kind == Kind::Numeric && numeric == 0; }
    bool is_ns0(uint32_t v) const { return ns == 0 && kind == Kind::Numeric && numeric == v; }
    // For a Numeric id the text is ignored, and for any other kind the numeric field is ignored,
    // so a leftover value in the unused field does not affect equality.
    bool operator==(const NodeId& o) const {
        return ns == o.ns && kind == o.kind &&
               (kind == Kind::Numeric ? numeric == o.numeric : text == o.text);
    }
    std::string to_string() const;
};

// A numeric node of namespace 0 (the standard's own nodes).
inline NodeId ns0(uint32_t v) {
    return NodeId(0, v);
}

struct NodeIdHash {
    size_t operator()(const NodeId& id) const noexcept;
};

// The defaulted equality compares node through NodeId's own operator==, then the URI and the
// server index.
struct ExpandedNodeId {
    NodeId node;
    std::string namespace_uri;  // empty when absent
    uint32_t server_index = 0;
    bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
    uint16_t ns = 0;
    std::string name;
    bool operator==(const QualifiedName&) const = default;
};

// The has_ flags record presence apart from the contents, and equality compares them too, so an
// empty text marked present differs from one that is absent.
struct LocalizedText {
    std::string locale;
    std::string text;
    bool has_locale = false;
    bool has_text = false;
    LocalizedText() = default;
    // Not explicit, so a std::string converts to a LocalizedText implicitly, with the text present
    // and the locale absent.
    LocalizedText(std::string t) : text(std::move(t)), has_text(true) {}
    bool operator==(const LocalizedText&) const = default;
};

// Body kept as bytes; known bodies are decoded by the services that expect them.
struct ExtensionObject {
    enum class Encoding : uint8_t { None = 0, Binary = 1, Xml = 2 };
    NodeId type_id;
    Encoding encoding = Encoding::None;
    std::string body;
    bool operator==(const ExtensionObject&) const = default;
};

// Scalar refers to these three types before they are defined, which is possible only because it
// holds them through shared_ptr; Variant in turn holds Scalars, so the recursion needs that
// indirection.
struct DiagnosticInfo;
struct DataValue;
struct Variant;

// Scalar storage: all signed integers and DateTime as int64, all unsigned ones and
// StatusCode as uint64, Float and Double as double, String/ByteString/XmlElement as string.
using Scalar = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Guid,
                            NodeId, ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject,
                            std::shared_ptr<DataValue>, std::shared_ptr<Variant>,
                            std::shared_ptr<DiagnosticInfo>>;

struct Variant {
    Builtin type = Builtin::Null;
    bool is_array = false;
    std::vector<Scalar> values;  // one element for a scalar
    std::vector<int32_t> dimensions;

    bool empty() const { return type == Builtin::Null; }

    // Takes any Scalar without checking that it matches t: the caller must follow the storage rule
    // above Scalar. is_array stays false.
    static Variant scalar(Builtin t, Scalar v) {
        Variant r;
        r.type = t;
        r.values.push_back(std::move(v));
        return r;
    }
    static Variant array(Builtin t, std::vector<Scalar> v) {
        Variant r;
        r.type = t;
        r.is_array = true;
        r.values = std::move(v);
        return r;
    }
    static Variant boolean(bool b) { return scalar(Builtin::Boolean, b); }
    // Widened to int64 by the storage rule; for example, int32(-5) stores int64_t -5 under type
    // Int32.
    static Variant int32(int32_t v) { return scalar(Builtin::Int32, int64_t{v}); }
    static Variant uint32(uint32_t v) { return scalar(Builtin::UInt32, uint64_t{v}); }
    static Variant uint16(uint16_t v) { return scalar(Builtin::UInt16, uint64_t{v}); }
    static Variant byte(uint8_t v) { return scalar(Builtin::Byte, uint64_t{v}); }
    static Variant uint64(uint64_t v) { return scalar(Builtin::UInt64, v); }
    static Variant dbl(double v) { return scalar(Builtin::Double, v); }
    static Variant string(std::string s) { return scalar(Builtin::String, std::move(s)); }
    static Variant datetime(DateTime t) { return scalar(Builtin::DateTime, int64_t{t}); }
    static Variant node_id(NodeId id) { return scalar(Builtin::NodeId, std::move(id)); }
    static Variant localized(LocalizedText t) {
        return scalar(Builtin::LocalizedText, std::move(t));
    }
    static Variant qualified(QualifiedName q) {
        return scalar(Builtin::QualifiedName, std::move(q));
    }
    static Variant extension(ExtensionObject e) {
        return scalar(Builtin::ExtensionObject, std::move(e));
    }
    // Each string becomes Scalar's string alternative. An empty vector gives a String array with
    // no elements, and that Variant is not empty().
    static Variant strings(const std::vector<std::string>& v) {
        std::vector<Scalar> s(v.begin(), v.end());
        return array(Builtin::String, std::move(s));
    }
};

// Each has_ flag marks whether its field counts. The status defaults to Good, but has_status is
// false until a factory or the caller sets it.
struct DataValue {
    Variant value;
    StatusCode status = status::Good;
    DateTime source_timestamp = 0;
    DateTime server_timestamp = 0;
    uint16_t source_picoseconds = 0;
    uint16_t server_picoseconds = 0;
    bool has_value = false;
    bool has_status = false;
    bool has_source_timestamp = false;
    bool has_server_timestamp = false;

    // Only the value is marked present; the status stays Good and is not marked present.
    static DataValue of(Variant v) {
        DataValue d;
        d.value = std::move(v);
        d.has_value = true;
        return d;
    }
    // has_value stays false, so the value is a Null Variant.
    static DataValue bad(StatusCode s) {
        DataValue d;
        d.status = s;
        d.has_status = true;
        return d;
    }
};

struct DiagnosticInfo {
    int32_t symbolic_id = -1, namespace_uri = -1, locale = -1, localized_text = -1;
    std::string additional_info;
    StatusCode inner_status = 0;
    std::shared_ptr<DiagnosticInfo> inner;
    uint8_t mask = 0;
};

// Current time as OPC UA DateTime.
DateTime now_datetime();

}  // namespace ua
