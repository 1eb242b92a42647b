#include "planner/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "json/utf8.h"

namespace vesk::planner {
namespace {

// One run of the simple lower-case mapping: first, first + stride, ... up to last
// map to themselves plus delta.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

constexpr LowerRun lowerRuns[] = {
#include "planner/unicode_lower.inc"
};

static_assert(std::size(lowerRuns) > 0);

char32_t lowerCodePoint(char32_t c) {
    // The last run whose first code point is not above c.
    const LowerRun* run = std::upper_bound(std::begin(lowerRuns), std::end(lowerRuns), c,
                                           [](char32_t value, const LowerRun& r) { return value < r.first; });
    if (run == std::begin(lowerRuns)) return c;
    --run;
    if (c > run->last || (c - run->first) % run->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns its length, or 0 when the bytes there
// do not form one.
std::size_t decode(std::string_view s, char32_t& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    if (n == 0) return 0;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (n < 2 || !isContinuation(p[1])) return 0;
        out = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (n < 3 || !isContinuation(p[1]) || !isContinuation(p[2])) return 0;
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (b0 == 0xED && p[1] > 0x9F) return 0;  // surrogate
        out = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (n < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
        if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        out = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
              (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

// The White_Space property.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    char32_t c = 0;
    while (begin < end) {
        const std::size_t length = decode(text.substr(begin, end - begin), c);
        if (length == 0 || !isWhiteSpace(c)) break;
        begin += length;
    }
    while (end > begin) {
        // Step back to the lead byte of the last character (at most 4 bytes long).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && isContinuation(static_cast<unsigned char>(text[start]))) --start;
        const std::size_t length = decode(text.substr(start, end - start), c);
        if (length != end - start || !isWhiteSpace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t length = decode(text.substr(i), c);
        if (length == 0) {
            out += static_cast<char>(b);  // not UTF-8: kept as it is
            ++i;
            continue;
        }
        json::appendUtf8(out, lowerCodePoint(c));
        i += length;
    }
    return out;
}

}  // namespace vesk::planner
