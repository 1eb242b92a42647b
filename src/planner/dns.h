#pragma once
// The remote and direct DNS servers.
#include <string_view>

#include "json/value.h"

namespace vesk::planner {

// True unless the region text is exactly "global".
bool china(std::string_view region);
// "prefer_ipv4" with IPv6, else "ipv4_only".
std::string_view dnsStrategy(bool ipv6);

// The servers copy the texts they keep into the arena.
// The "proxy-dns" server: DNS over HTTPS through the proxy, from a preset name or a URL.
json::Value remoteDNS(json::Arena& arena, std::string_view remote);
// The "local-dns" server: plain UDP, from a preset name or an address, else the region's default.
json::Value directDNS(json::Arena& arena, std::string_view domestic, std::string_view region);

}  // namespace vesk::planner
