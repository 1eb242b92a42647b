#include "planner/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"

namespace vesk::planner {
namespace {

TEST(Rules, ActionsAreExact) {
    for (const char* action : {"proxy", "direct", "block", "via:JP", "via:AZ"}) EXPECT_TRUE(isAction(action)) << action;
    // Actions are not trimmed or case-folded, unlike most rule values: " block" and "DIRECT" both
    // fail. After "via:" there must be two upper-case letters, so one, three or none is refused.
    for (const char* action :
         {"Proxy", "DIRECT", " block", "reject", "via:jp", "via:JPN", "via-JP", "via:", "", "via:J"})
        EXPECT_FALSE(isAction(action)) << action;
    EXPECT_EQ(via("via:JP"), "JP");
    // An empty result means "no country", whether the action is a valid one of another sort or a
    // malformed via.
    EXPECT_EQ(via("proxy"), "");
    EXPECT_EQ(via("via:jp"), "");
    EXPECT_EQ(via("via-JP"), "");
}

TEST(Rules, ValuesAreNormalisedByKind) {
    struct Case {
        std::string kind, value;
        std::optional<std::string> out;
    };
    // An empty optional stands for a refused value, which differs from an accepted value that
    // happens to be an empty string.
    const std::optional<std::string> dropped;
    // Three labels of 63, one of 62 and three dots make 254 characters. The table accepts the text
    // without its first character (253) and refuses it whole, so the limit on a name's length lies
    // exactly between the two.
    const std::string long254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(62, 'd');
    const std::vector<Case> cases = {
        {"domain", "  Files.Example.TEST\t", "files.example.test"},
        {"suffix",
         "\xe3\x80\x80"
         "Example.Test",
         "example.test"},
        {"suffix", long254.substr(1), long254.substr(1)},
        {"suffix", long254, dropped},
        {"domain", "intranet", dropped},
        {"domain", "1.2.3.4", dropped},
        {"keyword", " GooGle ", "google"},
        {"keyword", "a", dropped},
        {"keyword", "goo gle", dropped},
        {"cidr", " 10.1.2.3/8 ", "10.0.0.0/8"},
        {"cidr", "2001:DB8::1", "2001:db8::1/128"},
        {"cidr", "10.0.0.0/0", dropped},
        {"program", " Foo.EXE ", "Foo.EXE"},
        {"program", "C:\\foo.exe", dropped},
        {"port", " 443 ", "443"},
        {"port", "1000:2000", "1000-2000"},
        {"port", "2000-1000", dropped},
        {"port", "0", dropped},
        {"set", " GeoIP-Private ", "geoip-private"},
        {"set", "geosite-my_list", "geosite-my_list"},
        {"set", "geosite-cn", dropped},
        {"set", "GEOIP-CN", dropped},
        {"set", "Geosite-Category-Ads-All", dropped},
        {"set", "geosite-category-ads", "geosite-category-ads"},
        {"set", "mylist", dropped},
        {"Domain", "example.test", dropped},
        {"regex", "example.test", dropped},
        {"", "example.test", dropped},
    };
    for (const Case& c : cases) EXPECT_EQ(ruleValue(c.kind, c.value), c.out) << c.kind << " " << c.value;
}

TEST(UserRules, KeepsValidNormalisedDistinctRulesInOrder) {
    // Two rules are duplicates only if kind, normalised value and action all agree. The first
    // domain entry absorbs the second, but the third survives because its action differs.
    const std::vector<Rule> in = {
        {"domain", " Example.TEST ", "proxy"},
        {"domain", "example.test", "proxy"},   // same after normalising
        {"domain", "example.test", "direct"},  // another action
        {"Domain", "other.test", "proxy"},
        {"regex", ".*", "proxy"},
        {"domain", "other.test", "Proxy"},
        {"domain", "other.test", "via:jp"},
        {"domain", "other.test", "via:JPN"},
        {"domain", "other.test", "via-JP"},
        {"domain", "", "proxy"},
        {"", "", ""},
        {"program", "Foo.exe", "block"},
        {"program", "foo.exe", "block"},  // programs keep their case: distinct
        {"port", "1000:2000", "via:JP"},
        {"port", "1000-2000", "via:JP"},  // same canonical range
        {"set", "GeoIP-Private", "direct"},
    };
    // Six of the sixteen inputs remain, in the order in which they were first seen and with their
    // values in canonical form.
    const std::vector<Rule> expected = {
        {"domain", "example.test", "proxy"}, {"domain", "example.test", "direct"}, {"program", "Foo.exe", "block"},
        {"program", "foo.exe", "block"},     {"port", "1000-2000", "via:JP"},      {"set", "geoip-private", "direct"},
    };
    EXPECT_EQ(UserRules(in), expected);
    // An empty list is valid input for all three functions and gives an empty result.
    EXPECT_TRUE(UserRules({}).empty());
    EXPECT_TRUE(RuleCountries({}).empty());
    EXPECT_TRUE(RuleSets({}).empty());
}

// The limit applies to distinct set names, not to rules that use a set. Once 32 names are taken,
// further rules may still reuse them, and rules of other kinds are unaffected.
TEST(UserRules, NameAtMost32RuleSets) {
    std::vector<Rule> in;
    for (int i = 0; i < 32; ++i) in.push_back({"set", "geosite-s" + std::to_string(i), "proxy"});
    in.push_back({"set", "geosite-s32", "proxy"});   // a 33rd name: dropped
    in.push_back({"set", "geosite-s0", "direct"});   // one of the 32: passes
    in.push_back({"set", "GEOSITE-S5", "block"});    // one of the 32 after normalising: passes
    in.push_back({"set", "geosite-s33", "direct"});  // dropped
    in.push_back({"domain", "example.test", "proxy"});
    const auto rules = UserRules(in);
    // 32 first rules, two that reuse a known name with another action, and the domain rule make
    // 35. The size is asserted because the indexes below would otherwise run past the end.
    ASSERT_EQ(rules.size(), 35u);
    EXPECT_EQ(rules[32], (Rule{"set", "geosite-s0", "direct"}));
    EXPECT_EQ(rules[33], (Rule{"set", "geosite-s5", "block"}));
    EXPECT_EQ(rules[34], (Rule{"domain", "example.test", "proxy"}));
    // 34 set rules reduce to 32 names, since a name is listed once however many actions it has.
    const auto sets = RuleSets(rules);
    ASSERT_EQ(sets.size(), 32u);
    EXPECT_EQ(sets.front(), "geosite-s0");
    EXPECT_EQ(sets.back(), "geosite-s31");
}

// A duplicate of a kept rule does not count as a new set name, so it cannot push
// a later name out.
TEST(UserRules, DuplicatesDoNotUseUpSetNames) {
    std::vector<Rule> in;
    for (int i = 0; i < 31; ++i) in.push_back({"set", "geoip-s" + std::to_string(i), "proxy"});
    in.push_back({"set", "geoip-s0", "proxy"});
    in.push_back({"set", "geoip-cn", "proxy"});  // built in: dropped, not counted
    // The 31 names above leave one place free. Had the duplicate or the built-in name used it,
    // this rule would be dropped.
    in.push_back({"set", "geoip-last", "proxy"});
    const auto rules = UserRules(in);
    ASSERT_EQ(rules.size(), 32u);
    EXPECT_EQ(rules.back().Value, "geoip-last");
}

// The limit of 256 counts kept rules, so the duplicate k0 leaves room for "last": 255 + 1 = 256.
// What follows is ignored whatever its kind.
TEST(UserRules, Keeps256RulesAndIgnoresTheRest) {
    std::vector<Rule> in;
    // The letter in front keeps every keyword at two characters or more; a single character would
    // be dropped, as the value table shows.
    for (int i = 0; i < 255; ++i) in.push_back({"keyword", "k" + std::to_string(i), "proxy"});
    in.push_back({"keyword", "k0", "proxy"});  // a duplicate does not count
    in.push_back({"keyword", "last", "via:DE"});
    in.push_back({"keyword", "beyond", "via:FR"});
    in.push_back({"set", "geosite-beyond", "proxy"});
    const auto rules = UserRules(in);
    ASSERT_EQ(rules.size(), 256u);
    EXPECT_EQ(rules.back(), (Rule{"keyword", "last", "via:DE"}));
    // FR and geosite-beyond occur only in rules past the limit, so their absence shows that the
    // cut happens before countries and sets are collected.
    EXPECT_EQ(RuleCountries(rules), std::vector<std::string>{"DE"});
    EXPECT_TRUE(RuleSets(rules).empty());
}

// Each rule the plan drops is named by its position, with why; the report changes
// nothing of what is kept.
TEST(UserRules, ReportsEachDroppedRuleWithWhy) {
    std::vector<Rule> in{
        {"domain", "a.example", "proxy"},    // kept
        {"Domain", "b.example", "proxy"},    // kinds are exact
        {"domain", "c.example", "Proxy"},    // so are actions
        {"domain", "not a name", "direct"},  // an invalid value
        {"set", "geosite-cn", "direct"},     // a built-in set
        {"domain", " A.example ", "proxy"},  // the first one again, once normalised
        {"set", "geosite-kept", "via:JP"},   // kept
        {"port", "70000", "block"},          // an invalid value
    };
    for (int i = 0; i < 32; ++i) in.push_back({"set", "geosite-s" + std::to_string(i), "proxy"});
    in.push_back({"domain", "last.example", "direct"});
    RuleReport report;
    const auto kept = UserRules(in, &report);
    EXPECT_EQ(kept, UserRules(in));
    std::vector<std::pair<std::size_t, std::string>> dropped;
    for (const DroppedRule& d : report.dropped) dropped.emplace_back(d.index, d.why);
    const std::string kind = "Its kind is not one of domain, suffix, keyword, cidr, program, port and set.";
    const std::vector<std::pair<std::size_t, std::string>> expected{
        {1, kind},
        {2, "Its action is not proxy, direct, block, or via: followed by a country code in capitals."},
        {3, "Its value is not a valid domain for a rule."},
        {4, "Its value is not the name of a rule set that a rule may name."},
        {5, "It repeats an earlier rule."},
        {7, "Its value is not a valid port for a rule."},
        // geosite-kept is one of the 32 sets, so the last of the others is the 33rd.
        {39, "It names a rule set beyond the first 32, as many as a plan's rules may name."},
    };
    EXPECT_EQ(dropped, expected);
    EXPECT_EQ(report.droppedMore, 0u);
}

TEST(UserRules, ReportsRulesBeyond256AndCountsPastTheFirstOnesNamed) {
    std::vector<Rule> in;
    for (int i = 0; i < 300; ++i) in.push_back({"domain", "d" + std::to_string(i) + ".example", "proxy"});
    for (int i = 0; i < 300; ++i) in.push_back({"bogus", "x", "proxy"});
    RuleReport report;
    EXPECT_EQ(UserRules(in, &report).size(), maxUserRules);
    ASSERT_EQ(report.dropped.size(), reportedMost);
    EXPECT_EQ(report.dropped.front().index, maxUserRules);
    EXPECT_EQ(report.dropped.front().why, "It comes after the first 256 rules, as many as a plan holds.");
    EXPECT_EQ(report.droppedMore, 600 - maxUserRules - reportedMost);
}

TEST(UserRules, CountriesAndSetsInOrderOfFirstAppearance) {
    // geosite-b appears under two actions, which gives two distinct rules but one set name. JP
    // likewise appears twice and is listed once.
    const auto rules = UserRules({
        {"domain", "a.test", "via:JP"},
        {"domain", "b.test", "proxy"},
        {"set", "geosite-b", "via:DE"},
        {"set", "geoip-a", "via:JP"},
        {"set", "geosite-b", "direct"},
        {"domain", "c.test", "via:jp"},  // dropped, names no country
    });
    EXPECT_EQ(RuleCountries(rules), (std::vector<std::string>{"JP", "DE"}));
    EXPECT_EQ(RuleSets(rules), (std::vector<std::string>{"geosite-b", "geoip-a"}));
}

TEST(RuleObjects, RouteAndDnsRules) {
    struct Case {
        Rule rule;
        std::string route;
        std::string dns;  // empty: none
    };
    // Only JP has a group here, so via:JP gets its own outbound and DNS server while via:DE falls
    // back to the plain proxy ones.
    const CountrySet countries{"JP"};
    // A block rule becomes a reject action with no outbound. Proxy and via rules carry clash_mode
    // "Rule"; direct and block rules do not. A stored range "1000-2000" is written as "1000:2000",
    // and "443-443" stays a range rather than turning into a single port. Port, cidr and geoip
    // rules produce no DNS rule.
    const std::vector<Case> cases = {
        {{"port", "443", "block"}, R"({"action":"reject","port":[443]})", ""},
        {{"port", "1000-2000", "via:JP"},
         R"({"clash_mode":"Rule","outbound":"via-JP","port_range":["1000:2000"]})",
         ""},
        {{"port", "443-443", "direct"}, R"({"outbound":"direct","port_range":["443:443"]})", ""},
        {{"port", "65535", "proxy"}, R"({"clash_mode":"Rule","outbound":"proxy","port":[65535]})", ""},
        {{"cidr", "10.0.0.0/8", "direct"}, R"({"ip_cidr":["10.0.0.0/8"],"outbound":"direct"})", ""},
        {{"set", "geoip-private", "proxy"},
         R"({"clash_mode":"Rule","outbound":"proxy","rule_set":["geoip-private"]})",
         ""},
        {{"set", "geosite-x", "block"},
         R"({"action":"reject","rule_set":["geosite-x"]})",
         R"({"action":"reject","rule_set":["geosite-x"]})"},
        {{"program", "Foo.exe", "direct"},
         R"({"outbound":"direct","process_name":["Foo.exe"]})",
         R"({"process_name":["Foo.exe"],"server":"local-dns"})"},
        {{"domain", "a.test", "proxy"},
         R"({"clash_mode":"Rule","domain":["a.test"],"outbound":"proxy"})",
         R"({"clash_mode":"Rule","domain":["a.test"],"server":"proxy-dns"})"},
        {{"suffix", "a.test", "via:JP"},
         R"({"clash_mode":"Rule","domain_suffix":["a.test"],"outbound":"via-JP"})",
         R"({"clash_mode":"Rule","domain_suffix":["a.test"],"server":"proxy-dns-JP"})"},
        // A country without a group routes as "proxy".
        {{"keyword", "ab", "via:DE"},
         R"({"clash_mode":"Rule","domain_keyword":["ab"],"outbound":"proxy"})",
         R"({"clash_mode":"Rule","domain_keyword":["ab"],"server":"proxy-dns"})"},
    };
    for (const Case& c : cases) {
        json::Arena arena;
        EXPECT_EQ(json::text(routeRule(arena, c.rule.Kind, c.rule.Value, c.rule.Action, countries)), c.route)
            << c.rule.Kind << " " << c.rule.Value << " " << c.rule.Action;
        const auto dns = dnsRule(arena, c.rule.Kind, c.rule.Value, c.rule.Action, countries);
        // A missing DNS rule is turned into "", which matches the table's mark for none.
        EXPECT_EQ(dns ? json::text(*dns) : "", c.dns) << c.rule.Kind << " " << c.rule.Value << " " << c.rule.Action;
    }
}

TEST(RuleObjects, ViaWithoutGroupIsExactlyProxy) {
    json::Arena arena;
    const CountrySet none;
    // Domain and geosite rules have a DNS counterpart, cidr and port rules have none, so both
    // outcomes of dnsRule are compared.
    for (const char* kind : {"domain", "set", "cidr", "port"}) {
        const std::string value = std::string(kind) == "cidr"   ? "10.0.0.0/8"
                                  : std::string(kind) == "port" ? "80"
                                  : std::string(kind) == "set"  ? "geosite-a"
                                                                : "a.test";
        EXPECT_EQ(json::text(routeRule(arena, kind, value, "via:JP", none)),
                  json::text(routeRule(arena, kind, value, "proxy", none)));
        const auto viaDns = dnsRule(arena, kind, value, "via:JP", none);
        const auto proxyDns = dnsRule(arena, kind, value, "proxy", none);
        // Presence must agree before the texts are compared, because only viaDns is tested before
        // both are dereferenced.
        ASSERT_EQ(viaDns.has_value(), proxyDns.has_value());
        if (viaDns) {
            EXPECT_EQ(json::text(*viaDns), json::text(*proxyDns));
        }
    }
}

// The objects own their texts: they stay intact after the inputs are gone.
TEST(RuleObjects, OutliveTheirInputs) {
    json::Arena arena;
    // The value and its arena are declared outside the block so that they outlast the strings it
    // was built from.
    json::Value route;
    {
        std::string value = "files.example.test";
        std::string code = "via:JP";
        route = routeRule(arena, "suffix", value, code, CountrySet{"JP"});
        // Overwriting with the same length changes the characters in place. A value that still
        // pointed into these strings would then show x's instead of old bytes that happen to
        // survive.
        value.assign(value.size(), 'x');
        code.assign(code.size(), 'x');
    }
    EXPECT_EQ(json::text(route), R"({"clash_mode":"Rule","domain_suffix":["files.example.test"],"outbound":"via-JP"})");
}

}  // namespace
}  // namespace vesk::planner
