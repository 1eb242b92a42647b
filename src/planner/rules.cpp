#include "planner/rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <tuple>

#include "planner/checks.h"
#include "planner/names.h"
#include "planner/patterns.h"
#include "planner/text.h"

namespace vesk::planner {
namespace {

// What a rule kind matches in the core's rule objects.
struct KindInfo {
    std::string_view kind;
    std::string_view coreKey;
};

// Also the list of accepted kinds: UserRules drops a rule whose kind is missing here. A new kind
// needs a branch in ruleValue too, or its values are all refused.
constexpr std::array<KindInfo, 7> kinds{{
    {"domain", "domain"},
    {"suffix", "domain_suffix"},
    {"keyword", "domain_keyword"},
    {"cidr", "ip_cidr"},
    {"program", "process_name"},
    {"port", "port"},
    {"set", "rule_set"},
}};

// Not in the table, because it depends on the value: a port rule uses this key when its value is a
// range.
constexpr std::string_view portRangeKey = "port_range";
constexpr std::string_view geoipPrefix = "geoip-";

const KindInfo* findKind(std::string_view kind) {
    for (const KindInfo& info : kinds)
        if (info.kind == kind) return &info;
    return nullptr;
}

bool isBuiltInRuleSet(std::string_view name) {
    return std::find(builtInRuleSets.begin(), builtInRuleSets.end(), name) != builtInRuleSets.end();
}

// Code JP gives "via-JP" here and "proxy-dns-JP" below; the plan defines its outbounds and servers
// under the same tags.
std::string viaTag(std::string_view code) { return std::string(viaPrefix) + std::string(code); }
std::string viaDNSTag(std::string_view code) { return std::string(proxyDnsPrefix) + std::string(code); }

}  // namespace

// Case matters: "via:JP" is an action, "via:jp" is not.
bool isAction(std::string_view action) {
    return action == "proxy" || action == "direct" || action == "block" || isCountryAction(action);
}

// Skips the four characters of "via:", so "via:JP" gives "JP"; empty means the action names no
// country. The result is a view into the argument and must not outlive it.
std::string_view via(std::string_view action) {
    return isCountryAction(action) ? action.substr(4) : std::string_view();
}

// Gives the one spelling of a value that duplicate detection and the core objects use, or nothing
// when the value does not fit its kind or the kind is unknown.
std::optional<std::string> ruleValue(std::string_view kind, std::string_view value) {
    value = trim(value);
    if (kind == "set") {
        std::string name = lower(value);
        // The built-in names are tags of the plan's own remote sets, and a local set under the
        // same tag would collide.
        if (!isRuleSetName(name) || isBuiltInRuleSet(name)) return std::nullopt;
        return name;
    }
    if (kind == "cidr") return network(value);
    if (kind == "port") return portValue(value);
    if (kind == "domain" || kind == "suffix") {
        std::string name = lower(value);
        if (!isHostName(name)) return std::nullopt;
        return name;
    }
    if (kind == "keyword") {
        std::string keyword = lower(value);
        if (!isKeyword(keyword)) return std::nullopt;
        return keyword;
    }
    if (kind == "program") {
        // The pattern accepts any case and the name is kept as typed, so "App.EXE" and "app.exe"
        // count as different values.
        if (!isProgramName(value)) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::vector<Rule> UserRules(const std::vector<Rule>& rules, RuleReport* report) {
    std::vector<Rule> kept;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::set<std::string, std::less<>> setNames;
    auto drop = [&](std::size_t index, std::string why) {
        if (report == nullptr) return;
        if (report->dropped.size() < reportedMost) {
            report->dropped.push_back({index, std::move(why)});
        } else {
            ++report->droppedMore;
        }
    };
    for (std::size_t index = 0; index < rules.size(); ++index) {
        const Rule& rule = rules[index];
        if (kept.size() >= maxUserRules) {
            if (report == nullptr) break;
            drop(index,
                 "It comes after the first " + std::to_string(maxUserRules) + " rules, as many as a plan holds.");
            continue;
        }
        if (!findKind(rule.Kind)) {
            drop(index, "Its kind is not one of domain, suffix, keyword, cidr, program, port and set.");
            continue;
        }
        if (!isAction(rule.Action)) {
            drop(index, "Its action is not proxy, direct, block, or via: followed by a country code in capitals.");
            continue;
        }
        auto value = ruleValue(rule.Kind, rule.Value);
        if (!value) {
            drop(index, rule.Kind == "set" ? "Its value is not the name of a rule set that a rule may name."
                                           : "Its value is not a valid " + rule.Kind + " for a rule.");
            continue;
        }
        Rule normalised{rule.Kind, std::move(*value), rule.Action};
        auto key = std::make_tuple(normalised.Kind, normalised.Value, normalised.Action);
        if (seen.contains(key)) {
            drop(index, "It repeats an earlier rule.");
            continue;
        }
        if (normalised.Kind == "set" && !setNames.contains(normalised.Value)) {
            if (setNames.size() >= maxRuleSetNames) {
                drop(index, "It names a rule set beyond the first " + std::to_string(maxRuleSetNames) +
                                ", as many as a plan's rules may name.");
                continue;
            }
            setNames.insert(normalised.Value);
        }
        seen.insert(std::move(key));
        kept.push_back(std::move(normalised));
    }
    return kept;
}

std::vector<std::string> RuleCountries(const std::vector<Rule>& rules) {
    std::vector<std::string> codes;
    for (const Rule& rule : rules) {
        const std::string_view code = via(rule.Action);
        if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.emplace_back(code);
    }
    return codes;
}

std::vector<std::string> RuleSets(const std::vector<Rule>& rules) {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> seen;
    for (const Rule& rule : rules) {
        // The kind is tested first, so values of other kinds never enter the seen names.
        if (rule.Kind != "set" || !seen.insert(rule.Value).second) continue;
        names.push_back(rule.Value);
    }
    return names;
}

json::Value ruleMatch(json::Arena& arena, std::string_view kind, std::string_view value) {
    if (kind == "port") {
        const std::size_t dash = value.find('-');
        if (dash != std::string_view::npos) {
            std::string range(value);
            // The core writes ranges with a colon: "8000-9000" becomes "8000:9000".
            range[dash] = ':';
            return json::object(arena, {{portRangeKey, json::array(arena, {json::string(arena, range)})}});
        }
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // A kept rule's port is canonical decimal; anything else stays a string
        // rather than becoming a wrong number.
        const json::Value port = error == std::errc() && end == value.data() + value.size() && !value.empty()
                                     ? json::integer(arena, number)
                                     : json::string(arena, value);
        return json::object(arena, {{"port", json::array(arena, {port})}});
    }
    const KindInfo* info = findKind(kind);
    // Table keys are constants, but an unknown kind is the caller's text and is copied so that the
    // object can outlive it.
    const std::string_view key = info ? info->coreKey : arena.copy(kind);
    return json::object(arena, {{key, json::array(arena, {json::string(arena, value)})}});
}

// Block and direct apply in every mode. Proxy and country actions are tied to Rule mode, so the
// Direct and Global modes can override them.
json::Value routeRule(json::Arena& arena, std::string_view kind, std::string_view value, std::string_view action,
                      const CountrySet& countries) {
    const json::Value match = ruleMatch(arena, kind, value);
    if (action == "block") return json::with(arena, match, "action", json::literal("reject"));
    if (action == "direct") return json::with(arena, match, "outbound", json::literal(directTag));
    const std::string_view code = via(action);
    // A country without a group goes to the general proxy, since the core rejects a rule that
    // names an undefined outbound.
    const json::Value outbound = !code.empty() && countries.contains(code) ? json::string(arena, viaTag(code))
                                                                           : json::literal(proxyTag);
    return json::with(arena, json::with(arena, match, "clash_mode", json::literal("Rule")), "outbound", outbound);
}

std::optional<json::Value> dnsRule(json::Arena& arena, std::string_view kind, std::string_view value,
                                   std::string_view action, const CountrySet& countries) {
    // Addresses and ports belong to a connection, not to the name being looked up, so these kinds
    // give no DNS rule.
    if (kind == "cidr" || kind == "port") return std::nullopt;
    // The geoip sets list addresses and are skipped for the same reason: geoip-jp gives nothing,
    // while a geosite set goes on.
    if (kind == "set" && value.substr(0, geoipPrefix.size()) == geoipPrefix) return std::nullopt;
    const json::Value match = ruleMatch(arena, kind, value);
    if (action == "block") return json::with(arena, match, "action", json::literal("reject"));
    if (action == "direct") return json::with(arena, match, "server", json::literal(localDnsTag));
    const std::string_view code = via(action);
    // The country's DNS server detours through the same group as the route rule, so the lookup and
    // the connection leave by one path.
    const json::Value server = !code.empty() && countries.contains(code) ? json::string(arena, viaDNSTag(code))
                                                                         : json::literal(proxyDnsTag);
    return json::with(arena, json::with(arena, match, "clash_mode", json::literal("Rule")), "server", server);
}

}  // namespace vesk::planner
