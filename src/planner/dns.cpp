/*
 * Builds the two DNS server objects, one reached through the proxy and one over plain UDP. Both
 * builders look the given text up in a preset table first, then try to read it as an address, and
 * end on a built-in default, so unusable text is replaced rather than reported. The tags link the
 * two results: a remote server given by host name refers to the direct one as its resolver.
 */
#include "planner/dns.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "planner/checks.h"
#include "planner/names.h"

namespace vesk::planner {

namespace {

using Preset = std::pair<std::string_view, std::string_view>;

// Preset names are matched exactly, letter case included, without trimming.
constexpr std::array<Preset, 3> remotePresets{{
    {"cloudflare", "1.1.1.1"},
    {"google", "8.8.8.8"},
    {"quad9", "9.9.9.9"},
}};

// "alidns" and "dnspod" are presets only here; as a remote text they miss the table and go on to
// dohAddress.
constexpr std::array<Preset, 5> directPresets{{
    {"alidns", "223.5.5.5"},
    {"dnspod", "119.29.29.29"},
    {"cloudflare", "1.1.1.1"},
    {"google", "8.8.8.8"},
    {"quad9", "9.9.9.9"},
}};

constexpr std::string_view defaultRemoteServer = "1.1.1.1";
constexpr std::string_view chinaDirectServer = "223.5.5.5";
constexpr std::string_view globalDirectServer = "1.1.1.1";
constexpr std::uint16_t defaultDohPort = 443;
constexpr std::string_view defaultDohPath = "/dns-query";

template <std::size_t N>
std::optional<std::string_view> preset(const std::array<Preset, N>& presets, std::string_view name) {
    for (const auto& [presetName, address] : presets) {
        if (presetName == name) return address;
    }
    return std::nullopt;
}

}  // namespace

// An empty region or "Global" also gives true, since only the exact lower-case text is excluded.
bool china(std::string_view region) { return region != "global"; }

std::string_view dnsStrategy(bool ipv6) { return ipv6 ? "prefer_ipv4" : "ipv4_only"; }

json::Value remoteDNS(json::Arena& arena, std::string_view remote) {
    auto entry = [&](json::Value server) {
        return json::object(arena, {
                                       {"type", json::literal("https")},
                                       {"tag", json::literal(proxyDnsTag)},
                                       {"server", server},
                                       {"detour", json::literal(proxyTag)},
                                   });
    };
    // Presets come first, and their result carries no port, path or resolver because each address
    // is a bare IP.
    if (auto address = preset(remotePresets, remote)) return entry(json::literal(*address));

    std::optional<DohAddress> doh = dohAddress(remote);
    if (!doh) return entry(json::literal(defaultRemoteServer));

    json::Value result = entry(json::string(arena, doh->host));
    // Port and path are written only when they differ from the defaults: port 8443 with path
    // "/dns-query" adds "server_port" alone. json::with returns the extended object, so each step
    // must reassign result.
    if (doh->port != defaultDohPort) result = json::with(arena, result, "server_port", json::integer(arena, doh->port));
    if (doh->path != defaultDohPath) result = json::with(arena, result, "path", json::string(arena, doh->path));
    // A server given by name is itself resolved through the direct server, never
    // through the proxy that it serves.
    if (!plainAddress(doh->host)) result = json::with(arena, result, "domain_resolver", json::literal(localDnsTag));
    return result;
}

json::Value directDNS(json::Arena& arena, std::string_view domestic, std::string_view region) {
    // The region default stands unless a preset or a plain address replaces it; a host name given
    // here is therefore dropped.
    json::Value server = json::literal(china(region) ? chinaDirectServer : globalDirectServer);
    if (auto address = preset(directPresets, domestic)) {
        server = json::literal(*address);
    } else if (auto address = plainAddress(domestic)) {
        server = json::string(arena, *address);
    }
    return json::object(arena, {
                                   {"type", json::literal("udp")},
                                   {"tag", json::literal(localDnsTag)},
                                   {"server", server},
                               });
}

}  // namespace vesk::planner
