/*
 * Copies a text byte by byte and writes its control characters as hex escapes, in a form that
 * depends on whether the text is JSON.
 */
#include "veskctl/escape.h"

namespace vesk::veskctl {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned value, bool unicode) {
    out += unicode ? "\\u00" : "\\x";
    out += hexDigits[value >> 4 & 15];
    out += hexDigits[value & 15];
}

}  // namespace

std::string escapeControls(std::string_view text, bool json) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && (byte != '\t' || json)) || byte == 0x7f) {
            appendEscape(out, byte, json);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F in UTF-8.
            appendEscape(out, static_cast<unsigned char>(text[++i]), true);
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace vesk::veskctl
