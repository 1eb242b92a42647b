#pragma once
// The nine fixed patterns of the planner, as whole-text matchers. Each accepts
// exactly the texts that its regular expression (RE2 syntax, quoted beside it)
// accepts as a whole: "$" matches only at the very end, and counts in braces count
// characters (code points), not bytes. Inputs are UTF-8.
#include <string_view>

namespace vesk::planner {

// ^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$
bool isIPv4Text(std::string_view text);
// ^[0-9a-f:]{2,39}$
bool isIPv6Chars(std::string_view text);
// ^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$ (pattern only, no length limit)
bool isHostNamePattern(std::string_view text);
// The host-name check: at most 253 bytes and the host-name pattern. Callers trim
// and lower-case first.
bool isHostName(std::string_view text);
// ^[a-z0-9.-]{2,63}$
bool isKeyword(std::string_view text);
// (?i)^[^\\/:*?"<>|\x00-\x1f]{1,128}\.exe$
bool isProgramName(std::string_view text);
// ^/[A-Za-z0-9/_.~-]{0,99}$
bool isDohPath(std::string_view text);
// ^(geosite|geoip)-[a-z0-9][a-z0-9!@_-]{0,63}$
bool isRuleSetName(std::string_view text);
// ^via:[A-Z]{2}$
bool isCountryAction(std::string_view text);
// ^via-[A-Z]{2}$
bool isCountryGroup(std::string_view text);

}  // namespace vesk::planner
