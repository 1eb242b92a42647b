/*
 * Reviews a profile by running the planner's intake on it, first as a whole and then once per
 * node, with that node as the only outbound. The whole run decides whether the profile can be
 * planned; the single runs sort its nodes into those that run and those left out, with a reason
 * for each of the latter. When the whole run fails, these results together pick the sentence that
 * explains it. Each run has its own arena and intake, so none carries over into another.
 */
#include "veskctl/nodes.h"

#include <array>
#include <string_view>

#include "planner/intake.h"
#include "planner/plan.h"

namespace vesk::veskctl {
namespace {

// Outbound types of the core's format that carry no traffic to a server of their own.
constexpr std::array<std::string_view, 5> notNodes{"selector", "urltest", "direct", "block", "dns"};

// An unknown or empty type counts as a node, so that it is tried and can be reported instead of
// being passed over.
bool isNode(std::string_view type) {
    for (std::string_view t : notNodes)
        if (t == type) return false;
    return true;
}

// Whether the intake takes in `outbound` as the only outbound of a profile, without
// its detour: whether the service runs such a node at all.
bool runsAlone(const json::Value& outbound) {
    json::Arena arena;
    std::vector<json::Member> members;
    // A detour names another outbound, and the one-node profile built here has no other to offer.
    for (const json::Member& m : outbound.fields())
        if (m.key != "detour") members.push_back(m);
    json::Value alone = json::object(arena, members);
    json::Value profile = json::object(arena, {{"outbounds", json::array(arena, {alone})}});
    planner::Intake intake;
    return !planner::takeIn(arena, profile, "", intake);
}

std::string why(const json::Value& outbound, std::string_view type) {
    if (planner::namesAFile(outbound))
        return "it names a file on this machine (a key ending in \"_path\"), which the core is never given";
    if (type.empty()) return "it has no \"type\"";
    return "its type \"" + std::string(type) + "\" is not one the service runs";
}

}  // namespace

profileReview reviewProfile(const json::Value& profile) {
    profileReview review;
    {
        json::Arena arena;
        planner::Intake intake;
        review.plannable = !planner::takeIn(arena, profile, "", intake);
    }
    const json::Value* outbounds = json::find(profile, "outbounds");
    if (outbounds == nullptr || !outbounds->isArray()) {
        review.problem = "it has no \"outbounds\" list";
        return review;
    }
    std::size_t index = 0;
    for (const json::Value& outbound : outbounds->elements()) {
        // Groups and objects of other kinds count too, so the number is the place in the list: an
        // untagged node after two groups is "outbound 3".
        ++index;
        if (!outbound.isObject()) {
            review.leftOut.push_back({"outbound " + std::to_string(index), "it is not a JSON object"});
            continue;
        }
        std::string_view type = json::stringAt(outbound, "type");
        if (!isNode(type)) continue;
        if (runsAlone(outbound)) {
            ++review.runnable;
            continue;
        }
        std::string_view tag = json::stringAt(outbound, "tag");
        review.leftOut.push_back(
            {tag.empty() ? "outbound " + std::to_string(index) : "\"" + std::string(tag) + "\"", why(outbound, type)});
    }
    // Nodes may have been left out even so; `leftOut` is filled either way.
    if (review.plannable) return review;
    // The last case is for nodes that run alone but not together: with two that are each other's
    // detour, `runnable` can be 2 while the whole profile is refused.
    if (outbounds->size == 0)
        review.problem = "its \"outbounds\" list is empty";
    else if (review.runnable == 0 && review.leftOut.empty())
        review.problem =
            "its outbounds are only groups and built-in ones (types selector, urltest, direct, block, dns)";
    else if (review.runnable == 0)
        review.problem = "none of its nodes can run";
    else
        review.problem =
            "the detours of its nodes cannot be followed (each must name another outbound of the profile that the "
            "service runs, or one of type \"direct\", in a chain of at most 9 links), or every node is another's "
            "detour";
    return review;
}

}  // namespace vesk::veskctl
