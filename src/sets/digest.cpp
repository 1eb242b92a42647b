/*
 * Makes digest text in two steps: the platform's sha256 fills 32 bytes, then lowerHex spells them
 * as 64 characters.
 */
#include "sets/digest.h"

namespace vesk::sets {

std::string lowerHex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The byte 0xa7 gives "a", then "7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

Error digestText(std::string_view bytes, std::string& out) {
    Sha256 sum;
    if (Error e = sha256(bytes, sum)) return e;
    out = lowerHex(sum);
    return {};
}

}  // namespace vesk::sets
