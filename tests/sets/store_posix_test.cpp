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
    fs::create_symlink(sets / "geoip-real.srs", sets / "geoip-inner.srs");
    fs::create_symlink(sets / "missing", sets / "geoip-dangling.srs");
    fs::create_directory_symlink(scratch.path, sets / "geoip-folderlink.srs");
    // A pipe with no writer would block a plain open for reading.
    ASSERT_EQ(::mkfifo(utf8(sets / "geoip-pipe.srs").c_str(), 0644), 0);
    ruleSetStore store;
    store.folder = utf8(sets);
    EXPECT_EQ(store.Kept(), (Listing{{"geoip-real", digestOf("real")}}));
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
    store.parse = [](const std::string&) { return Error{}; };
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

}  // namespace
}  // namespace vesk::sets
