/*
 * Checks how pairs of domain and server become groups, and how groups become JSON. NameServers
 * cleans, filters and merges the pairs; nameServerServers and nameServerRules then turn each group
 * into a server entry and a rule, joined by the group's tag. The tests compare groups through
 * describe and JSON values through text, so order matters in both.
 */
#include "planner/nameservers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"

namespace vesk::planner {
namespace {

// The groups as one line of "tag=server[domains] " items, so a whole result compares at once.
std::string describe(const std::vector<nameServerGroup>& groups) {
    std::string out;
    for (const nameServerGroup& g : groups) {
        out += g.tag + "=" + g.server + "[";
        for (std::size_t i = 0; i < g.domains.size(); ++i) out += (i ? "," : "") + g.domains[i];
        out += "] ";
    }
    return out;
}

std::string text(const std::vector<json::Value>& values) {
    std::string out;
    for (const json::Value& v : values) {
        json::write(v, out);
        out += "\n";
    }
    return out;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits
// only, as GoogleTest requires.
struct GroupCase {
    std::string name;
    std::vector<NameServer> input;
    std::string expected;
};

// The parameterized tests register as Cases/NameServerGroups, which is why the plain tests below
// can use the same suite name without a clash of fixtures.
class NameServerGroups : public testing::TestWithParam<GroupCase> {};

TEST_P(NameServerGroups, GroupsAcceptedDomainsByServer) {
    EXPECT_EQ(describe(NameServers(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameServerGroups,
    testing::Values(
        GroupCase{"Empty", {}, ""},
        GroupCase{
            "FirstEntryPerDomainWinsAndServersShareAGroup",
            {{"Corp.Example.TEST", "10.0.0.53"}, {"corp.example.test", "10.0.0.54"}, {"lab.example.test", "10.0.0.53"}},
            "own-dns-1=10.0.0.53[corp.example.test,lab.example.test] "},
        GroupCase{"RefusedServerDoesNotClaimTheDomain",
                  {{"a.example.test", "10.0.0.53:53"}, {"a.example.test", "10.0.0.1"}},
                  "own-dns-1=10.0.0.1[a.example.test] "},
        GroupCase{"GroupsInOrderOfFirstServerAppearance",
                  {{"a.example.test", "2001:DB8::35"},
                   {"b.example.test", " 10.0.0.53 "},
                   {"c.example.test", "2001:db8:0:0:0:0:0:35"}},
                  "own-dns-1=2001:db8::35[a.example.test,c.example.test] own-dns-2=10.0.0.53[b.example.test] "},
        GroupCase{"UnusableDomainsAndServersAreDropped",
                  {{"intranet", "10.0.0.1"},
                   {" ", "10.0.0.1"},
                   {"a_b.example.test", "10.0.0.1"},
                   {"x.example.test", "10.0.0.0/8"},
                   {"y.example.test", "dns.example.test"},
                   {"z.example.test", "::ffff:1.2.3.4"},
                   {"\t W.Example.Test \n", "10.0.0.9"}},
                  "own-dns-1=10.0.0.9[w.example.test] "}),
    [](const testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

// Every entry has its own domain and server, so each accepted one makes a group and the last four
// of the twenty are ignored.
TEST(NameServerGroups, AcceptsAtMostSixteenEntries) {
    std::vector<NameServer> input;
    for (int i = 1; i <= 20; ++i) {
        input.push_back({"d" + std::to_string(i) + ".example.test", "10.0.0." + std::to_string(i)});
    }
    auto groups = NameServers(input);
    // Stops the test on a wrong size, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(groups.size(), maxNameServers);
    EXPECT_EQ(groups.front().tag, "own-dns-1");
    EXPECT_EQ(groups.back().tag, "own-dns-16");
    EXPECT_EQ(groups.back().server, "10.0.0.16");
    EXPECT_EQ(groups.back().domains, std::vector<std::string>{"d16.example.test"});
}

TEST(NameServerGroups, CapCountsEntriesNotGroups) {
    // Sixteen domains on one server fill the cap: a seventeenth entry with a new
    // server makes no second group. Refused entries do not count.
    std::vector<NameServer> input{{"bad.example.test", "nowhere"}};
    // If the refused entry before these took a place, only fifteen of them would fit and the
    // domain count below would be 15.
    for (int i = 1; i <= 16; ++i) input.push_back({"d" + std::to_string(i) + ".example.test", "10.0.0.53"});
    input.push_back({"late.example.test", "10.0.0.54"});
    auto groups = NameServers(input);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].domains.size(), 16u);
    EXPECT_EQ(groups[0].domains.front(), "d1.example.test");
}

// The third entry shares the first one's server, so three entries make two groups. The tag in each
// rule's server field must equal the tag of the matching server entry, which is what ties the two
// lists together.
TEST(NameServerEntries, OneServerAndOneRulePerGroup) {
    auto groups = NameServers(
        {{"a.example.test", "10.0.0.53"}, {"b.example.test", "2001:db8::35"}, {"c.example.test", "10.0.0.53"}});
    json::Arena arena;
    EXPECT_EQ(text(nameServerServers(arena, groups)),
              "{\"server\":\"10.0.0.53\",\"tag\":\"own-dns-1\",\"type\":\"udp\"}\n"
              "{\"server\":\"2001:db8::35\",\"tag\":\"own-dns-2\",\"type\":\"udp\"}\n");
    EXPECT_EQ(text(nameServerRules(arena, groups)),
              "{\"domain_suffix\":[\"a.example.test\",\"c.example.test\"],\"server\":\"own-dns-1\"}\n"
              "{\"domain_suffix\":[\"b.example.test\"],\"server\":\"own-dns-2\"}\n");
    EXPECT_TRUE(nameServerServers(arena, {}).empty());
    EXPECT_TRUE(nameServerRules(arena, {}).empty());
}

// The groups are destroyed at the inner brace while the rules live on, so the values must hold
// their strings in the arena and not point into the groups. The arena is declared first and
// therefore outlives the rules.
TEST(NameServerEntries, OutliveTheGroups) {
    json::Arena arena;
    std::vector<json::Value> rules;
    {
        auto groups = NameServers({{"a.example.test", "10.0.0.53"}});
        rules = nameServerRules(arena, groups);
    }
    EXPECT_EQ(text(rules), "{\"domain_suffix\":[\"a.example.test\"],\"server\":\"own-dns-1\"}\n");
}

}  // namespace
}  // namespace vesk::planner
