#pragma once
// UTF-8 sequence checks shared by the reader and the writer.
#include <cstddef>
#include <string>

namespace vesk::json {

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at `s`, whose
// first byte is 0x80 or above; 0 when the bytes there are not one (overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences are not).
inline std::size_t utf8Sequence(const unsigned char* s, std::size_t available) {
    unsigned c = s[0];
    auto continuation = [&](std::size_t i, unsigned lo, unsigned hi) { return s[i] >= lo && s[i] <= hi; };
    if (c < 0xC2) return 0;
    if (c < 0xE0) return available >= 2 && continuation(1, 0x80, 0xBF) ? 2 : 0;
    if (c < 0xF0) {
        if (available < 3) return 0;
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return continuation(1, lo, hi) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (available < 4) return 0;
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, lo, hi) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF).
inline void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace vesk::json
