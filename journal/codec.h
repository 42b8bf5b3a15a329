#pragma once
// Compact encoding of changes inside the store's rows.
//
// A log chunk holds the changes of one flush in seq order, each with its tag id. A series block
// holds consecutive changes of one tag. Both code each change as a header byte (kind, quality,
// value form, whether the seq does not follow on), the seq step when it does not, the tag id (log
// only), the time step from the previous change (zigzag) and the value: Booleans in the header,
// integers as varints, doubles as scaled integers when they have at most five decimals (meter
// readings do) and as their 8 bytes otherwise, text as length and bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

namespace velmord::journal {

struct CodecState {
    uint64_t seq = 0;  // seq of the previous change (first change: base seq - 1)
    int64_t time = 0;  // time of the previous change (first change: base time)
};

// `has_value` false: a bad change of a tag that never had a good value.
void encode_change(std::string& out, CodecState& st, const Change& c, bool has_value,
                   bool with_tag);

namespace codec_detail {
constexpr uint8_t kKindMask = 0x07;
constexpr uint8_t kGood = 0x08;
constexpr uint8_t kSeqJump = 0x10;
constexpr int kFormShift = 5;    // 3 bits of value form
constexpr uint8_t kNoValue = 7;  // form: no value (bad, never good before)
// Double forms: 0 raw 8 bytes, 1..6 integer scaled by 10^(form-1).
constexpr double kScale[6] = {1, 10, 100, 1000, 10000, 100000};
inline int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}
}  // namespace codec_detail

class Decoder {
  public:
    Decoder(std::string_view data, CodecState start, bool with_tag)
        : p_(reinterpret_cast<const uint8_t*>(data.data())),
          end_(p_ + data.size()),
          st_(start),
          with_tag_(with_tag) {}
    // Next change into `c` (tag_id left as is for series blocks); false at the end or on
    // malformed data (then failed() is true).
    [[gnu::always_inline]] inline bool next(Change& c, bool* has_value = nullptr);
    bool failed() const { return failed_; }
    bool at_end() const { return p_ == end_; }

  private:
    // Most varints of a block (time steps, small values) take one byte.
    [[gnu::always_inline]] bool varint(uint64_t& v) {
        if (p_ != end_ && *p_ < 0x80) {
            v = *p_++;
            return true;
        }
        return varint_long(v);
    }
    bool varint_long(uint64_t& v);
    const uint8_t* p_;
    const uint8_t* end_;
    CodecState st_;
    bool with_tag_;
    bool failed_ = false;
};

// Decoding is inline: range reads decode every change of a range in one loop.
inline bool Decoder::varint_long(uint64_t& v) {
    v = 0;
    if (end_ - p_ >= 10) {
        // Room for the longest: no end check per byte.
        const uint8_t* p = p_;
        for (int i = 0, shift = 0; i < 10; ++i, shift += 7) {
            const uint8_t b = p[i];
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                p_ = p + i + 1;
                return true;
            }
        }
        return false;
    }
    for (int shift = 0; shift < 64; shift += 7) {
        if (p_ == end_) return false;
        uint8_t b = *p_++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

inline bool Decoder::next(Change& c, bool* has_value) {
    using namespace codec_detail;
    if (failed_ || p_ == end_) return false;
    auto fail = [&] {
        failed_ = true;
        return false;
    };
    uint8_t h = *p_++;
    uint8_t kind = h & kKindMask;
    uint8_t form = static_cast<uint8_t>(h >> kFormShift);
    if (kind > static_cast<uint8_t>(ValueKind::Text)) return fail();
    c.kind = static_cast<ValueKind>(kind);
    c.good = (h & kGood) != 0;
    uint64_t step = 1;
    if ((h & kSeqJump) != 0 && (!varint(step) || step == 0)) return fail();
    c.seq = st_.seq + step;
    if (with_tag_) {
        uint64_t tag = 0;
        if (!varint(tag) || tag > UINT32_MAX) return fail();
        c.tag_id = static_cast<uint32_t>(tag);
    }
    uint64_t dt = 0;
    if (!varint(dt)) return fail();
    c.time_ms =
        static_cast<int64_t>(static_cast<uint64_t>(st_.time) + static_cast<uint64_t>(unzigzag(dt)));
    st_.seq = c.seq;
    st_.time = c.time_ms;
    c.number = 0;
    c.u64 = 0;
    c.text.clear();
    if (has_value) *has_value = form != kNoValue;
    if (form == kNoValue) return true;
    uint64_t v = 0;
    switch (c.kind) {
        case ValueKind::Boolean:
            if (form > 1) return fail();
            c.number = form;
            break;
        case ValueKind::Int32:
            if (!varint(v)) return fail();
            c.number = static_cast<double>(unzigzag(v));
            break;
        case ValueKind::UInt32:
            if (!varint(v)) return fail();
            c.number = static_cast<double>(v);
            break;
        case ValueKind::UInt64:
            if (!varint(v)) return fail();
            c.u64 = v;
            c.number = static_cast<double>(v);
            break;
        case ValueKind::Double:
            if (form == 0) {
                if (end_ - p_ < 8) return fail();
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p_[i]) << (8 * i);
                p_ += 8;
                std::memcpy(&c.number, &bits, 8);
            } else {
                if (form > 6 || !varint(v)) return fail();
                c.number = static_cast<double>(unzigzag(v)) / kScale[form - 1];
            }
            break;
        case ValueKind::Text:
            if (!varint(v) || v > static_cast<uint64_t>(end_ - p_)) return fail();
            c.text.assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(v));
            p_ += v;
            break;
    }
    return true;
}

// Decodes a whole blob; false when it is malformed (what decoded so far is kept).
bool decode_all(std::string_view data, CodecState start, bool with_tag, std::vector<Change>& out);

}  // namespace velmord::journal
