/*
 * Parses JSON text into a value tree in one forward pass, with a single position that the scanning
 * methods move along the input. Nesting is kept on an explicit stack instead of the call stack, so
 * deep input cannot exhaust the latter. Finished children of all open containers wait in two
 * shared lists; when a container closes, its tail of the list becomes the container's contents and
 * is cut off. The first error ends the pass.
 */
#include "json/read.h"

#include <string>
#include <vector>

#include "json/utf8.h"

namespace vesk::json {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes that end a run of plain bytes in a string: the quote, the backslash,
// control characters, and every byte from 0x80 up (checked as UTF-8).
struct StopTable {
    // One entry for each value of an unsigned char, so a lookup by input byte needs no range
    // check.
    bool stop[256] = {};
    constexpr StopTable() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StopTable stops;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An open array or object while its children are read.
struct Frame {
    bool object;
    // Where this container's children begin; those of the outer containers lie before it. In
    // [1,[2,3]] the outer array starts at 0 and the inner one at 1.
    std::size_t start;     // first child in the scratch list of its kind
    std::string_view key;  // the pending member's key (objects)
};

struct Reader {
    std::string_view in;
    // The same bytes as `in`, but unsigned, so that bytes from 0x80 up compare as large values and
    // can index the stop table.
    const unsigned char* s;
    std::size_t n;
    std::size_t pos = 0;
    Arena& arena;
    // Reused for each string that has to be rebuilt, so its text must be copied into the arena
    // before the next one is read.
    std::string scratch;

    Error unexpectedEnd() const { return fail("json: unexpected end of input"); }

    // Describes the byte at pos, so a caller must leave pos on the offending byte before it
    // returns this. At the end of the input the error is the unexpected end instead, which spares
    // callers that check.
    Error invalid() const {
        if (pos >= n) return unexpectedEnd();
        unsigned char c = s[pos];
        std::string shown;
        if (c >= 0x20 && c < 0x7F) {
            shown = std::string("'") + static_cast<char>(c) + "'";
        } else {
            static const char digits[] = "0123456789abcdef";
            shown = std::string("byte 0x") + digits[c >> 4] + digits[c & 15];
        }
        return fail("json: invalid character " + shown + " at offset " + std::to_string(pos));
    }

    void skipSpace() {
        while (pos < n && isSpace(s[pos])) ++pos;
    }

