// OPC UA binary encoding (little-endian) of built-in types. The decoder never reads past
// its buffer and limits nesting of Variant, DataValue, ExtensionObject and DiagnosticInfo.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"

namespace ua {

struct DecodeError : std::runtime_error {
    StatusCode code;
    explicit DecodeError(StatusCode c = status::BadDecodingError, const char* what = "decode error")
        : std::runtime_error(what), code(c) {}
};

constexpr int kMaxNestingDepth = 32;
constexpr int32_t kMaxStringLength = 16 * 1024 * 1024;
// Variant array elements one message may hold in all: every element becomes a C++ value
// many times larger than its wire form, so the bytes alone are no bound on memory.
constexpr size_t kMaxArrayElements = 1024 * 1024;

class Encoder {
  public:
    std::string& buffer() { return buf_; }
    std::string take() { return std::move(buf_); }
    size_t size() const { return buf_.size(); }

    void boolean(bool v) { byte(v ? 1 : 0); }
    void byte(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
    void u16(uint16_t v) { raw_le(v); }
    void i16(int16_t v) { raw_le(static_cast<uint16_t>(v)); }
    void u32(uint32_t v) { raw_le(v); }
    void i32(int32_t v) { raw_le(static_cast<uint32_t>(v)); }
    void u64(uint64_t v) { raw_le(v); }
    void i64(int64_t v) { raw_le(static_cast<uint64_t>(v)); }
    void f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        raw_le(u);
    }
    void f64(double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        raw_le(u);
    }
    void datetime(DateTime t) { i64(t); }
    void status(StatusCode s) { u32(s); }
    void string(std::string_view s) {
        i32(static_cast<int32_t>(s.size()));
        buf_.append(s.data(), s.size());
    }
    // Empty byte strings go out as null (-1), the form every stack expects for absent
    // nonces, certificates and continuation points.
    void byte_string(std::string_view s) {
        if (s.empty()) {
            i32(-1);
            return;
        }
        string(s);
    }
    void null_string() { i32(-1); }
    void guid(const Guid& g) { buf_.append(reinterpret_cast<const char*>(g.bytes.data()), 16); }
    void node_id(const NodeId& id);
    void expanded_node_id(const ExpandedNodeId& id);
    void qualified_name(const QualifiedName& q) {
        u16(q.ns);
        string(q.name);
    }
    void localized_text(const LocalizedText& t);
    void extension_object(const ExtensionObject& e);
    void variant(const Variant& v);
    void data_value(const DataValue& d);
    void diagnostic_info(const DiagnosticInfo& d);
    void null_diagnostic_info() { byte(0); }
    void scalar(Builtin t, const Scalar& s);
    void array_length(size_t n) { i32(static_cast<int32_t>(n)); }
    void null_extension_object() {
        byte(0);  // two-byte NodeId 0
        byte(0);
        byte(0);  // no body
    }
    void raw(std::string_view s) { buf_.append(s.data(), s.size()); }
    void patch_u32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }

  private:
    template <typename T>
    void raw_le(T v) {
        // Assembled first and appended at once: one size check instead of one per byte.
        char bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        buf_.append(bytes, sizeof(T));
    }
    std::string buf_;
};

class Decoder {
  public:
    Decoder(const void* data, size_t len) : p_(static_cast<const uint8_t*>(data)), len_(len) {}
    explicit Decoder(std::string_view s) : Decoder(s.data(), s.size()) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return len_ - pos_; }
    bool at_end() const { return pos_ == len_; }
    void skip(size_t n) {
        need(n);
        pos_ += n;
    }
    std::string_view rest() const {
        return std::string_view(reinterpret_cast<const char*>(p_) + pos_, len_ - pos_);
    }

    bool boolean() { return byte() != 0; }
    uint8_t byte() {
        need(1);
        return p_[pos_++];
    }
    uint16_t u16() { return raw_le<uint16_t>(); }
    int16_t i16() { return static_cast<int16_t>(raw_le<uint16_t>()); }
    uint32_t u32() { return raw_le<uint32_t>(); }
    int32_t i32() { return static_cast<int32_t>(raw_le<uint32_t>()); }
    uint64_t u64() { return raw_le<uint64_t>(); }
    int64_t i64() { return static_cast<int64_t>(raw_le<uint64_t>()); }
    float f32() {
        uint32_t u = u32();
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    double f64() {
        uint64_t u = u64();
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    DateTime datetime() { return i64(); }
    StatusCode status() { return u32(); }
    std::string string();  // null and empty both give ""
    std::string byte_string() { return string(); }
    Guid guid();
    NodeId node_id();
    ExpandedNodeId expanded_node_id();
    QualifiedName qualified_name();
    LocalizedText localized_text();
    ExtensionObject extension_object();
    Variant variant();
    DataValue data_value();
    DiagnosticInfo diagnostic_info();
    Scalar scalar(Builtin t);
    // Array length: -1 (null) gives 0. Rejects lengths that cannot fit the rest of the buffer
    // (every encoded element takes at least min_element_size bytes).
    size_t array_length(size_t min_element_size = 1);

    template <typename F>
    auto array(F&& element, size_t min_element_size = 1) {
        size_t n = array_length(min_element_size);
        std::vector<decltype(element())> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) out.push_back(element());
        return out;
    }

  private:
    void need(size_t n) const {
        if (n > len_ - pos_) throw DecodeError(status::BadDecodingError, "truncated");
    }
    template <typename T>
    T raw_le() {
        need(sizeof(T));
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<T>(static_cast<T>(p_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        return v;
    }
    struct DepthGuard {
        Decoder& d;
        explicit DepthGuard(Decoder& dec) : d(dec) {
            if (++d.depth_ > kMaxNestingDepth)
                throw DecodeError(status::BadEncodingLimitsExceeded, "nesting");
        }
        ~DepthGuard() { --d.depth_; }
    };
    const uint8_t* p_;
    size_t len_;
    size_t pos_ = 0;
    int depth_ = 0;
    size_t element_budget_ = kMaxArrayElements;
};

}  // namespace ua
