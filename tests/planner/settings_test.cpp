/*
 * Checks how JSON text turns into a BuildInput: a helper parses the text into an arena and then
 * decodes the value, keeping the first error it meets. Most tests go through that helper and look
 * at either the filled settings or the error text, which names the path of the offending key.
 * Between them they fix the rules for key matching, null, type mismatches and integer range. The
 * last test bypasses the helper and exercises json::decodeBytes directly on parsed strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/decode.h"
#include "json/read.h"
#include "planner/settings.h"

namespace vesk::planner {
namespace {

// Keeps the arena together with the input, since Source is a JSON value read through that arena.
// Members are destroyed in reverse order, so the arena goes last.
struct Decoded {
    json::Arena arena;
    BuildInput input;
    Error error;
};

// Syntax errors and type errors end up in the same field. If reading fails, decoding is skipped
// and d.input keeps its defaults.
void decode(std::string_view text, Decoded& d) {
    json::Value v;
    d.error = json::read(text, d.arena, v);
    if (!d.error) d.error = decodeBuildInput(v, d.input);
}

TEST(BuildInputDecode, FillsEveryFieldFromItsKey) {
    // Every value differs from an empty or zero default, so a key that was not applied would show
    // up. Some keys and fields have different names, such as remoteDns for Remote, directDns for
    // Domestic and unmatchedDirect for Unmatched. The unknown key with nested content must be
    // skipped without an error.
    Decoded d;
    decode(R"({
        "source": {"outbounds": []}, "selected": "HK", "rules": "C:/r", "port": 9090, "secret": "s",
        "tun": true, "mode": "Global", "bypass": ["a.exe"], "direct": ["d.test"], "proxied": ["p.test"],
        "routes": [{"kind": "suffix", "value": "x.test", "action": "proxy"}], "blockAds": true,
        "remoteDns": "google", "directDns": "dnspod", "ipv6": true, "mixed": 7890,
        "hosts": [{"name": "n.test", "address": "10.0.0.1"}], "nameServers": [{"domain": "c.test", "server": "10.0.0.53"}],
        "region": "global", "fakeIp": true, "unmatchedDirect": true, "countries": {"JP": ["a", "b"]},
        "unknown": [1, 2, {"deep": true}]
    })",
           d);
    ASSERT_FALSE(d.error) << d.error.text;
    const PlanSettings& s = d.input.Settings;
    EXPECT_TRUE(d.input.Source.isObject());
    EXPECT_EQ(s.Selected, "HK");
    EXPECT_EQ(s.Rules, "C:/r");
    EXPECT_EQ(s.Port, 9090);
    EXPECT_EQ(s.Secret, "s");
    EXPECT_TRUE(s.Tun);
    EXPECT_EQ(s.Mode, "Global");
    EXPECT_EQ(s.Bypass, std::vector<std::string>{"a.exe"});
    EXPECT_EQ(s.Direct, std::vector<std::string>{"d.test"});
    EXPECT_EQ(s.Proxied, std::vector<std::string>{"p.test"});
    ASSERT_EQ(s.Routes.size(), 1u);
    EXPECT_EQ(s.Routes[0], (Rule{"suffix", "x.test", "proxy"}));
    EXPECT_TRUE(s.BlockAds);
    EXPECT_EQ(s.Remote, "google");
    EXPECT_EQ(s.Domestic, "dnspod");
    EXPECT_TRUE(s.IPv6);
    EXPECT_EQ(s.Mixed, 7890);
    ASSERT_EQ(s.Hosts.size(), 1u);
    EXPECT_EQ(s.Hosts[0].Name, "n.test");
    EXPECT_EQ(s.Hosts[0].Address, "10.0.0.1");
    ASSERT_EQ(s.Servers.size(), 1u);
    EXPECT_EQ(s.Servers[0].Domain, "c.test");
    EXPECT_EQ(s.Servers[0].Server, "10.0.0.53");
    EXPECT_EQ(s.Region, "global");
    EXPECT_TRUE(s.FakeIP);
    EXPECT_TRUE(s.Unmatched);
    EXPECT_EQ(s.Countries.at("JP"), (std::vector<std::string>{"a", "b"}));
}

TEST(BuildInputDecode, KeysMatchExactlyOrElseWithoutLetterCase) {
    Decoded d;
    // "\u212Aind" is KELVIN SIGN + "ind", which folds to "kind".
    decode(
        R"({"PORT": 1, "Secret": "x", "BLOCKADS": true, "routes": [{"\u212Aind": "set", "VALUE": "v", "Action": "proxy"}]})",
        d);
    ASSERT_FALSE(d.error) << d.error.text;
    EXPECT_EQ(d.input.Settings.Port, 1);
    EXPECT_EQ(d.input.Settings.Secret, "x");
    EXPECT_TRUE(d.input.Settings.BlockAds);
    EXPECT_EQ(d.input.Settings.Routes.at(0), (Rule{"set", "v", "proxy"}));

    // Members apply in input order: the last one for a field wins, exact or not.
    Decoded order;
    // The exact "port" does not take precedence over "Port": the value 1 is applied first, then
    // replaced by 2.
    decode(R"({"port": 1, "Port": 2, "mode": "Rule", "mode": "Direct"})", order);
    ASSERT_FALSE(order.error);
    EXPECT_EQ(order.input.Settings.Port, 2);
    EXPECT_EQ(order.input.Settings.Mode, "Direct");

    // A key that is not a field name in any case is ignored.
    Decoded other;
    // The values have types that port and fakeIp would refuse, so the lack of an error shows that
    // these keys matched nothing. Trailing spaces and underscores are not folded away.
    decode(R"({"ports": "x", "port ": "y", "fake_ip": 3})", other);
    EXPECT_FALSE(other.error);
}

TEST(BuildInputDecode, NullLeavesScalarsAndEmptiesLists) {
    Decoded d;
    // A null after a value leaves the scalar "Global" as it is but clears the list that held "a".
    // Inside a list, null still takes a place and becomes a default element: "" or an empty Rule.
    // A null country keeps its key with an empty list, so at("JP") below finds it.
    decode(R"({"mode": "Global", "mode": null, "bypass": ["a"], "bypass": null, "port": null,
               "direct": ["a", null], "routes": [null], "countries": {"JP": null}, "source": null})",
           d);
    ASSERT_FALSE(d.error) << d.error.text;
    EXPECT_EQ(d.input.Settings.Mode, "Global");
    EXPECT_TRUE(d.input.Settings.Bypass.empty());
    EXPECT_EQ(d.input.Settings.Port, 0);
    EXPECT_EQ(d.input.Settings.Direct, (std::vector<std::string>{"a", ""}));
    ASSERT_EQ(d.input.Settings.Routes.size(), 1u);
    EXPECT_EQ(d.input.Settings.Routes[0], Rule{});
    EXPECT_TRUE(d.input.Settings.Countries.at("JP").empty());
    EXPECT_TRUE(d.input.Source.isNull());

    Decoded top;
    // A top-level null is accepted as an input with nothing set, whereas an array or a string at
    // the top fails.
    decode("null", top);
    EXPECT_FALSE(top.error);
}

TEST(BuildInputDecode, WrongTypesFailTheWholeDecodeNamingTheKey) {
    // Nothing is converted between types: "80" is not a port and 1 is not true. Integers must be
    // written as such, so 1e3 is refused although its value is whole, and 9223372036854775808 is
    // one above the signed 64-bit maximum. Paths combine indexes and member names, as in
    // routes[0].value, and an error of the top-level value says "the input" instead.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"port": "80"})", "\"port\""},
        {R"({"port": 7.5})", "\"port\""},
        {R"({"port": 1e3})", "\"port\""},
        {R"({"port": 9223372036854775808})", "\"port\""},
        {R"({"mixed": -9223372036854775809})", "\"mixed\""},
        {R"({"tun": 1})", "\"tun\""},
        {R"({"tun": "true"})", "\"tun\""},
        {R"({"bypass": [1]})", "\"bypass[0]\""},
        {R"({"bypass": "a.exe"})", "\"bypass\""},
        {R"({"source": []})", "\"source\""},
        {R"({"source": "x"})", "\"source\""},
        {R"({"routes": [{"kind": "port", "value": 443, "action": "proxy"}]})", "\"routes[0].value\""},
        {R"({"routes": ["x"]})", "\"routes[0]\""},
        {R"({"countries": {"JP": "a"}})", "\"countries.JP\""},
        {R"({"countries": ["JP"]})", "\"countries\""},
        {R"({"hosts": [{"name": true}]})", "\"hosts[0].name\""},
        {R"({"nameServers": {"domain": "x"}})", "\"nameServers\""},
        {R"([])", "the input"},
        {R"("x")", "the input"},
    };
    for (auto [input, key] : cases) {
        Decoded d;
        decode(input, d);
        ASSERT_TRUE(d.error) << input;
        // Only the path is searched for, quotes included, so the rest of the message may change
        // freely.
        EXPECT_NE(d.error.text.find(key), std::string::npos) << input << " -> " << d.error.text;
    }
}

TEST(BuildInputDecode, IntegersCoverTheSigned64BitRange) {
    // Both ends of the range are accepted, each one step inside the values that the type test
    // refuses. A negative zero reads as 0, and negative ports decode without an error because no
    // port range is applied here.
    const std::pair<const char*, std::int64_t> cases[] = {
        {R"({"port": 9223372036854775807})", INT64_MAX},
        {R"({"port": -9223372036854775808})", INT64_MIN},
        {R"({"port": -0})", 0},
        {R"({"port": -5})", -5},
    };
    for (auto [input, want] : cases) {
        Decoded d;
        decode(input, d);
        ASSERT_FALSE(d.error) << input;
        EXPECT_EQ(d.input.Settings.Port, want) << input;
    }
}

TEST(JsonDecode, Base64StandardPadded) {
    json::Arena arena;
    // Covers zero, one, two and three bytes, thus each padding length. "+/8=" uses both
    // non-alphanumeric symbols: 62, 63 and 60 give the bits of FB FF, with two zero bits left
    // over.
    const std::pair<const char*, const char*> good[] = {
        {R"("")", ""}, {R"("TQ==")", "M"}, {R"("TWE=")", "Ma"}, {R"("TWFu")", "Man"}, {R"("+/8=")", "\xfb\xff"},
    };
    for (auto [text, want] : good) {
        json::Value v;
        ASSERT_FALSE(json::read(text, arena, v));
        // The preset text proves that success overwrites the output, even when the decoded result
        // is empty.
        std::string out = "unchanged";
        ASSERT_FALSE(json::decodeBytes(v, "data", out)) << text;
        EXPECT_EQ(out, want) << text;
    }
    // Refused are missing or short padding, a lone symbol (6 bits, less than a byte), data after
    // padding, the URL alphabet, an inner space and a value that is not a string.
    for (const char* bad : {R"("TQ")", R"("TQ=")", R"("T===")", R"("TQ==TQ==")", R"("-_8=")", R"("TW Fu")", R"(5)"}) {
        json::Value v;
        ASSERT_FALSE(json::read(bad, arena, v));
        std::string out = "unchanged";
        Error e = json::decodeBytes(v, "data", out);
        EXPECT_TRUE(e) << bad;
        // A failed decode must leave the caller's string as it was, without partial output.
        EXPECT_EQ(out, "unchanged") << bad;
    }
}

}  // namespace
}  // namespace vesk::planner
