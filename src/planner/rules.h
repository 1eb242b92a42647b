#pragma once
// User rules and country routing: cleaning the "routes" list and turning each
// user rule into a route rule and at most one DNS rule.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "planner/report.h"
#include "planner/settings.h"

namespace vesk::planner {

// Country codes whose "via-" group exists in the plan.
using CountrySet = std::set<std::string, std::less<>>;

inline constexpr std::size_t maxUserRules = 256;
inline constexpr std::size_t maxRuleSetNames = 32;

// "proxy", "direct", "block", or "via:" and two capital letters.
bool isAction(std::string_view action);
// The country code of a "via:XX" action; empty for every other text.
std::string_view via(std::string_view action);
// The rule's value normalised for its kind, or nullopt when it is invalid.
std::optional<std::string> ruleValue(std::string_view kind, std::string_view value);

// The user rules: valid, normalised, distinct, at most 256 naming at most 32 sets.
// `report`, when given, gets the rules dropped and why.
std::vector<Rule> UserRules(const std::vector<Rule>& rules, RuleReport* report = nullptr);
// Distinct country codes of the rules' actions, in order of first appearance.
std::vector<std::string> RuleCountries(const std::vector<Rule>& rules);
// Distinct values of the "set" rules, in order of first appearance.
std::vector<std::string> RuleSets(const std::vector<Rule>& rules);

// The objects below copy every text they hold into the arena: the rules they come
// from do not outlive the plan.

// The match part of a rule object: one key.
json::Value ruleMatch(json::Arena& arena, std::string_view kind, std::string_view value);
// The route rule of a user rule (always one).
json::Value routeRule(json::Arena& arena, std::string_view kind, std::string_view value, std::string_view action,
                      const CountrySet& countries);
// The DNS rule of a user rule, or nullopt for kinds that get none.
std::optional<json::Value> dnsRule(json::Arena& arena, std::string_view kind, std::string_view value,
                                   std::string_view action, const CountrySet& countries);

}  // namespace vesk::planner
