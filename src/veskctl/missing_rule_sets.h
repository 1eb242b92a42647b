#pragma once
// A core that could not start for want of a built-in rule set. The configuration names
// each built-in set with its file in the service folder's "rules" folder, from which the
// core starts it; a core that finds the file missing or unreadable downloads the set
// instead, and when that fails too (no network) it ends, its last line naming each set:
//   FATAL[0000] start service: initialize rule-set[1]: initial rule-set: geoip-cn: Get "https://...": ...
#include <string>
#include <string_view>
#include <vector>

namespace vesk::veskctl {

// The built-in rule sets that the core's line `line` says it could not start with, in
// the order the line names them; empty when it says no such thing.
std::vector<std::string_view> unloadedRuleSets(std::string_view line);

// One sentence for each of `tags`: which file the core could not load, whether it is
// missing or there but unreadable, and where it belongs: the folder "rules" in the
// service folder `serviceFolder` (empty: not known, and the sentence says where in words).
std::vector<std::string> explainUnloadedRuleSets(const std::vector<std::string_view>& tags,
                                                 std::string_view serviceFolder);

}  // namespace vesk::veskctl
