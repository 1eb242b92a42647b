// The test-load with the real core: a rule set the core compiled is stored, and files
// that keep a valid header but that the core cannot decode are refused. The core's
// `check` builds its router as `run` does, reading and decoding every rule of a
// declared local set, so what it refuses here the core would refuse at connect.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/process.h"
#include "scratch.h"
#include "sets/parses.h"
#ifdef _WIN32
#include "support.h"  // the core tests' support: what the core needs of a Wine prefix
#endif

namespace vesk::sets {
namespace {

namespace fs = std::filesystem;
using testing::digestOf;
using testing::get;
using testing::pathOf;
using testing::scratchFolder;
using testing::utf8;

// Domain, keyword and address rules, so that the compiled file holds several rules
// of several kinds.
constexpr std::string_view ruleSetSource = R"({"version": 3, "rules": [
  {"domain_suffix": ["example.com", "example.org", "example.net", "one.example", "two.example"]},
  {"domain_keyword": ["tracker", "beacon"]},
  {"ip_cidr": ["192.0.2.0/24", "198.51.100.0/24", "2001:db8::/32"]}
]})";

// Wine's process creation now and then fails with its internal error on a loaded
// machine; such a start is tried again for a few seconds.
bool wineHiccup(const Error& e) { return e.text.find("Internal error") != std::string::npos; }

// The real core for this build's platform, as an absolute path (under Wine a path
// from the root gains the drive letter here).
fs::path realCore() { return fs::absolute(pathOf(VESK_REAL_CORE)); }

// Compiles ruleSetSource with the core's own `rule-set compile` into `out`; the
// core's messages when it fails.
std::string compileRuleSet(const fs::path& out) {
    core::ProcessOptions options;
    options.program = utf8(realCore());
    options.arguments = {"rule-set", "compile", "-o", utf8(out), "stdin"};
    options.input = std::string(ruleSetSource);
    options.output = core::Output::pipe;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    core::Started started = core::startProcess(options);
    while (!started.process && wineHiccup(started.error) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        started = core::startProcess(options);
    }
    if (!started.process) return "cannot start the core: " + started.error.text;
    std::string said;
    char buffer[4096];
    while (std::size_t n = core::readOutput(*started.process, buffer, sizeof buffer)) said.append(buffer, n);
    core::WaitResult result = core::waitProcess(*started.process, std::chrono::seconds(60));
    if (!result.done) {
        core::terminateProcess(*started.process);
        return "the compile did not end within 60 seconds";
    }
    if (!result.hasCode || result.code != 0) return "the compile failed: " + said;
    return {};
}

// A store in a service folder with a space in its path, whose check is the real
// core's test-load; `verdict` keeps what the last test-load said.
struct realCoreFixture : ::testing::Test {
    scratchFolder scratch;
    fs::path sets = scratch.path / "vesk service" / "rules" / "sets";
    ruleSetStore store;
    std::string verdict;
    std::string lastLine;  // the core's last line at the last test-load
    std::string compiled;

    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(realCore()))
            << "the real core is missing at " << utf8(realCore()) << ": build it with `bash scripts/core.sh`";
#ifdef _WIN32
        ASSERT_EQ(coretest::realCoreSystem(), "");
#endif
        CheckFunction check = singBoxParses(utf8(realCore()));
        store.folder = utf8(sets);
        store.parse = [this, check](const std::string& path) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            checkResult r = check(path);
            while (r.failed && wineHiccup(r.failed) && std::chrono::steady_clock::now() < deadline) r = check(path);
            verdict = r.failed ? r.failed.text : r.refused ? r.refused.text : "loaded";
            lastLine = r.lastLine;
            return r;
        };
        fs::path source = scratch.path / "compiled.srs";
        std::string failed = compileRuleSet(source);
        ASSERT_EQ(failed, "");
        compiled = get(source);
        ASSERT_GT(compiled.size(), 40u);
        ASSERT_EQ(compiled.substr(0, 3), "SRS");
    }

    Error upload(std::string_view name, const std::string& bytes) { return store.Put(name, bytes, digestOf(bytes)); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(sets)) names.push_back(utf8(entry.path().filename()));
        return names;
    }
};

using RealCoreTestLoad = realCoreFixture;

TEST_F(RealCoreTestLoad, StoresWhatTheCoreCompiledAndRefusesWhatItCannotDecode) {
    Error e = upload("geosite-compiled", compiled);
    ASSERT_FALSE(e) << e.text << " (the core said: " << verdict << ")";
    EXPECT_EQ(verdict, "loaded");
    EXPECT_TRUE(get(sets / "geosite-compiled.srs") == compiled) << "the stored set differs from the upload";
    EXPECT_EQ(store.Kept(), (Listing{{"geosite-compiled", digestOf(compiled)}}));

    // Each keeps "SRS" and the version byte, so it passes the store's own tests and
    // only the core's decoding can refuse it.
    const std::size_t half = compiled.size() / 2;
    std::string garbled = compiled.substr(0, 4);
    for (std::size_t i = 4; i < compiled.size(); ++i) garbled.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    std::string inverted = compiled;  // the compressed stream's header kept, its first half inverted
    for (std::size_t i = 6; i < half; ++i) inverted[i] = static_cast<char>(~inverted[i]);
    struct Case {
        std::string label;
        std::string bytes;
    };
    const Case cases[] = {
        {"damaged after the header", garbled},
        {"damaged inside the compressed rules", inverted},
        {"cut short at half", compiled.substr(0, half)},
        {"cut short after the header", compiled.substr(0, minimumSize)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(CheckRuleSet("geosite-compiled", c.bytes, digestOf(c.bytes)));
        verdict.clear();
        std::string reason;
        EXPECT_EQ(store.Put("geosite-compiled", c.bytes, digestOf(c.bytes), &reason).text, "rule_set_invalid");
        // The core ran and refused it, rather than not starting, and its last line says why.
        EXPECT_EQ(verdict, "check: exit status 1");
        EXPECT_NE(lastLine, "");
        EXPECT_EQ(reason, "The core refused to load the file: " + lastLine);
        EXPECT_TRUE(get(sets / "geosite-compiled.srs") == compiled) << "the stored set changed";
        EXPECT_EQ(entries(), std::vector<std::string>{"geosite-compiled.srs"});
    }
}

}  // namespace
}  // namespace vesk::sets
