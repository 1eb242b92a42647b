// What an upload cut short leaves behind, and the clean-up at the service's start: a
// stored set is always the old file or the new one, whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "scratch.h"
#include "sets/sets.h"

namespace vesk::sets {
namespace {

namespace fs = std::filesystem;
using testing::digestOf;
using testing::get;
using testing::put;
using testing::ruleSetFile;
using testing::scratchFolder;
using testing::utf8;

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Unfinished, TheCleanUpRemovesOnlyTheTemporaryFilesOfUploads) {
    scratchFolder scratch;
    const fs::path sets = scratch.path / "sets";
    fs::create_directories(sets / "geosite-d.srs.new");  // a folder, not an upload's file
    const std::string old = ruleSetFile(300, 1, 'o');
    put(sets / "geosite-a.srs", old);
    put(sets / "geosite-a.srs.new", ruleSetFile(5000, 1, 'n').substr(0, 1000));  // cut while written
    put(sets / "geosite-b.srs.new", ruleSetFile(64));                            // a first upload, cut in its check
    put(sets / "geosite-c.srs.new.keep", "other");
    put(sets / "notes.txt", "other");

    ruleSetStore store{utf8(sets), [](const std::string&) { return checkResult{}; }, {}};
    store.RemoveUnfinished();
    EXPECT_EQ(entriesOf(sets),
              (std::vector<std::string>{"geosite-a.srs", "geosite-c.srs.new.keep", "geosite-d.srs.new", "notes.txt"}));
    EXPECT_EQ(get(sets / "geosite-a.srs"), old);
    EXPECT_EQ(store.Kept(), (Listing{{"geosite-a", digestOf(old)}}));

    // No folder yet: nothing to do, and nothing made.
    ruleSetStore fresh{utf8(scratch.path / "missing"), {}, {}};
    fresh.RemoveUnfinished();
    EXPECT_FALSE(fs::exists(scratch.path / "missing"));
}

TEST(Unfinished, AnUploadCutAtAnyStepLeavesTheOldSetOrTheNewOneWhole) {
    // The sets folder as a cut would leave it, copied at each step of an upload that
    // replaces a stored set: while the new bytes are test-loaded, and once stored.
    scratchFolder scratch;
    const fs::path sets = scratch.path / "sets";
    const std::string old = ruleSetFile(4000, 1, 'o');
    const std::string next = ruleSetFile(9000, 2, 'n');
    int copies = 0;
    auto cutHere = [&] {
        fs::path copy = scratch.path / ("cut-" + std::to_string(copies++));
        fs::copy(sets, copy);
        return copy;
    };
    std::vector<fs::path> cuts;
    ruleSetStore store{utf8(sets),
                       [&](const std::string&) {
                           cuts.push_back(cutHere());
                           return checkResult{};
                       },
                       {}};
    ASSERT_FALSE(store.Put("geosite-mine", old, digestOf(old)));
    cuts.clear();
    ASSERT_FALSE(store.Put("geosite-mine", next, digestOf(next)));
    cuts.push_back(cutHere());
    ASSERT_EQ(cuts.size(), 2u);

    const std::string expected[] = {old, next};
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "cut during the test-load" : "cut once stored");
        ruleSetStore restarted{utf8(cuts[i]), {}, {}};
        restarted.RemoveUnfinished();
        EXPECT_EQ(entriesOf(cuts[i]), std::vector<std::string>{"geosite-mine.srs"});
        EXPECT_EQ(get(cuts[i] / "geosite-mine.srs"), expected[i]);
        EXPECT_EQ(restarted.Kept(), (Listing{{"geosite-mine", digestOf(expected[i])}}));
    }
}

}  // namespace
}  // namespace vesk::sets
