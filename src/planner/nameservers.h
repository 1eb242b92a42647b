#pragma once
// Name servers for chosen domains, grouped by server address.
#include <string>
#include <vector>

#include "json/value.h"
#include "planner/settings.h"

namespace vesk::planner {

inline constexpr std::size_t maxNameServers = 16;

struct nameServerGroup {
    std::string tag;                   // "own-dns-" and the group's position from 1
    std::string server;                // canonical address, no port
    std::vector<std::string> domains;  // trimmed, lower-cased, in input order
};

std::vector<nameServerGroup> NameServers(const std::vector<NameServer>& servers);
// The objects below copy the groups' texts into the arena.
// {"type": "udp", "tag", "server"} per group.
std::vector<json::Value> nameServerServers(json::Arena& arena, const std::vector<nameServerGroup>& groups);
// {"domain_suffix": domains, "server": tag} per group.
std::vector<json::Value> nameServerRules(json::Arena& arena, const std::vector<nameServerGroup>& groups);

}  // namespace vesk::planner
