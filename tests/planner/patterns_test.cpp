/*
 * Checks each text matcher against a fixed table of accepted and refused inputs, run through
 * expectAll. The tables sit on the edges of each rule: shortest and longest lengths, characters
 * just outside a class, and wrong case. Each one also has an otherwise good text with a line feed
 * at the end, since "$" in some regex dialects matches before a final line feed. The host name
 * test goes on to check the total length limit that isHostName adds.
 */
#include "planner/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::planner {
namespace {

// Repeats the whole piece, so the count is in pieces and not bytes: 128 euro signs of three bytes
// each make 384 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The text is a std::string and not a C string so that a case can hold a zero byte.
struct Case {
    std::string text;
    bool accepted;
};

void expectAll(bool (*matcher)(std::string_view), const std::vector<Case>& cases) {
    // EXPECT keeps going after a failure, so one run reports every wrong case, each with its text.
    for (const Case& c : cases) EXPECT_EQ(matcher(c.text), c.accepted) << '"' << c.text << '"';
}

// Exactly four numbers from 0 to 255 without leading zeros: "0" passes, but "00" and "010" do not.
TEST(Patterns, IPv4Text) {
    expectAll(isIPv4Text, {
                              {"0.0.0.0", true},
                              {"255.255.255.255", true},
                              {"249.250.199.100", true},
                              {"1.10.100.200", true},
                              {"256.1.1.1", false},
                              {"1.1.1.260", false},
                              {"300.1.1.1", false},
                              {"010.0.0.1", false},
                              {"1.1.1.00", false},
                              {"1.2.3", false},
                              {"1.2.3.4.5", false},
                              {"1.2.3.4.", false},
                              {".1.2.3", false},
                              {"1..2.3", false},
                              {"1.2.3.4\n", false},
                              {" 1.2.3.4", false},
                              {"1.2.3.a", false},
                              {"", false},
                          });
}

// This looks at characters and length only, so 39 times "f" passes although it is no address. The
// upper bound fits the longest full form, eight groups of four digits and seven colons: 32 + 7 =
// 39. Capitals, dots, zones and brackets are refused.
TEST(Patterns, IPv6Characters) {
    expectAll(isIPv6Chars, {
                               {"::", true},
                               {"2001:db8::1", true},
                               {repeat("f", 39), true},
                               {repeat(":", 40), false},
                               {"a", false},
                               {"2001:DB8::1", false},
                               {"::ffff:1.2.3.4", false},
                               {"fe80::1%1", false},
                               {"[::1]", false},
                               {"::g", false},
                               {"::1\n", false},
                           });
}

TEST(Patterns, HostName) {
    const std::string label63 = repeat("a", 63);
    expectAll(isHostNamePattern, {
                                     {"a.b", true},
                                     {"files.example.test", true},
                                     {"0.a", true},
                                     {"a-b.c-d", true},
                                     {"xn--bcher-kva.example", true},
                                     {"a" + repeat("-", 61) + "b.c", true},
                                     {label63 + "." + label63, true},
                                     {repeat("a", 64) + ".b", false},
                                     {"a." + repeat("b", 64), false},
                                     {"intranet", false},
                                     {"a.b.", false},
                                     {".a.b", false},
                                     {"a..b", false},
                                     {"-a.b", false},
                                     {"a-.b", false},
                                     {"a.b-", false},
                                     {"a.-b", false},
                                     {"a.1b", false},
                                     {"1.2.3.4", false},
                                     {"A.b", false},
                                     {"a_b.c", false},
                                     {"a.b\n", false},
                                     {"\xc3\xa4.b", false},
                                 });
    // The check adds the limit of 253 bytes to the pattern.
    std::string name253 = repeat(label63 + ".", 3) + repeat("b", 61);
    // Three labels of 63 with their dots make 192 bytes, and 61 more make 253. One more "b" gives
    // a last label of 62, still within the label limit, so only the total length can refuse that
    // name.
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(isHostName(name253));
    EXPECT_FALSE(isHostName(name253 + "b"));
    EXPECT_TRUE(isHostNamePattern(name253 + "b"));
    // The length check comes on top of the pattern and does not replace it: a short name without a
    // dot is still refused.
    EXPECT_FALSE(isHostName("intranet"));
}

// Two to 63 characters in any order; unlike in a host name, hyphens and dots may stand anywhere,
// so "--" passes.
TEST(Patterns, Keyword) {
    expectAll(isKeyword, {
                             {"ab", true},
                             {"a.b-c", true},
                             {"--", true},
                             {repeat("z", 63), true},
                             {"a", false},
                             {repeat("z", 64), false},
                             {"Ab", false},
                             {"a_b", false},
                             {"a b", false},
                             {"ab\n", false},
                             {"\xc3\xa4\xc3\xa4", false},
                         });
}

// One to 128 characters must come before the extension, which may be in any case: "..exe" has the
// stem ".", while ".exe" has none. Control characters up to 0x1f are refused but 0x7f is not.
TEST(Patterns, ProgramName) {
    // The zero byte case gives its length of 6, because a plain literal would end at the zero and
    // test just "a". The Kelvin sign case is split in two literals, because a hex escape swallows
    // every hex digit after it and would take in the final "e".
    expectAll(isProgramName, {
                                 {"a.exe", true},
                                 {"Foo.EXE", true},
                                 {"foo.eXe", true},
                                 {"..exe", true},
                                 {"a b.exe", true},
                                 {"sing-box.exe", true},
                                 {"\xc3\x84.exe", true},
                                 {repeat("x", 128) + ".exe", true},
                                 {repeat("\xe2\x82\xac", 128) + ".exe", true},  // counts characters, not bytes
                                 {repeat("x", 129) + ".exe", false},
                                 {repeat("\xe2\x82\xac", 129) + ".exe", false},
                                 {".exe", false},
                                 {"foo.com", false},
                                 {"foo.exe ", false},
                                 {"foo.exe\n", false},
                                 {"foo.ex", false},
                                 {"foo.e\xe2\x84\xaa"
                                  "e",
                                  false},
                                 {"C:\\app\\foo.exe", false},
                                 {"app/foo.exe", false},
                                 {"a:b.exe", false},
                                 {"a*.exe", false},
                                 {"a?.exe", false},
                                 {"a\".exe", false},
                                 {"a<.exe", false},
                                 {"a>.exe", false},
                                 {"a|.exe", false},
                                 {"a\t.exe", false},
                                 {"a\x1f.exe", false},
                                 {std::string("a\0.exe", 6), false},
                                 {"a\x7f.exe", true},
                             });
}

// A slash and at most 99 more characters, so 100 bytes in all. Question mark, hash and percent
// sign are outside the class, which rules out queries, fragments and escapes.
TEST(Patterns, DohPath) {
    expectAll(isDohPath, {
                             {"/", true},
                             {"/dns-query", true},
                             {"/a/b_c.d~e-f/AZaz09", true},
                             {"/" + repeat("q", 99), true},
                             {"/" + repeat("q", 100), false},
                             {"", false},
                             {"dns-query", false},
                             {"/dns-query?x=1", false},
                             {"/a#b", false},
                             {"/a%20b", false},
                             {"/a b", false},
                             {"/a\n", false},
                         });
}

// After the prefix comes one lower-case letter or digit and then up to 63 more characters, so 64
// times "z" passes and 65 does not. The signs "!@_-" are allowed only from the second place on,
// which is why "geosite--a" and "geosite-_a" fail.
TEST(Patterns, RuleSetName) {
    expectAll(isRuleSetName, {
                                 {"geosite-a", true},
                                 {"geoip-0", true},
                                 {"geosite-x!@_-", true},
                                 {"geoip-" + repeat("z", 64), true},
                                 {"geoip-" + repeat("z", 65), false},
                                 {"geosite-", false},
                                 {"geosite--a", false},
                                 {"geosite-_a", false},
                                 {"GeoIP-cn", false},
                                 {"geoip-CN", false},
                                 {"geo-cn", false},
                                 {"geosite-a.b", false},
                                 {"geosite-a\n", false},
                             });
}

// The action takes a colon and the group a hyphen, and neither accepts the other's form. "@" and
// "[" are the ASCII neighbours of "A" and "Z", so they catch a range that is off by one at either
// end.
TEST(Patterns, CountryActionAndGroup) {
    expectAll(isCountryAction, {
                                   {"via:JP", true},
                                   {"via:AZ", true},
                                   {"via:jp", false},
                                   {"via:JPN", false},
                                   {"via:J", false},
                                   {"via-JP", false},
                                   {"Via:JP", false},
                                   {"via:J@", false},
                                   {"via:[A", false},
                                   {"via:JP\n", false},
                               });
    expectAll(isCountryGroup, {
                                  {"via-JP", true},
                                  {"via-ZA", true},
                                  {"via:JP", false},
                                  {"via-jp", false},
                                  {"via-JPN", false},
                                  {"via-JP\n", false},
                              });
}

}  // namespace
}  // namespace vesk::planner
