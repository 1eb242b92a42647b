/*
 * Checks how host entries, each a name with an address, become predefined DNS answers. Hosts
 * filters the entries and groups them by name, hostRules turns the groups into rules, and
 * hostNamesOf lists their names. The table cases run the first two together and compare JSON text,
 * while the later tests look into the groups for limits and order. Refused entries are dropped
 * without an error, so they show just as something absent from the result.
 */
#include "planner/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"

namespace vesk::planner {
namespace {

// The rules of the accepted hosts, one compact JSON line each.
std::string rulesOf(const std::vector<Host>& hosts) {
    // Declared before the loop because the rules are built in it and must still be valid when they
    // are written.
    json::Arena arena;
    std::string out;
    for (const json::Value& rule : hostRules(arena, Hosts(hosts))) {
        json::write(rule, out);
        // Ends each rule, so the number of lines is the number of rules and an empty string means
        // there are none.
        out += "\n";
    }
    return out;
}

struct HostCase {
    std::string name;
    std::vector<Host> input;
    std::string expected;
};

class HostRules : public testing::TestWithParam<HostCase> {};

TEST_P(HostRules, AnswersFromAcceptedEntries) { EXPECT_EQ(rulesOf(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRules,
    testing::Values(
        HostCase{"Empty", {}, ""},
        HostCase{"IPv4OnlyStillGetsAnEmptyIPv6Rule",
                 {{"NAS.Example.TEST", "192.168.1.10"}},
                 R"({"action":"predefined","answer":["nas.example.test. IN A 192.168.1.10"],)"
                 R"("domain":["nas.example.test"],"query_type":["A"]})"
                 "\n"
                 R"({"action":"predefined","domain":["nas.example.test"],"query_type":["AAAA"]})"
                 "\n"},
        HostCase{"IPv6OnlyStillGetsAnEmptyIPv4Rule",
                 {{"v6.example.test", " 2001:DB8:0:0:0:0:0:10 "}},
                 R"({"action":"predefined","domain":["v6.example.test"],"query_type":["A"]})"
                 "\n"
                 R"({"action":"predefined","answer":["v6.example.test. IN AAAA 2001:db8::10"],)"
                 R"("domain":["v6.example.test"],"query_type":["AAAA"]})"
                 "\n"},
        HostCase{"BothFamiliesInEntryOrderGroupedByName",
                 {{"nas.example.test", "192.168.1.10"},
                  {"tv.example.test", "192.168.1.20"},
                  {"nas.example.test", "2001:db8::10"},
                  {" Nas.example.test", "10.0.0.10"},
                  {"nas.example.test", "192.168.1.10"},
                  {"nas.example.test", "2001:db8::1"}},
                 R"({"action":"predefined","answer":["nas.example.test. IN A 192.168.1.10",)"
                 R"("nas.example.test. IN A 10.0.0.10"],"domain":["nas.example.test"],"query_type":["A"]})"
                 "\n"
                 R"({"action":"predefined","answer":["nas.example.test. IN AAAA 2001:db8::10",)"
                 R"("nas.example.test. IN AAAA 2001:db8::1"],"domain":["nas.example.test"],"query_type":["AAAA"]})"
                 "\n"
                 R"({"action":"predefined","answer":["tv.example.test. IN A 192.168.1.20"],)"
                 R"("domain":["tv.example.test"],"query_type":["A"]})"
                 "\n"
                 R"({"action":"predefined","domain":["tv.example.test"],"query_type":["AAAA"]})"
                 "\n"},
        HostCase{"SameAddressUnderTwoNames",
                 {{"a.example.test", "10.0.0.1"}, {"b.example.test", "10.0.0.1"}},
                 R"({"action":"predefined","answer":["a.example.test. IN A 10.0.0.1"],)"
                 R"("domain":["a.example.test"],"query_type":["A"]})"
                 "\n"
                 R"({"action":"predefined","domain":["a.example.test"],"query_type":["AAAA"]})"
                 "\n"
                 R"({"action":"predefined","answer":["b.example.test. IN A 10.0.0.1"],)"
                 R"("domain":["b.example.test"],"query_type":["A"]})"
                 "\n"
                 R"({"action":"predefined","domain":["b.example.test"],"query_type":["AAAA"]})"
                 "\n"},
        HostCase{"RefusedEntriesMakeNoGroup",
                 {{"nas.example.test", "192.168.1.10/32"},
                  {"nas.example.test", "192.168.1.0/24"},
                  {"nas.example.test", "::ffff:c0a8:10a"},
                  {"nas.example.test", "192.168.1.300"},
                  {"nas.example.test", "010.0.0.1"},
                  {"nas.example.test", ""},
                  {"nas", "192.168.1.10"},
                  {"nas.example.test.", "192.168.1.10"},
                  {"", "192.168.1.10"}},
                 ""}),
    [](const testing::TestParamInfo<HostCase>& info) { return info.param.name; });

TEST(HostGroups, EightAddressesPerNameAcrossBothFamilies) {
    std::vector<Host> input;
    for (int i = 1; i <= 4; ++i) input.push_back({"nas.example.test", "10.0.0." + std::to_string(i)});
    for (int i = 1; i <= 4; ++i) input.push_back({"nas.example.test", "2001:db8::" + std::to_string(i)});
    input.push_back({"nas.example.test", "10.0.0.9"});     // ninth: ignored
    input.push_back({"nas.example.test", "2001:db8::9"});  // ignored too
    input.push_back({"nas.example.test", "10.0.0.1"});     // a repeat is no new address
    input.push_back({"other.example.test", "10.0.0.9"});   // another name still has room
    auto groups = Hosts(input);
    // ASSERT and not EXPECT, because the lines below index the groups and must not run with fewer
    // than two.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].v4, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
    EXPECT_EQ(groups[0].v6, (std::vector<std::string>{"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}));
    EXPECT_EQ(groups[1].name, "other.example.test");
    EXPECT_EQ(groups[1].v4, std::vector<std::string>{"10.0.0.9"});
}

// A full table turns away new names but not new addresses: h65 comes too late and its second entry
// does not bring it in, while h1 still gains 10.0.0.2. The names are compared with maxHostNames,
// but h64 is written out, so a change of the limit needs a change here too.
TEST(HostGroups, SixtyFourNamesThenLaterEntriesOfKnownNamesOnly) {
    std::vector<Host> input;
    for (int i = 1; i <= 65; ++i) input.push_back({"h" + std::to_string(i) + ".example.test", "10.0.0.1"});
    input.push_back({"h65.example.test", "10.0.0.2"});  // the 65th name stays out
    input.push_back({"h1.example.test", "10.0.0.2"});   // the first 64 still take addresses
    auto groups = Hosts(input);
    ASSERT_EQ(groups.size(), maxHostNames);
    EXPECT_EQ(groups.back().name, "h64.example.test");
    EXPECT_EQ(groups.front().v4, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    std::vector<std::string> names = hostNamesOf(groups);
    ASSERT_EQ(names.size(), maxHostNames);
    // Names count from 1 and indexes from 0, so names[0] is h1 and names[63] is h64.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "h" + std::to_string(i + 1) + ".example.test");
}

TEST(HostGroups, NamesInOrderOfFirstAcceptedEntry) {
    // The entry with the address "bad" is refused and reserves no place for b. The first accepted
    // entry belongs to a, so a comes first although b was named before it.
    auto groups = Hosts({{"b.example.test", "bad"},
                         {"a.example.test", "10.0.0.1"},
                         {"b.example.test", "10.0.0.2"},
                         {"a.example.test", "10.0.0.3"}});
    EXPECT_EQ(hostNamesOf(groups), (std::vector<std::string>{"a.example.test", "b.example.test"}));
    EXPECT_TRUE(hostNamesOf({}).empty());
}

}  // namespace
}  // namespace vesk::planner
