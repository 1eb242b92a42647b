#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.h"
#include "json/read.h"
#include "json/write.h"
#include "planner/plan.h"

#include "canonical.h"

namespace vesk::planner {
namespace {

// Holds one plan with everything it depends on. Pass it by reference: a copied or moved string may
// keep its bytes at another address, and the document would still refer to the old one.
struct Planned {
    std::string input;  // the document borrows from it
    json::Arena arena;
    json::Value document;
    // Build's own result. Each test checks it before it looks at the document.
    Error error;

    std::string text(const json::Value& v) const { return json::text(v, json::Html::keep); }
    // Finds a member one or two levels down; an empty `b` stops at the first. A missing member
    // gives a shared null value instead of a null pointer, so a wrong path shows up as a failed
    // comparison. That value is static because a reference to it is returned.
    const json::Value& at(std::string_view a, std::string_view b = {}) const {
        const json::Value* v = json::find(document, a);
        if (v != nullptr && !b.empty()) v = json::find(*v, b);
        static const json::Value none;
        return v != nullptr ? *v : none;
    }
    // The elements of an array member as compact lines.
    std::vector<std::string> lines(std::string_view a, std::string_view b = {}) const {
        // One string per element, so that comparing two vectors checks number and order and a
        // failure shows the single rows.
        std::vector<std::string> out;
        for (const json::Value& item : at(a, b).elements()) out.push_back(text(item));
        return out;
    }
};

// Plans a build-config input given as JSON text.
void plan(std::string_view input, Planned& p) {
    json::Value root;
    BuildInput request;
    // Copied before reading, since the document must borrow from p and not from the caller's text,
    // which can be a temporary as in the table test below.
    p.input.assign(input);
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_FALSE(json::read(p.input, p.arena, root)) << input;
    ASSERT_FALSE(decodeBuildInput(root, request)) << input;
    // A refusal is stored, not asserted, which leaves the decision to each test.
    p.error = Build(p.arena, request.Source, request.Settings, p.document);
}

// Brings every expected row into the form that Planned::lines gives, so the two vectors can be
// compared directly.
std::vector<std::string> canonicalLines(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> out;
    for (std::string_view t : texts) out.push_back(canonical(t));
    return out;
}

TEST(Build, SmallestPlanHoldsEveryFixedRow) {
    Planned p;
    // No setting is given, so the expected text also records the defaults: port 0, an empty
    // secret, mode Rule, no inbounds and IPv4 only. The rules folder is empty too, which is why
    // the initial paths start with a slash.
    plan(R"({"source": {"outbounds": [{"type": "vless", "tag": "a", "server": "s.test"}]}})", p);
    ASSERT_FALSE(p.error);
    // Compares the document as one text, so an extra member fails just as a missing one does. With
    // a single node there is no "auto" group.
    EXPECT_EQ(p.text(p.document), canonical(R"({
      "log": {"level": "warn", "timestamp": true},
      "dns": {
        "servers": [{"type": "udp", "tag": "local-dns", "server": "223.5.5.5"},
                    {"type": "https", "tag": "proxy-dns", "server": "1.1.1.1", "detour": "proxy"}],
        "rules": [{"clash_mode": "Direct", "server": "local-dns"},
                  {"clash_mode": "Global", "server": "proxy-dns"},
                  {"rule_set": ["geosite-cn"], "server": "local-dns"}],
        "final": "proxy-dns",
        "strategy": "ipv4_only"
      },
      "inbounds": [],
      "outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["a"], "default": "a"},
                    {"type": "vless", "tag": "a", "server": "s.test"},
                    {"type": "direct", "tag": "direct"}],
      "route": {
        "rules": [{"action": "sniff"},
                  {"protocol": "dns", "action": "hijack-dns"},
                  {"clash_mode": "Direct", "outbound": "direct"},
                  {"clash_mode": "Global", "outbound": "proxy"},
                  {"ip_is_private": true, "outbound": "direct"},
                  {"clash_mode": "Rule", "rule_set": ["geosite-cn", "geoip-cn"], "outbound": "direct"},
                  {"clash_mode": "Rule", "outbound": "proxy"}],
        "rule_set": [
          {"type": "remote", "tag": "geosite-cn", "format": "binary",
           "url": "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs",
           "initial_path": "/geosite-cn.srs", "http_client": {"detour": "proxy", "domain_resolver": "local-dns"}},
          {"type": "remote", "tag": "geoip-cn", "format": "binary",
           "url": "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-cn.srs",
           "initial_path": "/geoip-cn.srs", "http_client": {"detour": "proxy", "domain_resolver": "local-dns"}}],
        "auto_detect_interface": true,
        "find_process": true,
        "default_domain_resolver": "local-dns",
        "final": "proxy"
      },
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:0", "secret": "", "default_mode": "Rule"}}
    })"));
}

TEST(Build, EverySettingLandsInItsRowInOrder) {
    Planned p;
    // The values are chosen to interact: corp.test is both a direct site and a name server domain,
    // JP lists a real node, and DE lists only a name that no node has.
    plan(R"({
      "source": {
        "outbounds": [{"type": "vless", "tag": "jp1"}, {"type": "trojan", "tag": "us1"}],
        "route": {"rules": [{"action": "reject", "domain": ["ad.test"]}]}
      },
      "rules": "C:/Vesk/rules", "port": 9090, "secret": "abc", "tun": true, "mode": "Global", "mixed": 7890,
      "bypass": ["Game.exe"], "direct": ["corp.test"], "proxied": ["video.test"],
      "routes": [{"kind": "suffix", "value": "jp.test", "action": "via:JP"},
                 {"kind": "port", "value": "443", "action": "block"},
                 {"kind": "set", "value": "geosite-mine", "action": "direct"},
                 {"kind": "cidr", "value": "10.1.2.3/8", "action": "via:DE"}],
      "countries": {"JP": ["jp1"], "DE": ["nobody"]},
      "hosts": [{"name": "nas.test", "address": "192.168.1.10"}],
      "nameServers": [{"domain": "corp.test", "server": "10.0.0.53"}],
      "blockAds": true, "unmatchedDirect": true, "ipv6": true
    })",
         p);
    ASSERT_FALSE(p.error);
    // Order matters because the first matching rule decides. The corp.test row for own-dns-1
    // stands before the one for local-dns, so the user's server answers. The port and cidr routes
    // have no DNS row. The host has an IPv4 address only, so its AAAA row carries no answer.
    EXPECT_EQ(
        p.lines("dns", "rules"),
        canonicalLines({
            R"({"action": "reject", "domain": ["ad.test"]})",
            R"({"action": "predefined", "answer": ["nas.test. IN A 192.168.1.10"], "domain": ["nas.test"], "query_type": ["A"]})",
            R"({"action": "predefined", "domain": ["nas.test"], "query_type": ["AAAA"]})",
            R"({"domain_suffix": ["corp.test"], "server": "own-dns-1"})",
            R"({"process_name": ["Game.exe"], "server": "local-dns"})",
            R"({"domain_suffix": ["corp.test"], "server": "local-dns"})",
            R"({"clash_mode": "Rule", "domain_suffix": ["video.test"], "server": "proxy-dns"})",
            R"({"clash_mode": "Rule", "domain_suffix": ["jp.test"], "server": "proxy-dns-JP"})",
            R"({"rule_set": ["geosite-mine"], "server": "local-dns"})",
            R"({"rule_set": ["geosite-category-ads-all"], "action": "reject"})",
            R"({"clash_mode": "Direct", "server": "local-dns"})",
            R"({"clash_mode": "Global", "server": "proxy-dns"})",
            R"({"rule_set": ["geosite-cn"], "server": "local-dns"})",
            R"({"clash_mode": "Rule", "server": "local-dns"})",
        }));
    EXPECT_EQ(p.lines("route", "rules"),
              canonicalLines({
                  R"({"action": "sniff"})",
                  R"({"protocol": "dns", "action": "hijack-dns"})",
                  R"({"action": "reject", "domain": ["ad.test"]})",
                  R"({"process_name": ["sing-box.exe"], "outbound": "direct"})",
                  R"({"domain": ["nas.test"], "action": "resolve"})",
                  R"({"process_name": ["Game.exe"], "outbound": "direct"})",
                  R"({"domain_suffix": ["corp.test"], "outbound": "direct"})",
                  R"({"clash_mode": "Rule", "domain_suffix": ["video.test"], "outbound": "proxy"})",
                  R"({"clash_mode": "Rule", "domain_suffix": ["jp.test"], "outbound": "via-JP"})",
                  R"({"port": [443], "action": "reject"})",
                  R"({"rule_set": ["geosite-mine"], "outbound": "direct"})",
                  R"({"ip_cidr": ["10.0.0.0/8"], "clash_mode": "Rule", "outbound": "proxy"})",
                  R"({"rule_set": ["geosite-category-ads-all"], "action": "reject"})",
                  R"({"clash_mode": "Direct", "outbound": "direct"})",
                  R"({"clash_mode": "Global", "outbound": "proxy"})",
                  R"({"ip_is_private": true, "outbound": "direct"})",
                  R"({"clash_mode": "Rule", "rule_set": ["geosite-cn", "geoip-cn"], "outbound": "direct"})",
                  R"({"clash_mode": "Rule", "outbound": "direct"})",
              }));
    // The JP group brings a DNS server that is reached through it. DE has no group and so no
    // server here.
    EXPECT_EQ(p.lines("dns", "servers"),
              canonicalLines({
                  R"({"type": "udp", "tag": "local-dns", "server": "223.5.5.5"})",
                  R"({"type": "https", "tag": "proxy-dns", "server": "1.1.1.1", "detour": "proxy"})",
                  R"({"type": "https", "tag": "proxy-dns-JP", "server": "1.1.1.1", "detour": "via-JP"})",
                  R"({"type": "udp", "tag": "own-dns-1", "server": "10.0.0.53"})",
              }));
    // The smallest plan has "ipv4_only" here; "ipv6": true changes it. The quotes belong to the
    // expected text because the value is compared as JSON.
    EXPECT_EQ(p.text(p.at("dns", "strategy")), "\"prefer_ipv4\"");
    std::vector<std::string> outbounds = p.lines("outbounds");
    // The six are proxy, auto, via-JP, the two nodes and direct. ASSERT stops the test here, since
    // the lines below index into the list.
    ASSERT_EQ(outbounds.size(), 6u);
    // Nothing was selected, so the default is the first node. "auto" is offered but not preferred.
    EXPECT_EQ(outbounds[0],
              canonical(
                  R"({"type": "selector", "tag": "proxy", "outbounds": ["auto", "jp1", "us1"], "default": "jp1"})"));
    EXPECT_EQ(outbounds[1], canonical(R"({"type": "urltest", "tag": "auto", "outbounds": ["jp1", "us1"],
        "url": "https://www.gstatic.com/generate_204", "interval": "10m", "tolerance": 50})"));
    EXPECT_EQ(outbounds[2], canonical(R"({"type": "urltest", "tag": "via-JP", "outbounds": ["jp1"],
        "url": "https://www.gstatic.com/generate_204", "interval": "10m", "tolerance": 50})"));
    EXPECT_EQ(outbounds[5], canonical(R"({"type": "direct", "tag": "direct"})"));
    std::vector<std::string> sets = p.lines("route", "rule_set");
    // The two sets for the region come first, then the ad set, then the set that a user route
    // named.
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_NE(sets[0].find("\"tag\":\"geosite-cn\""), std::string::npos);
    EXPECT_NE(sets[0].find("\"initial_path\":\"C:/Vesk/rules/geosite-cn.srs\""), std::string::npos);
    EXPECT_NE(sets[1].find("\"tag\":\"geoip-cn\""), std::string::npos);
    EXPECT_NE(sets[2].find("\"tag\":\"geosite-category-ads-all\""), std::string::npos);
    EXPECT_NE(sets[2].find("/SagerNet/sing-geosite/rule-set/geosite-category-ads-all.srs"), std::string::npos);
    // A user's own set is read from the "sets" folder below the rules folder, while the initial
    // copies of downloaded sets lie directly in the rules folder.
    EXPECT_EQ(sets[3], canonical(R"({"type": "local", "tag": "geosite-mine", "format": "binary",
        "path": "C:/Vesk/rules/sets/geosite-mine.srs"})"));
    // Both inbounds are on, and the mixed one comes first.
    EXPECT_EQ(
        p.lines("inbounds"),
        canonicalLines({
            R"({"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 7890})",
            R"({"type": "tun", "tag": "tun-in", "interface_name": "Vesk", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
            "auto_route": true, "strict_route": true})",
        }));
    EXPECT_EQ(p.text(p.at("experimental", "clash_api")),
              canonical(R"({"external_controller": "127.0.0.1:9090", "secret": "abc", "default_mode": "Global"})"));
}

