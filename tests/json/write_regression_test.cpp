#include <gtest/gtest.h>

#include <string>

#include "json/read.h"
#include "json/write.h"

namespace vesk::json {
namespace {

// Inputs that the fuzzers found to break the writer.
TEST(JsonWriteRegression, ObjectsWrittenBeforeAnyMemberWas) {
    // An empty object met before any object with members: the writer's key list was
    // still unallocated and the sort stepped past its null start (UBSan: applying a
    // non-zero offset to a null pointer).
    const std::string cases[][2] = {
        {"\r[[{}]]}]]\n\b\r\r\n\":[[{}]]}]]\\u", "[[{}]]"},
        {"{}", "{}"},
        {R"([{},{"b":1,"a":{}}])", R"([{},{"a":{},"b":1}])"},
    };
    for (const auto& [input, output] : cases) {
        Arena arena;
        Value v;
        ASSERT_FALSE(read(input, arena, v)) << input;
        for (Html html : {Html::escape, Html::keep}) {
            std::string text;
            write(v, text, html);
            EXPECT_EQ(text, output);
            std::string pieces;
            EXPECT_TRUE(write(v, html, 1, [&](std::string_view piece) {
                pieces += piece;
                return true;
            }));
            EXPECT_EQ(pieces, output);
        }
    }
}

}  // namespace
}  // namespace vesk::json
