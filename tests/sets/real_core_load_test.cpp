// The test-load with the real core: a rule set the core compiled is stored, and files
// that keep a valid header but that the core cannot decode are refused. The core's
// `check` builds its router as `run` does, reading and decoding every rule of a
// declared local set, so what it refuses here the core would refuse at connect.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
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

#ifndef _WIN32
// (Windows has the same limit as a job's; Wine 8 neither keeps nor enforces a job's
// memory limit, so only POSIX shows it here.)

// Writes deflate's bits, first bit lowest, as the format packs them.
struct bitWriter {
    std::string bytes;
    unsigned pending = 0;
    int used = 0;
    void bits(std::uint32_t value, int count) {  // `count` bits of `value`, lowest first
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void code(std::uint32_t value, int length) {  // a Huffman code, highest bit first
        for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void bit(unsigned b) {
        pending |= b << used;
        if (++used == 8) {
            bytes.push_back(static_cast<char>(pending));
            pending = 0;
            used = 0;
        }
    }
    void flush() {
        if (used > 0) bytes.push_back(static_cast<char>(pending));
        pending = 0;
        used = 0;
    }
};

// A valid rule-set file of 1 + 129 * `copies` rules of one of the least kinds (a
// default rule whose one condition is a flag: 00 13 FF 00), as a zlib stream: the
// count and the first rule as literals, then `copies` copies of 258 bytes from 4
// back, two bits each. About 1,000 times its size once inflated: a 4 MiB file holds
// a billion rules. `copies` is even, so that the copies end on a rule's end.
std::string inflatingRuleSet(std::uint64_t copies) {
    std::string plain;                           // what the literals hold
    std::uint64_t count = 1 + 258 * copies / 4;  // as a uvarint
    for (; count >= 0x80; count >>= 7) plain.push_back(static_cast<char>((count & 0x7F) | 0x80));
    plain.push_back(static_cast<char>(count));
    const std::string rule("\x00\x13\xFF\x00", 4);
    plain += rule;

    bitWriter out;
    // A block of fixed codes with the literals.
    out.bits(0, 1);
    out.bits(1, 2);
    for (unsigned char c : plain) {
        if (c < 144)
            out.code(0x30 + c, 8);
        else
            out.code(0x190 + (c - 144), 9);
    }
    out.code(0, 7);  // its end
    // The last block, with codes of its own: lengths 1 for the end (256) and for
    // length 258 (285), and for distances 1 and 4 (codes 0 and 3).
    out.bits(1, 1);
    out.bits(2, 2);
    out.bits(286 - 257, 5);
    out.bits(4 - 1, 5);
    out.bits(18 - 4, 4);
    // The code-length code, in the format's order: 18 takes 1 bit, 0 and 1 take 2.
    const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int symbol : order) out.bits(symbol == 18 ? 1 : symbol == 0 || symbol == 1 ? 2 : 0, 3);
    auto zeros = [&](unsigned count) {  // symbol 18: 11 to 138 zeros
        out.code(0, 1);
        out.bits(count - 11, 7);
    };
    auto length = [&](unsigned value) { out.code(value == 0 ? 2 : 3, 2); };
    zeros(138);
    zeros(118);  // literals 0 to 255
    length(1);   // 256
    zeros(28);   // 257 to 284
    length(1);   // 285
    length(1);   // distance code 0
    length(0);
    length(0);
    length(1);  // distance code 3
    for (std::uint64_t i = 0; i < copies; ++i) {
        out.code(1, 1);  // length 258
        out.code(1, 1);  // distance 4
    }
    out.code(0, 1);  // the end
    out.flush();

    // Adler-32 of the inflated bytes: the literals, then each copy's 258 bytes.
    constexpr std::uint64_t base = 65521;
    std::uint64_t a = 1, b = 0;
    for (unsigned char c : plain) {
        a = (a + c) % base;
        b = (b + a) % base;
    }
    // Two copies, 516 bytes, repeat the rule whole: add them a pair at a time.
    std::uint64_t sum = 0, weighted = 0;  // of a pair: its bytes, and each by its distance from the end
    for (int i = 0; i < 516; ++i) {
        auto c = static_cast<unsigned char>(rule[i % 4]);
        sum += c;
        weighted += static_cast<std::uint64_t>(516 - i) * c;
    }
    for (std::uint64_t i = 0; i < copies / 2; ++i) {
        b = (b + 516 * a + weighted) % base;
        a = (a + sum) % base;
    }
    const std::uint32_t check = static_cast<std::uint32_t>((b << 16) | a);
    std::string file = "SRS\x01";
    file += "\x78\x01";
    file += out.bytes;
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>((check >> shift) & 0xFF));
    return file;
}

