/*
 * Writes one change at a time as a header byte followed by varint fields relative to the previous
 * change held in CodecState; whole blobs are read back with the inline Decoder. encode_change and
 * Decoder::next must move CodecState the same way: both set seq and time from each change before
 * its value. A blob therefore decodes only from the same start state it was encoded with.
 */
#include "journal/codec.h"

#include <cmath>
#include <cstring>

namespace velmord::journal {

namespace {

using namespace codec_detail;

// Seven bits per byte, lowest first, with the high bit set on every byte but the last, so 300
// becomes 0xAC 0x02. Ten bytes cover 64 bits.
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

// Interleaves signs so that small magnitudes stay small: 0 becomes 0, -1 becomes 1, 1 becomes 2
// and -2 becomes 3.
uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// The smallest decimal scale at which d is an exact integer that a double holds exactly.
int double_form(double d, int64_t& scaled) {
    if (!std::isfinite(d)) return 0;
    // Tries scales 10^0 to 10^5 and returns form 1 to 6. For example, 12.34 fails at scales 1 and
    // 10, then gives 1234 at scale 100 and returns 3. nearbyint absorbs rounding in the product,
    // and dividing back rejects any value the integer would not reproduce.
    for (int f = 0; f < 6; ++f) {
        double s = d * kScale[f];
        // Beyond 2^53 a double no longer holds every integer exactly, so such values stay in raw
        // form.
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
    // A seq that follows the previous one by exactly one costs no bytes. Any other step is written
    // as a varint, which the decoder rejects when it is 0.
    bool jump = c.seq != st.seq + 1;
    out.push_back(static_cast<char>(kind | (c.good ? kGood : 0) | (jump ? kSeqJump : 0) |
                                    (form << kFormShift)));
    if (jump) put_varint(out, c.seq - st.seq);
    if (with_tag) put_varint(out, c.tag_id);
    // Zigzag lets the time step be negative. The state advances before the value is written, in
    // the same order the decoder reads it.
    put_varint(out, zigzag(c.time_ms - st.time));
    st.seq = c.seq;
    st.time = c.time_ms;
    // kNoValue writes no value bytes. Booleans live in the form bits, while Int32, UInt32, UInt64
    // and Text keep form 0.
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
                // Bytes are written lowest first whatever the host's byte order, matching the
                // decoder's assembly.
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

bool decode_all(std::string_view data, CodecState start, bool with_tag, std::vector<Change>& out) {
    Decoder d(data, start, with_tag);
    // One Change is reused for every entry. next resets its value fields on each call, and without
    // tags tag_id keeps c's initial value.
    Change c;
    while (d.next(c)) out.push_back(c);
    return !d.failed();
}

}  // namespace velmord::journal
