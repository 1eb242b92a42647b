/*
 * Tests CheckRuleSet, which judges an upload by name, bytes and digest, with one table per
 * argument while the other two stay valid. Every refusal is expected to carry the same text,
 * rule_set_invalid, so a case cannot show which check refused it; that is why the other arguments
 * must be good. The name and file tables go through a helper that computes the matching digest,
 * and the digest table calls CheckRuleSet directly.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "scratch.h"
#include "sets/sets.h"

namespace vesk::sets {
namespace {

using testing::digestOf;
using testing::ruleSetFile;

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The verdict on an upload whose digest is right: "ok" or the error's text.
std::string verdict(std::string_view name, const std::string& bytes) {
    // The digest is taken from the same bytes, so a refusal here can only come from the name or
    // the file's content.
    Error e = CheckRuleSet(name, bytes, digestOf(bytes));
    return e ? e.text : "ok";
}

struct NameCase {
    std::string name;
    bool accepted;
};

TEST(CheckRuleSet, TakesNamesExactlyAsTheyCome) {
    // The name with a NUL inside is built with its length, 8 for the prefix plus 3; without it the
    // string would end at "geosite-a".
    const NameCase cases[] = {
        {"geosite-mine", true},
        {"geoip-a", true},
        {"geosite-0!@_-x", true},
        {"geosite-a" + std::string(63, 'b'), true},  // 64 characters after the prefix
        {"geosite-a" + std::string(64, 'b'), false},
        // The built-in remote sets.
        {"geosite-cn", false},
        {"geoip-cn", false},
        {"geosite-category-ads-all", false},
        // No trimming, no lower-casing.
        {"Geosite-mine", false},
        {"geosite-Mine", false},
        {" geosite-mine", false},
        {"geosite-mine ", false},
        {"GEOSITE-CN", false},
        // Nothing that could leave the folder or change the file name.
        {"geosite-a.b", false},
        {"geosite-../x", false},
        {"geosite-a/b", false},
        {"geosite-a\\b", false},
        {"geosite-", false},
        {"geosite--a", false},
        {"site-a", false},
        {"", false},
        {std::string("geosite-a\0b", 11), false},
    };
    const std::string bytes = ruleSetFile(16);
    for (const NameCase& c : cases)
        EXPECT_EQ(verdict(c.name, bytes), c.accepted ? "ok" : "rule_set_invalid") << "name \"" << c.name << "\"";
}

struct FileCase {
    std::string label;
    std::string bytes;
    bool accepted;
};

TEST(CheckRuleSet, TestsSizeAndHeaderAtTheirBoundaries) {
    // The 4-byte case is a bare header, and one byte more is enough to pass. In "\x01x" the escape
    // ends at x, which is no hex digit; a digit or a letter from a to f there would be read into
    // the escape.
    const FileCase cases[] = {
        {"4 bytes", "SRS\x01", false},
        {"5 bytes, version 1", "SRS\x01x", true},
        {"5 bytes, version 5", "SRS\x05x", true},
        {"largest", ruleSetFile(maximumSize), true},
        {"one byte too many", ruleSetFile(maximumSize + 1), false},
        {"empty", "", false},
        {"version 0", ruleSetFile(64, 0), false},
        {"version 6", ruleSetFile(64, 6), false},
        {"version 255", ruleSetFile(64, 255), false},
        {"versions 2 to 4", ruleSetFile(64, 2), true},
        {"lower-case magic", "srs\x01" + std::string(60, 'x'), false},
        {"other magic", "SRT\x01" + std::string(60, 'x'), false},
        {"magic at the wrong place", " SRS\x01" + std::string(60, 'x'), false},
    };
    for (const FileCase& c : cases)
        EXPECT_EQ(verdict("geosite-mine", c.bytes), c.accepted ? "ok" : "rule_set_invalid") << c.label;
}

TEST(CheckRuleSet, ComparesDigestsWithoutRegardToLetterCaseOnly) {
    const std::string bytes = ruleSetFile(100);
    const std::string digest = digestOf(bytes);
    // The cases below cut at 63 and read digest[63], so a wrong length must stop the test here.
    ASSERT_EQ(digest.size(), 64u);
    ASSERT_NE(digest.find_first_of("abcdef"), std::string::npos);  // so case can matter
    // In this table the bytes field holds the digest to pass, not file content. The last case
    // swaps the final digit for 0, or for 1 if it is 0 already, so it always differs.
    const FileCase cases[] = {
        {"lower case", digest, true},
        {"upper case", upper(digest), true},
        {"mixed case", upper(digest.substr(0, 32)) + digest.substr(32), true},
        {"leading space", " " + digest, false},
        {"trailing space", digest + " ", false},
        {"trailing newline", digest + "\n", false},
        {"one short", digest.substr(0, 63), false},
        {"one long", digest + "0", false},
        {"empty", "", false},
        {"another file's", digestOf(ruleSetFile(101)), false},
        {"last digit changed", digest.substr(0, 63) + (digest[63] == '0' ? "1" : "0"), false},
    };
    for (const FileCase& c : cases) {
        Error e = CheckRuleSet("geosite-mine", bytes, c.bytes);
        EXPECT_EQ(e ? e.text : "ok", c.accepted ? "ok" : "rule_set_invalid") << c.label;
    }
}

}  // namespace
}  // namespace vesk::sets
