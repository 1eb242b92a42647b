#include "json/write.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "json/utf8.h"

namespace vesk::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Which bytes need more than themselves, with and without HTML escaping. Bytes
// from 0x80 up are checked as UTF-8.
struct EscapeTable {
    bool keep[256] = {};
    bool html[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) keep[c] = true;
        for (int c = 0x80; c < 0x100; ++c) keep[c] = true;
        keep[static_cast<unsigned char>('"')] = true;
        keep[static_cast<unsigned char>('\\')] = true;
        for (int c = 0; c < 0x100; ++c) html[c] = keep[c];
        html[static_cast<unsigned char>('<')] = true;
        html[static_cast<unsigned char>('>')] = true;
        html[static_cast<unsigned char>('&')] = true;
    }
};
constexpr EscapeTable escapes;

// Key order: bytes compared as unsigned, a prefix first.
bool keyLess(std::string_view a, std::string_view b) {
    // Keys are short: a byte loop beats a call to memcmp.
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// One open array or object: its children still to write. Object members are
// listed, sorted, in the shared `order` list from `first` on.
struct Frame {
    const Value* items;  // arrays
    std::size_t first;   // objects: first entry in `order`
    std::size_t next;
    std::size_t count;
    bool object;
};

struct Writer {
    std::string& out;
    bool escapeHtml;
    std::size_t chunk;  // drain once `out` holds this much; 0: never
    const Drain* drain;
    std::vector<Frame> stack;
    std::vector<const Member*> order;

    // Copies the bytes that need no escape in one go and escapes the rest.
    void writeString(std::string_view text) {
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        const bool* special = escapeHtml ? escapes.html : escapes.keep;
        out += '"';
        std::size_t run = 0;  // start of the bytes not yet copied
        std::size_t i = 0;
        for (;;) {
            // Four at a time without a branch per byte: `|`, not `||`, on purpose.
            // NOLINTNEXTLINE(readability-implicit-bool-conversion)
            while (n - i >= 4 && !(special[s[i]] | special[s[i + 1]] | special[s[i + 2]] | special[s[i + 3]])) i += 4;
            while (i < n && !special[s[i]]) ++i;
            if (i >= n) break;
            unsigned char c = s[i];
            if (c >= 0x80) {
                std::size_t len = utf8Sequence(s + i, n - i);
                if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
                    out.append(text.data() + run, i - run);
                    out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 3;
                    run = i;
                    continue;
                }
                if (len != 0) {
                    i += len;
                    continue;
                }
                out.append(text.data() + run, i - run);
                out += "\\ufffd";
                ++i;
                run = i;
                continue;
            }
            out.append(text.data() + run, i - run);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {
                    const char escaped[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 15]};
                    out.append(escaped, sizeof escaped);
                }
            }
            ++i;
            run = i;
        }
        out.append(text.data() + run, n - run);
        out += '"';
    }

    void sortMembers(const Value& object) {
        std::size_t start = order.size();
        for (const Member& m : object.fields()) order.push_back(&m);
        if (order.size() - start < 2) return;  // nothing to sort; `order` may even be unallocated
        auto begin = order.begin() + static_cast<std::ptrdiff_t>(start);
        auto byKey = [](const Member* a, const Member* b) { return keyLess(a->key, b->key); };
        if (order.size() - start <= 16) {
            // Insertion sort: stable and quick for the small objects that are the rule.
            for (auto it = begin + 1; it < order.end(); ++it) {
                const Member* m = *it;
                auto hole = it;
                while (hole > begin && byKey(m, *(hole - 1))) {
                    *hole = *(hole - 1);
                    --hole;
                }
                *hole = m;
            }
        } else {
            std::stable_sort(begin, order.end(), byKey);
        }
        // Of a repeated key only the last member counts.
        auto kept = begin;
        for (auto it = begin; it < order.end(); ++it) {
            if (it + 1 < order.end() && (*(it + 1))->key == (*it)->key) continue;
            *kept++ = *it;
        }
        order.erase(kept, order.end());
    }

    bool run(const Value& root) {
        const Value* value = &root;
        for (;;) {
            if (value != nullptr) {
                switch (value->kind) {
                    case Kind::null: out += "null"; break;
                    case Kind::boolean: out += value->flag ? "true" : "false"; break;
                    case Kind::number: out += value->text(); break;
                    case Kind::string: writeString(value->text()); break;
                    case Kind::array:
                        out += '[';
                        stack.push_back(Frame{value->data.items, 0, 0, value->size, false});
                        break;
                    case Kind::object: {
                        out += '{';
                        std::size_t first = order.size();
                        sortMembers(*value);
                        stack.push_back(Frame{nullptr, first, 0, order.size() - first, true});
                        break;
                    }
                }
                value = nullptr;
                if (chunk != 0 && out.size() >= chunk) {
                    if (!(*drain)(out)) return false;
                    out.clear();
                }
            }
            if (stack.empty()) return true;
            Frame& top = stack.back();
            if (top.next == top.count) {
                out += top.object ? '}' : ']';
                if (top.object) order.resize(top.first);
                stack.pop_back();
                continue;
            }
            if (top.next > 0) out += ',';
            if (top.object) {
                const Member* m = order[top.first + top.next];
                writeString(m->key);
                out += ':';
                value = &m->value;
            } else {
                value = &top.items[top.next];
            }
            ++top.next;
        }
    }
};

}  // namespace

void write(const Value& value, std::string& out, Html html) {
    Writer writer{out, html == Html::escape, 0, nullptr, {}, {}};
    writer.run(value);
}

bool write(const Value& value, Html html, std::size_t chunk, const Drain& drain) {
    std::string out;
    out.reserve(chunk + chunk / 2 + 64);
    Writer writer{out, html == Html::escape, chunk == 0 ? 1 : chunk, &drain, {}, {}};
    if (!writer.run(value)) return false;
    return out.empty() || drain(out);
}

std::string text(const Value& value, Html html) {
    std::string out;
    write(value, out, html);
    return out;
}

std::string line(const Value& value, Html html) {
    std::string out;
    write(value, out, html);
    out += '\n';
    return out;
}

}  // namespace vesk::json
