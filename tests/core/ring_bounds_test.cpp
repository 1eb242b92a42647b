// The output ring's bounds: its bytes, and the cut of a long line.
#include <gtest/gtest.h>

#include "support.h"

namespace vesk::coretest {
namespace {

// A record whose latest run was started by session 7 and has ended.
std::unique_ptr<core::core> endedRunOf7() {
    auto record = core::newCore("unused");
    std::lock_guard lock(record->mutex);
    record->last = 7;
    record->end = "exited 0";
    return record;
}

TEST(Ring, KeepsNoMoreThanItsBytesTheOldestLeavingFirst) {
    auto record = endedRunOf7();
    const std::string full(core::maxLine, 'a');
    for (int i = 0; i < 300; ++i) record->log(full);
    // 2 MiB hold 256 lines of 8 KiB: the first 44 have left, though 500 lines would fit.
    Status s = statusOf(*record, 7, 0);
    EXPECT_EQ(s.logs.size(), core::ringBytes / core::maxLine);
    EXPECT_EQ(s.next, 300);
    EXPECT_EQ(statusOf(*record, 7, 299).logs, std::vector<std::string>{full});
    // One short line makes room for itself by sending off the oldest long one.
    record->log("short");
    s = statusOf(*record, 7, 0);
    EXPECT_EQ(s.logs.size(), core::ringBytes / core::maxLine);
    EXPECT_EQ(s.logs.back(), "short");
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->logs.front().seq, 45);
    EXPECT_LE(record->logBytes, core::ringBytes);
}

TEST(Ring, CutsALongLineWithAMarkerOfWhatWasCut) {
    constexpr std::size_t limit = core::maxLine;
    constexpr const char* euro = "\xE2\x82\xAC";  // three bytes
    // The line: `xs` times "x", then `tail`, then `ys` times "y"; what is kept: `keptXs`
    // times "x", then `keptTail`, then the marker of `cut` bytes (none for 0).
    struct Cut {
        const char* name;
        std::size_t xs;
        const char* tail;
        std::size_t ys;
        std::size_t dropped;
        std::size_t keptXs;
        const char* keptTail;
        std::size_t cut;
    } cuts[] = {
        {"at the limit", limit, "", 0, 0, limit, "", 0},
        {"at the limit with its line end", limit, "\r", 0, 0, limit, "", 0},
        {"one byte over", limit, "", 1, 0, limit, "", 1},
        {"a megabyte over", limit, "", 1 << 20, 0, limit, "", 1 << 20},
        {"bytes the reader left out count", limit, "", 4, 1000, limit, "", 1004},
        // The cut falls inside the euro sign, which goes whole.
        {"never inside a character", limit - 2, euro, 1, 0, limit - 2, "", 4},
        {"a character that ends at the limit stays", limit - 3, euro, 1, 0, limit - 3, euro, 1},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        auto record = endedRunOf7();
        record->log(std::string(c.xs, 'x') + c.tail + std::string(c.ys, 'y'), c.dropped);
        record->log("next");
        std::string kept = std::string(c.keptXs, 'x') + c.keptTail + (c.cut > 0 ? core::cutMarker(c.cut) : "");
        EXPECT_EQ(statusOf(*record, 7).logs, (std::vector<std::string>{kept, "next"}));
    }
}

}  // namespace
}  // namespace vesk::coretest
