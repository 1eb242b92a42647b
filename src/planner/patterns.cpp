// Hand-written whole-text matchers for the planner's fixed patterns. Each walks the
// text once, left to right; none backtracks.
#include "planner/patterns.h"

#include <cstddef>

namespace vesk::planner {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool isLowerAlnum(char c) { return isLowerLetter(c) || isDigit(c); }
bool isHexOrColon(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || c == ':'; }
bool isLabelChar(char c) { return isLowerAlnum(c) || c == '-'; }
bool isKeywordChar(char c) { return isLowerAlnum(c) || c == '.' || c == '-'; }
bool isRuleSetTailChar(char c) { return isLowerAlnum(c) || c == '!' || c == '@' || c == '_' || c == '-'; }
bool isDohPathChar(char c) {
    return isLowerLetter(c) || isUpperLetter(c) || isDigit(c) || c == '/' || c == '_' || c == '.' || c == '~' ||
           c == '-';
}

template <class Pred>
bool allOf(std::string_view text, Pred pred) {
    for (char c : text)
        if (!pred(c)) return false;
    return true;
}

// 25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]: 0 to 255 without a leading zero.
bool isOctet(std::string_view s) {
    if (s.empty() || s.size() > 3 || !allOf(s, isDigit)) return false;
    if (s.size() == 1) return true;
    if (s[0] == '0') return false;
    if (s.size() == 2) return true;
    return s[0] == '1' || (s[0] == '2' && (s[1] < '5' || (s[1] == '5' && s[2] <= '5')));
}

// One host-name label: 1 to 63 of [a-z0-9-], no hyphen at either end; the last
// label also begins with a letter.
bool isLabel(std::string_view label, bool last) {
    if (label.empty() || label.size() > 63 || !allOf(label, isLabelChar)) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return !last || isLowerLetter(label.front());
}

bool isAsciiLowerEqual(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (isUpperLetter(c)) c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerCase[i]) return false;
    }
    return true;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Counts the characters of `text` when every one of them is allowed in a program
// name ([^\\/:*?"<>|\x00-\x1f]); returns 0 otherwise. Above U+007F the class holds
// every character, and a regular-expression engine of RE2's design reads that range
// as any lead byte C2-F4 with its continuation bytes, without rejecting overlong
// E0/F0 forms, surrogates or F4 forms above U+10FFFF. The same reading here keeps
// the matcher equal to the pattern even on text that is not UTF-8.
std::size_t programNameChars(std::string_view text) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (b < 0x80) {
            if (b <= 0x1F || b == '\\' || b == '/' || b == ':' || b == '*' || b == '?' || b == '"' || b == '<' ||
                b == '>' || b == '|')
                return 0;
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
        } else {
            return 0;
        }
        if (text.size() - i < length) return 0;
        for (std::size_t k = 1; k < length; ++k)
            if (!isContinuation(static_cast<unsigned char>(text[i + k]))) return 0;
        i += length;
        ++count;
    }
    return count;
}

// A prefix of four ASCII characters followed by two capital letters.
bool isCountryText(std::string_view text, std::string_view prefix) {
    return text.size() == prefix.size() + 2 && text.substr(0, prefix.size()) == prefix &&
           isUpperLetter(text[prefix.size()]) && isUpperLetter(text[prefix.size() + 1]);
}

}  // namespace

bool isIPv4Text(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        if (part < 3) {
            if (dot == std::string_view::npos || !isOctet(text.substr(0, dot))) return false;
            text.remove_prefix(dot + 1);
        } else if (dot != std::string_view::npos || !isOctet(text)) {
            return false;
        }
    }
    return true;
}

bool isIPv6Chars(std::string_view text) { return text.size() >= 2 && text.size() <= 39 && allOf(text, isHexOrColon); }

bool isHostNamePattern(std::string_view text) {
    std::size_t labels = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        if (dot == std::string_view::npos) return labels >= 1 && isLabel(text, true);
        if (!isLabel(text.substr(0, dot), false)) return false;
        ++labels;
        text.remove_prefix(dot + 1);
    }
}

bool isHostName(std::string_view text) { return text.size() <= 253 && isHostNamePattern(text); }

bool isKeyword(std::string_view text) { return text.size() >= 2 && text.size() <= 63 && allOf(text, isKeywordChar); }

bool isProgramName(std::string_view text) {
    constexpr std::string_view suffix = ".exe";
    if (text.size() <= suffix.size() || !isAsciiLowerEqual(text.substr(text.size() - suffix.size()), suffix))
        return false;
    const std::size_t count = programNameChars(text.substr(0, text.size() - suffix.size()));
    return count >= 1 && count <= 128;
}

bool isDohPath(std::string_view text) {
    return !text.empty() && text.size() <= 100 && text[0] == '/' && allOf(text.substr(1), isDohPathChar);
}

bool isRuleSetName(std::string_view text) {
    for (std::string_view prefix : {std::string_view("geosite-"), std::string_view("geoip-")}) {
        if (text.substr(0, prefix.size()) != prefix) continue;
        const std::string_view tail = text.substr(prefix.size());
        return !tail.empty() && tail.size() <= 64 && isLowerAlnum(tail[0]) && allOf(tail, isRuleSetTailChar);
    }
    return false;
}

bool isCountryAction(std::string_view text) { return isCountryText(text, "via:"); }

bool isCountryGroup(std::string_view text) { return isCountryText(text, "via-"); }

}  // namespace vesk::planner
