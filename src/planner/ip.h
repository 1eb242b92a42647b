#pragma once
// IP address texts: parsing IPv4 dotted quads and IPv6 hexadecimal groups, prefix
// masking, and the one canonical text form. Written out by hand rather than with
// the platform's converters, whose output differs between systems.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::planner {

struct IPAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4

    int bits() const { return v6 ? 128 : 32; }
};

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots.
std::optional<IPAddress> parseIPv4(std::string_view text);

// Eight groups of 1 to 4 hexadecimal digits (either letter case) joined by colons,
// or fewer with one "::" standing for at least one zero group. No dotted tail, no
// zone, no brackets.
std::optional<IPAddress> parseIPv6(std::string_view text);

// In ::ffff:0:0/96.
bool isIPv4Mapped(const IPAddress& address);

// Clears every bit beyond the first `prefix` bits (0 to bits()).
IPAddress masked(IPAddress address, int prefix);

// Dotted decimal for IPv4; the RFC 5952 form for IPv6: lower case, no leading zeros,
// the longest run of two or more zero groups (the first of equally long ones)
// written "::", hexadecimal groups only.
std::string formatAddress(const IPAddress& address);

}  // namespace vesk::planner
