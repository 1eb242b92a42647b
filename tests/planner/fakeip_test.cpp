/*
 * Checks how a list of DNS rules is rewritten so that queries get fake addresses, and the server
 * entry that hands these out. Each case reads its rules from JSON into an arena, runs fakeIPRules
 * and compares the written result, where order matters as much as content. The same arena holds
 * input and output, so it must outlive both lists. The input is written out before and after the
 * call to show that it was not changed.
 */
#include "planner/fakeip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.h"
#include "json/write.h"

namespace vesk::planner {
namespace {

// Reads a JSON array of rules into a list of values held by `arena`.
std::vector<json::Value> rulesFrom(json::Arena& arena, std::string_view text) {
    json::Value v;
    // The text is copied into the arena so that it lives as long as the values read from it,
    // whatever the caller does with its own string. An Error that tests true means the read
    // failed.
    Error e = json::read(arena.copy(text), arena, v);
    EXPECT_FALSE(e) << e.text;
    return std::vector<json::Value>(v.elements().begin(), v.elements().end());
}

// The rules are a vector and not one JSON value, so the brackets and commas are added by hand;
// write appends to out.
std::string text(const std::vector<json::Value>& rules) {
    std::string out = "[";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i) out += ",";
        json::write(rules[i], out);
    }
    return out + "]";
}

constexpr const char* exempt = R"(["msftconnecttest.com","msftncsi.com"])";

// The two rules that end each expected list: the exempt names go to proxy-dns, then the remaining
// queries of the given types go to fake-dns. It has no outer brackets, so it can follow other
// rules, and types must be a JSON array as text.
std::string closing(const std::string& types) {
    return std::string(R"({"domain_suffix":)") + exempt + R"(,"server":"proxy-dns"},{"query_type":)" + types +
           R"(,"server":"fake-dns"})";
}

struct FakeCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    std::string name;
    bool ipv6;
    std::string input;
    std::string expected;
};

class FakeIPRules : public testing::TestWithParam<FakeCase> {};

TEST_P(FakeIPRules, RewritesRemoteServerRules) {
    const FakeCase& c = GetParam();
    json::Arena arena;
    std::vector<json::Value> input = rulesFrom(arena, c.input);
    // Must be taken before the call, since a copy of the vector alone might still share its
    // members with the input.
    std::string before = text(input);
    std::vector<json::Value> result = fakeIPRules(arena, input, c.ipv6);
    EXPECT_EQ(text(result), c.expected);
    // The input list and its rules stay as they were.
    EXPECT_EQ(text(input), before);
}

const std::string A = R"(["A"])";
const std::string AAAA = R"(["A","AAAA"])";

