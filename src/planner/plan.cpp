#include "planner/plan.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "planner/checks.h"
#include "planner/dns.h"
#include "planner/fakeip.h"
#include "planner/hosts.h"
#include "planner/intake.h"
#include "planner/names.h"
#include "planner/nameservers.h"
#include "planner/outbounds.h"
#include "planner/rules.h"

namespace vesk::planner {
namespace {

using json::literal;
using json::Value;

// `Mode` when it names one of the three routing modes, else "Rule".
std::string_view routingMode(std::string_view mode) {
    // The comparison is exact, so "global" also becomes "Rule". The constant is returned, not the
    // argument, so the result does not depend on the caller's text.
    for (std::string_view known : {"Rule", "Global", "Direct"}) {
        if (mode == known) return known;
    }
    return "Rule";
}

// The tag goes in through json::literal, so its text must live as long as the document; a tag
// built at run time has to be copied into the arena first.
Value urlTestGroup(json::Arena& arena, std::string_view tag, std::span<const std::string_view> members) {
    return json::object(arena, {{"type", literal("urltest")},
                                {"tag", literal(tag)},
                                {"outbounds", json::stringArray(arena, members)},
                                {"url", literal(probeUrl)},
                                {"interval", literal(probeInterval)},
                                {"tolerance", json::integer(arena, probeTolerance)}});
}

// A built-in rule set, downloaded through the proxy and cached in the rules folder.
Value remoteRuleSet(json::Arena& arena, std::string_view tag, std::string_view repository, std::string_view rules) {
    // For geosite-cn in sing-geosite the URL ends in "/sing-geosite/rule-set/geosite-cn.srs" and
    // the local path is the rules folder plus "/geosite-cn.srs".
    std::string url = std::string(ruleSetHost) + "/SagerNet/" + std::string(repository) + "/rule-set/" +
                      std::string(tag) + ".srs";
    std::string path = std::string(rules) + "/" + std::string(tag) + ".srs";
    return json::object(arena, {{"type", literal("remote")},
                                {"tag", literal(tag)},
                                {"format", literal("binary")},
                                {"url", json::string(arena, url)},
                                {"initial_path", json::string(arena, path)},
                                {"http_client", json::object(arena, {{"detour", literal(proxyTag)},
                                                                     {"domain_resolver", literal(localDnsTag)}})}});
}

Value strings(json::Arena& arena, std::initializer_list<std::string_view> texts) {
    return json::stringArray(arena, std::span<const std::string_view>(texts.begin(), texts.size()));
}

// The country groups the user rules ask for and the profile can fill.
struct CountryGroups {
    std::vector<std::string_view> codes;  // in the order the rules name them (arena text)
    // The same codes for lookup: routeRule and dnsRule use the plain proxy for a country that is
    // not in here.
    CountrySet set;
    std::vector<Value> outbounds;
};

// A country gets a group only when the settings list it and at least one listed name is a node of
// this profile. The code, the set entry and the outbound are added together, so a rule cannot be
// pointed at a group that was not made.
CountryGroups countryGroups(json::Arena& arena, const std::vector<Rule>& rules, const PlanSettings& settings,
                            const std::vector<std::string_view>& nodeNames) {
    CountryGroups groups;
    // Node positions by name, made when the first country asks for them.
    std::unordered_map<std::string_view, std::size_t> nodeIndex;
    for (const std::string& code : RuleCountries(rules)) {
        auto listed = settings.Countries.find(code);
        if (listed == settings.Countries.end()) continue;
        if (nodeIndex.empty()) {
            nodeIndex.reserve(nodeNames.size());
            // When two nodes share a name, emplace keeps the first position.
            for (std::size_t i = 0; i < nodeNames.size(); ++i) nodeIndex.emplace(nodeNames[i], i);
        }
        std::vector<std::size_t> positions;
        for (const std::string& name : listed->second) {
            auto found = nodeIndex.find(name);
            if (found != nodeIndex.end()) positions.push_back(found->second);
        }
        // A URL-test group needs members, so a country whose listed nodes are all gone is left out
        // and its rules fall back to the proxy.
        if (positions.empty()) continue;
        // Puts the members in node order, whatever order the settings use, and brings repeats
        // together for std::unique: positions 5, 2, 5 become 2, 5.
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        std::vector<std::string_view> members;
        members.reserve(positions.size());
        for (std::size_t i : positions) members.push_back(nodeNames[i]);
        // The code belongs to a temporary list that ends with this loop, so the view kept in the
        // groups must point into the arena.
        std::string_view stored = arena.copy(code);
        groups.codes.push_back(stored);
        groups.set.insert(code);
        groups.outbounds.push_back(urlTestGroup(arena, arena.copy(std::string(viaPrefix) + code), members));
    }
    return groups;
}

}  // namespace

Error Build(json::Arena& arena, const Value& profile, const PlanSettings& settings, Value& document,
            PlanReport* report) {
    Intake intake;
    if (Error e = takeIn(arena, profile, settings.Selected, intake, report ? &report->intake : nullptr)) return e;
    if (report != nullptr) report->nodes = intake.nodeNames;

    const std::vector<Rule> rules = UserRules(settings.Routes, report ? &report->rules : nullptr);
    const CountryGroups countries = countryGroups(arena, rules, settings, intake.nodeNames);
    const bool china = planner::china(settings.Region);

    const std::vector<Value> refusals = Refusals(arena, profile);
    const std::vector<std::string> programs = Programs(settings.Bypass);
    const std::vector<std::string> direct = Sites(settings.Direct);
    const std::vector<std::string> proxied = Sites(settings.Proxied);
    const std::vector<hostGroup> hosts = Hosts(settings.Hosts);
    const std::vector<nameServerGroup> nameServers = NameServers(settings.Servers);
    const Value programList = json::stringArray(arena, programs);
    const Value directList = json::stringArray(arena, direct);
    const Value proxiedList = json::stringArray(arena, proxied);
    const Value adsSet = strings(arena, {adsRuleSet});

    // DNS rules.
    std::vector<Value> dnsRules(refusals);
    if (!hosts.empty()) {
        std::vector<Value> answers = hostRules(arena, hosts);
        dnsRules.insert(dnsRules.end(), answers.begin(), answers.end());
    }
    for (const Value& rule : nameServerRules(arena, nameServers)) dnsRules.push_back(rule);
    if (!programs.empty()) {
        dnsRules.push_back(json::object(arena, {{"process_name", programList}, {"server", literal(localDnsTag)}}));
    }
    if (!direct.empty()) {
        dnsRules.push_back(json::object(arena, {{"domain_suffix", directList}, {"server", literal(localDnsTag)}}));
    }
    if (!proxied.empty()) {
        dnsRules.push_back(json::object(arena, {{"clash_mode", literal("Rule")},
                                                {"domain_suffix", proxiedList},
                                                {"server", literal(proxyDnsTag)}}));
    }
    for (const Rule& rule : rules) {
        if (auto dns = dnsRule(arena, rule.Kind, rule.Value, rule.Action, countries.set)) dnsRules.push_back(*dns);
    }
    if (settings.BlockAds) {
        dnsRules.push_back(json::object(arena, {{"rule_set", adsSet}, {"action", literal("reject")}}));
    }
    dnsRules.push_back(json::object(arena, {{"clash_mode", literal("Direct")}, {"server", literal(localDnsTag)}}));
    dnsRules.push_back(json::object(arena, {{"clash_mode", literal("Global")}, {"server", literal(proxyDnsTag)}}));
    if (china) {
        dnsRules.push_back(
            json::object(arena, {{"rule_set", strings(arena, {geositeCn})}, {"server", literal(localDnsTag)}}));
    }
    if (settings.Unmatched) {
        dnsRules.push_back(json::object(arena, {{"clash_mode", literal("Rule")}, {"server", literal(localDnsTag)}}));
    }

    // Route rules.
    std::vector<Value> routeRules;
    routeRules.push_back(json::object(arena, {{"action", literal("sniff")}}));
    routeRules.push_back(json::object(arena, {{"protocol", literal("dns")}, {"action", literal("hijack-dns")}}));
    routeRules.insert(routeRules.end(), refusals.begin(), refusals.end());
    if (settings.Tun) {
        routeRules.push_back(json::object(arena, {{"process_name", strings(arena, {coreExecutableName})},
                                                  {"outbound", literal(directTag)}}));
    }
    if (!hosts.empty()) {
        routeRules.push_back(json::object(arena, {{"domain", json::stringArray(arena, hostNamesOf(hosts))},
                                                  {"action", literal("resolve")}}));
    }
    if (!programs.empty()) {
        routeRules.push_back(json::object(arena, {{"process_name", programList}, {"outbound", literal(directTag)}}));
    }
    if (!direct.empty()) {
        routeRules.push_back(json::object(arena, {{"domain_suffix", directList}, {"outbound", literal(directTag)}}));
    }
    if (!proxied.empty()) {
        routeRules.push_back(json::object(
            arena, {{"clash_mode", literal("Rule")}, {"domain_suffix", proxiedList}, {"outbound", literal(proxyTag)}}));
    }
    for (const Rule& rule : rules) {
        routeRules.push_back(routeRule(arena, rule.Kind, rule.Value, rule.Action, countries.set));
    }
    if (settings.BlockAds) {
        routeRules.push_back(json::object(arena, {{"rule_set", adsSet}, {"action", literal("reject")}}));
    }
    routeRules.push_back(json::object(arena, {{"clash_mode", literal("Direct")}, {"outbound", literal(directTag)}}));
    routeRules.push_back(json::object(arena, {{"clash_mode", literal("Global")}, {"outbound", literal(proxyTag)}}));
    routeRules.push_back(
        json::object(arena, {{"ip_is_private", json::boolean(true)}, {"outbound", literal(directTag)}}));
    if (china) {
        routeRules.push_back(json::object(arena, {{"clash_mode", literal("Rule")},
                                                  {"rule_set", strings(arena, {geositeCn, geoipCn})},
                                                  {"outbound", literal(directTag)}}));
    }
    routeRules.push_back(json::object(arena, {{"clash_mode", literal("Rule")},
                                              {"outbound", literal(settings.Unmatched ? directTag : proxyTag)}}));

    // DNS servers.
    std::vector<Value> servers;
    servers.push_back(directDNS(arena, settings.Domestic, settings.Region));
    const Value remote = remoteDNS(arena, settings.Remote);
    servers.push_back(remote);
    for (std::string_view code : countries.codes) {
        Value copy = json::with(arena, remote, "tag",
                                json::string(arena, std::string(proxyDnsPrefix) + std::string(code)));
        servers.push_back(
            json::with(arena, copy, "detour", json::string(arena, std::string(viaPrefix) + std::string(code))));
    }
    for (const Value& server : nameServerServers(arena, nameServers)) servers.push_back(server);

    if (settings.FakeIP) {
        dnsRules = fakeIPRules(arena, dnsRules, settings.IPv6);
        servers.push_back(fakeDNSServer(arena, settings.IPv6));
    }

    // Outbounds, the profile's own fitted to the plan's DNS servers and to the core.
    std::unordered_set<std::string_view> serverTags;
    for (const Value& server : servers) serverTags.insert(json::stringAt(server, "tag"));
    std::vector<Value> outbounds;
    outbounds.reserve(intake.nodes.size() + intake.detours.size() + countries.outbounds.size() + 3);
    outbounds.push_back(intake.selector);
    if (intake.urlTest) outbounds.push_back(*intake.urlTest);
    outbounds.insert(outbounds.end(), countries.outbounds.begin(), countries.outbounds.end());
    for (const Value& node : intake.nodes) outbounds.push_back(fitOutbound(arena, node, serverTags));
    for (const Value& detour : intake.detours) outbounds.push_back(fitOutbound(arena, detour, serverTags));
    outbounds.push_back(json::object(arena, {{"type", literal("direct")}, {"tag", literal(directTag)}}));

    // Rule sets.
    std::vector<Value> ruleSets;
    if (china) {
        ruleSets.push_back(remoteRuleSet(arena, geositeCn, "sing-geosite", settings.Rules));
        ruleSets.push_back(remoteRuleSet(arena, geoipCn, "sing-geoip", settings.Rules));
    }
    if (settings.BlockAds) ruleSets.push_back(remoteRuleSet(arena, adsRuleSet, "sing-geosite", settings.Rules));
    for (const std::string& name : RuleSets(rules)) {
        std::string_view tag = arena.copy(name);
        ruleSets.push_back(
            json::object(arena, {{"type", literal("local")},
                                 {"tag", literal(tag)},
                                 {"format", literal("binary")},
                                 {"path", json::string(arena, settings.Rules + "/sets/" + name + ".srs")}}));
    }

    // Inbounds.
    std::vector<Value> inbounds;
    if (settings.Mixed > 0) {
        inbounds.push_back(json::object(arena, {{"type", literal("mixed")},
                                                {"tag", literal(mixedInTag)},
                                                {"listen", literal("127.0.0.1")},
                                                {"listen_port", json::integer(arena, settings.Mixed)}}));
    }
    if (settings.Tun) {
        inbounds.push_back(json::object(arena, {{"type", literal("tun")},
                                                {"tag", literal(tunInTag)},
                                                {"interface_name", literal(tunInterfaceName)},
                                                {"address", strings(arena, {"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                                                {"auto_route", json::boolean(true)},
                                                {"strict_route", json::boolean(true)}}));
    }

    const Value clashApi =
        json::object(arena, {{"external_controller", json::string(arena, "127.0.0.1:" + std::to_string(settings.Port))},
                             {"secret", json::string(arena, settings.Secret)},
                             {"default_mode", literal(routingMode(settings.Mode))}});
    document = json::object(
        arena, {{"log", json::object(arena, {{"level", literal("warn")}, {"timestamp", json::boolean(true)}})},
                {"dns", json::object(arena, {{"servers", json::array(arena, servers)},
                                             {"rules", json::array(arena, dnsRules)},
                                             {"final", literal(proxyDnsTag)},
                                             {"strategy", literal(dnsStrategy(settings.IPv6))}})},
                {"inbounds", json::array(arena, inbounds)},
                {"outbounds", json::array(arena, outbounds)},
                {"route", json::object(arena, {{"rules", json::array(arena, routeRules)},
                                               {"rule_set", json::array(arena, ruleSets)},
                                               {"auto_detect_interface", json::boolean(true)},
                                               {"find_process", json::boolean(true)},
                                               {"default_domain_resolver", literal(localDnsTag)},
                                               {"final", literal(proxyTag)}})},
                {"experimental", json::object(arena, {{"clash_api", clashApi}})}});
    return {};
}

}  // namespace vesk::planner