TEST(Build, SettingsThatOnlyChooseBetweenFixedValues) {
    struct Case {
        // Members without braces; they are put after the node in the same object.
        std::string settings;
        std::string path;  // "a/b" inside the document
        // Compared as it stands, without canonical(), so keys have to be written in sorted order
        // and without spaces.
        std::string want;  // compact JSON
    };
    const std::string node = R"("source": {"outbounds": [{"type": "vless", "tag": "a"}]})";
    const Case cases[] = {
        {R"("mode": "Direct")", "experimental/clash_api",
         R"({"default_mode":"Direct","external_controller":"127.0.0.1:0","secret":""})"},
        {R"("mode": "global")", "experimental/clash_api",
         R"({"default_mode":"Rule","external_controller":"127.0.0.1:0","secret":""})"},
        {R"("port": -5, "secret": "<s>")", "experimental/clash_api",
         R"({"default_mode":"Rule","external_controller":"127.0.0.1:-5","secret":"<s>"})"},
        {R"("region": "global")", "route/rule_set", "[]"},
        {R"("region": "global", "tun": false, "mixed": -1)", "inbounds", "[]"},
        {R"("region": "Global")", "dns/servers",
         R"([{"server":"223.5.5.5","tag":"local-dns","type":"udp"},{"detour":"proxy","server":"1.1.1.1","tag":"proxy-dns","type":"https"}])"},
        {R"("region": "global", "fakeIp": true)", "dns/servers",
         R"([{"server":"1.1.1.1","tag":"local-dns","type":"udp"},{"detour":"proxy","server":"1.1.1.1","tag":"proxy-dns","type":"https"},{"inet4_range":"198.18.0.0/15","tag":"fake-dns","type":"fakeip"}])"},
        {R"("routes": [{"kind": "set", "value": "geosite-x", "action": "proxy"}, {"kind": "set", "value": "geosite-x", "action": "block"}], "region": "global")",
         "route/rule_set", R"([{"format":"binary","path":"/sets/geosite-x.srs","tag":"geosite-x","type":"local"}])"},
    };
    for (const Case& c : cases) {
        Planned p;
        plan("{" + node + ", " + c.settings + "}", p);
        ASSERT_FALSE(p.error) << c.settings;
        std::string path = c.path;
        // "dns/servers" splits at index 3 into "dns" and "servers"; "inbounds" has no slash and is
        // looked up in one step. The key strings may be temporaries, since at() returns a
        // reference to the value and not to the key.
        auto slash = path.find('/');
        const json::Value& v = slash == std::string::npos ? p.at(path)
                                                          : p.at(path.substr(0, slash), path.substr(slash + 1));
        EXPECT_EQ(p.text(v), c.want) << c.settings;
    }
}

