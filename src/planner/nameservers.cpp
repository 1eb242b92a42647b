/*
 * Turns the user's domain and server entries into groups that share one server address, then
 * renders each group twice: as a UDP DNS server and as the DNS rule that sends the group's domains
 * to it. Both renderings need the same group list, because a rule finds its server by the group's
 * tag alone.
 */
#include "planner/nameservers.h"

#include <map>
#include <set>

#include "planner/checks.h"
#include "planner/names.h"
#include "planner/patterns.h"
#include "planner/text.h"

namespace vesk::planner {

std::vector<nameServerGroup> NameServers(const std::vector<NameServer>& servers) {
    std::vector<nameServerGroup> groups;
    std::set<std::string, std::less<>> taken;
    std::map<std::string, std::size_t, std::less<>> groupOf;  // server address to position in `groups`
    std::size_t accepted = 0;
    for (const NameServer& entry : servers) {
        // Past the cap every entry is skipped, so nothing later can change the result.
        if (accepted == maxNameServers) break;
        std::string domain = lower(trim(entry.Domain));
        // Duplicates are judged on the normalised name, and the first accepted entry for a domain
        // wins.
        if (!isHostName(domain) || taken.contains(domain)) continue;
        // A refused server does not claim its domain: a later entry may still win it.
        std::optional<std::string> server = plainAddress(entry.Server);
        if (!server) continue;
        taken.insert(domain);
        // Stores the position that the push below is about to fill. Accepted entries a.com, b.com
        // and c.com on servers X, Y and X give own-dns-1 with a.com and c.com, and own-dns-2 with
        // b.com.
        auto [at, fresh] = groupOf.try_emplace(*server, groups.size());
        if (fresh) {
            groups.push_back(
                nameServerGroup{std::string(ownDnsPrefix) + std::to_string(groups.size() + 1), *server, {}});
        }
        groups[at->second].domains.push_back(std::move(domain));
        // Counts domains, not groups: sixteen domains on one server already reach the cap.
        ++accepted;
    }
    return groups;
}

std::vector<json::Value> nameServerServers(json::Arena& arena, const std::vector<nameServerGroup>& groups) {
    std::vector<json::Value> servers;
    servers.reserve(groups.size());
    for (const nameServerGroup& group : groups) {
        servers.push_back(json::object(arena, {
                                                  {"type", json::literal("udp")},
                                                  {"tag", json::string(arena, group.tag)},
                                                  {"server", json::string(arena, group.server)},
                                              }));
    }
    return servers;
}

std::vector<json::Value> nameServerRules(json::Arena& arena, const std::vector<nameServerGroup>& groups) {
    std::vector<json::Value> rules;
    rules.reserve(groups.size());
    for (const nameServerGroup& group : groups) {
        rules.push_back(json::object(arena, {
                                                {"domain_suffix", json::stringArray(arena, group.domains)},
                                                {"server", json::string(arena, group.tag)},
                                            }));
    }
    return rules;
}

}  // namespace vesk::planner