// Compiles `source` with the core into `out`; the core's messages when it fails.
std::string compileSource(const fs::path& out, const std::string& source) {
    core::ProcessOptions options;
    options.program = utf8(realCore());
    options.arguments = {"rule-set", "compile", "-o", utf8(out), "stdin"};
    options.input = source;
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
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

// A file that inflates to gigabytes of rules is refused by the check's memory limit,
// long before the check's time runs out, while the set that needs the most of the
// check within the upload cap (1.5 million addresses) is stored. Each shows how long
// its check took and the most memory it held.
TEST_F(RealCoreTestLoad, RefusesAFileThatInflatesBeyondTheMemoryLimitAndStoresTheLargestValidSet) {
    // Addresses spread over the whole space, so that each stays a range of its own.
    std::string source = R"({"version": 3, "rules": [{"ip_cidr": [)";
    std::uint32_t x = 12345;
    for (int i = 0; i < 1500000; ++i) {
        x = x * 1664525u + 1013904223u;
        if (i > 0) source += ",";
        source += "\"" + std::to_string((x >> 24) % 223 + 1) + "." + std::to_string((x >> 16) & 0xFF) + "." +
                  std::to_string((x >> 8) & 0xFF) + "." + std::to_string(x & 0xFF) + "/32\"";
    }
    source += "]}]}";
    const fs::path largestPath = scratch.path / "addresses.srs";
    ASSERT_EQ(compileSource(largestPath, source), "");
    const std::string largest = get(largestPath);
    ASSERT_GT(largest.size(), maximumSize * 9 / 10) << "not near the upload cap";
    ASSERT_LE(largest.size(), maximumSize);

    // Just within the upload cap: 4.3 GB of rules inflated.
    std::string inflating = inflatingRuleSet((maximumSize - 64) * 8 / 2 / 2 * 2);
    ASSERT_LE(inflating.size(), maximumSize);
    ASSERT_GT(inflating.size(), maximumSize - 64);

    struct Case {
        std::string label;
        const std::string& bytes;
        bool stored;
    };
    const Case cases[] = {{"the largest valid set", largest, true}, {"the inflating file", inflating, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        verdict.clear();
        auto began = std::chrono::steady_clock::now();
        Error e = upload(c.stored ? "geoip-largest" : "geoip-inflating", c.bytes);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        // The check is this process's child: the most any reaped child held.
        rusage children{};
        ::getrusage(RUSAGE_CHILDREN, &children);
        std::cout << c.label << " (" << c.bytes.size() << " bytes): " << verdict << " in " << took.count()
                  << " ms; the largest child so far held " << children.ru_maxrss / 1024 << " MiB\n";
        if (c.stored) {
            EXPECT_FALSE(e) << e.text << " (the core said: " << verdict << ")";
            EXPECT_EQ(verdict, "loaded");
        } else {
            EXPECT_EQ(e.text, "rule_set_invalid");
            // Refused by the core running out of room, not by the time limit.
            EXPECT_EQ(verdict.rfind("check: exit status ", 0), 0u) << verdict;
        }
    }
    EXPECT_EQ(store.Kept(), (Listing{{"geoip-largest", digestOf(largest)}}));
}
#endif

}  // namespace
}  // namespace vesk::sets