TEST(Build, CountryGroupsNeedANodeOfTheCountry) {
    Planned p;
    // For JP the list c, a, c, ghost has to become a, c: the repeat and the unknown name go, and
    // the order is that of the profile. The key "de" is in lower case and does not serve the
    // action "via:DE".
    plan(
        R"({"source": {"outbounds": [{"type": "vless", "tag": "a"}, {"type": "vless", "tag": "b"}, {"type": "vless", "tag": "c"}]},
             "routes": [{"kind": "suffix", "value": "x.test", "action": "via:JP"},
                        {"kind": "suffix", "value": "y.test", "action": "via:US"},
                        {"kind": "suffix", "value": "z.test", "action": "via:DE"}],
             "countries": {"JP": ["c", "a", "c", "ghost"], "US": ["ghost"], "de": ["a"]}})",
        p);
    ASSERT_FALSE(p.error);
    std::vector<std::string> outbounds = p.lines("outbounds");
    ASSERT_GE(outbounds.size(), 3u);
    // Members in node order, each once; US lists no node and DE has no entry of its own.
    EXPECT_EQ(outbounds[2], canonical(R"({"type": "urltest", "tag": "via-JP", "outbounds": ["a", "c"],
        "url": "https://www.gstatic.com/generate_204", "interval": "10m", "tolerance": 50})"));
    // The first node follows directly after via-JP, which shows that no group was made for US or
    // DE.
    EXPECT_EQ(outbounds[3], canonical(R"({"type": "vless", "tag": "a"})"));
    std::string routes = p.text(p.at("route", "rules"));
    // A route whose country has no group is kept and sent to "proxy" instead of being dropped.
    EXPECT_NE(routes.find(R"({"clash_mode":"Rule","domain_suffix":["y.test"],"outbound":"proxy"})"), std::string::npos);
    EXPECT_NE(routes.find(R"({"clash_mode":"Rule","domain_suffix":["z.test"],"outbound":"proxy"})"), std::string::npos);
    EXPECT_EQ(p.text(p.at("dns", "servers")).find("proxy-dns-US"), std::string::npos);
}

