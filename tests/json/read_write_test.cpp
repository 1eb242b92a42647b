#include <gtest/gtest.h>

#include <string>

#include "json/read.h"
#include "json/write.h"

namespace vesk::json {
namespace {

// Reads `input` and writes it back compactly.
std::string roundTrip(std::string_view input, Html html = Html::escape) {
    Arena arena;
    Value v;
    Error e = read(input, arena, v);
    if (e) return "error: " + e.text;
    std::string out;
    write(v, out, html);
    return out;
}

TEST(JsonReadWrite, WritesCompactWithSortedKeysAndLastDuplicateWinning) {
    EXPECT_EQ(roundTrip(R"( { "b" : [1, 2 , {"z":null,"a":true}], "a":"x", "b2": false, "a": "y" } )"),
              R"({"a":"y","b":[1,2,{"a":true,"z":null}],"b2":false})");
}

}  // namespace
}  // namespace vesk::json
