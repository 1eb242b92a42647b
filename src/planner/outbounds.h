#pragma once
// What the planner changes inside the profile's outbounds that the plan keeps, so that
// the core it runs starts with them: a DNS resolver that names no server of the plan
// is pointed at the plan's direct server, and the fields that the core has removed are
// written in the form that replaced them.
#include <string_view>
#include <unordered_set>

#include "json/value.h"

namespace vesk::planner {

// `outbound` with these changes, or `outbound` itself when none applies. `servers`
// holds the tags of the plan's DNS servers.
//  - "domain_resolver", as a non-empty string or as an object's "server", that is not
//    in `servers` names "local-dns" instead; the object's other members stay.
//  - "domain_strategy" of "prefer_ipv4", "prefer_ipv6", "ipv4_only" or "ipv6_only"
//    becomes the "strategy" of "domain_resolver", whose server is the one it names
//    (after the change above) or else "local-dns"; a strategy the resolver object
//    already has is kept, as the core itself prefers it.
//  - "pq_signature_schemes_enabled" and "dynamic_record_sizing_disabled" under
//    "tls"/"ech", when true, are left out: the core ignored them and now refuses them.
json::Value fitOutbound(json::Arena& arena, const json::Value& outbound,
                        const std::unordered_set<std::string_view>& servers);

}  // namespace vesk::planner