// A rule for proxy-dns, or for a server starting with "proxy-dns-", gets companions placed before
// it. With a domain key it gets one, a copy that goes to fake-dns with its query_type set. Without
// one, an exempt copy comes first, so the clash_mode rule grows to three and the list to five with
// the closing rules. The exempt copy keeps query_type MX, while the fake one replaces it. Near
// misses such as proxy-dnsx, a server in an array or entries that are no objects pass through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeIPRules,
    testing::Values(
        FakeCase{"EmptyGivesTheClosingRules", false, "[]", "[" + closing(A) + "]"},
        FakeCase{"EmptyWithIPv6", true, "[]", "[" + closing(AAAA) + "]"},
        FakeCase{"RuleWithoutDomainKeyGetsBothCompanions", false, R"([{"clash_mode":"Global","server":"proxy-dns"}])",
                 std::string("[") + R"({"clash_mode":"Global","domain_suffix":)" + exempt +
                     R"(,"server":"proxy-dns"},)" +
                     R"({"clash_mode":"Global","query_type":["A"],"server":"fake-dns"},)" +
                     R"({"clash_mode":"Global","server":"proxy-dns"},)" + closing(A) + "]"},
        FakeCase{"CountryServerWithDomainKeyGetsTheFakeCompanionOnly", true,
                 R"([{"domain_suffix":["example.test"],"server":"proxy-dns-JP"}])",
                 R"([{"domain_suffix":["example.test"],"query_type":["A","AAAA"],"server":"fake-dns"},)"
                 R"({"domain_suffix":["example.test"],"server":"proxy-dns-JP"},)" +
                     closing(AAAA) + "]"},
        FakeCase{"EveryDomainMatchingKeyCounts", false,
                 R"([{"rule_set":["geosite-x"],"server":"proxy-dns"},{"domain_regex":["^a"],"server":"proxy-dns"},)"
                 R"({"domain":["a.test"],"server":"proxy-dns"},{"domain_keyword":["ab"],"server":"proxy-dns"}])",
                 R"([{"query_type":["A"],"rule_set":["geosite-x"],"server":"fake-dns"},)"
                 R"({"rule_set":["geosite-x"],"server":"proxy-dns"},)"
                 R"({"domain_regex":["^a"],"query_type":["A"],"server":"fake-dns"},)"
                 R"({"domain_regex":["^a"],"server":"proxy-dns"},)"
                 R"({"domain":["a.test"],"query_type":["A"],"server":"fake-dns"},)"
                 R"({"domain":["a.test"],"server":"proxy-dns"},)"
                 R"({"domain_keyword":["ab"],"query_type":["A"],"server":"fake-dns"},)"
                 R"({"domain_keyword":["ab"],"server":"proxy-dns"},)" +
                     closing(A) + "]"},
        FakeCase{"QueryTypeIsReplacedInTheFakeCompanionOnly", true,
                 R"([{"process_name":["a.exe"],"query_type":["MX"],"server":"proxy-dns"}])",
                 std::string("[") + R"({"domain_suffix":)" + exempt +
                     R"(,"process_name":["a.exe"],"query_type":["MX"],"server":"proxy-dns"},)" +
                     R"({"process_name":["a.exe"],"query_type":["A","AAAA"],"server":"fake-dns"},)" +
                     R"({"process_name":["a.exe"],"query_type":["MX"],"server":"proxy-dns"},)" + closing(AAAA) + "]"},
        FakeCase{"OtherRulesPassThroughAlone", false,
                 R"([{"server":"local-dns"},{"domain":["a.test"],"server":"own-dns-1"},)"
                 R"({"action":"reject","rule_set":["geosite-category-ads-all"]},{"server":"proxy-dnsx"},)"
                 R"({"server":"Proxy-dns"},{"server":["proxy-dns"]},{"server":null},"proxy-dns",[1],7])",
                 R"([{"server":"local-dns"},{"domain":["a.test"],"server":"own-dns-1"},)"
                 R"({"action":"reject","rule_set":["geosite-category-ads-all"]},{"server":"proxy-dnsx"},)"
                 R"({"server":"Proxy-dns"},{"server":["proxy-dns"]},{"server":null},"proxy-dns",[1],7,)" +
                     closing(A) + "]"},
        FakeCase{"LastRepeatedServerKeyDecides", false, R"([{"server":"proxy-dns","server":"local-dns"}])",
                 "[" + std::string(R"({"server":"local-dns"},)") + closing(A) + "]"},
        FakeCase{"BarePrefixIsACountryServer", false, R"([{"domain":["a.test"],"server":"proxy-dns-"}])",
                 R"([{"domain":["a.test"],"query_type":["A"],"server":"fake-dns"},)"
                 R"({"domain":["a.test"],"server":"proxy-dns-"},)" +
                     closing(A) + "]"}),
    [](const testing::TestParamInfo<FakeCase>& info) { return info.param.name; });

TEST(FakeDNSServer, IPv6RangeOnlyWithIPv6) {
    json::Arena arena;
    std::string out;
    json::write(fakeDNSServer(arena, false), out);
    EXPECT_EQ(out, R"({"inet4_range":"198.18.0.0/15","tag":"fake-dns","type":"fakeip"})");
    // write appends, so without this the second text would follow the first.
    out.clear();
    json::write(fakeDNSServer(arena, true), out);
    EXPECT_EQ(out, R"({"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18","tag":"fake-dns","type":"fakeip"})");
}

}  // namespace
}  // namespace vesk::planner
