#pragma once
// Fake-IP DNS: the fake-address server and the rewrite of the DNS rules.
#include <array>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace vesk::planner {

// The domains under which Windows' network connectivity probe looks up its test
// names; they keep going to the real remote server.
inline constexpr std::array<std::string_view, 2> probeExemptSuffixes{"msftconnecttest.com", "msftncsi.com"};

json::Value fakeDNSServer(json::Arena& arena, bool ipv6);
// The DNS rule list with fake-IP companions in front of every remote-server rule
// and the two closing rules; the input is not changed.
std::vector<json::Value> fakeIPRules(json::Arena& arena, const std::vector<json::Value>& rules, bool ipv6);

}  // namespace vesk::planner
