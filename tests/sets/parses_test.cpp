#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "core/core.h"
#include "running.h"
#include "scratch.h"
#include "sets/files.h"
#include "sets/parses.h"

namespace vesk::sets {
namespace {

namespace fs = std::filesystem;
using testing::digestOf;
using testing::get;
using testing::put;
using testing::ruleSetFile;
using testing::scratchFolder;
using testing::utf8;

TEST(CheckConfiguration, DeclaresOneLocalBinaryRuleSet) {
    EXPECT_EQ(checkConfiguration("/srv/vesk/rules/sets/geosite-a.srs.new"),
              R"({"route":{"rule_set":[{"format":"binary","path":"/srv/vesk/rules/sets/geosite-a.srs.new",)"
              R"("tag":"check","type":"local"}]}})"
              "\n");
    // A path joined by the platform's rules reaches the core with forward slashes.
    EXPECT_EQ(checkConfiguration(joinPath(joinPath("C:", "Vesk service"), "geoip-b.srs.new")),
              R"({"route":{"rule_set":[{"format":"binary","path":"C:/Vesk service/geoip-b.srs.new",)"
              R"("tag":"check","type":"local"}]}})"
              "\n");
    // Written as a JSON string, whatever the path holds.
    EXPECT_EQ(checkConfiguration("/a \"b\"/<c>"),
              R"({"route":{"rule_set":[{"format":"binary","path":"/a \"b\"/\u003cc\u003e",)"
              R"("tag":"check","type":"local"}]}})"
              "\n");
}

TEST(HideWindow, ReplacesTheStartOptionsSetBefore) {
    core::ProcessOptions options;
    // Both bits set here must be gone afterwards: hideWindow assigns the flags and does not add to
    // them.
    options.creationFlags = core::newConsole | 0x200;
    hideWindow(options);
    EXPECT_EQ(options.creationFlags, 0x08000000u);
    EXPECT_TRUE(options.hiddenWindow);
    // The second call starts with the flags already right, so only hiddenWindow shows whether it
    // is set again.
    options.hiddenWindow = false;
    hideWindow(options);
    EXPECT_EQ(options.creationFlags, 0x08000000u);
    EXPECT_TRUE(options.hiddenWindow);
}

// A service folder, with a space in its path, holding the stand-in core as the
// core executable, and its store as the service makes it.
struct serviceFixture : ::testing::Test {
    // Declared first because the paths below are built from it in order; it is also destroyed
    // last, after the store.
    scratchFolder scratch;
    fs::path service = scratch.path / "vesk service";
    fs::path sets = service / "rules" / "sets";
    std::string binary = utf8(service / std::string(core::coreFileName));
    ruleSetStore store;

    serviceFixture() {
        fs::create_directories(service);
        // Each test runs its own copy under its own scratch path, so coreRunning does not mistake
        // another test's core for this one.
        fs::copy_file(VESK_STANDIN_CORE, service / std::string(core::coreFileName));
        store.folder = utf8(sets);
        store.parse = singBoxParses(binary);
    }

    Error upload(std::string_view name, const std::string& bytes) { return store.Put(name, bytes, digestOf(bytes)); }

    // Only the last extension counts: "geoip-mine.srs.new" gives ".new", "geoip-mine.srs" gives
    // ".srs". The iterator throws when the sets folder is missing, so call this after something
    // has created it.
    bool leftovers() const {
        for (const auto& entry : fs::directory_iterator(sets))
            if (entry.path().extension() == ".new") return true;
        return false;
    }

