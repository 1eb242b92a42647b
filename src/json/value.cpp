/*
 * Builds JSON trees in arena memory and looks up, extends and compares them. A builder reserves an
 * array for the children, copies their small handles into it and returns a new handle pointing
 * there, so parents can share subtrees. Arena blocks stay in place until the arena is destroyed or
 * assigned over, which lets handles hold plain pointers into them. Lookup and comparison both let
 * the last of a repeated key count.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vesk::json {

Arena::Arena(Arena&& other) noexcept
    : blocks_(std::move(other.blocks_)), cursor_(other.cursor_), end_(other.end_), nextBlock_(other.nextBlock_) {
    // The blocks stay put when their owning pointers move, so the copied cursor remains valid. The
    // source must forget its own, or its next allocation would write into memory the destination
    // now owns.
    other.blocks_.clear();
    other.cursor_ = nullptr;
    other.end_ = nullptr;
    other.nextBlock_ = firstBlock;
}

Arena& Arena::operator=(Arena&& other) noexcept {
    // Without this test a self-assignment would reach the clear below and free every block.
    if (this != &other) {
        // Frees the blocks this arena held before, so trees built with it earlier must no longer
        // be in use.
        blocks_ = std::move(other.blocks_);
        cursor_ = other.cursor_;
        end_ = other.end_;
        nextBlock_ = other.nextBlock_;
        other.blocks_.clear();
        other.cursor_ = nullptr;
        other.end_ = nullptr;
        other.nextBlock_ = firstBlock;
    }
    return *this;
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
    if (bytes == 0) bytes = 1;
    // Aligning rounds the address as a number; the pointer made from it stays inside the
    // block it came from, and is handed out writable (so `at` is not a pointer to const).
    // NOLINTNEXTLINE(readability-non-const-parameter)
    auto fits = [&](char* at) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        auto aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(at) + align - 1) & ~(align - 1));
        // The rounding needs `align` to be a power of two: address 13 with align 8 becomes (13 +
        // 7) & ~7 = 16. A request that ends exactly at end_ still fits.
        return aligned + bytes <= end_ ? aligned : nullptr;
    };
    if (cursor_ != nullptr) {
        if (char* at = fits(cursor_)) {
            cursor_ = at + bytes;
            return at;
        }
    }
    // A large request gets a block of its own, so the current block stays in use.
    if (bytes + align > nextBlock_ / 4) {
        // While nextBlock_ is 64 KiB, this path starts above 16 KiB, alignment included. The extra
        // `align` bytes leave room for rounding the start up.
        auto block = std::unique_ptr<char[]>(new char[bytes + align]);
        // NOLINTNEXTLINE(performance-no-int-to-ptr): as above, within the new block
        char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(block.get()) + align - 1) & ~(align - 1));
        blocks_.push_back(std::move(block));
        return at;
    }
    auto block = std::unique_ptr<char[]>(new char[nextBlock_]);
    cursor_ = block.get();
    end_ = cursor_ + nextBlock_;
    blocks_.push_back(std::move(block));
    if (nextBlock_ < 4 * 1024 * 1024) nextBlock_ *= 2;
    // This cannot return null: the request with its alignment is at most a quarter of the new
    // block.
    char* at = fits(cursor_);
    cursor_ = at + bytes;
    return at;
}

std::string_view Arena::copy(std::string_view text) {
    if (text.empty()) return {};
    char* at = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

Value boolean(bool value) {
    Value v;
    v.kind = Kind::boolean;
    v.flag = value;
    return v;
}

Value literal(std::string_view text) {
    Value v;
    v.kind = Kind::string;
    v.size = static_cast<std::uint32_t>(text.size());
    v.data.chars = text.data();
    return v;
}

Value string(Arena& arena, std::string_view text) { return literal(arena.copy(text)); }

Value number(std::string_view literalText) {
    Value v;
    v.kind = Kind::number;
    v.size = static_cast<std::uint32_t>(literalText.size());
    v.data.chars = literalText.data();
    return v;
}

Value integer(Arena& arena, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code needs no check.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return number(arena.copy(std::string_view(buffer, static_cast<std::size_t>(end - buffer))));
}

Value array(Arena& arena, std::span<const Value> items) {
    Value v;
    v.kind = Kind::array;
    v.size = static_cast<std::uint32_t>(items.size());
    // For an empty array the pointer stays null and the size 0, and the arena is not touched.
    if (!items.empty()) {
        Value* at = arena.allocateArray<Value>(items.size());
        std::copy(items.begin(), items.end(), at);
        v.data.items = at;
    }
    return v;
}

Value array(Arena& arena, std::initializer_list<Value> items) {
    return array(arena, std::span<const Value>(items.begin(), items.size()));
}

Value object(Arena& arena, std::span<const Member> members) {
    Value v;
    v.kind = Kind::object;
    v.size = static_cast<std::uint32_t>(members.size());
    if (!members.empty()) {
        Member* at = arena.allocateArray<Member>(members.size());
        // Keys are copied as views, so their bytes have to outlive the object just as the values'
        // texts do.
        std::copy(members.begin(), members.end(), at);
        v.data.members = at;
    }
    return v;
}

Value object(Arena& arena, std::initializer_list<Member> members) {
    return object(arena, std::span<const Member>(members.begin(), members.size()));
}

Value stringArray(Arena& arena, std::span<const std::string_view> texts) {
    Value v;
    v.kind = Kind::array;
    v.size = static_cast<std::uint32_t>(texts.size());
    if (!texts.empty()) {
        Value* at = arena.allocateArray<Value>(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) at[i] = literal(texts[i]);
        v.data.items = at;
    }
    return v;
}

Value stringArray(Arena& arena, std::span<const std::string> texts) {
    Value v;
    v.kind = Kind::array;
    v.size = static_cast<std::uint32_t>(texts.size());
    if (!texts.empty()) {
        Value* at = arena.allocateArray<Value>(texts.size());
        // string() may open a new block here, yet `at` stays valid because existing blocks are not
        // moved or resized.
        for (std::size_t i = 0; i < texts.size(); ++i) at[i] = string(arena, texts[i]);
        v.data.items = at;
    }
    return v;
}

const Value* find(const Value& object, std::string_view key) {
    auto members = object.fields();
    // Searching from the back makes the first hit the member that counts: "a" in {"a":1,"a":2}
    // gives 2.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

std::string_view stringAt(const Value& object, std::string_view key) {
    const Value* v = find(object, key);
    return v != nullptr && v->isString() ? v->text() : std::string_view();
}

Value with(Arena& arena, const Value& object, std::string_view key, Value value) {
    auto members = object.fields();
    // Room for every old member plus the new one; slots of dropped members stay unused. Setting
    // "a" to 4 in {"a":1,"b":2,"a":3} reserves 4 slots and fills 2, giving {"b":2,"a":4}.
    Member* at = arena.allocateArray<Member>(members.size() + 1);
    std::size_t count = 0;
    for (const Member& m : members) {
        if (m.key != key) at[count++] = m;
    }
    at[count++] = Member{key, value};
    Value v;
    v.kind = Kind::object;
    v.size = static_cast<std::uint32_t>(count);
    v.data.members = at;
    return v;
}

namespace {

// The members that count, in key order: the last of each repeated key.
std::vector<const Member*> effectiveMembers(const Value& object) {
    std::vector<const Member*> sorted;
    for (const Member& m : object.fields()) sorted.push_back(&m);
    // Stability keeps equal keys in input order, so the last of each run is the one to keep: a:1,
    // b:2, a:3 sorts to a:1, a:3, b:2 and leaves a:3, b:2.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    std::vector<const Member*> result;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
        result.push_back(sorted[i]);
    }
    return result;
}

}  // namespace

bool equal(const Value& a, const Value& b) {
    // Iterative, so that deep trees cannot exhaust the stack.
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        // Copied out, not bound by reference, since pop_back destroys the entry.
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->kind != y->kind) return false;
        switch (x->kind) {
            case Kind::null: break;
            case Kind::boolean:
                if (x->flag != y->flag) return false;
                break;
            case Kind::number:
            case Kind::string:
                if (x->text() != y->text()) return false;
                break;
            case Kind::array: {
                auto xs = x->elements(), ys = y->elements();
                if (xs.size() != ys.size()) return false;
                for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
                break;
            }
            case Kind::object: {
                auto xs = effectiveMembers(*x), ys = effectiveMembers(*y);
                // Sizes are compared after repeats are dropped, so {"a":1,"a":2} equals {"a":2}.
                if (xs.size() != ys.size()) return false;
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    if (xs[i]->key != ys[i]->key) return false;
                    // These pointers lead into the trees, not into xs and ys, so they outlast the
                    // two lists.
                    pending.emplace_back(&xs[i]->value, &ys[i]->value);
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace vesk::json
