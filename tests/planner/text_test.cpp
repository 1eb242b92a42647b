#include "json/utf8.h"
#include "planner/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::planner {
namespace {

std::string utf8(char32_t c) {
    std::string out;
    json::appendUtf8(out, c);
    return out;
}

const std::vector<char32_t> whiteSpace = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(Trim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
    for (char32_t c : whiteSpace) {
        const std::string space = utf8(c);
        EXPECT_EQ(trim(space + "a b" + space + space), "a b") << std::hex << unsigned(c);
        EXPECT_EQ(trim(space), "") << std::hex << unsigned(c);
    }
}

TEST(Trim, KeepsEverythingElse) {
    // Format characters and separators outside White_Space, and what lies inside.
    for (char32_t c : {char32_t(0xFEFF), char32_t(0x180E), char32_t(0x200B), char32_t(0x00AD), char32_t(0x2060),
                       char32_t(0x1F), char32_t(0x7F), char32_t(0x21), char32_t(0x2030), char32_t(0x3001)}) {
        const std::string s = utf8(c) + " x " + utf8(c);
        EXPECT_EQ(trim(s), s) << std::hex << unsigned(c);
    }
    struct Case {
        std::string in, out;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc"},
        {" \t\r\n", ""},
        {"\xe3\x80\x80 a\xc2\xa0\xc2\xa0" "b \xe2\x80\xa8", "a\xc2\xa0\xc2\xa0" "b"},
        // Bytes that are not UTF-8 are not white space, even where they resemble it.
        {" \xa0 ", "\xa0"},
        {"\xc2 ", "\xc2"},
        {" \xe3\x80", "\xe3\x80"},
        {"\x80\xe3\x80\x80", "\x80"},
        {"\xe0\x80\xa0 x", "\xe0\x80\xa0 x"},  // overlong space
        {"x\xc2\x85", "x"},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Lower, MapsEveryScriptNotOnlyAscii) {
    struct Case {
        std::string in, out;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"", ""},
        {"Files.Example.TEST", "files.example.test"},
        {"@[`{", "@[`{"},
        {"\xc3\x84.EXE", "\xc3\xa4.exe"},                   // Ä
        {"\xe2\x84\xaa", "k"},                              // Kelvin sign, 3 bytes to 1
        {"\xc4\xb0", "i"},                                  // İ: the simple mapping, no combining dot
        {"\xc8\xba", "\xe2\xb1\xa5"},                       // Ⱥ U+023A to U+2C65, 2 bytes to 3
        {"\xe1\xba\x9e", "\xc3\x9f"},                       // ẞ to ß
        {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},           // Σ: never the final form
        {"\xc4\x80\xc4\x81\xc4\x82", "\xc4\x81\xc4\x81\xc4\x83"},  // alternating pairs
        {"\xc5\xb8", "\xc3\xbf"},                           // Ÿ to ÿ
        {"\xc7\x85", "\xc7\x86"},                           // title-case Dž
        {"\xd0\x81\xd0\xaf", "\xd1\x91\xd1\x8f"},           // Cyrillic
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},           // Deseret, 4 bytes
        {"\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2"},           // Adlam U+1E900
        {"\xc3\x9f\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\x9f\xe2\x82\xac\xf0\x9f\x98\x80"},  // no mapping
        // Bytes that are not UTF-8 stay as they are; the characters around them map.
        {"A\x80" "B", "a\x80" "b"},
        {"\xff\xfe", "\xff\xfe"},
        {"\xc0\x81", "\xc0\x81"},
        {"\xc3", "\xc3"},
        {"\xc3" "A", "\xc3" "a"},
        {"\xed\xa0\x80Z", "\xed\xa0\x80z"},                 // encoded surrogate
        {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},           // above U+10FFFF
        {"\xe0\x81\x81", "\xe0\x81\x81"},                   // overlong "A"
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

// Every code point against the mapping file itself, where the machine has it.
TEST(Lower, AgreesWithUnicodeDataForEveryCodePoint) {
    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    if (!data) GTEST_SKIP() << "UnicodeData.txt not found";
    std::vector<char32_t> expected(0x110000);
    for (char32_t c = 0; c < expected.size(); ++c) expected[c] = c;
    std::string line;
    std::size_t mappings = 0;
    while (std::getline(data, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, ';');) fields.push_back(field);
        if (fields.size() < 14 || fields[13].empty()) continue;
        expected[std::stoul(fields[0], nullptr, 16)] = static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
        ++mappings;
    }
    ASSERT_GT(mappings, 1000u);
    std::size_t wrong = 0;
    for (char32_t c = 0; c < expected.size(); ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string got = lower(utf8(c));
        if (got != utf8(expected[c]) && ++wrong <= 10) ADD_FAILURE() << "U+" << std::hex << unsigned(c);
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace vesk::planner
