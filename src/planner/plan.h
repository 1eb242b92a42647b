#pragma once
// The planner's entry: a profile and the user's settings in, the core configuration out.
#include <vector>

#include "error.h"
#include "json/value.h"
#include "planner/report.h"
#include "planner/settings.h"

namespace vesk::planner {

inline constexpr std::string_view configInvalid = "config_invalid";

// Plans the complete core configuration into `document`, or fails with
// "config_invalid" when the profile cannot be taken in. The document borrows from
// `profile` and from `arena`; both must outlive it. Pure: the same input gives the
// same document, and any number of threads may plan at once.
// `report`, when given, gets what the plan leaves out of the profile and the rules
// and the names of the nodes it runs (borrowed from `arena` and `profile`).
Error Build(json::Arena& arena, const json::Value& profile, const PlanSettings& settings, json::Value& document,
            PlanReport* report = nullptr);

// The profile's domain reject rules, as refusal objects.
std::vector<json::Value> Refusals(json::Arena& arena, const json::Value& profile);

// True when the value holds, at any depth, an object key that ends in "_path"
// after lower-casing whose value is a string or an array holding a string.
bool namesAFile(const json::Value& value);

}  // namespace vesk::planner
