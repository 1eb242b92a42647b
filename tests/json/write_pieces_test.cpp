#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.h"
#include "json/write.h"

namespace vesk::json {
namespace {

// A document with long strings, deep nesting, repeated keys and escapes, so that
// piece borders fall in every kind of place.
std::string sample() {
    std::string text = R"({"z":[)";
    for (int i = 0; i < 300; ++i) {
        if (i > 0) text += ',';
        text += R"({"tag":"n)" + std::to_string(i) +
                R"( <&> \u2028 \"q\"","b":[1.50,true,null,{"k":"v","k":"w"}],"a":)" + std::to_string(i) + "}";
    }
    text += R"(],"a":")" + std::string(5000, 'x') + R"(","m":{"n":{"o":[[[]]]}}})";
    return text;
}

TEST(JsonWritePieces, PiecesMakeUpExactlyTheWholeText) {
    Arena arena;
    Value v;
    const std::string input = sample();
    ASSERT_FALSE(read(input, arena, v));
    for (Html html : {Html::escape, Html::keep}) {
        std::string whole;
        write(v, whole, html);
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096},
                                  std::size_t{1} << 20}) {
            std::string joined;
            std::vector<std::size_t> sizes;
            bool done = write(v, html, chunk, [&](std::string_view piece) {
                joined += piece;
                sizes.push_back(piece.size());
                return true;
            });
            EXPECT_TRUE(done);
            EXPECT_EQ(joined, whole) << "chunk " << chunk;
            // No piece is empty, and the text is not held whole when it need not be.
            for (std::size_t size : sizes) EXPECT_GT(size, 0u);
            if (chunk > 0 && chunk < 1000) {
                EXPECT_GT(sizes.size(), whole.size() / 6000);
            }
        }
    }
}

TEST(JsonWritePieces, AFailingDrainStopsTheWriter) {
    Arena arena;
    Value v;
    const std::string input = sample();
    ASSERT_FALSE(read(input, arena, v));
    int calls = 0;
    EXPECT_FALSE(write(v, Html::keep, 64, [&](std::string_view) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
    // A small document still reaches the drain once, and its failure counts.
    EXPECT_FALSE(write(literal("x"), Html::keep, 1 << 16, [](std::string_view piece) { return piece != "\"x\""; }));
}

}  // namespace
}  // namespace vesk::json
