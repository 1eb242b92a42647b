#pragma once
// What a plan leaves out of the user's input, and why: for a client that asks what
// the service would run before it runs it. Each list names its first reportedMost
// entries and counts the rest, so a report stays small whatever the input holds.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::planner {

inline constexpr std::size_t reportedMost = 256;

// A profile outbound that the plan does not run.
struct LeftOut {
    std::string_view tag;  // its "tag" when that is a string, as written (borrowed from the profile); else empty
    std::string why;       // a plain English sentence
};

// What the intake says of a profile beside its results.
struct IntakeReport {
    std::vector<LeftOut> left;  // the outbounds not run, in profile order
    std::size_t leftMore = 0;   // how many more are not run
    std::string problem;        // when the intake fails: why, a plain English sentence
};

// A user rule that the plan drops.
struct DroppedRule {
    std::size_t index = 0;  // its position in the list of rules given, from 0
    std::string why;        // a plain English sentence
};

struct RuleReport {
    std::vector<DroppedRule> dropped;  // in the order of the list
    std::size_t droppedMore = 0;       // how many more are dropped
};

// Both, and the names of the nodes the plan runs, in order (borrowed from the plan).
struct PlanReport {
    IntakeReport intake;
    RuleReport rules;
    std::vector<std::string_view> nodes;
};

}  // namespace vesk::planner
