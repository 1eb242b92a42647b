#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "scratch.h"
#include "sets/sets.h"

namespace vesk::sets {
namespace {

namespace fs = std::filesystem;
using planner::Rule;
using testing::digestOf;
using testing::get;
using testing::put;
using testing::ruleSetFile;
using testing::scratchFolder;
using testing::utf8;

// A store whose sets folder (and the rules folder above it) does not exist yet,
// with a check function that records its calls and answers as told.
struct storeFixture : ::testing::Test {
    scratchFolder scratch;
    fs::path sets = scratch.path / "service" / "rules" / "sets";
    ruleSetStore store;
    std::vector<std::string> checked;       // paths given to the check
    std::vector<std::string> checkedBytes;  // what each held at the time
    checkResult answer;                     // what the check says

    storeFixture() {
        store.folder = utf8(sets);
        store.parse = [this](const std::string& path) {
            checked.push_back(path);
            checkedBytes.push_back(get(testing::pathOf(path)));
            return answer;
        };
    }

    Error upload(std::string_view name, const std::string& bytes) { return store.Put(name, bytes, digestOf(bytes)); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (!fs::exists(sets)) return names;
        for (const auto& entry : fs::directory_iterator(sets)) names.push_back(utf8(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }
};

using StorePut = storeFixture;

TEST_F(StorePut, TestLoadsTheTemporaryFileThenRenamesIt) {
    const std::string bytes = ruleSetFile(5000);
    Error e = upload("geosite-mine", bytes);
    ASSERT_FALSE(e) << e.text;
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0], utf8(sets / "geosite-mine.srs.new"));
    EXPECT_EQ(checkedBytes[0], bytes);
    EXPECT_EQ(entries(), std::vector<std::string>{"geosite-mine.srs"});
    EXPECT_EQ(get(sets / "geosite-mine.srs"), bytes);
    EXPECT_EQ(store.Kept(), (Listing{{"geosite-mine", digestOf(bytes)}}));
}

TEST_F(StorePut, RefusesBeforeTouchingAnything) {
    const std::string bytes = ruleSetFile(64);
    const std::string wrongDigest = digestOf(ruleSetFile(65));
    EXPECT_EQ(store.Put("geosite-mine", bytes, wrongDigest).text, "rule_set_invalid");
    EXPECT_EQ(upload("geosite-cn", bytes).text, "rule_set_invalid");
    EXPECT_EQ(upload("geosite-mine", ruleSetFile(64, 6)).text, "rule_set_invalid");
    EXPECT_EQ(upload("geosite-mine", "SRS\x01").text, "rule_set_invalid");
    EXPECT_TRUE(checked.empty());
    EXPECT_FALSE(fs::exists(sets.parent_path())) << "the rules folder was created";
}

TEST_F(StorePut, ReplacesAStoredSetOnceTheCheckAcceptsIt) {
    const std::string first = ruleSetFile(3000, 1, 'a');
    const std::string second = ruleSetFile(2000, 2, 'k');
    ASSERT_FALSE(upload("geoip-mine", first));
    Error e = upload("geoip-mine", second);
    ASSERT_FALSE(e) << e.text;
    EXPECT_EQ(get(sets / "geoip-mine.srs"), second);
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"});
    EXPECT_EQ(store.Kept(), (Listing{{"geoip-mine", digestOf(second)}}));
}

TEST_F(StorePut, KeepsTheStoredSetWhenTheCheckRefuses) {
    const std::string first = ruleSetFile(3000, 1, 'a');
    ASSERT_FALSE(upload("geoip-mine", first));
    answer.refused = fail("exit status 1");
    // The check's own error is not passed on.
    EXPECT_EQ(upload("geoip-mine", ruleSetFile(4000, 3, 'k')).text, "rule_set_invalid");
    EXPECT_EQ(upload("geoip-mine", ruleSetFile(maximumSize, 5, 'q')).text, "rule_set_invalid");
    EXPECT_EQ(checked.size(), 3u);
    EXPECT_EQ(get(sets / "geoip-mine.srs"), first);
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"});
    // A refused upload under a new name leaves nothing at all.
    EXPECT_EQ(upload("geoip-other", ruleSetFile(10)).text, "rule_set_invalid");
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"});
}

// A check that cannot be made is the service's failure, not the file's: the client
// gets the platform's error, and the stored set stays as it was.
TEST_F(StorePut, ReportsACheckThatCannotBeMade) {
    const std::string first = ruleSetFile(3000, 1, 'a');
    ASSERT_FALSE(upload("geoip-mine", first));
    answer.failed = fail("cannot start C:/Vesk/sing-box.exe: The system cannot find the file specified.");
    std::string reason;
    Error e = store.Put("geoip-mine", ruleSetFile(10), digestOf(ruleSetFile(10)), &reason);
    EXPECT_EQ(e.text, answer.failed.text);
    EXPECT_EQ(reason, "The service could not have the core test-load the file (" + answer.failed.text + ").");
    EXPECT_EQ(get(sets / "geoip-mine.srs"), first);
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"}) << "the temporary file was left";

    store.parse = nullptr;
    e = upload("geoip-other", ruleSetFile(10));
    EXPECT_TRUE(e);
    EXPECT_NE(e.text, "rule_set_invalid");
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"});
}

TEST_F(StorePut, ReportsAFolderThatCannotBeMade) {
    fs::create_directories(sets.parent_path().parent_path());
    put(sets.parent_path(), "a file where the rules folder belongs");
    std::string reason;
    Error e = store.Put("geoip-mine", ruleSetFile(10), digestOf(ruleSetFile(10)), &reason);
    EXPECT_TRUE(e);
    EXPECT_NE(e.text, "rule_set_invalid");
    EXPECT_EQ(reason, "The service could not make the folder of the rule sets (" + e.text + ").");
    EXPECT_TRUE(checked.empty());
}

TEST_F(StorePut, ReportsAWriteThatFailsAndKeepsTheStoredSet) {
    const std::string first = ruleSetFile(300);
    ASSERT_FALSE(upload("geoip-mine", first));
    fs::create_directories(sets / "geoip-mine.srs.new" / "inside");
    Error e = upload("geoip-mine", ruleSetFile(400));
    EXPECT_TRUE(e);
    EXPECT_NE(e.text, "rule_set_invalid");
    EXPECT_EQ(checked.size(), 1u) << "checked a file that was not written";
    EXPECT_EQ(get(sets / "geoip-mine.srs"), first);
}

TEST_F(StorePut, ReportsARenameThatFailsAndRemovesTheTemporaryFile) {
    fs::create_directories(sets / "geoip-mine.srs" / "inside");
    Error e = upload("geoip-mine", ruleSetFile(400));
    EXPECT_TRUE(e);
    EXPECT_NE(e.text, "rule_set_invalid");
    EXPECT_EQ(checked.size(), 1u);
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"});
    EXPECT_TRUE(fs::is_directory(sets / "geoip-mine.srs"));
}

TEST_F(StorePut, OverwritesATemporaryFileLeftBehind) {
    fs::create_directories(sets);
    put(sets / "geoip-mine.srs.new", std::string(maximumSize, 'z'));
    const std::string bytes = ruleSetFile(50);
    ASSERT_FALSE(upload("geoip-mine", bytes));
    EXPECT_EQ(checkedBytes.at(0), bytes);
    EXPECT_EQ(get(sets / "geoip-mine.srs"), bytes);
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"});
}

// A listing asked for while an upload is in its test-load waits for the upload.
TEST_F(StorePut, HoldsTheLockThroughTheTestLoad) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    store.parse = [&](const std::string&) {
        entered.set_value();
        released.wait();
        return checkResult{};
    };
    const std::string bytes = ruleSetFile(777);
    auto uploading = std::async(std::launch::async, [&] { return upload("geosite-mine", bytes); });
    entered.get_future().wait();
    bool free = store.mutex.try_lock();
    if (free) store.mutex.unlock();
    EXPECT_FALSE(free) << "the check ran without the lock";
    auto listing = std::async(std::launch::async, [&] { return store.Kept(); });
    // Long enough for a listing that did not wait to finish and show up as wrong.
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    EXPECT_FALSE(uploading.get());
    EXPECT_EQ(listing.get(), (Listing{{"geosite-mine", digestOf(bytes)}}));
}

// Uploads of the same name from several sessions end with one whole file.
TEST_F(StorePut, SerialisesUploads) {
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(ruleSetFile(200000 + i * 1000, 1, static_cast<char>('a' + i)));
    store.parse = [](const std::string&) { return checkResult{}; };
    std::vector<std::future<Error>> uploads;
    for (const std::string& file : files)
        uploads.push_back(std::async(std::launch::async, [&] { return upload("geosite-mine", file); }));
    for (auto& u : uploads) EXPECT_FALSE(u.get());
    const std::string stored = get(sets / "geosite-mine.srs");
    EXPECT_NE(std::find(files.begin(), files.end(), stored), files.end());
    EXPECT_EQ(entries(), std::vector<std::string>{"geosite-mine.srs"});
}

using StoreKept = storeFixture;

TEST_F(StoreKept, IsEmptyBeforeTheFirstUpload) {
    EXPECT_EQ(store.Kept(), Listing{});
    EXPECT_FALSE(fs::exists(sets.parent_path())) << "listing created a folder";
}

TEST_F(StoreKept, ListsHandPlacedFilesThatFitAndNothingElse) {
    fs::create_directories(sets);
    put(sets / "geosite-hand.srs", "abc");  // no header: not tested again here
    put(sets / "geosite-cn.srs", "built-in names are listed");
    put(sets / "geoip-largest.srs", std::string(maximumSize, 'L'));
    put(sets / "geoip-empty.srs", "");
    put(sets / "geoip-toolarge.srs", std::string(maximumSize + 1, 'T'));
    put(sets / "geoip-upper.SRS", "upper-case ending");
    put(sets / "geoip-mixed.Srs", "mixed-case ending");
    put(sets / "Geoip-capital.srs", "name outside the pattern");
    put(sets / "geoip-pending.srs.new", "temporary file");
    put(sets / ".srs", "no name");
    put(sets / "srs", "too short");
    put(sets / "geoip-noending", "no ending");
    put(sets / "other-name.srs", "not a rule-set name");
    fs::create_directories(sets / "geoip-folder.srs");
    const Listing expected{
        {"geosite-hand", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"geosite-cn", digestOf("built-in names are listed")},
        {"geoip-largest", digestOf(std::string(maximumSize, 'L'))},
        {"geoip-empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    EXPECT_EQ(store.Kept(), expected);
    // Read afresh every time.
    fs::remove(sets / "geosite-hand.srs");
    put(sets / "geosite-cn.srs", "changed");
    EXPECT_EQ(store.Kept(), (Listing{{"geosite-cn", digestOf("changed")},
                                     {"geoip-largest", digestOf(std::string(maximumSize, 'L'))},
                                     {"geoip-empty", digestOf("")}}));
}

TEST_F(StoreKept, IsEmptyWhenTheFolderIsAFile) {
    fs::create_directories(sets.parent_path());
    put(sets, "not a folder");
    EXPECT_EQ(store.Kept(), Listing{});
}

using StoreUsable = storeFixture;

TEST_F(StoreUsable, DropsSetRulesWhoseSetIsNotKept) {
    fs::create_directories(sets);
    put(sets / "geosite-mine.srs", ruleSetFile(10));
    put(sets / "geoip-hand.srs", "no header");
    put(sets / "geoip-big.srs", std::string(maximumSize + 1, 'x'));
    put(sets / "geoip-upper.SRS", ruleSetFile(10));
    fs::create_directories(sets / "geoip-folder.srs");
    const std::vector<Rule> rules{
        {"set", "geosite-mine", "proxy"},
        {"set", "GEOSITE-MINE", "direct"},
        {"set", " \tgeosite-mine\n", "block"},
        {"set", "\xe3\x80\x80Geosite-Mine\xc2\xa0", "proxy"},  // U+3000 and U+00A0 around it
        {"set", "GEOSITE-M\xc4\xb0NE", "proxy"},               // U+0130 lower-cases to "i"
        {"set", "geoip-hand", "direct"},
        {"set", "geosite-other", "proxy"},
        {"set", "geoip-big", "proxy"},
        {"set", "geoip-upper", "proxy"},
        {"set", "geoip-folder", "proxy"},
        {"set", "geosite-mine.srs", "proxy"},
        {"set", "", "proxy"},
        {"domain", "geosite-other", "proxy"},
        {"Set", "geosite-other", "proxy"},
        {"set ", "geosite-other", "proxy"},
        {"suffix", "example.com", "direct"},
    };
    const std::vector<Rule> expected{
        {"set", "geosite-mine", "proxy"},        {"set", "GEOSITE-MINE", "direct"},
        {"set", " \tgeosite-mine\n", "block"},   {"set", "\xe3\x80\x80Geosite-Mine\xc2\xa0", "proxy"},
        {"set", "GEOSITE-M\xc4\xb0NE", "proxy"}, {"set", "geoip-hand", "direct"},
        {"domain", "geosite-other", "proxy"},    {"Set", "geosite-other", "proxy"},
        {"set ", "geosite-other", "proxy"},      {"suffix", "example.com", "direct"},
    };
    EXPECT_EQ(store.Usable(rules), expected);
    // The positions of those left out, for a client that asks what a connect drops.
    std::vector<std::size_t> dropped;
    EXPECT_EQ(store.Usable(rules, &dropped), expected);
    EXPECT_EQ(dropped, (std::vector<std::size_t>{6, 7, 8, 9, 10, 11}));
}

TEST_F(StoreUsable, DropsEverySetRuleBeforeTheFirstUpload) {
    const std::vector<Rule> rules{
        {"keyword", "abc", "proxy"},
        {"set", "geosite-mine", "proxy"},
        {"cidr", "10.0.0.0/8", "direct"},
    };
    EXPECT_EQ(store.Usable(rules), (std::vector<Rule>{rules[0], rules[2]}));
    EXPECT_EQ(store.Usable({}), std::vector<Rule>{});
}

}  // namespace
}  // namespace vesk::sets
