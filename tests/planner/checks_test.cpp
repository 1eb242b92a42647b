/*
 * Feeds tables of text to the planner's field checks and compares each result, a canonical form or
 * a refusal, with the expected one. Networks, addresses and port ranges share one row type, while
 * ports and server URLs have rows of their own because they give a number or several parts. The
 * checks on lists are tested for order, duplicates and size limits.
 */
#include "planner/checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::planner {
namespace {

// An empty optional means refusal and differs from one that holds "", so a check that answered bad
// input with empty text would fail its row.
const std::optional<std::string> refused;

struct TextCase {
    std::string in;
    std::optional<std::string> out;
};

TEST(Network, CanonicalNetworks) {
    const std::vector<TextCase> cases = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"10.1.2.3", "10.1.2.3/32"},
        {"192.168.1.77/24", "192.168.1.0/24"},
        {"255.255.255.255/1", "128.0.0.0/1"},
        {"10.255.255.255/13", "10.248.0.0/13"},
        {"1.2.3.4/32", "1.2.3.4/32"},
        {"2001:DB8::1/32", "2001:db8::/32"},
        {"::1", "::1/128"},
        {"::", "::/128"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/1", "8000::/1"},
        {"2001:db8:abcd:1234::1/61", "2001:db8:abcd:1230::/61"},
        {"fe80::1:2/64", "fe80::/64"},
        // The length part is read as a signed decimal number.
        {"10.0.0.0/+8", "10.0.0.0/8"},
        {"10.0.0.0/+08", "10.0.0.0/8"},
        {"10.0.0.0/+0000000000000000000000008", "10.0.0.0/8"},
        {"10.0.0.0/-8", refused},
        {"10.0.0.0/0", refused},
        {"10.0.0.0/-0", refused},
        {"10.0.0.0/08", refused},
        {"10.0.0.0/", refused},
        {"10.0.0.0/33", refused},
        {"10.0.0.0/8/8", refused},
        {"10.0.0.0/8 ", refused},
        {"10.0.0.0/99999999999999999999999", refused},
        {"2001:db8::/129", refused},
        {"2001:db8::/128", "2001:db8::/128"},
        {"010.0.0.1", refused},
        {"1.2.3.4.5", refused},
        {"256.0.0.1", refused},
        {" 1.2.3.4", refused},  // the caller trims
        {"", refused},
        {"/8", refused},
        {"example.test", refused},
        {"fe80::1%1", refused},
        {"[::1]", refused},
        {"1:2:3:4:5:6:7:8:9", refused},
        {"1:2:3:4:5:6:7", refused},
        {"1:2:3:4:5:6:7:8::", refused},  // "::" must stand for at least one group
        {"::1::", refused},
        {":1::2", refused},
        {"1::2:", refused},
        {"12345::", refused},
        {"1:::2", refused},
        // IPv4-mapped addresses, in either notation, are refused.
        {"::ffff:c000:201", refused},
        {"::ffff:0:0/96", refused},
        {"0:0:0:0:0:ffff:102:304/120", refused},
        {"::ffff:1.2.3.4", refused},
        {"::fffe:c000:201", "::fffe:c000:201/128"},
        {"::1:ffff:c000:201", "::1:ffff:c000:201/128"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(network(c.in), c.out) << c.in;
}

// RFC 5952 text: lower case, no leading zeros, "::" for the longest (first) run of at
// least two zero groups, never a dotted tail.
TEST(Network, WritesIPv6InOneForm) {
    // 2001:0:0:1:0:0:0:1 shortens the run of three, not the earlier run of two; with two equal
    // runs the first is taken. A lone zero group is written as 0 even if the input had "::" there,
    // so 1:2:3:4:5:6:7:: ends in :7:0.
    const std::vector<TextCase> cases = {
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1/128"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128"},
        {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0/128"},
        {"1:0:0:0:0:0:0:0", "1::/128"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0/128"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8/128"},
        {"0:0:0:0:0:0:0:0", "::/128"},
        {"0:0:0:0:0:0:c000:201", "::c000:201/128"},
        {"00ab:0c:d:000f::", "ab:c:d:f::/128"},
        {"ABCD:EF01::", "abcd:ef01::/128"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(network(c.in), c.out) << c.in;
}

TEST(PlainAddress, CanonicalSingleAddresses) {
    // Unlike network, plainAddress trims its input, U+3000 included. That literal is split because
    // a hex escape takes in the hex digits after it: \x80 directly before 8 would be read as one
    // larger number. Even a full-length prefix such as /32 is refused.
    const std::vector<TextCase> cases = {
        {" 1.1.1.1 ", "1.1.1.1"},
        {"\xe3\x80\x80"
         "8.8.4.4\n",
         "8.8.4.4"},
        {"2606:4700:4700:0:0:0:0:1111", "2606:4700:4700::1111"},
        {" 2606:4700:4700::1111\t", "2606:4700:4700::1111"},
        {"FE80::ABCD", "fe80::abcd"},
        {"1.1.1.0/24", refused},
        {"1.1.1.1/32", refused},
        {"::1/128", refused},
        {"01.1.1.1", refused},
        {"dns.example.test", refused},
        {"", refused},
        {"::ffff:c000:201", refused},
    };
    for (const TextCase& c : cases) EXPECT_EQ(plainAddress(c.in), c.out) << c.in;
}

// 123456 has too many digits, while 65536 and 99999 have five but exceed 16 bits. Outer spaces,
// U+00A0 among them, are trimmed; a space between digits is refused.
TEST(PortNumber, OneToFiveDigitsWithoutLeadingZero) {
    struct Case {
        std::string in;
        std::optional<std::uint16_t> out;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"1", 1},         {"80", 80},          {" 80 ", 80},          {"65535", 65535},
        {"+80", 80},      {"\xc2\xa0" "53", 53}, {"0", std::nullopt},  {"65536", std::nullopt},
        {"99999", std::nullopt}, {"080", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
        {"123456", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}, {"+", std::nullopt},
        {"8 0", std::nullopt}, {"80a", std::nullopt}, {"0x50", std::nullopt}, {"++80", std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(portNumber(c.in), c.out) << c.in;
}

// Either separator is read and a hyphen is written. Equal ends stay a range, so 443:443 gives
// 443-443 and not 443, but falling ends are refused.
TEST(PortValue, SinglePortsAndRanges) {
    const std::vector<TextCase> cases = {
        {"80", "80"},
        {"1000:2000", "1000-2000"},
        {"1000-2000", "1000-2000"},
        {"443-443", "443-443"},
        {"443:443", "443-443"},
        {"1-65535", "1-65535"},
        {"+80", "80"},
        {"2000-1000", refused},
        {"1-2-3", refused},
        {"1:2:3", refused},
        {"1-", refused},
        {"-1", refused},
        {"-", refused},
        {"0-10", refused},
        {"10-65536", refused},
        {"080-90", refused},
        {"", refused},
        {"http", refused},
    };
    for (const TextCase& c : cases) EXPECT_EQ(portValue(c.in), c.out) << c.in;
}

// The scheme must be in lower case, while the host is put into lower case. A missing path becomes
// /dns-query, but a lone slash is kept as "/". An IPv6 host needs brackets, which the result
// leaves out.
TEST(DohAddress, TakesApartServerUrls) {
    struct Case {
        std::string in;
        bool accepted;
        std::string host;
        std::uint16_t port;
        std::string path;
    };
    // 175 bytes; with its 10-byte path the row stays within the limit of 200 after the scheme.
    const std::string longName = "a." + std::string(57, 'b') + "." + std::string(57, 'c') + "." + std::string(57, 'd');
    // The last row has a 16-byte host and a 101-byte path, 117 in all, so it is refused for the
    // path's own length and not for the limit of 200.
    const std::vector<Case> cases = {
        {"https://1.1.1.1", true, "1.1.1.1", 443, "/dns-query"},
        {" https://1.1.1.1/ ", true, "1.1.1.1", 443, "/"},
        {"https://[2606:4700:4700::1111]:8443/q", true, "2606:4700:4700::1111", 8443, "/q"},
        {"https://[2606:4700:4700:0:0:0:0:1111]", true, "2606:4700:4700::1111", 443, "/dns-query"},
        {"https://DNS.Example.TEST:853", true, "dns.example.test", 853, "/dns-query"},
        {"https://dns.example.test/a/b_c.d~e-f", true, "dns.example.test", 443, "/a/b_c.d~e-f"},
        {"https://" + longName + "/dns-query", true, longName, 443, "/dns-query"},
        {"HTTPS://1.1.1.1", false, "", 0, ""},
        {"http://1.1.1.1", false, "", 0, ""},
        {"https:/1.1.1.1", false, "", 0, ""},
        {"https://resolver/dns-query", false, "", 0, ""},
        {"https://1.1.1.1/dns-query?x=1", false, "", 0, ""},
        {"https://1.1.1.1/dns query", false, "", 0, ""},
        {"https://1.1.1.1:0", false, "", 0, ""},
        {"https://1.1.1.1:65536", false, "", 0, ""},
        {"https://1.1.1.1:", false, "", 0, ""},
        {"https://1.1.1.1:080", false, "", 0, ""},
        {"https://[1.1.1.1]", false, "", 0, ""},
        {"https://[2606:4700::1111", false, "", 0, ""},
        {"https://[2606:4700::1111]x", false, "", 0, ""},
        {"https://[2606:4700::1111]:", false, "", 0, ""},
        {"https://[::ffff:c000:201]", false, "", 0, ""},
        {"https://2606:4700::1111", false, "", 0, ""},
        {"https://010.1.1.1", false, "", 0, ""},
        {"https://user@dns.example.test", false, "", 0, ""},
        {"https://", false, "", 0, ""},
        {"https:///dns-query", false, "", 0, ""},
        {"https://dns.example.test/" + std::string(100, 'p'), false, "", 0, ""},
    };
    for (const Case& c : cases) {
        const auto got = dohAddress(c.in);
        // ASSERT ends the test when the outcome differs, so a missing result past this line is an
        // expected refusal and has no fields to compare.
        ASSERT_EQ(got.has_value(), c.accepted) << c.in;
        if (!got) continue;
        EXPECT_EQ(got->host, c.host) << c.in;
        EXPECT_EQ(got->port, c.port) << c.in;
        EXPECT_EQ(got->path, c.path) << c.in;
    }
}

// The part after "https://" may hold at most 200 bytes, however valid its pieces.
TEST(DohAddress, RefusesARemainderOver200Bytes) {
    std::string name;
    while (name.size() < 180) name += "abcdefghi.";
    name += "test";
    // The name is 184 bytes (eighteen times 10, then "test"), so url(200) adds a slash and 15
    // letters. A length under 185 would wrap the unsigned subtraction.
    auto url = [&](std::size_t length) { return "https://" + name + "/" + std::string(length - name.size() - 1, 'p'); };
    ASSERT_EQ(url(201).size(), 8u + 201u);
    const auto at200 = dohAddress(url(200));
    ASSERT_TRUE(at200);
    EXPECT_EQ(at200->host, name);
    EXPECT_FALSE(dohAddress(url(201)));
}

TEST(Programs, ValidDistinctNamesInTheirOwnCase) {
    // The first spelling is kept and later ones that differ in case are dropped, also beyond
    // ASCII: \xc3\x84 and \xc3\xa4 are the capital and small form of one letter. A path is
    // refused, not cut to its file name, or x.exe would be listed.
    EXPECT_EQ(Programs({"Foo.exe", "foo.EXE", " bar.exe ", "C:\\app\\foo.exe", "foo.com", "", "\xc3\x84.exe",
                        "\xc3\xa4.EXE", "app/x.exe"}),
              (std::vector<std::string>{"Foo.exe", "bar.exe", "\xc3\x84.exe"}));
    EXPECT_TRUE(Programs({}).empty());
}

TEST(Programs, StopsAt64Names) {
    std::vector<std::string> entries;
    // Gives 140 entries with 70 distinct names. If duplicates used up the limit, the list would
    // end before p63.
    for (int i = 0; i < 70; ++i) {
        entries.push_back("p" + std::to_string(i) + ".exe");
        entries.push_back("P" + std::to_string(i) + ".EXE");  // a duplicate of the one before
    }
    const auto taken = Programs(entries);
    ASSERT_EQ(taken.size(), 64u);
    EXPECT_EQ(taken.front(), "p0.exe");
    EXPECT_EQ(taken.back(), "p63.exe");
}

TEST(Sites, ValidDistinctLowerCaseHostNames) {
    // U+212A, the Kelvin sign, has the ASCII k as its lower case, so that entry becomes k.test.
    // The em space and newline around the mail name are trimmed. A single label, a label ending in
    // a hyphen and an IPv4 address add nothing.
    EXPECT_EQ(Sites({"Files.Example.TEST", "files.example.test", "intranet", "a.b-.test", "1.2.3.4",
                     " \xe2\x80\x83Mail.Example.Test\n", "\xe2\x84\xaa.test", "files.example.test."}),
              (std::vector<std::string>{"files.example.test", "mail.example.test", "k.test"}));
}

TEST(Sites, RefusesOver253BytesAndStopsAt256) {
    std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd');
    ASSERT_EQ(name253.size(), 253u);
    // The added letter makes the last label 62 bytes, still under 63, so it is the total of 254
    // that is refused.
    EXPECT_EQ(Sites({name253, name253 + "d"}), std::vector<std::string>{name253});

    std::vector<std::string> entries;
    for (int i = 0; i < 300; ++i) entries.push_back("s" + std::to_string(i) + ".test");
    const auto taken = Sites(entries);
    ASSERT_EQ(taken.size(), 256u);
    EXPECT_EQ(taken.back(), "s255.test");
}

// Each call starts afresh: the same site may stand in two lists.
TEST(Sites, EachCallHasItsOwnDuplicateTable) {
    // A duplicate table kept between calls would leave the second result empty.
    EXPECT_EQ(Sites({"a.test"}), std::vector<std::string>{"a.test"});
    EXPECT_EQ(Sites({"a.test"}), std::vector<std::string>{"a.test"});
}

}  // namespace
}  // namespace vesk::planner
