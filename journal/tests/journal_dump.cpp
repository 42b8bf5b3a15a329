// Prints what a journal holds, for the tests of the whole service: for each tag key given, the
// tag's changes in time order ("key v1 v2 bad v3 ..."), then one line about the log
// ("log <count> <first seq> <last seq> <1 when the seqs have no hole>"). Opening the journal
// recovers it as the service does at its start.
#include <cstdio>
#include <string>

#include "journal/journal.h"

using namespace velmord::journal;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: journal_dump DIR [TAG_KEY...]\n");
        return 2;
    }
    Settings settings;
    if (!start_journal(argv[1], settings)) {
        std::fprintf(stderr, "cannot open the journal in %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        RangeQuery q;
        q.tag_id = tag_id_of(argv[i]);
        q.from_ms = 0;
        q.to_ms = INT64_MAX / 2;
        std::printf("%s", argv[i]);
        if (q.tag_id != 0)
            for (const auto& c : read_range(q)) {
                if (c.good)
                    std::printf(" %.17g", c.kind == ValueKind::UInt64 ? double(c.u64) : c.number);
                else
                    std::printf(" bad");
            }
        std::printf("\n");
    }
    auto cursor = open_cursor("journal_dump");
    auto all = cursor->read(0, 0);
    bool contiguous = true;
    for (size_t i = 1; i < all.size(); ++i) contiguous &= all[i].seq == all[i - 1].seq + 1;
    std::printf("log %zu %llu %llu %d\n", all.size(),
                all.empty() ? 0ull : static_cast<unsigned long long>(all.front().seq),
                all.empty() ? 0ull : static_cast<unsigned long long>(all.back().seq),
                contiguous ? 1 : 0);
    cursor.reset();
    stop_journal();
    return 0;
}
