#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "planner/intake.h"
#include "planner/plan.h"

namespace vesk::planner {
namespace {

// Holds everything one run needs, because the tests write out the intake's values after
// takeInProfile has returned, so the text and the arena must last as long. Construct it in place
// and pass it by reference: moving a short std::string puts its characters at another address,
// while the tree would still point to the old one.
struct Taken {
    std::string input;  // the tree borrows from it
    json::Arena arena;
    json::Value profile;
    Intake intake;
    Error error;

    std::vector<std::string> names() const { return {intake.nodeNames.begin(), intake.nodeNames.end()}; }
    // Nodes come first and detours after them, so an expected list follows that order even where
    // the profile names a detour target before the node that uses it.
    std::vector<std::string> all() const {
        std::vector<std::string> out;
        for (const json::Value& v : intake.nodes) out.push_back(json::text(v, json::Html::keep));
        for (const json::Value& v : intake.detours) out.push_back(json::text(v, json::Html::keep));
        return out;
    }
};

void takeInProfile(std::string_view profile, Taken& t, std::string_view selected = "") {
    // The text is copied into t before parsing, since the caller's string may be a temporary that
    // ends with the call. A failed ASSERT leaves only this function, not the calling test, and
    // t.error then keeps its initial value.
    t.input.assign(profile);
    ASSERT_FALSE(json::read(t.input, t.arena, t.profile)) << profile;
    t.error = takeIn(t.arena, t.profile, selected, t.intake);
}

// A profile whose outbounds are the given JSON objects.
std::string outbounds(std::initializer_list<std::string_view> items) {
    // Items are pasted in unchanged, so a test can also pass strings, numbers or broken shapes.
    // With no items the result is {"outbounds": []}.
    std::string s = R"({"outbounds": [)";
    bool first = true;
    for (std::string_view item : items) {
        if (!first) s += ",";
        s += item;
        first = false;
    }
    return s + "]}";
}

TEST(Intake, RefusesProfilesWithNothingToRun) {
    const std::string cases[] = {
        "{}",
        "null",
        R"({"outbounds": null})",
        R"({"outbounds": {"type": "vless"}})",
        outbounds({}),
        outbounds({R"({"type": "direct", "tag": "d"})", R"({"type": "selector", "tag": "s", "outbounds": ["d"]})"}),
        outbounds({R"("vless")", "[1]", "7"}),
        // The only proxy names a file.
        outbounds({R"({"type": "vless", "tag": "a", "tls": {"certificate": {"Key_PATH": "x"}}})"}),
        // A detour that names nothing, a dropped outbound, a group, or something that is no proxy.
        outbounds({R"({"type": "vless", "tag": "a", "detour": "missing"})"}),
        outbounds({R"({"type": "vless", "tag": "a", "detour": "f"})",
                   R"({"type": "vless", "tag": "f", "x": [{"_path": "y"}]})"}),
        outbounds({R"({"type": "vless", "tag": "a", "detour": "g"})", R"({"type": "selector", "tag": "g"})"}),
        outbounds({R"({"type": "vless", "tag": "a", "detour": "b"})", R"({"type": "block", "tag": "b"})"}),
        // Every proxy is somebody's detour.
        outbounds(
            {R"({"type": "vless", "tag": "a", "detour": "b"})", R"({"type": "vless", "tag": "b", "detour": "a"})"}),
    };
    for (const std::string& profile : cases) {
        Taken t;
        takeInProfile(profile, t);
        EXPECT_EQ(t.error.text, "config_invalid") << profile;
    }
}

// The report names each outbound the plan does not run with why, and why a profile
// cannot be planned; the profile's groups and built-in outbounds are not named.
TEST(IntakeReport, NamesWhatIsLeftOutAndWhyItFails) {
    const std::string wireguard = R"({"type": "wireguard", "tag": "wg"})";
    const std::string tokyo = R"({"type": "vless", "tag": "Tokyo"})";
    const std::string wgWhy = R"(Its type "wireguard" is not one the service runs.)";
    using Left = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string label;
        std::string profile;
        Left left;
        std::string problem;  // empty: it plans
    };
    const Case cases[] = {
        {"no outbounds", "{}", {}, R"(The profile has no "outbounds" list.)"},
        {"outbounds not a list", R"({"outbounds": {}})", {}, R"(The profile has no "outbounds" list.)"},
        {"an empty list", outbounds({}), {}, R"(The profile's "outbounds" list is empty.)"},
        {"only unknown types and groups",
         outbounds({wireguard, R"({"type": "selector", "tag": "s"})", R"({"type": "direct"})", R"({"type": "dns"})"}),
         {{"wg", wgWhy}},
         "The profile has no node of a type the service runs."},
        {"each reason of the filter",
         outbounds({R"("vless")", R"({"type": "trojan", "tag": "f", "tls": {"Key_PATH": "x"}})",
                    R"({"tag": "untyped"})", R"({"type": 7, "tag": 8})", tokyo, wireguard}),
         {{"", "It is not a JSON object."},
          {"f", R"(It names a file on this machine (a key ending in "_path"), which the core is never given.)"},
          {"untyped", R"(It has no "type".)"},
          {"", R"(It has no "type".)"},
          {"wg", wgWhy}},
         ""},
        {"a detour to nowhere",
         outbounds({wireguard, R"({"type": "vless", "tag": "a", "detour": "gone"})"}),
         {{"wg", wgWhy}},
         R"(The detour "gone" of "a" names no outbound of the profile that the service keeps.)"},
        {"a detour to a group",
         outbounds({R"({"type": "vless", "tag": "a", "detour": "g"})", R"({"type": "selector", "tag": "g"})"}),
         {},
         R"(The detour "g" of "a" names an outbound of type "selector", which cannot carry a node's traffic.)"},
        {"every proxy a detour",
         outbounds(
             {R"({"type": "vless", "tag": "a", "detour": "b"})", R"({"type": "vless", "tag": "b", "detour": "a"})"}),
         {},
         "Every node of the profile is another node's detour, so none is left to choose."},
        // Detour targets run, a "direct" one too; a proxy whose tag the detours give to a
        // later outbound runs as neither.
        {"detours",
         outbounds({R"({"type": "vless", "tag": "n", "detour": "x"})", R"({"type": "vless", "tag": "x"})",
                    R"({"type": "vless", "tag": "x"})", R"({"type": "vless", "tag": "m", "detour": "d"})",
                    R"({"type": "direct", "tag": "d"})"}),
         {{"x", "Its tag is a detour's, and the detours of that tag reach a later outbound of the same tag."}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Taken t;
        t.input = c.profile;
        ASSERT_FALSE(json::read(t.input, t.arena, t.profile));
        IntakeReport report;
        t.error = takeIn(t.arena, t.profile, "", t.intake, &report);
        EXPECT_EQ(t.error.text, c.problem.empty() ? "" : "config_invalid");
        EXPECT_EQ(report.problem, c.problem);
        Left left;
        for (const LeftOut& l : report.left) left.emplace_back(std::string(l.tag), l.why);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(report.leftMore, 0u);
        // The report changes nothing of what is taken in.
        Taken plain;
        takeInProfile(c.profile, plain);
        EXPECT_EQ(plain.error.text, t.error.text);
        EXPECT_EQ(plain.all(), t.all());
    }
}

TEST(IntakeReport, NamesTheFirstOnesAndCountsTheRest) {
    std::string profile = R"({"outbounds": [{"type": "vless", "tag": "a"})";
    for (std::size_t i = 0; i < reportedMost + 44; ++i)
        profile += R"(,{"type": "wireguard", "tag": "w)" + std::to_string(i) + R"("})";
    profile += "]}";
    Taken t;
    t.input = profile;
    ASSERT_FALSE(json::read(t.input, t.arena, t.profile));
    IntakeReport report;
    ASSERT_FALSE(takeIn(t.arena, t.profile, "", t.intake, &report));
    ASSERT_EQ(report.left.size(), reportedMost);
    EXPECT_EQ(report.left.front().tag, "w0");
    EXPECT_EQ(report.left.back().tag, "w" + std::to_string(reportedMost - 1));
    EXPECT_EQ(report.leftMore, 44u);
}

TEST(Intake, KeepsNodesWhosePathKeysNameNoFile) {
    // A boolean dial option whose name ends in "_path", on the only node and on a
    // detour target.
    Taken t;
    takeInProfile(outbounds({R"({"type": "vless", "tag": "a", "tcp_multi_path": true, "detour": "r"})",
                             R"({"type": "direct", "tag": "r", "tcp_multi_path": false})"}),
                  t);
    ASSERT_FALSE(t.error);
    EXPECT_EQ(t.all(), (std::vector<std::string>{R"({"detour":"r","tag":"a","tcp_multi_path":true,"type":"vless"})",
                                                 R"({"tag":"r","tcp_multi_path":false,"type":"direct"})"}));
}

TEST(Intake, DetourChainsUpToNineLinks) {
    // Builds one node n that detours through r1, r1 through r2 and so on. With links = 2 the
    // outbounds are n to r1, r1 to r2, and r2 without a detour. Every r is a detour target, so n
    // is the only name that can appear among the nodes.
    auto chain = [](int links) {
        std::string s = R"({"outbounds": [{"type": "vless", "tag": "n", "detour": "r1"})";
        for (int i = 1; i <= links; ++i) {
            s += R"(,{"type": "vless", "tag": "r)" + std::to_string(i) + "\"";
            // The last r gets no detour, which ends the chain instead of naming a tag that does
            // not exist.
            if (i < links) s += R"(, "detour": "r)" + std::to_string(i + 1) + "\"";
            s += "}";
        }
        return s + "]}";
    };
    Taken nine;
    takeInProfile(chain(9), nine);
    ASSERT_FALSE(nine.error);
    EXPECT_EQ(nine.names(), std::vector<std::string>{"n"});
    EXPECT_EQ(nine.intake.detours.size(), 9u);
    // One link more drops no single relay but refuses the whole profile, since n was its only
    // node.
    Taken ten;
    takeInProfile(chain(10), ten);
    EXPECT_EQ(ten.error.text, "config_invalid");
}

// Names are given out in profile order, and a taken or reserved one gets a number at its end. The
// missing, blank and numeric tags become node, node-2 and node-3, so the later real tag "node-2"
// finds its name taken and becomes "node-2-2"; "HK-2" turns into "HK-2-2" in the same way.
// Comparison respects case, so "via-us" stays while "via-US" is renamed, and the spaces around "
// sp " are kept.
TEST(Intake, NamesNeverClashWithThePlannersOwn) {
    Taken t;
    takeInProfile(outbounds({R"({"type": "vless", "tag": "proxy"})", R"({"type": "vless", "tag": "auto"})",
                             R"({"type": "vless", "tag": "via-US"})", R"({"type": "vless", "tag": "via-us"})",
                             R"({"type": "vless", "tag": "HK"})", R"({"type": "vless", "tag": "HK"})",
                             R"({"type": "vless"})", R"({"type": "vless", "tag": "  "})",
                             R"({"type": "vless", "tag": 5})", R"({"type": "vless", "tag": "node-2"})",
                             R"({"type": "vless", "tag": " sp "})", R"({"type": "vless", "tag": "HK-2"})",
                             R"({"type": "vless", "tag": "fake-dns"})"}),
                  t);
    ASSERT_FALSE(t.error);
    EXPECT_EQ(t.names(), (std::vector<std::string>{"proxy-2", "auto-2", "via-US-2", "via-us", "HK", "HK-2", "node",
                                                   "node-2", "node-3", "node-2-2", " sp ", "HK-2-2", "fake-dns-2"}));
}

// The outbound "direct" becomes "direct-2", and both a and relay must follow it, or their detours
// would name a tag that no longer exists. A detour target may be a direct outbound as well as a
// proxy. The urltest group is not carried over, and 1.50 keeps its digits as written.
TEST(Intake, DetoursAreRenamedWithTheirTargets) {
    Taken t;
    takeInProfile(outbounds({R"({"type": "vless", "tag": "a", "detour": "direct", "n": 1.50})",
                             R"({"type": "direct", "tag": "direct"})",
                             R"({"type": "vless", "tag": "b", "detour": "relay"})",
                             R"({"type": "shadowsocks", "tag": "relay", "detour": "direct"})",
                             R"({"type": "urltest", "tag": "group"})"}),
                  t);
    ASSERT_FALSE(t.error);
    EXPECT_EQ(t.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(t.all(), (std::vector<std::string>{
                           R"({"detour":"direct-2","n":1.50,"tag":"a","type":"vless"})",
                           R"({"detour":"relay","tag":"b","type":"vless"})",
                           R"({"tag":"direct-2","type":"direct"})",
                           R"({"detour":"direct-2","tag":"relay","type":"shadowsocks"})",
                       }));
}

TEST(Intake, DetourTargetsThatShareATagWithALaterOutbound) {
    // The tag index keeps the later "r"; the proxy "r" itself is a detour tag, so
    // it is no node and is not written.
    Taken t;
    takeInProfile(outbounds({R"({"type": "vless", "tag": "r", "first": true})",
                             R"({"type": "vless", "tag": "a", "detour": "r"})",
                             R"({"type": "trojan", "tag": "r", "second": true})"}),
                  t);
    ASSERT_FALSE(t.error);
    EXPECT_EQ(t.names(), std::vector<std::string>{"a"});
    // The first and second keys exist only to tell the two outbounds tagged "r" apart in the
    // output. The surviving one keeps its tag without a number.
    EXPECT_EQ(t.all(), (std::vector<std::string>{R"({"detour":"r","tag":"a","type":"vless"})",
                                                 R"({"second":true,"tag":"r","type":"trojan"})"}));
}

// With one node the selector offers just that node and there is no URL test group, so a selection
// of "auto" falls back to "a". From two nodes on, "auto" leads the list. A selection that matches
// nothing, including one that differs only in case, falls back to the first node and not to
// "auto".
TEST(Intake, SelectorAndAutoGroup) {
    struct Case {
        std::vector<std::string_view> nodes;
        std::string selected;
        std::string selector;
        bool autoGroup;
    };
    // clang-format off
    const Case cases[] = {
        {{R"({"type": "vless", "tag": "a"})"}, "auto",
         R"({"default":"a","outbounds":["a"],"tag":"proxy","type":"selector"})", false},
        {{R"({"type": "vless", "tag": "a"})", R"({"type": "vless", "tag": "b"})"}, "b",
         R"({"default":"b","outbounds":["auto","a","b"],"tag":"proxy","type":"selector"})", true},
        {{R"({"type": "vless", "tag": "a"})", R"({"type": "vless", "tag": "b"})"}, "auto",
         R"({"default":"auto","outbounds":["auto","a","b"],"tag":"proxy","type":"selector"})", true},
        // The profile's tag "proxy" became "proxy-2": the old tag no longer matches.
        {{R"({"type": "vless", "tag": "a"})", R"({"type": "vless", "tag": "proxy"})"}, "proxy",
         R"({"default":"a","outbounds":["auto","a","proxy-2"],"tag":"proxy","type":"selector"})", true},
        {{R"({"type": "vless", "tag": "a"})", R"({"type": "vless", "tag": "b"})"}, "B",
         R"({"default":"a","outbounds":["auto","a","b"],"tag":"proxy","type":"selector"})", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        Taken t;
        // The list is joined by hand because outbounds() takes an initializer_list, which cannot
        // be made from a vector.
        std::string profile = R"({"outbounds": [)";
        for (std::size_t i = 0; i < c.nodes.size(); ++i) profile += (i ? "," : "") + std::string(c.nodes[i]);
        takeInProfile(profile + "]}", t, c.selected);
        ASSERT_FALSE(t.error);
        EXPECT_EQ(json::text(t.intake.selector, json::Html::keep), c.selector) << c.selected;
        EXPECT_EQ(t.intake.urlTest.has_value(), c.autoGroup);
    }
}

// A rule survives only if its action is exactly "reject" and its other keys are domain or
// domain_suffix; the domain_keyword rule is left out whole, since keeping just its domain would
// refuse more than the rule did. Entries are trimmed, and blanks and non-strings dropped: ["
// a.test ", 5, "", "  "] leaves ["a.test"]. A list left empty is not written, and a rule with no
// list left disappears. Survivors keep their order.
TEST(Refusals, OnlyPlainDomainRejectRules) {
    json::Arena arena;
    json::Value profile;
    ASSERT_FALSE(json::read(R"({"route": {"rules": [
        {"action": "reject", "domain": [" a.test ", 5, "", "  "]},
        {"action": "reject", "domain_suffix": ["b.test"], "domain": []},
        {"action": "reject", "domain_keyword": ["x"], "domain": ["c.test"]},
        {"action": "Reject", "domain": ["d.test"]},
        {"action": "reject", "domain": [" ", 1]},
        {"action": "reject"},
        {"action": "route", "domain": ["e.test"]},
        "reject",
        {"action": "reject", "domain": "f.test"},
        {"domain": ["g.test"], "domain_suffix": ["h.test"], "action": "reject"}
    ]}})",
                            arena, profile));
    std::vector<std::string> got;
    for (const json::Value& v : Refusals(arena, profile)) got.push_back(json::text(v, json::Html::keep));
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"({"action":"reject","domain":["a.test"]})",
                       R"({"action":"reject","domain_suffix":["b.test"]})",
                       R"({"action":"reject","domain":["g.test"],"domain_suffix":["h.test"]})",
                   }));
    // A route that is missing or is no object, or rules that are no array, must give an empty
    // list.
    for (std::string_view other : {"{}", R"({"route": []})", R"({"route": {"rules": {}}})"}) {
        ASSERT_FALSE(json::read(other, arena, profile));
        EXPECT_TRUE(Refusals(arena, profile).empty()) << other;
    }
}

