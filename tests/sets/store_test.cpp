#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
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
        // The bytes are read during the call because the temporary file is renamed or removed soon
        // after. Answer is also looked up at each call, so a test can change it between two
        // uploads.
        store.parse = [this](const std::string& path) {
            checked.push_back(path);
            checkedBytes.push_back(get(testing::pathOf(path)));
            return answer;
        };
    }

    // The digest is taken from the same bytes and therefore matches; a test of a wrong digest has
    // to call Put directly.
    Error upload(std::string_view name, const std::string& bytes) { return store.Put(name, bytes, digestOf(bytes)); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // A missing folder counts as empty, since directory_iterator would throw on it.
        if (!fs::exists(sets)) return names;
        for (const auto& entry : fs::directory_iterator(sets)) names.push_back(utf8(entry.path().filename()));
        // The order of directory iteration is unspecified, so the names are sorted before they are
        // compared.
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
    // Equal bytes here mean that the whole file was written and visible under its temporary name
    // before the check ran.
    EXPECT_EQ(checkedBytes[0], bytes);
    EXPECT_EQ(entries(), std::vector<std::string>{"geosite-mine.srs"});
    EXPECT_EQ(get(sets / "geosite-mine.srs"), bytes);
    EXPECT_EQ(store.Kept(), (Listing{{"geosite-mine", digestOf(bytes)}}));
}

TEST_F(StorePut, RefusesBeforeTouchingAnything) {
    const std::string bytes = ruleSetFile(64);
    const std::string wrongDigest = digestOf(ruleSetFile(65));
    // Each upload breaks one rule: the digest belongs to other bytes, the name is a built-in one,
    // the second argument is 6 (5 still reaches the check in a later test), and the last file ends
    // after four bytes.
    EXPECT_EQ(store.Put("geosite-mine", bytes, wrongDigest).text, "rule_set_invalid");
    EXPECT_EQ(upload("geosite-cn", bytes).text, "rule_set_invalid");
    EXPECT_EQ(upload("geosite-mine", ruleSetFile(64, 6)).text, "rule_set_invalid");
    EXPECT_EQ(upload("geosite-mine", "SRS\x01").text, "rule_set_invalid");
    EXPECT_TRUE(checked.empty());
    // Looks at the parent of sets, so that a store creating just the upper folder is caught too.
    EXPECT_FALSE(fs::exists(sets.parent_path())) << "the rules folder was created";
}

TEST_F(StorePut, ReplacesAStoredSetOnceTheCheckAcceptsIt) {
    const std::string first = ruleSetFile(3000, 1, 'a');
    // Shorter than the first file and filled with another letter, so a tail left over from the old
    // 3000-byte upload would show in the comparison.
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
    // A folder under the temporary name cannot be opened as a file, and "inside" keeps it from
    // being removed as an empty folder.
    fs::create_directories(sets / "geoip-mine.srs.new" / "inside");
    Error e = upload("geoip-mine", ruleSetFile(400));
    EXPECT_TRUE(e);
    EXPECT_NE(e.text, "rule_set_invalid");
    // The one call belongs to the first upload; the second has to stop at its failed write.
    EXPECT_EQ(checked.size(), 1u) << "checked a file that was not written";
    EXPECT_EQ(get(sets / "geoip-mine.srs"), first);
}

TEST_F(StorePut, ReportsARenameThatFailsAndRemovesTheTemporaryFile) {
    // A file cannot be renamed over a folder that has something in it, so the upload passes its
    // check and fails at the last step.
    fs::create_directories(sets / "geoip-mine.srs" / "inside");
    Error e = upload("geoip-mine", ruleSetFile(400));
    EXPECT_TRUE(e);
    EXPECT_NE(e.text, "rule_set_invalid");
    EXPECT_EQ(checked.size(), 1u);
    // This entry is the blocking folder itself; the point is that no ".srs.new" remains beside it.
    EXPECT_EQ(entries(), std::vector<std::string>{"geoip-mine.srs"});
    EXPECT_TRUE(fs::is_directory(sets / "geoip-mine.srs"));
}

