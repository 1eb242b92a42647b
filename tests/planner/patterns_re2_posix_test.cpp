// Compares every hand-written matcher with RE2 running the pattern's own text, over
// inputs generated around each boundary: counts, class edges, multi-byte and broken
// UTF-8, and a line feed at the end.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "planner/patterns.h"

namespace vesk::planner {
namespace {

// Pieces that sit on the edges of the patterns' classes, one character each (or one
// broken sequence).
// clang-format off
const std::vector<std::string> edgePieces = {
    "", "\n", "\r", " ", "\t", std::string(1, '\0'), "\x1f", "\x7f", "!", "\"", "*", "-", ".", "/", "0", "1",
    "2", "4", "5", "6", "9", ":", "<", ">", "?", "@", "A", "E", "F", "G", "J", "P", "X", "Z", "[", "\\", "]",
    "_", "`", "a", "e", "f", "g", "i", "o", "p", "s", "t", "v", "x", "z", "{", "|", "~",
    "\xc2\x80",          // U+0080
    "\xc3\xa9",          // é
    "\xc3\x89",          // É
    "\xc5\xbf",          // long s, folds with "s"
    "\xe2\x82\xac",      // €
    "\xe2\x84\xaa",      // Kelvin sign, folds with "k"
    "\xef\xbf\xbf",      // U+FFFF
    "\xf0\x9f\x98\x80",  // 😀
    "\xf4\x8f\xbf\xbf",  // U+10FFFF
    // Not UTF-8.
    "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xc3", "\xe2\x82", "\xe0\x80\x80", "\xed\xa0\x80", "\xf0\x80\x80\x80",
    "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe", "\xff",
};
// clang-format on

struct Case {
    const char* name;
    const char* pattern;
    std::function<bool(std::string_view)> matcher;
    std::vector<std::string> seeds;  // texts to mutate
    std::string alphabet;            // characters that the pattern is made of
    std::vector<std::string> plain;  // further texts, checked as they are
};

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        }
    }
    return out;
}

// Strings of length `lengths` made of one filler, for every filler.
void addSweeps(std::set<std::string>& inputs, std::string_view prefix, std::string_view suffix,
               const std::vector<std::string>& fillers, std::initializer_list<std::size_t> lengths) {
    for (const std::string& filler : fillers)
        for (std::size_t n : lengths)
            for (std::size_t k : {n - 1, n, n + 1})
                if (k <= 1000) inputs.insert(std::string(prefix) + repeat(filler, k) + std::string(suffix));
}

// Every seed, each with one piece replaced, inserted or removed at each position near
// its ends or a dot (every position of a short seed), and with a line feed or space
// before or after it.
void addMutations(std::set<std::string>& inputs, const std::vector<std::string>& seeds,
                  const std::vector<std::string>& pieces) {
    for (const std::string& seed : seeds) {
        inputs.insert(seed);
        for (const char* extra : {"\n", " ", "x", "\r\n"}) {
            inputs.insert(seed + extra);
            inputs.insert(extra + seed);
        }
        for (std::size_t i = 0; i <= seed.size(); ++i) {
            const bool nearDot = seed.find('.', i > 2 ? i - 2 : 0) <= i + 2;
            if (seed.size() > 48 && i >= 8 && i + 8 <= seed.size() && !nearDot && i % 16 != 0) continue;
            if (i < seed.size()) inputs.insert(seed.substr(0, i) + seed.substr(i + 1));
            for (const std::string& piece : pieces) {
                inputs.insert(seed.substr(0, i) + piece + seed.substr(i));
                if (i < seed.size()) inputs.insert(seed.substr(0, i) + piece + seed.substr(i + 1));
            }
        }
    }
}

