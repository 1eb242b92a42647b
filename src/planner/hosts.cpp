/*
 * Turns the configured host entries into DNS rules that answer them directly. Hosts comes first:
 * it cleans the entries and gathers them into one group per name, and hostRules and hostNamesOf
 * then read those groups in the same order. Entries that are malformed, repeated or over a cap are
 * skipped without an error, so the caller sees only what was kept.
 */
#include "planner/hosts.h"

#include <map>
#include <set>
#include <string_view>

#include "planner/checks.h"
#include "planner/patterns.h"
#include "planner/text.h"

namespace vesk::planner {

std::vector<hostGroup> Hosts(const std::vector<Host>& hosts) {
    std::vector<hostGroup> groups;
    std::set<std::string, std::less<>> taken;                 // "name address" pairs
    // Holds positions rather than pointers, because groups may reallocate as it grows.
    std::map<std::string, std::size_t, std::less<>> groupOf;  // name to position in `groups`
    for (const Host& entry : hosts) {
        std::string name = lower(trim(entry.Name));
        if (!isHostName(name)) continue;
        // One address, never a network.
        std::string_view text = trim(entry.Address);
        if (text.find('/') != std::string_view::npos) continue;
        std::optional<std::string> net = network(text);
        if (!net) continue;
        std::string address = net->substr(0, net->find('/'));

        // Built from the lower-cased name and the canonical address, so different spellings of one
        // pair count as duplicates.
        std::string pair = name + " " + address;
        if (taken.contains(pair)) continue;
        auto at = groupOf.find(name);
        if (at == groupOf.end()) {
            // At 64 names only new ones are refused; the loop goes on because later entries may
            // still add addresses to a known name.
            if (groups.size() == maxHostNames) continue;
            at = groupOf.emplace(name, groups.size()).first;
            // A group is created only once its first address has passed the checks, so no group is
            // left empty.
            groups.push_back(hostGroup{name, {}, {}});
        }
        hostGroup& group = groups[at->second];
        // The cap counts both families together.
        if (group.v4.size() + group.v6.size() == maxHostAddresses) continue;
        taken.insert(std::move(pair));
        (address.find(':') != std::string::npos ? group.v6 : group.v4).push_back(std::move(address));
    }
    return groups;
}

namespace {

// {"domain": [name], "query_type": [type], "action": "predefined", "answer": lines};
// "answer" only when the family has addresses.
json::Value hostRule(json::Arena& arena, const hostGroup& group, std::string_view type,
                     const std::vector<std::string>& addresses) {
    json::Value name = json::string(arena, group.name);
    json::Value rule = json::object(arena, {
                                               {"domain", json::array(arena, {name})},
                                               {"query_type", json::array(arena, {json::literal(type)})},
                                               {"action", json::literal("predefined")},
                                           });
    // A family without addresses still gets its rule, so a name with only IPv4 addresses also has
    // a rule for AAAA queries.
    if (addresses.empty()) return rule;
    std::vector<std::string> lines;
    lines.reserve(addresses.size());
    for (const std::string& address : addresses) {
        lines.push_back(group.name + ". IN " + std::string(type) + " " + address);
    }
    return json::with(arena, rule, "answer", json::stringArray(arena, lines));
}

}  // namespace

std::vector<json::Value> hostRules(json::Arena& arena, const std::vector<hostGroup>& groups) {
    std::vector<json::Value> rules;
    rules.reserve(groups.size() * 2);
    for (const hostGroup& group : groups) {
        rules.push_back(hostRule(arena, group, "A", group.v4));
        rules.push_back(hostRule(arena, group, "AAAA", group.v6));
    }
    return rules;
}

std::vector<std::string> hostNamesOf(const std::vector<hostGroup>& groups) {
    std::vector<std::string> names;
    names.reserve(groups.size());
    for (const hostGroup& group : groups) names.push_back(group.name);
    return names;
}

}  // namespace vesk::planner
