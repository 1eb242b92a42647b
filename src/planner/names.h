#pragma once
// The fixed names and constants that tie the configuration document together.
#include <array>
#include <string_view>

namespace vesk::planner {

inline constexpr std::string_view proxyTag = "proxy";
inline constexpr std::string_view autoTag = "auto";
inline constexpr std::string_view directTag = "direct";
inline constexpr std::string_view localDnsTag = "local-dns";
inline constexpr std::string_view proxyDnsTag = "proxy-dns";
inline constexpr std::string_view fakeDnsTag = "fake-dns";
inline constexpr std::string_view mixedInTag = "mixed-in";
inline constexpr std::string_view tunInTag = "tun-in";
// The TUN inbound's interface: the adapter's name, which a start after a forced stop waits on.
inline constexpr std::string_view tunInterfaceName = "Vesk";

// Prefixes of the per-country outbound group and DNS server, followed by the code.
inline constexpr std::string_view viaPrefix = "via-";
inline constexpr std::string_view proxyDnsPrefix = "proxy-dns-";
// Prefix of the name-server groups' servers, followed by the group's number.
inline constexpr std::string_view ownDnsPrefix = "own-dns-";

// The URL-test groups' probe: a public host that answers every request with 204.
inline constexpr std::string_view probeUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view probeInterval = "10m";
inline constexpr int probeTolerance = 50;

// Remote rule sets download from here, followed by "/SagerNet/<repository>/rule-set/<tag>.srs".
inline constexpr std::string_view ruleSetHost = "https://raw.githubusercontent.com";

// The built-in remote rule sets; user rules and uploads may not use these names.
inline constexpr std::string_view geositeCn = "geosite-cn";
inline constexpr std::string_view geoipCn = "geoip-cn";
inline constexpr std::string_view adsRuleSet = "geosite-category-ads-all";
inline constexpr std::array<std::string_view, 3> builtInRuleSets{geositeCn, geoipCn, adsRuleSet};

// The core's own executable, whose connections leave directly with the TUN inbound.
inline constexpr std::string_view coreExecutableName = "sing-box.exe";

}  // namespace vesk::planner
