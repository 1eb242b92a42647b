#pragma once
// Which of a profile's nodes the service will leave out, and why, found with the
// planner's own intake: the service plans from the same profile with the same
// code, so what is said here is what the service does.
#include <cstddef>
#include <string>
#include <vector>

#include "json/value.h"

namespace vesk::veskctl {

struct leftOutNode {
    std::string name;    // its "tag", or "outbound N" (counted from 1) when it has none
    std::string reason;  // why, in words; it names the node's type
};

struct profileReview {
    bool plannable = false;            // the planner takes the profile in
    std::vector<leftOutNode> leftOut;  // in the profile's order
    std::size_t runnable = 0;          // nodes it would run on their own
    std::string problem;               // when not plannable: why, in words
};

// Reviews `profile` (the connect input's "source"). The profile's own groups and
// the outbounds of types "selector", "urltest", "direct", "block" and "dns" are no
// nodes: the service makes its own groups and its own "direct", so leaving those
// out says nothing about the user's nodes.
profileReview reviewProfile(const json::Value& profile);

}  // namespace vesk::veskctl
