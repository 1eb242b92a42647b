// An upload reaches the disk before it is answered: the file is synced before the
// rename that makes it the stored set, and the folder after it. This program puts its
// own fsync in front of the C library's to see each call, what it synced and what the
// stored file held at that moment, and to make one fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "scratch.h"
#include "sets/sets.h"

namespace {

struct syncCall {
    std::string path;
    bool folder = false;
    std::uintmax_t size = 0;
    std::string stored;  // the stored set's content at the moment of the call
};

struct syncLog {
    std::mutex mutex;
    bool recording = false;
    std::filesystem::path storedPath;
    std::vector<syncCall> calls;
    bool failFolder = false;  // fail the call for a folder (else for a file)...
    int failWith = 0;         // ...with this errno; 0: fail none
};

syncLog& syncs() {
    static syncLog instance;
    return instance;
}

}  // namespace

extern "C" int fsync(int fd) {
    using real = int (*)(int);
    static real next = reinterpret_cast<real>(::dlsym(RTLD_NEXT, "fsync"));
    syncLog& l = syncs();
    std::lock_guard lock(l.mutex);
    if (!l.recording) return next(fd);
    syncCall call;
    char target[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (n > 0) call.path.assign(target, static_cast<std::size_t>(n));
    struct stat st = {};
    if (::fstat(fd, &st) == 0) {
        call.folder = S_ISDIR(st.st_mode);
        call.size = static_cast<std::uintmax_t>(st.st_size);
    }
    call.stored = vesk::sets::testing::get(l.storedPath);
    l.calls.push_back(call);
    if (l.failWith != 0 && call.folder == l.failFolder) {
        errno = l.failWith;
        return -1;
    }
    return next(fd);
}

namespace vesk::sets {
namespace {

namespace fs = std::filesystem;
using testing::digestOf;
using testing::get;
using testing::put;
using testing::ruleSetFile;
using testing::scratchFolder;
using testing::utf8;

// Records the syncs of one Put while it lives.
struct recording {
    explicit recording(const fs::path& stored, bool failFolder = false, int failWith = 0) {
        std::lock_guard lock(syncs().mutex);
        syncs().recording = true;
        syncs().storedPath = stored;
        syncs().calls.clear();
        syncs().failFolder = failFolder;
        syncs().failWith = failWith;
    }
    ~recording() {
        std::lock_guard lock(syncs().mutex);
        syncs().recording = false;
        syncs().failWith = 0;
    }
    std::vector<syncCall> calls() {
        std::lock_guard lock(syncs().mutex);
        return syncs().calls;
    }
};

struct storeFixture {
    scratchFolder scratch;
    fs::path sets = scratch.path / "sets";
    fs::path stored = sets / "geosite-mine.srs";
    ruleSetStore store;
    const std::string before = ruleSetFile(64, 1, 'a');
    const std::string after = ruleSetFile(96, 2, 'k');

    storeFixture() {
        store.folder = utf8(sets);
        store.parse = [](const std::string&) { return checkResult{}; };
        EXPECT_FALSE(store.Put("geosite-mine", before, digestOf(before)));
    }
};

TEST(StorePutDurable, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    storeFixture f;
    recording seen(f.stored);
    Error e = f.store.Put("geosite-mine", f.after, digestOf(f.after));
    ASSERT_FALSE(e) << e.text;
    EXPECT_EQ(get(f.stored), f.after);
    std::vector<syncCall> calls = seen.calls();
    ASSERT_EQ(calls.size(), 2u) << "one sync of the new file and one of the folder";
    EXPECT_EQ(calls[0].path, utf8(f.stored) + ".new");
    EXPECT_FALSE(calls[0].folder);
    EXPECT_EQ(calls[0].size, f.after.size()) << "synced once it was written whole";
    EXPECT_EQ(calls[0].stored, f.before) << "synced before the rename";
    EXPECT_EQ(calls[1].path, utf8(f.sets));
    EXPECT_TRUE(calls[1].folder);
    EXPECT_EQ(calls[1].stored, f.after) << "the folder synced after the rename";
}

TEST(StorePutDurable, AFailedSyncFailsTheUpload) {
    struct Case {
        const char* name;
        bool folder;
        int error;
        bool fails;
        std::string stored;  // "before" or "after"
    } cases[] = {
        {"the file cannot be synced: the stored set stays as it was", false, EIO, true, "before"},
        {"the folder cannot be synced: the rename is done but not known to last", true, EIO, true, "after"},
        {"a file system that cannot sync a folder at all", true, EINVAL, false, "after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeFixture f;
        recording failing(f.stored, c.folder, c.error);
        Error e = f.store.Put("geosite-mine", f.after, digestOf(f.after));
        EXPECT_EQ(static_cast<bool>(e), c.fails) << e.text;
        if (c.fails) {
            EXPECT_TRUE(e.text.starts_with("fsync ")) << e.text;
            EXPECT_NE(e.text.find(std::generic_category().message(c.error)), std::string::npos) << e.text;
        }
        EXPECT_EQ(get(f.stored), c.stored == "before" ? f.before : f.after);
    }
}

}  // namespace
}  // namespace vesk::sets