TEST(Build, NodesResolveThroughServersThePlanHolds) {
    // The profile's own DNS section is not planned, so its "local" is gone; the
    // servers that the settings add (a country's, a name-server group's, fake IP's)
    // are there. Detour targets are fitted like nodes.
    Planned p;
    plan(R"({"source": {"dns": {"servers": [{"type": "local", "tag": "local"}]}, "outbounds": [
        {"type": "socks", "tag": "a", "server": "example.org", "server_port": 2080, "domain_resolver": "local"},
        {"type": "socks", "tag": "b", "domain_resolver": {"server": "proxy-dns-JP", "strategy": "ipv4_only"}},
        {"type": "socks", "tag": "c", "domain_resolver": "own-dns-1", "domain_strategy": "prefer_ipv6"},
        {"type": "socks", "tag": "d", "domain_resolver": "proxy-dns-US", "detour": "out"},
        {"type": "direct", "tag": "out", "domain_strategy": "ipv4_only", "domain_resolver": "fake-dns"}]},
      "region": "global", "fakeIp": true,
      "routes": [{"kind": "suffix", "value": "jp.test", "action": "via:JP"},
                 {"kind": "suffix", "value": "us.test", "action": "via:US"}],
      "countries": {"JP": ["b"]},
      "nameServers": [{"domain": "corp.test", "server": "10.0.0.53"}]})",
         p);
    ASSERT_FALSE(p.error);
    std::vector<std::string> outbounds = p.lines("outbounds");
    ASSERT_EQ(outbounds.size(), 9u);
    EXPECT_EQ(
        std::vector<std::string>(outbounds.begin() + 3, outbounds.end() - 1),
        canonicalLines({
            R"({"type": "socks", "tag": "a", "server": "example.org", "server_port": 2080, "domain_resolver": "local-dns"})",
            R"({"type": "socks", "tag": "b", "domain_resolver": {"server": "proxy-dns-JP", "strategy": "ipv4_only"}})",
            R"({"type": "socks", "tag": "c", "domain_resolver": {"server": "own-dns-1", "strategy": "prefer_ipv6"}})",
            R"({"type": "socks", "tag": "d", "domain_resolver": "local-dns", "detour": "out"})",
            R"({"type": "direct", "tag": "out", "domain_resolver": {"server": "fake-dns", "strategy": "ipv4_only"}})",
        }));
}

TEST(Build, IsDeterministicAndLeavesTheProfileAlone) {
    // The first node carries the tag of the planner's own selector and has a detour, so building
    // this plan means settling a name clash. The 1.50 is there to see whether number text
    // survives.
    const std::string input = R"({"source": {"outbounds": [{"type": "vless", "tag": "proxy", "detour": "r"},
        {"type": "vless", "tag": "r"}, {"type": "vless", "tag": "b", "x": 1.50}]}, "selected": "auto"})";
    // Each run has its own input copy and arena, so the two share no storage.
    Planned first, second;
    plan(input, first);
    plan(input, second);
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.text(first.document), second.text(second.document));
    json::Arena arena;
    json::Value root;
    ASSERT_FALSE(json::read(input, arena, root));
    std::string before;
    // Taken before Build, which then works on the same tree and in the same arena. A change made
    // in place would show up in the second text.
    json::write(root, before);
    BuildInput request;
    ASSERT_FALSE(decodeBuildInput(root, request));
    json::Value document;
    ASSERT_FALSE(Build(arena, request.Source, request.Settings, document));
    std::string after;
    json::write(root, after);
    // Both texts come from the same writer in the same mode, so a difference can only come from a
    // change in the tree.
    EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace vesk::planner
