#include <gtest/gtest.h>

#include <span>
#include <string>
#include <unordered_set>

#include "json/read.h"
#include "json/write.h"
#include "planner/outbounds.h"

#include "canonical.h"

namespace vesk::planner {
namespace {

std::string fitted(std::string_view outbound, const std::unordered_set<std::string_view>& servers) {
    json::Arena arena;
    json::Value v;
    EXPECT_FALSE(json::read(outbound, arena, v)) << outbound;
    return json::text(fitOutbound(arena, v, servers), json::Html::keep);
}

const std::unordered_set<std::string_view> planServers{"local-dns", "proxy-dns", "own-dns-1", "fake-dns"};

struct Case {
    std::string_view outbound;
    std::string_view want;  // empty: the outbound as written
};

void expectFitted(std::span<const Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(fitted(c.outbound, planServers), canonical(c.want.empty() ? c.outbound : c.want)) << c.outbound;
    }
}

TEST(FitOutbound, ResolversNameOnlyServersOfThePlan) {
    const Case cases[] = {
        {R"({"type": "socks", "server": "example.org"})", ""},
        // The string form and the object form of a server the plan lacks.
        {R"({"type": "socks", "domain_resolver": "local"})", R"({"type": "socks", "domain_resolver": "local-dns"})"},
        {R"({"type": "socks", "domain_resolver": " "})", R"({"type": "socks", "domain_resolver": "local-dns"})"},
        {R"({"type": "socks", "domain_resolver": {"server": "local", "strategy": "ipv4_only", "rewrite_ttl": 60}})",
         R"({"type": "socks", "domain_resolver": {"server": "local-dns", "strategy": "ipv4_only", "rewrite_ttl": 60}})"},
        // Servers the plan holds stay as written; so does a resolver naming none.
        {R"({"type": "socks", "domain_resolver": "proxy-dns"})", ""},
        {R"({"type": "socks", "domain_resolver": {"server": "own-dns-1", "disable_cache": true}})", ""},
        {R"({"type": "socks", "domain_resolver": ""})", ""},
        {R"({"type": "socks", "domain_resolver": null})", ""},
        // The last member of a repeated key is the one that counts.
        {R"({"type": "socks", "domain_resolver": "local", "domain_resolver": "fake-dns"})", ""},
        {R"({"type": "socks", "domain_resolver": "fake-dns", "domain_resolver": "local"})",
         R"({"type": "socks", "domain_resolver": "local-dns"})"},
    };
    expectFitted(cases);
}

TEST(FitOutbound, LegacyDomainStrategyMovesIntoTheResolver) {
    const Case cases[] = {
        {R"({"type": "vless", "domain_strategy": "prefer_ipv4"})",
         R"({"type": "vless", "domain_resolver": {"server": "local-dns", "strategy": "prefer_ipv4"}})"},
        {R"({"type": "vless", "domain_strategy": "ipv6_only", "domain_resolver": null})",
         R"({"type": "vless", "domain_resolver": {"server": "local-dns", "strategy": "ipv6_only"}})"},
        // Merged with the resolver the node has, in either form, after it is re-pointed.
        {R"({"type": "vless", "domain_strategy": "ipv4_only", "domain_resolver": "proxy-dns"})",
         R"({"type": "vless", "domain_resolver": {"server": "proxy-dns", "strategy": "ipv4_only"}})"},
        {R"({"type": "vless", "domain_strategy": "prefer_ipv6", "domain_resolver": "local"})",
         R"({"type": "vless", "domain_resolver": {"server": "local-dns", "strategy": "prefer_ipv6"}})"},
        {R"({"type": "vless", "domain_strategy": "prefer_ipv6", "domain_resolver": {"server": "x", "rewrite_ttl": 9}})",
         R"({"type": "vless", "domain_resolver": {"server": "local-dns", "strategy": "prefer_ipv6", "rewrite_ttl": 9}})"},
        // The resolver's own strategy wins, as it does in the core; "as_is" is none.
        {R"({"type": "vless", "domain_strategy": "prefer_ipv6", "domain_resolver": {"server": "own-dns-1", "strategy": "ipv4_only"}})",
         R"({"type": "vless", "domain_resolver": {"server": "own-dns-1", "strategy": "ipv4_only"}})"},
        {R"({"type": "vless", "domain_strategy": "prefer_ipv4", "domain_resolver": {"server": "own-dns-1", "strategy": "as_is"}})",
         R"({"type": "vless", "domain_resolver": {"server": "own-dns-1", "strategy": "prefer_ipv4"}})"},
        // A resolver object that names no server used the default one, "local-dns".
        {R"({"type": "vless", "domain_strategy": "prefer_ipv4", "domain_resolver": {}})",
         R"({"type": "vless", "domain_resolver": {"server": "local-dns", "strategy": "prefer_ipv4"}})"},
        // Every repeated "domain_strategy" goes with it.
        {R"({"type": "vless", "domain_strategy": "", "domain_strategy": "ipv4_only"})",
         R"({"type": "vless", "domain_resolver": {"server": "local-dns", "strategy": "ipv4_only"}})"},
        // What the core accepts as it is stays, and so does what it refuses for
        // another reason than age (it says so itself).
        {R"({"type": "vless", "domain_strategy": ""})", ""},
        {R"({"type": "vless", "domain_strategy": "as_is", "domain_resolver": "proxy-dns"})", ""},
        {R"({"type": "vless", "domain_strategy": "ipv4_only", "domain_strategy": ""})", ""},
        {R"({"type": "vless", "domain_strategy": "Prefer_IPv4"})", ""},
        {R"({"type": "vless", "domain_strategy": 4})", ""},
    };
    expectFitted(cases);
}

TEST(FitOutbound, LegacyEchFieldsThatAreOnAreLeftOut) {
    const Case cases[] = {
        {R"({"tls": {"enabled": true, "ech": {"enabled": true, "config": ["c"], "pq_signature_schemes_enabled": true,
             "dynamic_record_sizing_disabled": true}}})",
         R"({"tls": {"enabled": true, "ech": {"enabled": true, "config": ["c"]}}})"},
        {R"({"tls": {"ech": {"pq_signature_schemes_enabled": true, "dynamic_record_sizing_disabled": false}}})",
         R"({"tls": {"ech": {"dynamic_record_sizing_disabled": false}}})"},
        {R"({"tls": {"ech": {"enabled": true, "pq_signature_schemes_enabled": false}}})", ""},
        {R"({"tls": {"ech": true, "pq_signature_schemes_enabled": true}})", ""},
        {R"({"tls": "on", "ech": {"pq_signature_schemes_enabled": true}})", ""},
    };
    expectFitted(cases);
}

TEST(FitOutbound, AllChangesAtOnceKeepEverythingElse) {
    EXPECT_EQ(fitted(R"({"type": "trojan", "tag": "t", "server": "t.test", "server_port": 443, "n": 1.50,
                        "domain_strategy": "prefer_ipv4", "domain_resolver": {"server": "dns-local", "timeout": "5s"},
                        "tls": {"enabled": true, "ech": {"enabled": true, "dynamic_record_sizing_disabled": true}}})",
                     planServers),
              canonical(R"({"type": "trojan", "tag": "t", "server": "t.test", "server_port": 443, "n": 1.50,
                           "domain_resolver": {"server": "local-dns", "timeout": "5s", "strategy": "prefer_ipv4"},
                           "tls": {"enabled": true, "ech": {"enabled": true}}})"));
}

}  // namespace
}  // namespace vesk::planner
