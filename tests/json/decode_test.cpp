// Typed decoding of lists: what a decoded list holds, the errors it gives, and that a
// list of wrong elements is refused before anything is made for the rest of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/read.h"

namespace vesk::json {
namespace {

// A record that counts how many of its kind live at once.
struct counted {
    static inline int live = 0;
    static inline int peak = 0;
    std::string name;
    std::int64_t size = 0;

    counted() { grow(); }
    counted(const counted& other) : name(other.name), size(other.size) { grow(); }
    counted(counted&& other) noexcept : name(std::move(other.name)), size(other.size) { grow(); }
    counted& operator=(const counted&) = default;
    counted& operator=(counted&&) = default;
    ~counted() { --live; }
    static void grow() { peak = std::max(peak, ++live); }
};

constexpr std::array<std::string_view, 2> countedFields{"name", "size"};

Error decodeCounted(const Value& v, std::string_view path, counted& out) {
    return decodeFields(v, path, countedFields, "an object", [&](int index, const Value& m, std::string_view at) {
        return index == 0 ? decodeString(m, at, out.name) : decodeInt(m, at, out.size);
    });
}

// Reads `input` and decodes it as a list of counted records into `out`.
Error decodeInput(std::string_view input, std::vector<counted>& out) {
    Arena arena;
    Value v;
    if (Error e = read(input, arena, v)) return e;
    return decodeList(v, "list", out, decodeCounted);
}

TEST(JsonDecodeList, DecodesEveryElementOrNamesTheFirstWrongOne) {
    struct Case {
        std::string input;
        std::string error;               // empty: decodes
        std::vector<std::string> names;  // the list after the decode
    } cases[] = {
        {R"([{"name":"a","size":1},{"NAME":"b"},null,{}])", "", {"a", "b", "", ""}},
        {"[]", "", {}},
        {"null", "", {}},
        {"[0]", R"(json: "list[0]" must be an object, not a number 0)", {"kept"}},
        {R"([{"name":"a"},{"name":"b"},{"size":"2"}])",
         R"(json: "list[2].size" must be an integer, not a string)",
         {"kept"}},
        {R"([{"name":"a"},[]])", R"(json: "list[1]" must be an object, not an array)", {"kept"}},
        {R"({"name":"a"})", R"(json: "list" must be an array, not an object)", {"kept"}},
        {"true", R"(json: "list" must be an array, not a boolean)", {"kept"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<counted> out(1);
        out[0].name = "kept";
        Error e = decodeInput(c.input, out);
        EXPECT_EQ(e.text, c.error);
        std::vector<std::string> names;
        for (const counted& r : out) names.push_back(r.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST(JsonDecodeList, RecordsAreMadeOnlyForAListWhoseElementsAllDecode) {
    constexpr int count = 100000;
    const std::string lastWrong = "json: \"list[" + std::to_string(count + 1) + "]\" must be an object, not an array";
    struct Case {
        const char* name;
        std::string first, middle, last;  // `count` middle elements; no last when empty
        std::string error;
        int peak;  // records alive at once, at most
        std::size_t size;
    } cases[] = {
        {"the first element is wrong", "0", "0", "", R"(json: "list[0]" must be an object, not a number 0)", 1, 0},
        {"the second element is wrong", R"({"name":"a"})", "0", "",
         R"(json: "list[1]" must be an object, not a number 0)", 1, 0},
        {"the last element is wrong", "{}", "{}", "[]", lastWrong, 1, 0},
        {"every element decodes: the list gets its exact size", "{}", "{}", "", "", count + 1, count + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = "[" + c.first;
        for (int i = 0; i < count; ++i) input += "," + c.middle;
        if (!c.last.empty()) input += "," + c.last;
        input += "]";
        std::vector<counted> out;
        counted::peak = counted::live;
        Error e = decodeInput(input, out);
        EXPECT_EQ(e.text, c.error);
        EXPECT_LE(counted::peak, c.peak);
        EXPECT_EQ(out.size(), c.size);
    }
}

}  // namespace
}  // namespace vesk::json
