#pragma once
// Static host answers.
#include <string>
#include <vector>

#include "json/value.h"
#include "planner/settings.h"

namespace vesk::planner {

inline constexpr std::size_t maxHostNames = 64;
inline constexpr std::size_t maxHostAddresses = 8;

struct hostGroup {
    std::string name;             // trimmed, lower-cased host name
    std::vector<std::string> v4;  // canonical addresses, in input order
    std::vector<std::string> v6;
};

std::vector<hostGroup> Hosts(const std::vector<Host>& hosts);
// Two "predefined" DNS rules per group: A, then AAAA; texts are copied into the arena.
std::vector<json::Value> hostRules(json::Arena& arena, const std::vector<hostGroup>& groups);
std::vector<std::string> hostNamesOf(const std::vector<hostGroup>& groups);

}  // namespace vesk::planner
