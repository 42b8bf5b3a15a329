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

class Decoder {
  public:
    Decoder(std::string_view data, CodecState start, bool with_tag)
        : p_(reinterpret_cast<const uint8_t*>(data.data())),
          end_(p_ + data.size()),
          st_(start),
          with_tag_(with_tag) {}
    // Next change into `c` (tag_id left as is for series blocks); false at the end or on
    // malformed data (then failed() is true).
    bool next(Change& c, bool* has_value = nullptr);
    bool failed() const { return failed_; }
    bool at_end() const { return p_ == end_; }

  private:
    bool varint(uint64_t& v);
    const uint8_t* p_;
    const uint8_t* end_;
    CodecState st_;
    bool with_tag_;
    bool failed_ = false;
};

// Decodes a whole blob; false when it is malformed (what decoded so far is kept).
bool decode_all(std::string_view data, CodecState start, bool with_tag, std::vector<Change>& out);

}  // namespace velmord::journal