    // Four hex digits at pos; -1 when they are not there.
    long hex4() const {
        // pos never exceeds n, so the subtraction cannot wrap. The method only looks; its callers
        // move pos past the digits.
        if (n - pos < 4) return -1;
        long v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int d = hexDigit(s[pos + i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // pos is at the opening quote.
    Error readString(std::string_view& out) {
        // Strings take one of two ways. The first loop only scans, and if it reaches the closing
        // quote the result is a view into the input without a copy. At the first backslash or
        // malformed byte it breaks off with pos still on that byte, and the second loop goes on
        // from there into scratch.
        std::size_t start = ++pos;
        for (;;) {
            const bool* stop = stops.stop;
            // Four at a time without a branch per byte: `|`, not `||`, on purpose.
            // NOLINTNEXTLINE(readability-implicit-bool-conversion)
            while (n - pos >= 4 && !(stop[s[pos]] | stop[s[pos + 1]] | stop[s[pos + 2]] | stop[s[pos + 3]])) pos += 4;
            while (pos < n && !stop[s[pos]]) ++pos;
            if (pos >= n) return unexpectedEnd();
            unsigned char c = s[pos];
            if (c == '"') {
                out = in.substr(start, pos - start);
                ++pos;
                return {};
            }
            if (c == '\\') break;
            if (c < 0x20) return invalid();
            std::size_t len = utf8Sequence(s + pos, n - pos);
            if (len == 0) break;
            pos += len;
        }
        // Escapes or broken UTF-8: build the text.
        scratch.assign(in.substr(start, pos - start));
        while (pos < n) {
            unsigned char c = s[pos];
            if (c == '"') {
                out = arena.copy(scratch);
                ++pos;
                return {};
            }
            if (c < 0x20) return invalid();
            if (c < 0x80 && c != '\\') {
                scratch += static_cast<char>(c);
                ++pos;
                continue;
            }
            if (c >= 0x80) {
                std::size_t len = utf8Sequence(s + pos, n - pos);
                if (len == 0) {
                    // Only one byte is skipped, and the next is judged afresh: a cut-off E2 82
                    // before the closing quote becomes two replacement characters.
                    scratch += replacement;
                    ++pos;
                } else {
                    scratch.append(in.substr(pos, len));
                    pos += len;
                }
                continue;
            }
            // An escape.
            if (++pos >= n) return unexpectedEnd();
            // A one-letter escape leaves the switch by break and is stepped over below it. The "u"
            // case moves pos itself and therefore uses continue.
            switch (s[pos]) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
                case 'u': {
                    ++pos;
                    long code = hex4();
                    if (code < 0) {
                        while (pos < n && hexDigit(s[pos]) >= 0) ++pos;
                        return invalid();
                    }
                    pos += 4;
                    if (code >= 0xD800 && code < 0xDC00 && n - pos >= 6 && s[pos] == '\\' && s[pos + 1] == 'u') {
                        pos += 2;
                        long low = hex4();
                        if (low >= 0xDC00 && low < 0xE000) {
                            appendUtf8(scratch,
                                       static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)));
                            pos += 4;
                            continue;
                        }
                        pos -= 2;  // not a pair: the second escape stands on its own
                    }
                    // Reached with a high surrogate that found no partner, or with a low one that
                    // had no high one before it.
                    if (code >= 0xD800 && code < 0xE000) {
                        scratch += replacement;
                    } else {
                        appendUtf8(scratch, static_cast<char32_t>(code));
                    }
                    continue;
                }
                default: return invalid();
            }
            ++pos;
        }
        return unexpectedEnd();
    }

    Error readNumber(Value& out) {
        std::size_t start = pos;
        auto digits = [&] {
            while (pos < n && s[pos] >= '0' && s[pos] <= '9') ++pos;
        };
        // run calls this only when a minus or a digit is at pos, so the first access is within the
        // input.
        if (s[pos] == '-') ++pos;
        if (pos >= n) return unexpectedEnd();
        // A leading zero is the whole integer part. In "01" the number ends after the 0; within an
        // array the 1 is then refused as neither a comma nor a bracket.
        if (s[pos] == '0') {
            ++pos;
        } else if (s[pos] >= '1' && s[pos] <= '9') {
            digits();
        } else {
            return invalid();
        }
        if (pos < n && s[pos] == '.') {
            ++pos;
            if (pos >= n) return unexpectedEnd();
            if (s[pos] < '0' || s[pos] > '9') return invalid();
            digits();
        }
        if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
            ++pos;
            if (pos < n && (s[pos] == '+' || s[pos] == '-')) ++pos;
            if (pos >= n) return unexpectedEnd();
            if (s[pos] < '0' || s[pos] > '9') return invalid();
            digits();
        }
        // The literal is kept without conversion, so no precision is lost here, and range is a
        // matter for whoever decodes it.
        out = number(in.substr(start, pos - start));
        return {};
    }

    // What follows the word is not looked at: in [nullx] the word is accepted and the x fails in
    // the next step.
    Error readWord(std::string_view word) {
        for (char expected : word) {
            if (pos >= n) return unexpectedEnd();
            if (s[pos] != static_cast<unsigned char>(expected)) return invalid();
            ++pos;
        }
        return {};
    }

