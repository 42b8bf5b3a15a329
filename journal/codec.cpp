#include "journal/codec.h"

#include <cmath>
#include <cstring>

namespace velmord::journal {

namespace {

constexpr uint8_t kKindMask = 0x07;
constexpr uint8_t kGood = 0x08;
constexpr uint8_t kSeqJump = 0x10;
constexpr int kFormShift = 5;    // 3 bits of value form
constexpr uint8_t kNoValue = 7;  // form: no value (bad, never good before)
// Double forms: 0 raw 8 bytes, 1..6 integer scaled by 10^(form-1).
constexpr double kScale[6] = {1, 10, 100, 1000, 10000, 100000};

void put_varint(std::string& out, uint64_t v) {
    char buf[10];
    int n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out.append(buf, static_cast<size_t>(n));
}

uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// The smallest decimal scale at which d is an exact integer that a double holds exactly.
int double_form(double d, int64_t& scaled) {
    if (!std::isfinite(d)) return 0;
    for (int f = 0; f < 6; ++f) {
        double s = d * kScale[f];
        if (!(std::fabs(s) < 9007199254740992.0)) return 0;
        double r = std::nearbyint(s);
        // Exact round trip, and not -0.0 (which would come back as +0.0).
        if (r / kScale[f] == d && !(d == 0 && std::signbit(d))) {
            scaled = static_cast<int64_t>(r);
            return f + 1;
        }
    }
    return 0;
}

}  // namespace

void encode_change(std::string& out, CodecState& st, const Change& c, bool has_value,
                   bool with_tag) {
    uint8_t kind = static_cast<uint8_t>(c.kind) & kKindMask;
    uint8_t form = 0;
    int64_t scaled = 0;
    if (!has_value) {
        form = kNoValue;
    } else if (c.kind == ValueKind::Boolean) {
        form = c.number != 0 ? 1 : 0;
    } else if (c.kind == ValueKind::Double) {
        form = static_cast<uint8_t>(double_form(c.number, scaled));
    }
    bool jump = c.seq != st.seq + 1;
    out.push_back(static_cast<char>(kind | (c.good ? kGood : 0) | (jump ? kSeqJump : 0) |
                                    (form << kFormShift)));
    if (jump) put_varint(out, c.seq - st.seq);
    if (with_tag) put_varint(out, c.tag_id);
    put_varint(out, zigzag(c.time_ms - st.time));
    st.seq = c.seq;
    st.time = c.time_ms;
    if (form == kNoValue) return;
    switch (c.kind) {
        case ValueKind::Boolean:
            break;
        case ValueKind::Int32:
            put_varint(out, zigzag(static_cast<int64_t>(c.number)));
            break;
        case ValueKind::UInt32:
            put_varint(out, static_cast<uint64_t>(c.number));
            break;
        case ValueKind::UInt64:
            put_varint(out, c.u64);
            break;
        case ValueKind::Double:
            if (form == 0) {
                uint64_t bits;
                std::memcpy(&bits, &c.number, 8);
                for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
            } else {
                put_varint(out, zigzag(scaled));
            }
            break;
        case ValueKind::Text:
            put_varint(out, c.text.size());
            out.append(c.text);
            break;
    }
}

bool Decoder::varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p_ == end_) return false;
        uint8_t b = *p_++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

bool Decoder::next(Change& c, bool* has_value) {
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

bool decode_all(std::string_view data, CodecState start, bool with_tag, std::vector<Change>& out) {
    Decoder d(data, start, with_tag);
    Change c;
    while (d.next(c)) out.push_back(c);
    return !d.failed();
}

}  // namespace velmord::journal