TEST_F(StorePut, OverwritesATemporaryFileLeftBehind) {
    fs::create_directories(sets);
    // Far longer than the upload that follows: writing over it without replacing or truncating it
    // would leave a tail of "z".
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

// The caps on count and on bytes, each lowered for the test: what passes them is
// stored; what would pass one is refused with its own error, before any check or
// write. A set that replaces one of its name counts only by what it adds.
TEST_F(StorePut, RefusesAnUploadPastTheStoresCaps) {
    EXPECT_EQ(ruleSetStoreFull, "rule set store full");
    EXPECT_EQ(maximumSets, 1000u);
    EXPECT_EQ(maximumStoredBytes, 256u * 1024 * 1024);
    EXPECT_EQ(store.mostSets, maximumSets);
    EXPECT_EQ(store.mostBytes, maximumStoredBytes);
    store.mostSets = 3;
    store.mostBytes = 1000;
    struct Step {
        std::string label;
        std::string name;
        std::size_t size;
        bool stored;
    };
    const Step steps[] = {
        {"a first set", "geoip-one", 400, true},
        {"a second set", "geoip-two", 400, true},
        {"a third set past the bytes", "geoip-three", 201, false},
        {"a third set just within them", "geoip-three", 200, true},
        {"a fourth set past the count", "geoip-four", 5, false},
        {"a replacement that grows to the bytes' cap", "geoip-one", 400, true},
        {"a replacement past the bytes' cap", "geoip-two", 401, false},
        {"a replacement that shrinks", "geoip-two", 100, true},
        {"a fourth set still past the count", "geoip-four", 5, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        const std::size_t checks = checked.size();
        const std::string bytes = ruleSetFile(step.size, 1, step.name[6]);
        Error e = upload(step.name, bytes);
        if (step.stored) {
            EXPECT_FALSE(e) << e.text;
            EXPECT_EQ(get(sets / (step.name + ".srs")), bytes);
        } else {
            EXPECT_EQ(e.text, ruleSetStoreFull);
            EXPECT_EQ(checked.size(), checks) << "the refused upload was test-loaded";
            EXPECT_FALSE(fs::exists(sets / (step.name + ".srs.new")));
            if (fs::exists(sets / (step.name + ".srs"))) {
                EXPECT_NE(get(sets / (step.name + ".srs")), bytes) << "the stored set changed";
            }
        }
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"geoip-one.srs", "geoip-three.srs", "geoip-two.srs"}));
}

// Sets placed by hand count as well, and a store past its caps (an older service's)
// takes a replacement that makes it no larger.
TEST_F(StorePut, CountsHandPlacedSetsAgainstTheCaps) {
    store.mostSets = 2;
    store.mostBytes = 1000;
    fs::create_directories(sets);
    put(sets / "geoip-big.srs", std::string(1500, 'b'));
    put(sets / "geoip-other.srs", std::string(10, 'o'));
    put(sets / "geoip-third.srs", std::string(10, 't'));
    EXPECT_EQ(upload("geoip-new", ruleSetFile(5)).text, ruleSetStoreFull);
    EXPECT_EQ(upload("geoip-big", ruleSetFile(1501)).text, ruleSetStoreFull);
    EXPECT_FALSE(upload("geoip-big", ruleSetFile(1500)));
    EXPECT_FALSE(upload("geoip-big", ruleSetFile(990)));
    EXPECT_EQ(upload("geoip-other", ruleSetFile(11)).text, ruleSetStoreFull) << "still past the bytes' cap";
    fs::remove(sets / "geoip-big.srs");
    EXPECT_EQ(upload("geoip-new", ruleSetFile(5)).text, ruleSetStoreFull) << "still past the count";
    fs::remove(sets / "geoip-third.srs");
    EXPECT_FALSE(upload("geoip-new", ruleSetFile(5)));
}

using StoreKept = storeFixture;

