/*
 * Converts IP address text to bytes and back, and clears host bits in between. Both parsers fill
 * one fixed 16-byte value in network order and return nothing at the first deviation from the
 * accepted form. The v6 flag then decides how many of those bytes masked and formatAddress use.
 * Parsing a text and formatting the result gives one spelling per address, so the outputs can be
 * compared as strings.
 */
#include "planner/ip.h"

namespace vesk::planner {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One group of 1 to 4 hexadecimal digits.
std::optional<std::uint16_t> parseGroup(std::string_view text) {
    // The limit of four digits keeps the value within 0xFFFF, so the final cast loses nothing.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const int digit = hexValue(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// Parses colon-separated groups into `groups`; an empty text gives none.
bool parseGroups(std::string_view text, std::array<std::uint16_t, 8>& groups, int& count) {
    count = 0;
    // Needed for "::1" or "fe80::", where one side of the gap is empty; without a gap, the
    // caller's demand for eight groups rejects empty text.
    if (text.empty()) return true;
    while (true) {
        const std::size_t colon = text.find(':');
        const auto group = parseGroup(text.substr(0, colon));
        // The count is tested before the write, so a ninth group cannot run past the array. A
        // stray leading or trailing colon leaves an empty group, which parseGroup refuses.
        if (!group || count == 8) return false;
        groups[count++] = *group;
        if (colon == std::string_view::npos) return true;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<IPAddress> parseIPv4(std::string_view text) {
    IPAddress address;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not, which rejects
        // both "1.2.3" and "1.2.3.4.5".
        if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        address.bytes[part] = static_cast<std::uint8_t>(value);
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return address;
}

std::optional<IPAddress> parseIPv6(std::string_view text) {
    std::array<std::uint16_t, 8> head{};
    std::array<std::uint16_t, 8> tail{};
    int headCount = 0;
    int tailCount = 0;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parseGroups(text, head, headCount) || headCount != 8) return std::nullopt;
    } else {
        const std::string_view after = text.substr(gap + 2);
        // A second "::" would leave the length of each gap undecided. The overlapping case ":::"
        // passes this test but fails in parseGroups, as the rest begins with a colon.
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        if (!parseGroups(text.substr(0, gap), head, headCount) || !parseGroups(after, tail, tailCount))
            return std::nullopt;
        // "::" stands for at least one zero group.
        if (headCount + tailCount > 7) return std::nullopt;
    }
    IPAddress address;
    address.v6 = true;
    auto put = [&](int index, std::uint16_t group) {
        address.bytes[2 * index] = static_cast<std::uint8_t>(group >> 8);
        address.bytes[2 * index + 1] = static_cast<std::uint8_t>(group & 0xFF);
    };
    for (int i = 0; i < headCount; ++i) put(i, head[i]);
    // Tail groups are aligned to the end: "fe80::1" puts fe80 in group 0 and 1 in group 7, and the
    // groups between stay zero from initialization.
    for (int i = 0; i < tailCount; ++i) put(8 - tailCount + i, tail[i]);
    return address;
}

bool isIPv4Mapped(const IPAddress& address) {
    if (!address.v6) return false;
    for (int i = 0; i < 10; ++i)
        if (address.bytes[i] != 0) return false;
    return address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
}

IPAddress masked(IPAddress address, int prefix) {
    for (int i = 0; i < address.bits() / 8; ++i) {
        // How many bits of this byte lie inside the prefix; 8 or more leaves the byte whole, 0 or
        // less clears it.
        const int keep = prefix - 8 * i;
        if (keep >= 8) continue;
        address.bytes[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(address.bytes[i] & (0xFF00 >> keep));
    }
    return address;
}

std::string formatAddress(const IPAddress& address) {
    std::string out;
    if (!address.v6) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) out += '.';
            out += std::to_string(address.bytes[i]);
        }
        return out;
    }
    std::array<unsigned, 8> groups{};
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned(address.bytes[2 * i]) << 8) | address.bytes[2 * i + 1];
    // The longest run of zero groups, the first one when several are equally long.
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    // A lone zero group is written as "0", not shortened.
    if (bestLength < 2) {
        bestStart = -1;
        bestLength = 0;
    }
    static constexpr char digits[] = "0123456789abcdef";
    // Groups 2001:db8:0:0:1:0:0:1 have two zero runs of length 2; the first wins, giving
    // "2001:db8::1:0:0:1".
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // Skips the rest of the run; the loop's own increment covers the last group.
            i += bestLength - 1;
            continue;
        }
        // No colon directly after the run, since "::" already supplies it.
        if (i > 0 && i != bestStart + bestLength) out += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            // Drops leading zeros but keeps inner ones, so 0x0a05 gives "a05"; the last digit is
            // written regardless, so a zero group still gives "0".
            if (digit != 0 || started || shift == 0) {
                out += digits[digit];
                started = true;
            }
        }
    }
    return out;
}

}  // namespace vesk::planner
