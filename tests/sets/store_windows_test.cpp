#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "scratch.h"
#include "sets/files_windows.h"
#include "sets/sets.h"
#include "system_windows.h"

namespace vesk::sets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
        return checkResult{};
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
    store.parse = [](const std::string&) { return checkResult{}; };
    const std::string bytes = ruleSetFile(48);
    Error e = store.Put("geosite-mine", bytes, digestOf(bytes));
    EXPECT_FALSE(e) << e.text;
    EXPECT_EQ(testing::get(outside), "not a rule set");
    EXPECT_EQ(testing::get(sets / "geosite-mine.srs"), bytes);
    EXPECT_FALSE(fs::exists(temp));
}

// Opens `path` as another program would (a virus scanner, the search indexer) and
// lets it go after `after`, or sooner when told, or when the holder goes.
struct holder {
    holder(const fs::path& path, DWORD share, std::chrono::milliseconds after) {
        file = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        letGo = std::thread([this, after] {
            std::unique_lock lock(mutex);
            told.wait_for(lock, after, [this] { return file == INVALID_HANDLE_VALUE; });
            close();
        });
    }
    ~holder() {
        release();
        if (letGo.joinable()) letGo.join();
    }
    void release() {
        std::lock_guard lock(mutex);
        close();
        told.notify_all();
    }
    bool holding() {
        std::lock_guard lock(mutex);
        return file != INVALID_HANDLE_VALUE;
    }
    void close() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }

    std::mutex mutex;  // guards file
    std::condition_variable told;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::thread letGo;
};

struct putCase {
    scratchFolder scratch;
    fs::path sets = scratch.path / "sets";
    ruleSetStore store;
    putCase() {
        fs::create_directories(sets);
        store.folder = utf8(sets);
        store.parse = [](const std::string&) { return checkResult{}; };
    }
    Error put(const std::string& bytes) { return store.Put("geosite-mine", bytes, digestOf(bytes)); }
};

// A new file is often held for a moment by a scanner that opened it as it appeared:
// each step of an upload waits for such a holder to let go, for a short while.
TEST(StorePutWindows, WaitsForAProgramThatHoldsAFileForAMoment) {
    const std::string bytes = ruleSetFile(40);
    {
        SCOPED_TRACE("a leftover temporary file held without sharing: its removal waits");
        putCase c;
        put(c.sets / "geosite-mine.srs.new", "left over");
        holder scanner(c.sets / "geosite-mine.srs.new", 0, 300ms);
        ASSERT_TRUE(scanner.holding());
        Error e = c.put(bytes);
        EXPECT_FALSE(e) << e.text;
        EXPECT_EQ(testing::get(c.sets / "geosite-mine.srs"), bytes);
        EXPECT_FALSE(fs::exists(c.sets / "geosite-mine.srs.new"));
    }
    {
        SCOPED_TRACE("the stored file open for reading: the rename over it waits");
        putCase c;
        put(c.sets / "geosite-mine.srs", "the old set");
        holder scanner(c.sets / "geosite-mine.srs", FILE_SHARE_READ | FILE_SHARE_DELETE, 300ms);
        ASSERT_TRUE(scanner.holding());
        Error e = c.put(bytes);
        EXPECT_FALSE(e) << e.text;
        EXPECT_EQ(testing::get(c.sets / "geosite-mine.srs"), bytes);
        EXPECT_FALSE(fs::exists(c.sets / "geosite-mine.srs.new"));
    }
}

TEST(StorePutWindows, GivesUpOnAHolderThatStaysAndKeepsTheStoredSet) {
    putCase c;
    put(c.sets / "geosite-mine.srs", "the old set");
    holder reader(c.sets / "geosite-mine.srs", FILE_SHARE_READ, 60s);
    ASSERT_TRUE(reader.holding());
    const auto began = std::chrono::steady_clock::now();
    Error e = c.put(ruleSetFile(40));
    const auto took = std::chrono::steady_clock::now() - began;
    reader.release();
    EXPECT_EQ(e.text, "rename " + utf8(c.sets / "geosite-mine.srs.new") + " " + utf8(c.sets / "geosite-mine.srs") +
                          ": " + vesk::systemMessage(ERROR_ACCESS_DENIED));
    EXPECT_GE(took, transientLimit);
    EXPECT_LT(took, transientLimit + 10s);
    EXPECT_EQ(testing::get(c.sets / "geosite-mine.srs"), "the old set");
    EXPECT_FALSE(fs::exists(c.sets / "geosite-mine.srs.new"));
}

