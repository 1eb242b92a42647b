/*
 * Reads addresses, ports, DNS-over-HTTPS URLs and lists of names, and gives back one canonical
 * spelling or nothing. The checks build on each other: plainAddress calls network and cuts off the
 * prefix length, ports and prefix lengths go through readDecimal, and dohAddress joins the
 * address, port and host name checks. The two list functions skip what they refuse and keep the
 * order of the rest. Nothing is kept between calls.
 */
#include "planner/checks.h"

#include <limits>
#include <set>
#include <string>

#include "planner/ip.h"
#include "planner/patterns.h"
#include "planner/text.h"

namespace vesk::planner {
namespace {

constexpr std::size_t maxPrograms = 64;
constexpr std::size_t maxSites = 256;
// Counts the bytes after the scheme, so a trimmed URL may have 208 in all.
constexpr std::size_t maxDohRemainder = 200;
constexpr std::string_view dohScheme = "https://";
constexpr std::string_view defaultDohPath = "/dns-query";
constexpr std::uint16_t defaultDohPort = 443;

// An optional "+" or "-" and then one or more decimal digits, nothing else. A value
// beyond the range of the result is unreadable.
std::optional<long long> readDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, as signed overflow is undefined. With 922337203685477580 read
        // so far, a final 7 still fits and an 8 is refused.
        if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

std::optional<std::string> network(std::string_view text) {
    const std::string lowered = lower(text);
    const std::string_view whole = lowered;
    const std::size_t slash = whole.find('/');
    const std::string_view addressPart = whole.substr(0, slash);

    std::optional<IPAddress> address;
    if (isIPv4Text(addressPart))
        address = parseIPv4(addressPart);
    else if (addressPart.find(':') != std::string_view::npos && isIPv6Chars(addressPart))
        address = parseIPv6(addressPart);
    if (!address || isIPv4Mapped(*address)) return std::nullopt;

    int length = address->bits();
    if (slash != std::string_view::npos) {
        const std::string_view lengthPart = whole.substr(slash + 1);
        // Refuses a slash with nothing after it and leading zeros such as "/08"; a lone "/0"
        // passes here and fails the range test below.
        if (lengthPart.empty() || (lengthPart.size() > 1 && lengthPart[0] == '0')) return std::nullopt;
        const auto value = readDecimal(lengthPart);
        if (!value || *value <= 0 || *value > address->bits()) return std::nullopt;
        length = static_cast<int>(*value);
    }
    return formatAddress(masked(*address, length)) + "/" + std::to_string(length);
}

std::optional<std::string> plainAddress(std::string_view text) {
    const std::string lowered = lower(trim(text));
    // network would accept a prefix length and the cut below would silently drop it, so a slash is
    // refused first.
    if (lowered.find('/') != std::string::npos) return std::nullopt;
    auto canonical = network(lowered);
    if (!canonical) return std::nullopt;
    canonical->erase(canonical->find('/'));
    return canonical;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    const auto value = readDecimal(text);
    // The range is settled before the cast, so no value can wrap at 16 bits.
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<std::string> portValue(std::string_view text) {
    std::string value(text);
    for (char& c : value)
        if (c == ':') c = '-';
    // Only the first separator splits, so "1-2-3" leaves "2-3" for the high end, which portNumber
    // refuses. It also trims each end, so spaces around the separator are accepted.
    const std::size_t dash = value.find('-');
    const auto low = portNumber(std::string_view(value).substr(0, dash));
    if (!low) return std::nullopt;
    if (dash == std::string::npos) return std::to_string(*low);
    const auto high = portNumber(std::string_view(value).substr(dash + 1));
    if (!high || *high < *low) return std::nullopt;
    return std::to_string(*low) + "-" + std::to_string(*high);
}

std::optional<DohAddress> dohAddress(std::string_view text) {
    text = trim(text);
    if (text.substr(0, dohScheme.size()) != dohScheme) return std::nullopt;
    const std::string_view remainder = text.substr(dohScheme.size());
    if (remainder.size() > maxDohRemainder) return std::nullopt;

    DohAddress result;
    const std::size_t slash = remainder.find('/');
    const std::string_view authority = remainder.substr(0, slash);
    result.path = slash == std::string_view::npos ? defaultDohPath : remainder.substr(slash);
    if (!isDohPath(result.path)) return std::nullopt;

    // An IPv6 host needs brackets, since its first colon would otherwise be read as the start of a
    // port: "[2001:db8::1]:8443" gives host 2001:db8::1 and port 8443.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view afterBracket = authority.substr(close + 1);
        if (afterBracket.empty()) {
            result.port = defaultDohPort;
        } else {
            if (afterBracket[0] != ':') return std::nullopt;
            const auto port = portNumber(afterBracket.substr(1));
            if (!port) return std::nullopt;
            result.port = *port;
        }
        auto host = plainAddress(authority.substr(1, close - 1));
        if (!host || host->find(':') == std::string::npos) return std::nullopt;
        result.host = std::move(*host);
        return result;
    }

    // Without a colon the port keeps the struct's default of 443; a colon with nothing after it is
    // refused.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        const auto port = portNumber(authority.substr(colon + 1));
        if (!port) return std::nullopt;
        result.port = *port;
    }
    std::string host = lower(authority.substr(0, colon));
    if (auto address = plainAddress(host); address && address->find(':') == std::string::npos) {
        result.host = std::move(*address);
    } else if (isHostName(host)) {
        result.host = std::move(host);
    } else {
        return std::nullopt;
    }
    return result;
}

std::vector<std::string> Programs(const std::vector<std::string>& entries) {
    std::vector<std::string> taken;
    std::set<std::string, std::less<>> seen;  // lower-cased names already taken
    for (const std::string& entry : entries) {
        // The limit counts accepted names, so refused and repeated entries do not use it up.
        if (taken.size() >= maxPrograms) break;
        const std::string_view name = trim(entry);
        if (!isProgramName(name)) continue;
        // Lower case serves only the comparison; the result keeps the spelling that came first.
        if (!seen.insert(lower(name)).second) continue;
        taken.emplace_back(name);
    }
    return taken;
}

std::vector<std::string> Sites(const std::vector<std::string>& entries) {
    std::vector<std::string> taken;
    std::set<std::string, std::less<>> seen;
    for (const std::string& entry : entries) {
        if (taken.size() >= maxSites) break;
        std::string site = lower(trim(entry));
        if (!isHostName(site) || seen.contains(site)) continue;
        // Recorded before the move below, which leaves `site` without a dependable value.
        seen.insert(site);
        taken.push_back(std::move(site));
    }
    return taken;
}

}  // namespace vesk::planner