    bool coreRunning() const { return testing::runs(service / std::string(core::coreFileName)); }
};

using SingBoxParses = serviceFixture;

TEST_F(SingBoxParses, StoresWhatTheCoreLoads) {
    const std::string first = ruleSetFile(minimumSize, 1);
    Error e = upload("geosite-mine", first);
    ASSERT_FALSE(e) << e.text;
    // Differs from the first set in size, version and filler, so content left from the first
    // upload would show.
    const std::string second = ruleSetFile(100000, 5, 'm');
    e = upload("geosite-mine", second);
    ASSERT_FALSE(e) << e.text;
    EXPECT_EQ(get(sets / "geosite-mine.srs"), second);
    EXPECT_FALSE(leftovers());
    EXPECT_EQ(store.Kept(), (Listing{{"geosite-mine", digestOf(second)}}));
}

TEST_F(SingBoxParses, PassesTheCoresVerdictOn) {
    fs::create_directories(sets);
    struct Case {
        std::string label;
        std::string bytes;  // empty: no file at all
        bool loads;
    };
    const Case cases[] = {
        {"a rule set", ruleSetFile(10, 3), true},
        {"another version", ruleSetFile(10, 9), false},
        {"another header", "XRS\x01 and more", false},
        {"no file", "", false},
    };
    for (const Case& c : cases) {
        fs::path file = sets / "geoip-direct.srs.new";
        fs::remove(file);
        if (!c.bytes.empty()) put(file, c.bytes);
        checkResult r = store.parse(utf8(file));
        EXPECT_FALSE(r.failed) << c.label << ": " << r.failed.text;
        EXPECT_EQ(!r.refused, c.loads) << c.label << ": " << r.refused.text;
        // The stand-in says why on its last line, as the core does.
        if (!c.loads) {
            EXPECT_EQ(r.lastLine.rfind("stand-in: check: ", 0), 0u) << c.label << ": " << r.lastLine;
        }
    }
}

TEST_F(SingBoxParses, FailsEveryUploadWithoutTheCoreOnTheServicesSide) {
    const std::string kept = ruleSetFile(64);
    ASSERT_FALSE(upload("geoip-mine", kept));
    fs::remove(service / std::string(core::coreFileName));
    checkResult r = store.parse(utf8(sets / "geoip-mine.srs"));
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.refused);
    for (const char* name : {"geoip-mine", "geoip-other"}) {
        Error e = upload(name, ruleSetFile(65));
        EXPECT_EQ(e.text, r.failed.text) << "the platform's error, not the file's";
    }
    EXPECT_EQ(get(sets / "geoip-mine.srs"), kept);
    EXPECT_FALSE(fs::exists(sets / "geoip-other.srs"));
    EXPECT_FALSE(leftovers());
}

// The one slow test: a check that never ends is killed at the limit.
TEST_F(SingBoxParses, KillsACheckThatDoesNotEnd) {
    const std::string kept = ruleSetFile(64);
    ASSERT_FALSE(upload("geoip-mine", kept));
    // No core is left from the first upload, so one seen later belongs to the hanging check.
    ASSERT_FALSE(coreRunning());
    // Set only after the first upload, which has to finish normally, and before the thread starts,
    // so the new core inherits it. The future is declared later and thus destroyed first, which
    // waits for the upload before the variable is removed.
    testing::environmentSwitch hang("STANDIN_CHECK_HANG", "1");
    auto start = std::chrono::steady_clock::now();
    auto uploading = std::async(std::launch::async, [&] { return upload("geoip-mine", ruleSetFile(65)); });
    // The hanging check is seen running, then the upload ends with the limit.
    bool seen = false;
    // Looks about every 20 ms and also stops when the upload ends, so a check that never ran fails
    // the test without looping forever.
    while (!seen && uploading.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout)
        seen = coreRunning();
    EXPECT_TRUE(seen) << "the check never ran";
    Error e = uploading.get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.text, "rule_set_invalid");
    // The clock started before the upload did, so a shorter time would mean the check ended before
    // its limit. The ten seconds above it leave room for a slow machine.
    EXPECT_GE(took, checkLimit);
    EXPECT_LT(took, checkLimit + std::chrono::seconds(10));
    EXPECT_FALSE(coreRunning()) << "the check was left running";
    EXPECT_EQ(get(sets / "geoip-mine.srs"), kept);
    EXPECT_FALSE(leftovers());
}

}  // namespace
}  // namespace vesk::sets