// Random texts over the pattern's own characters with a few edge pieces mixed in, and
// seeds with several random edits.
void addRandom(std::set<std::string>& inputs, const Case& c, const std::vector<std::string>& pieces) {
    std::mt19937 random(20240611);
    std::vector<std::string> own;
    for (char ch : c.alphabet) own.emplace_back(1, ch);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 140)(random);
        std::string s;
        for (std::size_t k = 0; k < length; ++k) s += percent(random) < 90 ? pick(own) : pick(pieces);
        inputs.insert(s);
    }
    for (int i = 0; i < 20000; ++i) {
        std::string s = pick(c.seeds);
        const int edits = std::uniform_int_distribution<int>(1, 4)(random);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size())(random);
            const std::string piece = percent(random) < 70 ? pick(own) : pick(pieces);
            switch (percent(random) % 3) {
                case 0: s.insert(at, piece); break;
                case 1:
                    if (at < s.size()) s.erase(at, 1);
                    break;
                default: s.replace(at, at < s.size() ? 1 : 0, piece); break;
            }
        }
        inputs.insert(s);
    }
}

std::vector<Case> cases() {
    const std::vector<std::string> ascii{"a", "0", "-", "Z", "."};
    const std::vector<std::string> wide{"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe0\x80\x80", "\x80"};
    std::vector<Case> all;

    {
        Case c{"ipv4",
               R"(^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$)",
               isIPv4Text,
               {"0.0.0.0", "255.255.255.255", "192.168.1.1", "249.250.199.100", "1.10.100.200", "10.0.0.1"},
               "0123456789."};
        // Every number of up to three digits in the first and the last place.
        for (int n = 0; n < 1000; ++n)
            for (const char* format : {"%d", "%02d", "%03d"}) {
                char text[8];
                std::snprintf(text, sizeof text, format, n);
                c.plain.push_back(std::string(text) + ".1.1.1");
                c.plain.push_back("1.1.1." + std::string(text));
            }
        all.push_back(std::move(c));
    }
    all.push_back({"ipv6 characters",
                   R"(^[0-9a-f:]{2,39}$)",
                   isIPv6Chars,
                   {"::", "::1", "2001:db8::1", "fe80::abcd:ef01", "0123456789abcdef:", repeat("f", 39)},
                   "0123456789abcdef:"});
    {
        Case c{"host name",
               R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$)",
               isHostNamePattern,
               {"a.b", "example.test", "0.a", "a-b.c-d", "1.2.3.a4", "xn--bcher-kva.example", "a.b.c.d.e.f",
                "a" + repeat("-", 61) + "b.c", repeat("a", 63) + "." + repeat("b", 63), repeat("a", 64) + ".b",
                "a." + repeat("b", 64), "a." + repeat("b", 62) + "-"},
               "abcxyz0189-."};
        all.push_back(std::move(c));
    }
    all.push_back({"keyword",
                   R"(^[a-z0-9.-]{2,63}$)",
                   isKeyword,
                   {"ab", "a.b-c", "-.", repeat("z", 63), repeat("0", 64)},
                   "az09.-"});
    all.push_back({"program name",
                   R"((?i)^[^\\/:*?"<>|\x00-\x1f]{1,128}\.exe$)",
                   isProgramName,
                   {"a.exe", "A.EXE", "foo.Exe", "..exe", ".exe.exe", "a b.exe", "\xc3\x84.exe",
                    repeat("x", 128) + ".exe", repeat("\xe2\x82\xac", 128) + ".eXe", "sing-box.exe", "a.exe.exe"},
                   "aeEx.X ~"});
    all.push_back({"doh path",
                   R"(^/[A-Za-z0-9/_.~-]{0,99}$)",
                   isDohPath,
                   {"/", "/dns-query", "/a/b_c.d~e-f", "/AZaz09", "/" + repeat("q", 99)},
                   "/AZaz09_.~-"});
    all.push_back({"rule-set name",
                   R"(^(geosite|geoip)-[a-z0-9][a-z0-9!@_-]{0,63}$)",
                   isRuleSetName,
                   {"geosite-a", "geoip-0", "geosite-x!@_-", "geoip-" + repeat("z", 64), "geosite-" + repeat("9", 65),
                    "geosit-a", "geoipx-a"},
                   "geositpa09!@_-"});
    all.push_back({"country action", R"(^via:[A-Z]{2}$)", isCountryAction, {"via:JP"}, "via:JPAZ"});
    all.push_back({"country group", R"(^via-[A-Z]{2}$)", isCountryGroup, {"via-JP"}, "via-JPAZ"});
    // Both letters at every edge of [A-Z].
    for (Case* c : {&all[all.size() - 2], &all[all.size() - 1]})
        for (char first : std::string_view("@AZ[`az{"))
            for (char second : std::string_view("@AZ[`az{"))
                c->seeds.push_back(c->seeds[0].substr(0, 4) + first + second);

    // Counted repetitions around each bound, with one-byte and multi-byte fillers.
    std::vector<std::string> fillers = ascii;
    fillers.insert(fillers.end(), wide.begin(), wide.end());
    for (Case& c : all) {
        const std::string name = c.name;
        std::set<std::string> extra;
        if (name == "ipv6 characters") addSweeps(extra, "", "", fillers, {1, 2, 39, 40});
        if (name == "keyword") addSweeps(extra, "", "", fillers, {1, 2, 63, 64});
        if (name == "program name") {
            addSweeps(extra, "", ".exe", fillers, {1, 2, 128, 129});
            addSweeps(extra, "", ".EXE", {"\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}, {128});
        }
        if (name == "doh path") addSweeps(extra, "/", "", fillers, {1, 99, 100});
        if (name == "rule-set name") {
            addSweeps(extra, "geosite-a", "", fillers, {63, 64});
            addSweeps(extra, "geoip-0", "", fillers, {63, 64});
        }
        if (name == "host name") {
            addSweeps(extra, "", ".a", fillers, {1, 62, 63, 64});
            addSweeps(extra, "a.", "", fillers, {1, 62, 63, 64});
            addSweeps(extra, "a", "a.a", {"-"}, {61, 62});
        }
        c.seeds.insert(c.seeds.end(), extra.begin(), extra.end());
    }
    return all;
}

TEST(PatternsAgainstRE2, EveryMatcherAcceptsExactlyWhatItsPatternAccepts) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        RE2 re(c.pattern);
        ASSERT_TRUE(re.ok()) << re.error();
        std::set<std::string> inputs;
        addMutations(inputs, c.seeds, edgePieces);
        inputs.insert(c.plain.begin(), c.plain.end());
        addRandom(inputs, c, edgePieces);
        std::size_t accepted = 0;
        std::size_t mismatches = 0;
        for (const std::string& input : inputs) {
            const bool expected = RE2::FullMatch(input, re);
            accepted += expected;
            if (c.matcher(input) != expected && ++mismatches <= 20)
                ADD_FAILURE() << "\"" << printable(input) << "\": RE2 says " << expected;
        }
        EXPECT_EQ(mismatches, 0u);
        // The inputs hold both sides of the boundary, not only refusals.
        EXPECT_GT(accepted, 20u);
        EXPECT_GT(inputs.size() - accepted, 50u);
    }
}

// The host-name check is the pattern and a length limit of 253 bytes.
TEST(PatternsAgainstRE2, HostNameCheckIsPatternAndLength) {
    RE2 re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$)");
    for (std::size_t total = 240; total <= 260; ++total) {
        // Labels of 50 characters, then a last label of 1 to 51 that makes up the length.
        std::string name;
        while (total - name.size() > 51) name += repeat("a", 50) + ".";
        name += repeat("b", total - name.size());
        ASSERT_EQ(name.size(), total);
        EXPECT_EQ(isHostName(name), total <= 253 && RE2::FullMatch(name, re)) << total;
        EXPECT_EQ(isHostNamePattern(name), RE2::FullMatch(name, re)) << total;
    }
}

}  // namespace
}  // namespace vesk::planner
