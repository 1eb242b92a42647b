/*
 * Compares digestText with published SHA-256 results as hex text, and checks the hex writing
 * separately through lowerHex, so a wrong digit order shows up apart from a wrong digest.
 */
#include <gtest/gtest.h>

#include <string>

#include "sets/digest.h"

namespace vesk::sets {
namespace {

struct Vector {
    std::string input;
    std::string digest;
};

// Test vectors of FIPS 180-2 and NIST's byte-oriented examples.
TEST(Digest, MatchesTheStandardVectors) {
    // The lengths lie on both sides of a padding limit: 55 bytes plus the 0x80 byte and the 8-byte
    // length fill one 64-byte block exactly, while the 56-byte text needs a second.
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\xbd", 1), "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
        {std::string(55, '\0'), "02779466cdec163811d078815c633f21901413081449002f24aa3e80f0b88ef7"},
    };
    for (const Vector& v : vectors) {
        std::string text;
        Error e = digestText(v.input, text);
        ASSERT_FALSE(e) << e.text;
        EXPECT_EQ(text, v.digest) << "input of " << v.input.size() << " bytes";
    }
}

TEST(Digest, WritesLowerCaseHexHighHalfFirst) {
    // 0x0f must keep its leading zero, and 0xa0 would read "0a" with the halves swapped.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(lowerHex(bytes), "000fa0ff5c");
    EXPECT_EQ(lowerHex({}), "");
}

}  // namespace
}  // namespace vesk::sets