// The digest of a stored set is kept with the identity of its file and read again only
// when the file is another, or its size or time of last write changes. Each case
// writes new bytes of the same length, then makes the file look as told. (Times are
// whole seconds, which every platform's call sets exactly; each case has its own, so
// that a file made where the last one was, on the same inode, is not taken for it.)
TEST_F(StoreKept, ReadsASetAgainOnlyWhenItsFileChanges) {
    fs::create_directories(sets);
    const fs::path file = sets / "geosite-mine.srs";
    auto time = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::hours(10);
    auto inPlace = [&](const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    };
    struct Case {
        std::string label;
        std::function<void(const std::string& bytes)> change;
        bool readAgain;
    };
    const Case cases[] = {
        {"written in place, its time put back",
         [&](const std::string& bytes) {
             inPlace(bytes);
             fs::last_write_time(file, time);
         },
         false},
        {"written in place, a later time",
         [&](const std::string& bytes) {
             inPlace(bytes);
             fs::last_write_time(file, time + std::chrono::seconds(1));
         },
         true},
        {"written in place with a byte more, its time put back",
         [&](const std::string& bytes) {
             std::ofstream(file, std::ios::binary | std::ios::app) << bytes << "+";
             fs::last_write_time(file, time);
         },
         true},
        {"another file renamed over it, with its time",
         [&](const std::string& bytes) {
             put(sets / "other", bytes);
             fs::last_write_time(sets / "other", time);
             fs::rename(sets / "other", file);
         },
         true},
    };
    char seed = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        time += std::chrono::hours(1);
        const std::string before = ruleSetFile(3000, 1, seed++);
        put(file, before);
        fs::last_write_time(file, time);
        ASSERT_EQ(store.Kept(), (Listing{{"geosite-mine", digestOf(before)}}));
        const std::string after = ruleSetFile(3000, 1, seed++);
        c.change(after);
        const std::string now = get(file);
        ASSERT_NE(now, before);
        EXPECT_EQ(store.Kept(), (Listing{{"geosite-mine", digestOf(c.readAgain ? now : before)}}));
        fs::remove(file);
    }
    // An upload is known by what it stored, with the identity of the file it renamed
    // into place: the next listing need not read it.
    const std::string uploaded = ruleSetFile(3000, 1, seed++);
    ASSERT_FALSE(upload("geosite-mine", uploaded));
    ASSERT_TRUE(store.known.contains("geosite-mine"));
    fileIdentity identity;
    ASSERT_TRUE(identifyFile(utf8(file), identity));
    EXPECT_TRUE(store.known.at("geosite-mine").identity == identity);
    EXPECT_EQ(store.known.at("geosite-mine").digest, digestOf(uploaded));
}

TEST_F(StoreKept, IsEmptyBeforeTheFirstUpload) {
    EXPECT_EQ(store.Kept(), Listing{});
    EXPECT_FALSE(fs::exists(sets.parent_path())) << "listing created a folder";
}

TEST_F(StoreKept, ListsHandPlacedFilesThatFitAndNothingElse) {
    fs::create_directories(sets);
    put(sets / "geosite-hand.srs", "abc");  // no header: not tested again here
    // Put refuses this name, yet a file placed by hand under it is listed.
    put(sets / "geosite-cn.srs", "built-in names are listed");
    put(sets / "geoip-largest.srs", std::string(maximumSize, 'L'));
    put(sets / "geoip-empty.srs", "");
    // One byte over the limit is left out, while the file of exactly maximumSize above is listed.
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
    // The digest of "abc" is written out as the well-known SHA-256 value, so the listing is also
    // held against something digestOf did not compute.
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
    // The path exists, so a test for existence alone would go on to iterate over a file.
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
    // The dropped rule sits in the middle, so this also shows that its neighbours close up in
    // order.
    EXPECT_EQ(store.Usable(rules), (std::vector<Rule>{rules[0], rules[2]}));
    EXPECT_EQ(store.Usable({}), std::vector<Rule>{});
}

}  // namespace
}  // namespace vesk::sets
