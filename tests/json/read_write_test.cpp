/*
 * Checks the JSON reader and writer mostly by comparing text: an input is read into a tree held by
 * an arena and written back compactly, so one string comparison covers both directions. The
 * written form is normalised, with keys sorted, the last of a repeated key kept and invalid UTF-8
 * replaced, while numbers keep their literal text. Tests about error messages, escaping, lookup,
 * replacement and equality call those functions directly. Wherever a tree is used, its arena has
 * to stay alive as long as the tree.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/read.h"
#include "json/write.h"

namespace vesk::json {
namespace {

// Reads `input` and writes it back compactly; an error comes back as "error".
std::string roundTrip(std::string_view input, Html html = Html::escape) {
    Arena arena;
    Value v;
    // The marker cannot be mistaken for a JSON string, because a string is written with its
    // quotes.
    if (read(input, arena, v)) return "error";
    std::string out;
    write(v, out, html);
    return out;
}

// Shared by the tests that compare whole outputs, so a difference in spacing, key order or number
// spelling counts as a failure.
struct Case {
    std::string input;
    std::string output;  // "error" when the input must be refused
};

// The first case also shows the normal form: members b, a, b2 come back as a, b, b2, the nested
// object is sorted too, and the spaces are gone.
TEST(JsonRead, AcceptsAndRefusesLikeJson) {
    const Case cases[] = {
        {R"( { "b" : [1, 2 , {"z":null,"a":true}], "a":"x", "b2": false } )",
         R"({"a":"x","b":[1,2,{"a":true,"z":null}],"b2":false})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {" \t\r\n\"x\"", "\"x\""},
        // Only the first value counts; whatever follows is not looked at.
        {R"({"a":1} {"b":2})", R"({"a":1})"},
        {R"({"a":1}garbage\u0000)", R"({"a":1})"},
        {"null x", "null"},
        // Refused.
        {"", "error"},
        {"   ", "error"},
        {"{", "error"},
        {R"({"a":1,})", "error"},
        {R"({"a" 1})", "error"},
        {R"({a:1})", "error"},
        {"[1,]", "error"},
        {"[1 2]", "error"},
        {"tru", "error"},
        {"nul", "error"},
        {"True", "error"},
        {"'x'", "error"},
        {"\"a\nb\"", "error"},  // raw control character in a string
        {"\"\\x\"", "error"},   // unknown escape
        {"\"\\u12\"", "error"},
        {"\"\\u12G4\"", "error"},
        {"\"abc", "error"},
    };
    for (const Case& c : cases) EXPECT_EQ(roundTrip(c.input), c.output) << c.input;
}

// A number is not converted, so 1.50 keeps its zero and a 30-digit integer loses nothing. A
// leading zero ends the number: at top level the rest is ignored, but in [01] the 1 stands where a
// comma or bracket is due.
TEST(JsonRead, NumbersKeepTheirLiteralText) {
    const Case cases[] = {
        {"[1.50, 1e3, -0, 1E+3, 0.0e-0, 123456789012345678901234567890, -1.5e-300]",
         "[1.50,1e3,-0,1E+3,0.0e-0,123456789012345678901234567890,-1.5e-300]"},
        {"01", "0"},  // the first value is 0; what follows is ignored
        {"[01]", "error"},
        {"[1.]", "error"},
        {"[.5]", "error"},
        {"[-]", "error"},
        {"[+1]", "error"},
        {"[1e]", "error"},
        {"[1e+]", "error"},
        {"[-a]", "error"},
        {"[NaN]", "error"},
    };
    for (const Case& c : cases) EXPECT_EQ(roundTrip(c.input), c.output) << c.input;
}

// A surrogate pair joins into one character: d83d and de00 give 0x10000 + 0xF400 + 0x200 =
// U+1F600, the bytes F0 9F 98 80. When the second escape is not a low surrogate, it is kept as its
// own character, as the A after a lone d83d shows.
TEST(JsonRead, StringsBecomeValidUtf8) {
    const Case cases[] = {
        {"\"caf\\u00e9 \\u4e2d\"", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        // Lone surrogates, in either order or cut short, become U+FFFD each.
        {"\"\\ud83d\"", "\"\xEF\xBF\xBD\""},
        {"\"\\ude00\"", "\"\xEF\xBF\xBD\""},
        {"\"\\ud83dx\"", "\"\xEF\xBF\xBDx\""},
        {"\"\\ud83d\\u0041\"",
         "\"\xEF\xBF\xBD"
         "A\""},
        {"\"\\ude00\\ud83d\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        // One U+FFFD per byte that is not part of a valid sequence.
        {"\"a\xFF"
         "b\"",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\"\xE4\xB8\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an encoded surrogate
        {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong "/"
        {"\"\xF4\x90\x80\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {"{\"k\xFF\":1}", "{\"k\xEF\xBF\xBD\":1}"},  // keys too
        {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) EXPECT_EQ(roundTrip(c.input), c.output) << c.input;
}

// These inputs are also never closed, so they would be refused in any case. What matters is that
// the refusal comes back as an error instead of a stack overflow, for arrays and for objects.
TEST(JsonRead, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string brackets(8 * 1024 * 1024, '[');
    EXPECT_EQ(roundTrip(brackets), "error");
    std::string objects;
    for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
    EXPECT_EQ(roundTrip(objects), "error");

    // The deepest accepted nesting reads and writes back.
    std::string deep = std::string(maxDepth, '[') + std::string(maxDepth, ']');
    EXPECT_EQ(roundTrip(deep), deep);
    // The brackets are balanced, so the one level beyond the limit is the only reason to refuse
    // this.
    std::string tooDeep = std::string(maxDepth + 1, '[') + std::string(maxDepth + 1, ']');
    EXPECT_EQ(roundTrip(tooDeep), "error");
}

// Offsets count bytes from 0: in {"a" x the brace is 0, the closing quote 3, the space 4 and the x
// 5. A control byte is shown in hexadecimal instead of being put into the message.
TEST(JsonRead, ReportsWhereTheInputWentWrong) {
    Arena arena;
    Value v;
    EXPECT_EQ(read("", arena, v).text, "json: unexpected end of input");
    EXPECT_EQ(read("{\"a\":1", arena, v).text, "json: unexpected end of input");
    EXPECT_EQ(read("{\"a\" x", arena, v).text, "json: invalid character 'x' at offset 5");
    EXPECT_EQ(read("[\x01]", arena, v).text, "json: invalid character byte 0x01 at offset 1");
}

// In byte order the empty key comes first, B (0x42) precedes a (0x61), a precedes the longer ab,
// and the key starting with 0xC3 is last.
TEST(JsonWrite, LastOfARepeatedKeyCountsAndKeysSortByBytes) {
    EXPECT_EQ(roundTrip(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
    EXPECT_EQ(roundTrip(R"({"a":{"x":1},"a":[2]})"), R"({"a":[2]})");
    EXPECT_EQ(roundTrip("{\"\xC3\xA9\":1,\"a\":2,\"B\":3,\"\":4,\"ab\":5}"),
              "{\"\":4,\"B\":3,\"a\":2,\"ab\":5,\"\xC3\xA9\":1}");
    // Objects large enough to take the other sorting path keep the same rules.
    std::string big = "{";
    // Writes 41 members under the 20 keys k0 to k19. As i falls, the last value for a key is its
    // smallest: k0 gets 40, then 20, then 0, so each key ends with its own number. Byte order also
    // puts k10 before k2.
    for (int i = 40; i >= 0; --i) big += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
    big += "\"end\":0}";
    EXPECT_EQ(roundTrip(big), R"({"end":0,"k0":0,"k1":1,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,)"
                              R"("k16":16,"k17":17,"k18":18,"k19":19,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,)"
                              R"("k8":8,"k9":9})");
    Arena arena;
    Value v;
    ASSERT_FALSE(read(R"({"a":1,"b":2,"a":"last"})", arena, v));
    ASSERT_NE(find(v, "a"), nullptr);
    // Lookup follows the same rule as writing: the last of the repeated members is found.
    EXPECT_EQ(find(v, "a")->text(), "last");
    EXPECT_EQ(stringAt(v, "b"), "");  // a number is not a string
}

// Passes the bytes to the writer without reading them first, so the reader's own replacement of
// bad bytes plays no part.
TEST(JsonWrite, EscapesWhatMustBeEscaped) {
    Arena arena;
    auto text = [&](std::string_view s, Html html = Html::escape) {
        std::string out;
        write(literal(s), out, html);
        return out;
    };
    // The literal is split because the b would otherwise be taken as a further digit of \x7f. The
    // byte 0x7F itself is written unescaped.
    EXPECT_EQ(text(std::string_view("a\x01\x1f\x7f"
                                    "b",
                                    5)),
              "\"a\\u0001\\u001f\x7f"
              "b\"");
    // The length is given because a view made from the pointer alone would stop at the zero byte
    // and be empty.
    EXPECT_EQ(text(std::string_view("\0", 1)), "\"\\u0000\"");
    EXPECT_EQ(text("\b\f\n\r\t\"\\/"), "\"\\b\\f\\n\\r\\t\\\"\\\\/\"");
    EXPECT_EQ(text("<a href=\"x\">&amp;</a>"), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\"");
    EXPECT_EQ(text("<a>&", Html::keep), "\"<a>&\"");
    EXPECT_EQ(text("x\xE2\x80\xA8y\xE2\x80\xA9z"), "\"x\\u2028y\\u2029z\"");
    // Html::keep leaves <, > and & alone, but U+2028 is still escaped.
    EXPECT_EQ(text("x\xE2\x80\xA8", Html::keep), "\"x\\u2028\"");
    EXPECT_EQ(text("\xE2\x80\xAA"), "\"\xE2\x80\xAA\"");  // U+202A is written as is
    // Bytes that are not valid UTF-8 become the six characters \ufffd each.
    EXPECT_EQ(text("a\xFF\xE4\xB8"), "\"a\\ufffd\\ufffd\\ufffd\"");
    // Valid sequences of four and two bytes pass through unchanged.
    EXPECT_EQ(text("\xF0\x9F\x98\x80\xC3\xA9"), "\"\xF0\x9F\x98\x80\xC3\xA9\"");
    EXPECT_EQ(line(object(arena, {{"b", literal("<")}, {"a", integer(arena, -7)}})), "{\"a\":-7,\"b\":\"\\u003c\"}\n");
}

// Two tag members go in and a single one comes out, so the result has two members, x and the new
// tag. Writing the original still gives "b", its own last tag.
TEST(JsonValue, WithReplacesEveryEarlierMemberOfTheKey) {
    Arena arena;
    Value v;
    ASSERT_FALSE(read(R"({"tag":"a","x":1,"tag":"b"})", arena, v));
    Value changed = with(arena, v, "tag", literal("c"));
    EXPECT_EQ(changed.size, 2u);
    EXPECT_EQ(stringAt(changed, "tag"), "c");
    std::string out;
    write(v, out);
    EXPECT_EQ(out, R"({"tag":"b","x":1})");  // the original is untouched
}

TEST(JsonValue, EqualFollowsObjectSemantics) {
    Arena arena;
    // The returned value remains usable because the arena belongs to the test, not to the lambda.
    // EXPECT is used since an ASSERT cannot return from a function that gives a value.
    auto parse = [&](std::string_view s) {
        Value v;
        EXPECT_FALSE(read(s, arena, v)) << s;
        return v;
    };
    // Member order does not count, and of the repeated a only the last, 1, is compared.
    EXPECT_TRUE(equal(parse(R"({"a":1,"b":[true,null]})"), parse(R"({"b":[true,null],"a":2,"a":1})")));
    // Numbers are compared by their literal text, so 1.0 and 1 differ.
    EXPECT_FALSE(equal(parse(R"({"a":1.0})"), parse(R"({"a":1})")));
    EXPECT_FALSE(equal(parse(R"([1,2])"), parse(R"([2,1])")));
    EXPECT_FALSE(equal(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})")));
    EXPECT_FALSE(equal(parse(R"("1")"), parse(R"(1)")));
}

}  // namespace
}  // namespace vesk::json