    Error run(Value& result) {
        std::vector<Frame> stack;
        std::vector<Value> items;
        std::vector<Member> members;
        // value expects a value, key expects a member's name and its colon, and after puts the
        // finished `current` into the innermost open container, or returns it when none is open.
        enum class Step { value, key, after } step = Step::value;
        Value current;
        for (;;) {
            switch (step) {
                case Step::value: {
                    skipSpace();
                    if (pos >= n) return unexpectedEnd();
                    unsigned char c = s[pos];
                    if (c == '{' || c == '[') {
                        // Checked before the look for an empty container, so even "[]" is refused
                        // once maxDepth containers are open.
                        if (stack.size() >= maxDepth) {
                            return fail("json: nesting deeper than " + std::to_string(maxDepth) + " levels");
                        }
                        bool object = c == '{';
                        ++pos;
                        skipSpace();
                        // Empty containers are finished here, the only place where a closing
                        // bracket may come instead of a first child. After a comma the value and
                        // key steps do not accept one, so [1,] and {"a":1,} fail.
                        if (pos < n && s[pos] == (object ? '}' : ']')) {
                            ++pos;
                            current = Value{};
                            current.kind = object ? Kind::object : Kind::array;
                            step = Step::after;
                            break;
                        }
                        stack.push_back(Frame{object, object ? members.size() : items.size(), {}});
                        step = object ? Step::key : Step::value;
                        break;
                    }
                    Error e;
                    if (c == '"') {
                        std::string_view text;
                        e = readString(text);
                        // Set even when reading failed; the check of e below returns before it can
                        // be used.
                        current = literal(text);
                    } else if (c == '-' || (c >= '0' && c <= '9')) {
                        e = readNumber(current);
                    } else if (c == 't') {
                        e = readWord("true");
                        current = boolean(true);
                    } else if (c == 'f') {
                        e = readWord("false");
                        current = boolean(false);
                    } else if (c == 'n') {
                        e = readWord("null");
                        current = null();
                    } else {
                        return invalid();
                    }
                    if (e) return e;
                    step = Step::after;
                    break;
                }
                case Step::key: {
                    skipSpace();
                    if (pos >= n) return unexpectedEnd();
                    if (s[pos] != '"') return invalid();
                    // The key waits in the frame while its value is read, which may open and close
                    // further containers above this frame.
                    if (Error e = readString(stack.back().key)) return e;
                    skipSpace();
                    if (pos >= n) return unexpectedEnd();
                    if (s[pos] != ':') return invalid();
                    ++pos;
                    step = Step::value;
                    break;
                }
                case Step::after: {
                    if (stack.empty()) {
                        result = current;
                        return {};
                    }
                    // The reference holds until pop_back, since nothing is pushed onto the stack
                    // in this step.
                    Frame& top = stack.back();
                    if (top.object) {
                        members.push_back(Member{top.key, current});
                    } else {
                        items.push_back(current);
                    }
                    skipSpace();
                    if (pos >= n) return unexpectedEnd();
                    unsigned char c = s[pos];
                    if (c == ',') {
                        ++pos;
                        step = top.object ? Step::key : Step::value;
                        break;
                    }
                    if (c != (top.object ? '}' : ']')) return invalid();
                    ++pos;
                    if (top.object) {
                        // The container must be built before the list is cut, as it is made from
                        // the tail. For [1,[2,3]] the items are 1, 2, 3 when the inner array
                        // closes; the tail from 1 becomes that array, the list shrinks to 1, and
                        // the next round appends the array to it.
                        current = object(arena, std::span<const Member>(members).subspan(top.start));
                        members.resize(top.start);
                    } else {
                        current = array(arena, std::span<const Value>(items).subspan(top.start));
                        items.resize(top.start);
                    }
                    stack.pop_back();
                    break;  // stays in Step::after with the finished container
                }
            }
        }
    }
};

}  // namespace

Error read(std::string_view input, Arena& arena, Value& out) {
    Reader reader{input, reinterpret_cast<const unsigned char*>(input.data()), input.size(), 0, arena, {}};
    // run writes the result only on success, so after an error the caller finds an empty Value
    // here and not its old one.
    out = Value{};
    return reader.run(out);
}

}  // namespace vesk::json