TEST(NamesAFile, AnyDepthAnyCase) {
    json::Arena arena;
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"tls": {"certificate_path": "x"}})", true},
        {R"({"a": [[{"b": {"KEY_Path": "k"}}]]})", true},
        {R"({"_path": ""})", true},
        {R"({"certificate_path": [1, "x"]})", true},
        {R"({"path": "/x", "paths": 1, "_pathx": 2, "a_pat": 3})", false},
        {R"(["_path"])", false},
        {R"("x_path")", false},
        // Only a string, or an array holding one, names a file: a boolean dial
        // option, a number or null under a "_path" key does not.
        {R"({"tcp_multi_path": true, "x_path": 1, "_path": null, "y_path": [false, 2, null], "z_path": []})", false},
        // Below a "_path" key, objects and arrays are still searched.
        {R"({"a_path": {"b": "not a file"}})", false},
        {R"({"a_path": {"key_path": "k"}})", true},
        {R"({"a_path": [{"b_path": ["k"]}]})", true},
        // Every member counts, not only the last of a repeated key.
        {R"({"key_path": "k", "key_path": true})", true},
    };
    for (auto [input, want] : cases) {
        json::Value v;
        ASSERT_FALSE(json::read(input, arena, v));
        EXPECT_EQ(namesAFile(v), want) << input;
    }
    // Deep trees are walked without recursion.
    std::string deep(9000, '[');
    deep += R"({"x_path": "x"})" + std::string(9000, ']');
    json::Value v;
    ASSERT_FALSE(json::read(deep, arena, v));
    EXPECT_TRUE(namesAFile(v));
}

}  // namespace
}  // namespace vesk::planner