// Installs a step fault while it lives.
struct faults {
    explicit faults(stepFault seam) { previous = setStepFault(std::move(seam)); }
    ~faults() { setStepFault(std::move(previous)); }
    stepFault previous;
};

// Each step, failing as Windows makes it fail under a holder (some of which Wine does
// not show: a file whose deletion waits for its holder refuses to be made anew with
// ERROR_ACCESS_DENIED), is tried again; any other failure is not.
TEST(StorePutWindows, EachStepIsTriedAgainOnASharingViolationOrAccessDeniedOnly) {
    const std::string bytes = ruleSetFile(64);
    struct Case {
        fileStep step;
        DWORD code;
        int failing;  // tries that fail
        bool stored;
    };
    const Case cases[] = {
        {fileStep::remove, ERROR_SHARING_VIOLATION, 3, true}, {fileStep::remove, ERROR_ACCESS_DENIED, 3, true},
        {fileStep::create, ERROR_SHARING_VIOLATION, 3, true}, {fileStep::create, ERROR_ACCESS_DENIED, 3, true},
        {fileStep::rename, ERROR_SHARING_VIOLATION, 3, true}, {fileStep::rename, ERROR_ACCESS_DENIED, 3, true},
        {fileStep::create, ERROR_WRITE_PROTECT, 1, false},    {fileStep::rename, ERROR_DISK_FULL, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("step " + std::to_string(static_cast<int>(k.step)) + ", error " + std::to_string(k.code));
        putCase c;
        put(c.sets / "geosite-mine.srs", "the old set");
        std::mutex mutex;
        std::map<fileStep, std::vector<std::wstring>> tries;
        int failed = 0;
        faults injected([&](fileStep step, const std::wstring& path) -> DWORD {
            std::lock_guard lock(mutex);
            tries[step].push_back(path);
            if (step != k.step || failed == k.failing) return 0;
            ++failed;
            return k.code;
        });
        Error e = c.put(bytes);
        std::lock_guard lock(mutex);
        const std::wstring temp = (c.sets / "geosite-mine.srs.new").wstring();
        for (const auto& [step, paths] : tries)
            for (const std::wstring& path : paths) EXPECT_EQ(path, temp);
        if (k.stored) {
            EXPECT_FALSE(e) << e.text;
            EXPECT_EQ(tries[k.step].size(), static_cast<std::size_t>(k.failing + 1));
            EXPECT_EQ(testing::get(c.sets / "geosite-mine.srs"), bytes);
        } else {
            EXPECT_NE(e.text.find(vesk::systemMessage(k.code)), std::string::npos) << e.text;
            EXPECT_EQ(tries[k.step].size(), 1u) << "not tried again";
            EXPECT_EQ(testing::get(c.sets / "geosite-mine.srs"), "the old set");
        }
        EXPECT_FALSE(fs::exists(c.sets / "geosite-mine.srs.new"));
    }
}

// A folder under the stored name is never replaced: the rename over it is refused
// (ERROR_ACCESS_DENIED, tried again up to the bound) and the folder stays as it was.
TEST(StorePutWindows, NeverReplacesAFolderUnderTheStoredName) {
    putCase c;
    fs::create_directories(c.sets / "geosite-mine.srs" / "inside");
    Error e = c.put(ruleSetFile(40));
    EXPECT_NE(e.text.find("rename "), std::string::npos) << e.text;
    EXPECT_TRUE(fs::is_directory(c.sets / "geosite-mine.srs" / "inside"));
    EXPECT_FALSE(fs::exists(c.sets / "geosite-mine.srs.new"));
}

}  // namespace
}  // namespace vesk::sets
