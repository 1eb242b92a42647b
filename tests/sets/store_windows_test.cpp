#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "scratch.h"
#include "sets/sets.h"

namespace vesk::sets {
namespace {

namespace fs = std::filesystem;
using testing::digestOf;
using testing::put;
using testing::ruleSetFile;
using testing::scratchFolder;
using testing::utf8;

struct handle {
    HANDLE h;
    ~handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// A file that another program holds open without sharing cannot be read, so it is
// left out, and a "set" rule naming it is dropped.
TEST(StoreKeptWindows, LeavesOutAFileThatCannotBeRead) {
    scratchFolder scratch;
    fs::path sets = scratch.path / "sets";
    fs::create_directories(sets);
    put(sets / "geoip-open.srs", "readable");
    put(sets / "geoip-locked.srs", "held without sharing");
    handle locked{CreateFileW((sets / "geoip-locked.srs").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_NE(locked.h, INVALID_HANDLE_VALUE);
    ruleSetStore store;
    store.folder = utf8(sets);
    EXPECT_EQ(store.Kept(), (Listing{{"geoip-open", digestOf("readable")}}));
    const std::vector<planner::Rule> rules{{"set", "geoip-locked", "proxy"}, {"set", "geoip-open", "direct"}};
    EXPECT_EQ(store.Usable(rules), (std::vector<planner::Rule>{rules[1]}));
}

// Paths are joined with backslashes; the folder may be given with either separator.
TEST(StorePutWindows, StoresUnderAFolderGivenWithBackslashes) {
    scratchFolder scratch;
    std::string folder = utf8(scratch.path / "service" / "rules" / "sets");
    for (char& c : folder)
        if (c == '/') c = '\\';
    ruleSetStore store;
    store.folder = folder;
    std::string seen;
    store.parse = [&](const std::string& path) {
        seen = path;
        return Error{};
    };
    const std::string bytes = ruleSetFile(30);
    ASSERT_FALSE(store.Put("geosite-mine", bytes, digestOf(bytes)));
    EXPECT_EQ(seen, folder + "\\geosite-mine.srs.new");
    EXPECT_EQ(testing::get(scratch.path / "service" / "rules" / "sets" / "geosite-mine.srs"), bytes);
}

// A hard link planted under the temporary name is replaced, not written through: the
// file it shares its data with stays as it was.
TEST(StorePutWindows, NeverWritesThroughALinkPlantedUnderTheTemporaryName) {
    scratchFolder scratch;
    fs::path sets = scratch.path / "sets";
    fs::create_directories(sets);
    fs::path outside = scratch.path / "outside";
    put(outside, "not a rule set");
    fs::path temp = sets / "geosite-mine.srs.new";
    ASSERT_TRUE(CreateHardLinkW(temp.c_str(), outside.c_str(), nullptr)) << GetLastError();
    ruleSetStore store;
    store.folder = utf8(sets);
    store.parse = [](const std::string&) { return Error{}; };
    const std::string bytes = ruleSetFile(48);
    Error e = store.Put("geosite-mine", bytes, digestOf(bytes));
    EXPECT_FALSE(e) << e.text;
    EXPECT_EQ(testing::get(outside), "not a rule set");
    EXPECT_EQ(testing::get(sets / "geosite-mine.srs"), bytes);
    EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace vesk::sets
