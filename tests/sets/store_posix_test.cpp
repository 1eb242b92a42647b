#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

TEST(StoreKeptPosix, LeavesOutLinksPipesAndDevices) {
    scratchFolder scratch;
    fs::path sets = scratch.path / "sets";
    fs::create_directories(sets);
    put(scratch.path / "outside.srs", "outside the folder");
    put(sets / "geoip-real.srs", "real");
    fs::create_symlink(scratch.path / "outside.srs", sets / "geoip-link.srs");
    // This target is a listed regular file inside the folder, so the entry is left out for being a
    // link, not for where it leads.
    fs::create_symlink(sets / "geoip-real.srs", sets / "geoip-inner.srs");
    fs::create_symlink(sets / "missing", sets / "geoip-dangling.srs");
    fs::create_directory_symlink(scratch.path, sets / "geoip-folderlink.srs");
    // A pipe with no writer would block a plain open for reading.
    ASSERT_EQ(::mkfifo(utf8(sets / "geoip-pipe.srs").c_str(), 0644), 0);
    ruleSetStore store;
    store.folder = utf8(sets);
    EXPECT_EQ(store.Kept(), (Listing{{"geoip-real", digestOf("real")}}));
    // The result of making the link is ignored: with or without it, the same single entry is
    // expected.
    if (fs::exists("/dev/null")) {
        std::error_code ec;
        fs::create_symlink("/dev/null", sets / "geoip-null.srs", ec);
        EXPECT_EQ(store.Kept(), (Listing{{"geoip-real", digestOf("real")}}));
    }
}

// The folders and the file get exactly the permissions asked for when no umask
// takes any away.
TEST(StorePutPosix, CreatesFoldersAndFilesWithTheirPermissions) {
    scratchFolder scratch;
    fs::path sets = scratch.path / "service" / "rules" / "sets";
    ruleSetStore store;
    store.folder = utf8(sets);
    store.parse = [](const std::string&) { return checkResult{}; };
    const std::string bytes = ruleSetFile(40);
    mode_t previous = ::umask(0);
    Error e = store.Put("geosite-mine", bytes, digestOf(bytes));
    ::umask(previous);
    ASSERT_FALSE(e) << e.text;
    struct stat st;
    for (const fs::path& folder : {scratch.path / "service", sets.parent_path(), sets}) {
        ASSERT_EQ(::stat(utf8(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << utf8(folder);
    }
    ASSERT_EQ(::stat(utf8(sets / "geosite-mine.srs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Whatever was planted under the temporary name is replaced, never followed: the
// upload lands in the sets folder and the file a link points at stays as it was.
TEST(StorePutPosix, NeverWritesThroughALinkPlantedUnderTheTemporaryName) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at, const fs::path& outside);
    } cases[] = {
        {"a symbolic link to a file outside",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
        {"a hard link to a file outside",
         [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
        {"a dangling symbolic link",
         [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside.parent_path() / "missing", at);
         }},
        {"a symbolic link to a folder",
         [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside.parent_path(), at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratchFolder scratch;
        fs::path sets = scratch.path / "sets";
        fs::create_directories(sets);
        fs::path outside = scratch.path / "outside";
        put(outside, "not a rule set");
        fs::path temp = sets / "geosite-mine.srs.new";
        c.plant(temp, outside);
        ruleSetStore store;
        store.folder = utf8(sets);
        store.parse = [](const std::string&) { return checkResult{}; };
        const std::string bytes = ruleSetFile(48);
        Error e = store.Put("geosite-mine", bytes, digestOf(bytes));
        EXPECT_FALSE(e) << e.text;
        EXPECT_EQ(testing::get(outside), "not a rule set");
        EXPECT_FALSE(fs::exists(scratch.path / "missing"));
        EXPECT_EQ(testing::get(sets / "geosite-mine.srs"), bytes);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sets / "geosite-mine.srs")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    }
}

// A folder under the temporary name cannot be replaced: the upload fails with the
// system's error and the stored set stays.
TEST(StorePutPosix, AFolderUnderTheTemporaryNameFailsTheUpload) {
    scratchFolder scratch;
    fs::path sets = scratch.path / "sets";
    ruleSetStore store;
    store.folder = utf8(sets);
    store.parse = [](const std::string&) { return checkResult{}; };
    const std::string first = ruleSetFile(40, 1, 'a');
    ASSERT_FALSE(store.Put("geosite-mine", first, digestOf(first)));
    fs::create_directories(sets / "geosite-mine.srs.new" / "inside");
    const std::string second = ruleSetFile(40, 1, 'm');
    Error e = store.Put("geosite-mine", second, digestOf(second));
    EXPECT_EQ(e.text, "open " + utf8(sets / "geosite-mine.srs.new") + ": File exists");
    EXPECT_EQ(testing::get(sets / "geosite-mine.srs"), first);
}

}  // namespace
}  // namespace vesk::sets
