#pragma once
// Address, port and name checks. A check returns the value in one canonical form
// or refuses it (nullopt); refusal is silent, the caller drops the entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::planner {

// A network: canonical address with the bits beyond the prefix cleared, "/", the
// prefix length ("10.0.0.0/8", "2001:db8::/32"); a bare address gets /32 or /128.
// The caller trims; IPv6 is written per RFC 5952; IPv4-mapped IPv6 is refused.
std::optional<std::string> network(std::string_view text);

// A single address (trimmed, lower-cased, no "/"), canonical.
std::optional<std::string> plainAddress(std::string_view text);

// A port from 1 to 65535, written without leading zeros (the text is trimmed).
std::optional<std::uint16_t> portNumber(std::string_view text);

// "443" or "1000-2000" (":" may stand for "-"); the high end not below the low one.
std::optional<std::string> portValue(std::string_view text);

// A DNS-over-HTTPS server URL taken apart.
struct DohAddress {
    std::string host;  // canonical IPv4 or IPv6 address (no brackets), or a lower-case host name
    std::uint16_t port = 443;
    std::string path;  // "/dns-query" when the URL has none
};
std::optional<DohAddress> dohAddress(std::string_view text);

// Bypass programs: valid, distinct without regard to letter case, at most 64.
std::vector<std::string> Programs(const std::vector<std::string>& entries);

// Site suffixes: trimmed, lower-cased, valid host names, distinct, at most 256.
std::vector<std::string> Sites(const std::vector<std::string>& entries);

}  // namespace vesk::planner
