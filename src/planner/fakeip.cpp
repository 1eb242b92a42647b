#include "planner/fakeip.h"

#include <algorithm>

#include "planner/names.h"

namespace vesk::planner {

namespace {

// Rule keys that match by domain name; a remote-server rule with one of them
// cannot catch the connectivity probe's names on its own.
constexpr std::array<std::string_view, 5> domainMatchingKeys{"domain", "domain_suffix", "domain_keyword",
                                                             "domain_regex", "rule_set"};

// A rule that sends queries to the remote server or to one of its per-country copies.
bool throughNode(const json::Value& rule) {
    if (!rule.isObject()) return false;
    const json::Value* server = json::find(rule, "server");
    if (server == nullptr || !server->isString()) return false;
    std::string_view tag = server->text();
    return tag == proxyDnsTag || tag.starts_with(proxyDnsPrefix);
}

bool matchesByDomain(const json::Value& rule) {
    for (const json::Member& member : rule.fields()) {
        if (std::find(domainMatchingKeys.begin(), domainMatchingKeys.end(), member.key) != domainMatchingKeys.end()) {
            return true;
        }
    }
    return false;
}

}  // namespace

json::Value fakeDNSServer(json::Arena& arena, bool ipv6) {
    json::Value server = json::object(arena, {
                                                 {"type", json::literal("fakeip")},
                                                 {"tag", json::literal(fakeDnsTag)},
                                                 {"inet4_range", json::literal("198.18.0.0/15")},
                                             });
    if (ipv6) server = json::with(arena, server, "inet6_range", json::literal("fc00::/18"));
    return server;
}

std::vector<json::Value> fakeIPRules(json::Arena& arena, const std::vector<json::Value>& rules, bool ipv6) {
    static constexpr std::array<std::string_view, 2> bothTypes{"A", "AAAA"};
    json::Value exempt = json::stringArray(arena, std::span<const std::string_view>(probeExemptSuffixes));
    json::Value types = json::stringArray(arena, std::span<const std::string_view>(bothTypes.data(), ipv6 ? 2 : 1));
    json::Value fake = json::literal(fakeDnsTag);

    std::vector<json::Value> result;
    result.reserve(rules.size() * 3 + 2);
    for (const json::Value& rule : rules) {
        if (throughNode(rule)) {
            // Keeps the probe's names on the real server even for the address types.
            if (!matchesByDomain(rule)) result.push_back(json::with(arena, rule, "domain_suffix", exempt));
            result.push_back(json::with(arena, json::with(arena, rule, "query_type", types), "server", fake));
        }
        result.push_back(rule);
    }
    result.push_back(json::object(arena, {{"domain_suffix", exempt}, {"server", json::literal(proxyDnsTag)}}));
    result.push_back(json::object(arena, {{"query_type", types}, {"server", fake}}));
    return result;
}

}  // namespace vesk::planner
