#pragma once
// The JSON value tree shared by the reader, the planner and the writer.
//
// A Value is a 16-byte handle. Texts and children live elsewhere: in an Arena, in
// the input that was read (strings without escapes point straight into it), or in
// static storage. Whatever holds them must outlive the tree. Trees are never
// changed in place, so documents may share subtrees freely.
//
// Objects keep their members in input order and may hold a key more than once;
// the last member of a key is the one that counts (find, the writer and typed
// decoding all follow that rule). The writer puts keys in byte order.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vesk::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Member;

struct Value {
    Kind kind = Kind::null;
    bool flag = false;       // a boolean's value
    std::uint32_t size = 0;  // bytes of a string or number text, elements, or members
    union {
        const char* chars;
        const Value* items;
        const Member* members;
    } data{nullptr};

    bool isNull() const { return kind == Kind::null; }
    bool isString() const { return kind == Kind::string; }
    bool isObject() const { return kind == Kind::object; }
    bool isArray() const { return kind == Kind::array; }

    // A string's bytes or a number's literal text; empty for other kinds.
    std::string_view text() const {
        return (kind == Kind::string || kind == Kind::number) ? std::string_view(data.chars, size) : std::string_view();
    }
    // An array's elements; empty for other kinds.
    std::span<const Value> elements() const {
        return kind == Kind::array ? std::span<const Value>(data.items, size) : std::span<const Value>();
    }
    // An object's members in input order; empty for other kinds.
    std::span<const Member> fields() const;
};

struct Member {
    std::string_view key;
    Value value;
};

inline std::span<const Member> Value::fields() const {
    return kind == Kind::object ? std::span<const Member>(data.members, size) : std::span<const Member>();
}

// Owns the memory of the texts and children of the trees built with it. Memory is
// taken in large blocks and given back all at once when the arena goes. A move hands
// every block, and so every tree built so far, to the destination and leaves the
// source empty, as a new arena.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&& other) noexcept;
    Arena& operator=(Arena&& other) noexcept;

    void* allocate(std::size_t bytes, std::size_t align);
    std::string_view copy(std::string_view text);

    template <class T>
    T* allocateArray(std::size_t count) {
        return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    static constexpr std::size_t firstBlock = 64 * 1024;
    std::size_t nextBlock_ = firstBlock;
};

// Building values.
inline Value null() { return Value{}; }
Value boolean(bool value);
// A string whose bytes already outlive the tree (a literal, the read input, arena text).
Value literal(std::string_view text);
// A string copied into the arena.
Value string(Arena& arena, std::string_view text);
// A number given as valid JSON number text that outlives the tree.
Value number(std::string_view literalText);
Value integer(Arena& arena, std::int64_t value);
Value array(Arena& arena, std::span<const Value> items);
Value array(Arena& arena, std::initializer_list<Value> items);
Value object(Arena& arena, std::span<const Member> members);
Value object(Arena& arena, std::initializer_list<Member> members);
// An array of strings; each text must outlive the tree (copy with Arena::copy otherwise).
Value stringArray(Arena& arena, std::span<const std::string_view> texts);
// An array of strings copied into the arena.
Value stringArray(Arena& arena, std::span<const std::string> texts);

// Reading values.
// The last member of `object` under exactly `key`, or null when there is none or
// `object` is not an object.
const Value* find(const Value& object, std::string_view key);
// The member's text when it is a JSON string; empty otherwise (missing, other type).
std::string_view stringAt(const Value& object, std::string_view key);
// A copy of `object` with `key` set to `value`: every earlier member of that key is
// left out and the new one comes last. Other members are shared, not copied.
Value with(Arena& arena, const Value& object, std::string_view key, Value value);

// Deep equality with object semantics: keys in any order, the last of a repeated key
// counts; numbers compare by their literal text.
bool equal(const Value& a, const Value& b);

}  // namespace vesk::json
