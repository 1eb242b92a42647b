/*
 * Moves JSON values into typed variables and reports a mismatch as an error text that carries the
 * value's path. The decoders share one order: null is dealt with first, then the kind is checked,
 * then the target is written. decodeStringLists builds on decodeStrings, and that on decodeList
 * with decodeString, so a path such as "routes.a[2]" grows on the way down.
 */
#include "json/decode.h"

#include <charconv>
#include <limits>

namespace vesk::json {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Field names are ASCII. Under simple case folding the only other characters that
// fold onto ASCII letters are U+212A KELVIN SIGN (k) and U+017F LONG S (s).
bool foldEqual(std::string_view key, std::string_view field) {
    std::size_t i = 0, j = 0;
    while (i < key.size() && j < field.size()) {
        char want = asciiLower(field[j]);
        auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            if (asciiLower(static_cast<char>(c)) != want) return false;
            ++i;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            if (want != 'k') return false;
            i += 3;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            if (want != 's') return false;
            i += 2;
        } else {
            return false;
        }
        ++j;
    }
    // Both must be used up, so neither "kin" nor "kinds" matches "kind".
    return i == key.size() && j == field.size();
}

std::string_view kindName(const Value& v) {
    switch (v.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return "a boolean";
        case Kind::number: return "a number";
        case Kind::string: return "a string";
        case Kind::array: return "an array";
        case Kind::object: return "an object";
    }
    return "a value";
}

int base64Digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int fieldIndex(std::string_view key, std::span<const std::string_view> fields) {
    // The exact pass covers the whole list first: with the fields "ID" and "id", the key "id"
    // gives 1, though folding alone would stop at 0.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (foldEqual(key, fields[i])) return static_cast<int>(i);
    }
    return -1;
}

Error typeError(std::string_view path, const Value& got, std::string_view want) {
    std::string where = path.empty() ? std::string("the input") : "\"" + std::string(path) + "\"";
    std::string text = "json: " + where + " must be " + std::string(want) + ", not " + std::string(kindName(got));
    if (got.kind == Kind::number) text += " " + std::string(got.text());
    return fail(std::move(text));
}

Error decodeString(const Value& v, std::string_view path, std::string& out) {
    if (v.isNull()) return {};
    if (!v.isString()) return typeError(path, v, "a string");
    out.assign(v.text());
    return {};
}

Error decodeBool(const Value& v, std::string_view path, bool& out) {
    if (v.isNull()) return {};
    if (v.kind != Kind::boolean) return typeError(path, v, "a boolean");
    out = v.flag;
    return {};
}

Error decodeInt(const Value& v, std::string_view path, std::int64_t& out) {
    if (v.isNull()) return {};
    if (v.kind != Kind::number) return typeError(path, v, "an integer");
    std::string_view text = v.text();
    std::int64_t value = 0;
    // from_chars stops at the first character that cannot belong to an integer, so "1.5" and "1e3"
    // parse as 1 but leave end short of the text. A value beyond 64 bits sets ec instead. In both
    // cases out is untouched.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return typeError(path, v, "an integer");
    out = value;
    return {};
}

Error decodeStrings(const Value& v, std::string_view path, std::vector<std::string>& out) {
    return decodeList(v, path, out, [](const Value& item, std::string_view itemPath, std::string& text) {
        return decodeString(item, itemPath, text);
    });
}

Error decodeStringLists(const Value& v, std::string_view path, std::map<std::string, std::vector<std::string>>& out) {
    if (v.isNull()) {
        out.clear();
        return {};
    }
    if (!v.isObject()) return typeError(path, v, "an object");
    for (const Member& m : v.fields()) {
        std::string itemPath = std::string(path) + "." + std::string(m.key);
        // The entry exists before its list is decoded. A repeated key finds the same entry and
        // replaces its list; entries already in out under other keys stay.
        std::vector<std::string>& list = out[std::string(m.key)];
        if (Error e = decodeStrings(m.value, itemPath, list)) return e;
    }
    return {};
}

Error decodeBytes(const Value& v, std::string_view path, std::string& out) {
    if (v.isNull()) {
        out.clear();
        return {};
    }
    if (!v.isString()) return typeError(path, v, "a base64 string");
    std::string_view text = v.text();
    auto invalid = [&] { return fail("json: \"" + std::string(path) + "\" is not valid base64"); };
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    unsigned quad[4];
    std::size_t filled = 0, padding = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r' || c == '\n') continue;  // line breaks inside Base64 are skipped
        if (padding > 0 && c != '=') return invalid();
        if (c == '=') {
            // One digit carries six bits, less than a byte, so at least two must precede the
            // padding. This also refuses another "=" after a padded group, where filled is 0
            // again.
            if (filled < 2) return invalid();
            ++padding;
            quad[filled++] = 0;
        } else {
            int d = base64Digit(c);
            if (d < 0) return invalid();
            quad[filled++] = static_cast<unsigned>(d);
        }
        if (filled == 4) {
            // Four digits of six bits make three bytes: "TWFu" gives 19, 22, 5 and 46, together
            // 0x4D616E, which is "Man". "TWE=" yields two bytes and "TQ==" one.
            unsigned word = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
            bytes += static_cast<char>(word >> 16);
            if (padding < 2) bytes += static_cast<char>((word >> 8) & 0xFF);
            if (padding < 1) bytes += static_cast<char>(word & 0xFF);
            filled = 0;
            if (padding > 0) padding = 3;  // nothing may follow the padding
        }
    }
    // A last group that is short of four characters, such as "TWF" without its "=", is refused.
    if (filled != 0) return invalid();
    out = std::move(bytes);
    return {};
}

Error decodeObject(const Value& v, std::string_view path, Value& out) {
    if (v.isNull()) {
        out = Value{};
        return {};
    }
    if (!v.isObject()) return typeError(path, v, "an object");
    out = v;
    return {};
}

}  // namespace vesk::json
