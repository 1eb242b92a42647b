#pragma once
// Profile intake: the outbounds the service can run, their detour chains, the
// nodes the user chooses between, names that cannot clash with the planner's own,
// the "proxy" selector and the "auto" group.
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/value.h"
#include "planner/report.h"

namespace vesk::planner {

struct Intake {
    std::vector<std::string_view> nodeNames;  // one per node, in node order
    json::Value selector;                     // the "proxy" selector
    std::optional<json::Value> urlTest;       // the "auto" group, with two or more nodes
    std::vector<json::Value> nodes;           // rewritten node outbounds, in node order
    std::vector<json::Value> detours;         // rewritten detour outbounds, in discovery order
};

// Fails with "config_invalid" when the profile has nothing the service can run.
// `report`, when given, gets the outbounds left out (when it fails: those dropped
// before the detour walk) and why it failed. Tags in it borrow from `profile`.
Error takeIn(json::Arena& arena, const json::Value& profile, std::string_view selected, Intake& out,
             IntakeReport* report = nullptr);

}  // namespace vesk::planner
