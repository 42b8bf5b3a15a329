#pragma once
// A history held in memory, read the way the change journal answers: for tests, the web test
// host and benchmarks. Changes are added in time order per tag (tag id = tag number here).
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "history/history.h"

namespace velmord::history {

class MemoryHistory {
  public:
    // Appends a change of tag `tag_no` (times must not go back per tag).
    void add(int32_t tag_no, int64_t time_ms, bool good, double v,
             journal::ValueKind kind = journal::ValueKind::Double) {
        journal::Change c;
        c.seq = ++seq_;
        c.tag_id = static_cast<uint32_t>(tag_no);
        c.time_ms = time_ms;
        c.good = good;
        c.kind = kind;
        c.number = v;
        add(std::move(c));
    }
    void add(journal::Change c) {
        if (c.seq == 0) c.seq = ++seq_;
        if (oldest_ == 0 || c.time_ms < oldest_) oldest_ = c.time_ms;
        tags_[c.tag_id].push_back(std::move(c));
    }

    // A backend reading this history (which must outlive it).
    std::shared_ptr<Backend> backend(int retention_days = 7) {
        auto b = std::make_shared<Backend>();
        b->retention_days = retention_days;
        b->tag_id_of_tag_no = [this](int32_t no) {
            return tags_.count(static_cast<uint32_t>(no)) ? static_cast<uint32_t>(no) : 0u;
        };
        b->oldest_retained_ms = [this] { return oldest_; };
        b->read_range = [this](const journal::RangeQuery& q) { return range(q); };
        b->at_or_before = [this](uint32_t id, int64_t t) -> std::optional<journal::Change> {
            const auto& v = list(id);
            auto it = std::upper_bound(v.begin(), v.end(), t,
                                       [](int64_t x, const journal::Change& c) { return x < c.time_ms; });
            if (it == v.begin()) return std::nullopt;
            return *(it - 1);
        };
        b->at_or_after = [this](uint32_t id, int64_t t) -> std::optional<journal::Change> {
            const auto& v = list(id);
            auto it = std::lower_bound(v.begin(), v.end(), t,
                                       [](const journal::Change& c, int64_t x) { return c.time_ms < x; });
            if (it == v.end()) return std::nullopt;
            return *it;
        };
        return b;
    }

  private:
    const std::vector<journal::Change>& list(uint32_t id) const {
        static const std::vector<journal::Change> none;
        auto it = tags_.find(id);
        return it == tags_.end() ? none : it->second;
    }
    std::vector<journal::Change> range(const journal::RangeQuery& q) const {
        std::vector<journal::Change> out;
        const auto& v = list(q.tag_id);
        auto lo = std::lower_bound(v.begin(), v.end(), q.from_ms,
                                   [](const journal::Change& c, int64_t x) { return c.time_ms < x; });
        auto hi = std::upper_bound(v.begin(), v.end(), q.to_ms,
                                   [](int64_t x, const journal::Change& c) { return x < c.time_ms; });
        // Seqs grow with time within a tag (changes are added in time order), so the change
        // to continue after is found by its seq.
        auto by_seq = [](const journal::Change& c, uint64_t s) { return c.seq < s; };
        if (!q.reverse) {
            if (q.after_seq) lo = std::lower_bound(lo, hi, q.after_seq + 1, by_seq);
            for (; lo < hi && (!q.max || out.size() < q.max); ++lo) out.push_back(*lo);
        } else {
            if (q.after_seq) hi = std::lower_bound(lo, hi, q.after_seq, by_seq);
            for (; hi > lo && (!q.max || out.size() < q.max); --hi) out.push_back(*(hi - 1));
        }
        return out;
    }

    std::unordered_map<uint32_t, std::vector<journal::Change>> tags_;
    uint64_t seq_ = 0;
    int64_t oldest_ = 0;
};

}  // namespace velmord::history
