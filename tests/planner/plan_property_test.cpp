// Plans from generated profiles and settings must hold together: every name that
// one part of the document gives to another exists there, tags are unique, and the
// same input always gives the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "planner/plan.h"
#include "planner/settings.h"
#include "planner/text.h"

namespace vesk::planner {
namespace {

// A small deterministic generator (SplitMix64), the same on every platform.
struct Random {
    // Each call to next() moves this value on, so the start value alone fixes the whole sequence
    // of draws. Pass the generator by reference: a copy would hand out the same numbers again.
    std::uint64_t state;

    // Steps the state by a fixed amount and returns a scrambled copy of it. The sums and products
    // wrap modulo 2^64, which is well defined for unsigned integers.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. The caller must keep n above zero, since the remainder by zero is
    // undefined.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // below(100) gives 0 to 99, so chance(3) holds for the three values 0, 1 and 2. It takes one
    // draw whatever the outcome.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        // The list must not be empty, or below() would divide by zero. The result refers into the
        // list, so it is valid only as long as the list is.
        return items[below(items.size())];
    }
};

// Turns raw text into a JSON string by escaping quotes, backslashes and control characters. Bytes
// from 0x80 up pass through as they are; the unsigned comparison keeps them from counting as
// control characters where char is signed.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The two hex digits are the high and low half of the byte: a tab, 0x09, ends in 09
            // and 0x1f ends in 1f.
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Joins items that are JSON text already; strings must have gone through quote() first. No items
// give "[]".
std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

// Some texts of a pool, quoted, as a JSON array.
std::string someOf(Random& r, const std::vector<std::string>& pool, std::size_t most) {
    // The + 1 makes `most` itself reachable: with 4 the count is 0 to 4. Picks are independent, so
    // the same text can come up more than once.
    std::vector<std::string> items;
    std::size_t count = r.below(most + 1);
    for (std::size_t i = 0; i < count; ++i) items.push_back(quote(r.pick(pool)));
    return list(items);
}

// outbound() draws its type from here in about 70 of 100 cases and from otherTypes in the rest.
const std::vector<std::string> proxyTypes{"vless",    "vmess",     "trojan", "shadowsocks", "socks",  "http",
                                          "hysteria", "hysteria2", "tuic",   "ssh",         "anytls", "shadowtls"};
// Besides types that are not proxy nodes, this holds a wrongly cased name and an empty one.
const std::vector<std::string> otherTypes{"direct", "block", "selector", "urltest", "dns", "wireguard", "Vless", ""};
// Tags that collide with each other, with the planner's own names and with the
// country group pattern, blank ones, and ones with surrounding white space.
const std::vector<std::string> tagPool{"HK",     "HK",    "JP-1",      "US",           "",         "  ",
                                       " HK ",   "proxy", "auto",      "direct",       "block",    "via-US",
                                       "via-us", "node",  "node-2",    "local-dns",    "fake-dns", "d1",
                                       "d2",     "d3",    "own-dns-1", "proxy-dns-JP", "tun-in",   "HK-2"};

// One element of a profile's "outbounds"; `tags` collects the tags written so far,
// so later detours can name them.
std::string outbound(Random& r, std::vector<std::string>& tags) {
    // Three of the fourteen values give an element that is not an object. These return before any
    // tag is recorded, so nothing later can name them.
    switch (r.below(14)) {
        case 0: return "\"not an outbound\"";
        case 1: return "[1,2]";
        case 2: return "7";
        default: break;
    }
    // Members are gathered first and joined at the end, so a member that is left out cannot leave
    // a stray comma.
    std::vector<std::string> members;
    const std::string type = r.chance(70) ? r.pick(proxyTypes) : r.pick(otherTypes);
    if (!r.chance(3)) members.push_back("\"type\":" + quote(type));
    if (r.chance(90)) {
        // A quarter of the draws repeat an earlier tag on purpose, to make duplicates. The empty
        // check guards pick(), which needs at least one item. The tag is copied because the
        // push_back below may move the strings that pick() refers to.
        std::string tag = r.chance(25) && !tags.empty() ? r.pick(tags) : r.pick(tagPool);
        tags.push_back(tag);
        members.push_back("\"tag\":" + quote(tag));
    } else if (r.chance(50)) {
        // A tag that is a number is not added to `tags`, since no detour or selection could name
        // it as text. Of 100 outbounds about 90 have a text tag, 5 have this one and 5 have none.
        members.push_back("\"tag\":5");
    }
    // Half of the detours are fixed odd values: empty, blank, a number or a name that no outbound
    // is given. The other half name a tag.
    if (r.chance(30)) {
        switch (r.below(8)) {
            case 0: members.push_back("\"detour\":\"\""); break;
            case 1: members.push_back("\"detour\":\" \""); break;
            case 2: members.push_back("\"detour\":42"); break;
            case 3: members.push_back("\"detour\":\"missing-tag\""); break;
            default:
                // The outbound's own tag is in `tags` by now, so a detour can point back at its
                // own outbound. A name from the pool may belong to no outbound at all.
                members.push_back("\"detour\":" +
                                  quote(!tags.empty() && r.chance(70) ? r.pick(tags) : r.pick(tagPool)));
        }
    }
    // The last number runs from 0 to 254, inside a range reserved for documentation.
    members.push_back("\"server\":\"203.0.113." + std::to_string(r.below(255)) + "\"");
    // below(65535) ends at 65534, so the added 1 gives the full range of usable ports, 1 to 65535.
    members.push_back("\"server_port\":" + std::to_string(1 + r.below(65535)));
    // This and the next two lines add members whose names end in "_path", nested or at the top and
    // in different letter case. The draws are independent, so one outbound can hold several of
    // them.
    if (r.chance(8)) members.push_back("\"tls\":{\"enabled\":true,\"Certificate_PATH\":\"c.pem\"}");
    if (r.chance(4)) members.push_back("\"key_path\":\"k.pem\"");
    if (r.chance(3)) members.push_back("\"_path\":\"x\"");
    // The number is deliberately not in its shortest form, so the input also holds number text
    // that is not simply 1.5.
    if (r.chance(10)) members.push_back("\"multiplex\":{\"enabled\":true,\"padding\":1.50e0}");
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
}

// Writes a whole profile and leaves every text tag it used in `tags`, repeats included, in the
// order written. settings() needs that list, so it has to run afterwards.
std::string profile(Random& r, std::vector<std::string>& tags) {
    std::vector<std::string> outbounds;
    std::size_t count = 1 + r.below(12);
    for (std::size_t i = 0; i < count; ++i) outbounds.push_back(outbound(r, tags));
    // A chain of detours now and then, sometimes longer than the planner follows.
    if (r.chance(20)) {
        // With 3 links and chain "c7" this writes c7-0 with detour c7-1, c7-1 with detour c7-2,
        // and c7-2 without a detour. The outbound "head" then enters the chain at c7-0.
        std::size_t links = 1 + r.below(11);
        std::string chain = "c" + std::to_string(r.below(1000));
        for (std::size_t i = 0; i < links; ++i) {
            std::string tag = chain + "-" + std::to_string(i);
            std::string next = chain + "-" + std::to_string(i + 1);
            // The last link gets no detour, so the chain ends there instead of naming a tag that
            // was never written.
            std::string detour = i + 1 < links ? ",\"detour\":" + quote(next) : "";
            outbounds.push_back("{\"type\":" + quote(i + 1 == links && r.chance(30) ? "direct" : "trojan") +
                                ",\"tag\":" + quote(tag) + detour + "}");
            tags.push_back(tag);
        }
        // "head" comes after the links it leads to, while each link names one that comes after it,
        // so detours point both backwards and forwards in the list.
        outbounds.push_back("{\"type\":\"vless\",\"tag\":\"head\",\"detour\":" + quote(chain + "-0") + "}");
        tags.push_back("head");
    }
    std::string out = "{";
    // Now and then "outbounds" is not a list at all.
    out += "\"outbounds\":" + (r.chance(3) ? std::string("{}") : list(outbounds));
    // The variants mix blank and non-text entries, two match fields in one rule, a keyword match,
    // a wrongly cased action, a rule with nothing but a blank domain, and one that does not
    // reject.
    const std::vector<std::string> rejects{
        R"({"action":"reject","domain":[" ads.example.test ",1,""]})",
        R"({"action":"reject","domain_suffix":["track.example.test"],"domain":["a.example.test"]})",
        R"({"action":"reject","domain_keyword":["ads"]})",
        R"({"action":"Reject","domain":["b.example.test"]})",
        R"({"action":"reject","domain":[" "]})",
        R"({"outbound":"direct","domain":["c.example.test"]})"};
    if (r.chance(50)) {
        std::vector<std::string> rules;
        // Takes 0 to 3 rules, possibly the same one twice, so "rules" can also be an empty list.
        for (std::size_t i = r.below(4); i > 0; --i) rules.push_back(r.pick(rejects));
        out += ",\"route\":{\"rules\":" + list(rules) + "}";
    }
    // The "outbounds" member is written in every case, so this part and the optional route can
    // start with a comma.
    out += ",\"dns\":{\"servers\":[]},\"log\":{\"level\":\"debug\"}}";
    return out;
}

// Returns the members without enclosing braces, because the caller puts them into the same object
// as "source". The tags of the profile are passed in so that the selection and the countries can
// name real nodes.
std::string settings(Random& r, const std::vector<std::string>& tags) {
    std::vector<std::string> members;
    // With no tags to choose from, the selection is empty text; pick() must not see an empty list.
    // A tag picked here may be blank or shared by several outbounds.
    members.push_back("\"selected\":" + quote(r.chance(20) ? "auto" : tags.empty() ? "" : r.pick(tags)));
    if (r.chance(70)) members.push_back("\"rules\":\"C:/Program Files/Vesk/rules\"");
    // Runs from 0 to 69999, so values above 65535 come up as well.
    members.push_back("\"port\":" + std::to_string(r.below(70000)));
    members.push_back("\"secret\":\"0123456789abcdef0123456789abcdef\"");
    // The std::string around the first literal is needed: two plain literals cannot be joined with
    // +.
    members.push_back(std::string("\"tun\":") + (r.chance(50) ? "true" : "false"));
    // The temporary list lives until the end of the statement, so the reference that pick()
    // returns is still valid inside quote().
    members.push_back("\"mode\":" + quote(r.pick(std::vector<std::string>{"Rule", "Global", "Direct", "rule", ""})));
    members.push_back("\"bypass\":" +
                      someOf(r, {"Foo.exe", "foo.EXE", " bar.exe ", "C:\\app\\x.exe", "x.com", "Game.exe"}, 4));
    // "direct" and "proxied" draw from the same sites, so one site can stand in both lists, or
    // twice in one list in different letter case.
    const std::vector<std::string> sites{"Files.Example.TEST", "files.example.test", "intranet", "a.b-.test", "1.2.3.4",
                                         "cdn.example.test",   "example.test"};
    members.push_back("\"direct\":" + someOf(r, sites, 4));
    members.push_back("\"proxied\":" + someOf(r, sites, 4));

    const std::vector<std::pair<std::string, std::vector<std::string>>> kinds{
        {"domain", {"A.Example.TEST", " a.example.test ", "intranet", "b.example.test"}},
        {"suffix", {"example.test", "EXAMPLE.test", "bad_name.test"}},
        {"keyword", {"ads", "x", "Tracker"}},
        {"cidr", {"10.1.2.3/8", "2001:DB8::1/32", "10.0.0.0/0", "::1"}},
        {"program", {"Foo.exe", "foo.exe", "C:\\foo.exe"}},
        {"port", {"443", "1000:2000", "2000-1000", "443-443", "0"}},
        {"set",
         {"geosite-private", "GeoIP-private", "geosite-cn", "geoip-cn", "geosite-category-ads-all", "geosite-abc",
          "geoip-x!", "bad"}},
        {"regex", {".*"}},
        {"Domain", {"a.example.test"}}};
    // GB never has an entry under "countries" below, so "via:GB" asks for a country that the
    // settings do not list. The last entries vary the spelling of an action.
    const std::vector<std::string> actions{"proxy",  "direct", "block", "via:JP", "via:US", "via:DE",
                                           "via:GB", "via:jp", "Proxy", "via-JP", "via:JPN"};
    std::vector<std::string> routes;
    for (std::size_t i = r.below(12); i > 0; --i) {
        // The binding refers into `kinds`, so the pair is not copied; value and action are then
        // drawn independently of earlier rules.
        const auto& [kind, values] = r.pick(kinds);
        routes.push_back("{\"kind\":" + quote(kind) + ",\"value\":" + quote(r.pick(values)) +
                         ",\"action\":" + quote(r.pick(actions)) + "}");
    }
    members.push_back("\"routes\":" + list(routes));
    members.push_back(std::string("\"blockAds\":") + (r.chance(50) ? "true" : "false"));
    members.push_back("\"remoteDns\":" +
                      quote(r.pick(std::vector<std::string>{"", "google", "Google", "quad9", "https://9.9.9.9:5053",
                                                            "https://Dns.Example.TEST/resolve",
                                                            "https://[2620:fe::fe]/dns-query", "dns.example.test"})));
    members.push_back("\"directDns\":" + quote(r.pick(std::vector<std::string>{"", "dnspod", " 8.8.4.4 ", "8.8.4.4:53",
                                                                               "https://1.1.1.1", "2001:db8::35"})));
    members.push_back(std::string("\"ipv6\":") + (r.chance(50) ? "true" : "false"));
    // The three results are -7890, 0 and 7890. The cast to a signed type has to come before the
    // subtraction, or 0 - 7890 would wrap to a huge number.
    members.push_back("\"mixed\":" + std::to_string(static_cast<long>(r.below(3)) * 7890 - 7890));
    std::vector<std::string> hosts;
    const std::vector<std::string> hostNames{"NAS.Example.TEST", "nas.example.test", "tv.example.test", "nas"};
    const std::vector<std::string> hostAddresses{"192.168.1.10", "2001:DB8::10", "192.168.1.0/24", "10.0.0.1",
                                                 "::ffff:c0a8:10a"};
    // Up to four entries from four names, two of which differ in letter case only, so one host can
    // get several addresses, of both families too.
    for (std::size_t i = r.below(5); i > 0; --i) {
        hosts.push_back("{\"name\":" + quote(r.pick(hostNames)) + ",\"address\":" + quote(r.pick(hostAddresses)) + "}");
    }
    members.push_back("\"hosts\":" + list(hosts));
    members.push_back("\"region\":" + quote(r.pick(std::vector<std::string>{"", "global", "Global", "cn"})));
    std::vector<std::string> servers;
    const std::vector<std::string> domains{"corp.example.test", "Lab.Example.TEST", "intranet", "x.example.test"};
    // The same address appears with and without a port, next to an IPv6 address and a host name in
    // place of an address.
    const std::vector<std::string> addresses{"10.0.0.53", "10.0.0.54", "10.0.0.53:53", "2001:DB8::35", "dns.test"};
    for (std::size_t i = r.below(5); i > 0; --i) {
        servers.push_back("{\"domain\":" + quote(r.pick(domains)) + ",\"server\":" + quote(r.pick(addresses)) + "}");
    }
    members.push_back("\"nameServers\":" + list(servers));
    members.push_back(std::string("\"unmatchedDirect\":") + (r.chance(50) ? "true" : "false"));
    members.push_back(std::string("\"fakeIp\":") + (r.chance(50) ? "true" : "false"));
    // Countries list node names (assigned ones such as "HK-2" too), unknown names and repeats.
    std::vector<std::string> countries;
    // Works on a copy, since `tags` belongs to the caller and must not gain names that no outbound
    // carries.
    std::vector<std::string> names = tags;
    names.insert(names.end(), {"HK-2", "node", "node-2", "nobody"});
    for (std::string code : {"JP", "US", "DE"}) {
        // A country is left out in about 35 of 100 cases, so a "via:" action can also meet a
        // country without an entry.
        if (r.chance(35)) continue;
        countries.push_back(quote(code) + ":" + someOf(r, names, 4));
    }
    // Joined in place because list() would write brackets, and this has to be an object. The codes
    // are distinct, so no key repeats.
    members.push_back("\"countries\":{" + [&] {
        std::string out;
        for (std::size_t i = 0; i < countries.size(); ++i) out += (i ? "," : "") + countries[i];
        return out;
    }() + "}");

    std::string out;
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out;
}

// Plans the build-config input `text`; false when the profile is refused.
bool plan(std::string_view text, std::string& written) {
    // The arena is declared before the values so that it is destroyed after them. The plan is
    // written out as text before the function returns, so nothing of the arena leaves it.
    json::Arena arena;
    json::Value input;
    // A failure here means that the generator wrote broken JSON, not that the profile was refused.
    // EXPECT is used since ASSERT cannot stand in a function that returns a value.
    Error e = json::read(text, arena, input);
    EXPECT_FALSE(e) << e.text;
    BuildInput decoded;
    e = decodeBuildInput(input, decoded);
    EXPECT_FALSE(e) << e.text;
    json::Value document;
    // Refusal is an allowed outcome, but it has to carry the configInvalid text and leave the
    // document null.
    e = Build(arena, decoded.Source, decoded.Settings, document);
    if (e) {
        EXPECT_EQ(e.text, configInvalid);
        EXPECT_TRUE(document.isNull()) << "a refused plan left a document behind";
        return false;
    }
    // Reached for an accepted profile only; after a refusal the caller's string is unchanged.
    written.clear();
    json::write(document, written, json::Html::keep);
    return true;
}

using Tags = std::set<std::string, std::less<>>;

// Everything wrong with a written plan, one finding per line; empty when it holds together.
std::string faults(std::string_view written) {
    // Collects all findings instead of stopping at the first, so one failing seed shows the whole
    // damage.
    std::string found;
    auto fault = [&](const std::string& what) { found += what + "\n"; };

    json::Arena arena;
    json::Value doc;
    if (Error e = json::read(written, arena, doc)) return "unreadable output: " + e.text + "\n";
    const json::Value* dns = json::find(doc, "dns");
    const json::Value* route = json::find(doc, "route");
    // Everything below reads through these two pointers, so without both sections there is nothing
    // more to check.
    if (dns == nullptr || route == nullptr) return "no dns or route section\n";

    // The elements of a list that the plan must hold.
    auto listAt = [&](const json::Value& parent, std::string_view key) {
        // A missing list is recorded as a fault and yields an empty span, so the loops over it
        // simply do not run.
        const json::Value* items = json::find(parent, key);
        if (items == nullptr || !items->isArray()) fault(std::string(key) + " is not a list");
        return items == nullptr ? std::span<const json::Value>() : items->elements();
    };
    auto tagsOf = [&](std::span<const json::Value> items, std::string_view what) {
        Tags tags;
        for (const json::Value& item : items) {
            const json::Value* tag = json::find(item, "tag");
            if (tag == nullptr || !tag->isString()) {
                fault(std::string(what) + " without a text tag");
            } else if (!tags.insert(std::string(tag->text())).second) {
                fault(std::string(what) + " tag '" + std::string(tag->text()) + "' is not unique");
            }
        }
        return tags;
    };
    const auto outbounds = listAt(doc, "outbounds");
    const auto servers = listAt(*dns, "servers");
    const auto ruleSets = listAt(*route, "rule_set");
    // All tags are gathered before any reference is checked, because an outbound or server may
    // name one that comes later in its list.
    const Tags outboundTags = tagsOf(outbounds, "outbound");
    const Tags serverTags = tagsOf(servers, "DNS server");
    const Tags setTags = tagsOf(ruleSets, "rule set");
    // Inbounds are checked for unique tags only; no check below looks one up, so the returned set
    // is dropped.
    tagsOf(listAt(doc, "inbounds"), "inbound");

    // `key` of `object`, when present, must name one of `tags`; `required` when it must be present.
    auto names = [&](const json::Value& object, std::string_view key, const Tags& tags, const std::string& where,
                     bool required = false) {
        const json::Value* value = json::find(object, key);
        if (value == nullptr) {
            if (required) fault(where + " has no " + std::string(key));
            return;
        }
        // A value that is not text counts as naming nothing. Tags has a transparent comparison, so
        // the text is looked up without building a string.
        if (!value->isString() || !tags.contains(value->text())) {
            std::string shown;
            // Written as JSON because the value can be of another kind; the finding then shows 42
            // and "x" differently.
            json::write(*value, shown);
            fault(where + " " + std::string(key) + " " + shown + " names nothing");
        }
    };
    // Every element of the list under `key`, when present, must name one of `tags`.
    auto namesAll = [&](const json::Value& object, std::string_view key, const Tags& tags, const std::string& where) {
        const json::Value* value = json::find(object, key);
        if (value == nullptr) return;
        if (!value->isArray()) return fault(where + " " + std::string(key) + " is not a list");
        for (const json::Value& item : value->elements()) {
            if (!item.isString() || !tags.contains(item.text())) {
                fault(where + " " + std::string(key) + " member '" + std::string(item.text()) + "' names nothing");
            }
        }
    };

    for (const json::Value& out : outbounds) {
        std::string where = "outbound '" + std::string(json::stringAt(out, "tag")) + "'";
        // A blank detour that the profile wrote is passed through as it was.
        const json::Value* detour = json::find(out, "detour");
        // A detour that is not text is skipped as well, and the mark for "detour":42 in the test
        // below expects such plans. A named detour has to exist, so "missing-tag" from a profile
        // must not reach a plan.
        if (detour != nullptr && detour->isString() && !trim(detour->text()).empty()) {
            names(out, "detour", outboundTags, where);
        }
        namesAll(out, "outbounds", outboundTags, where);
        names(out, "default", outboundTags, where);
    }
    for (const json::Value& server : servers) {
        std::string where = "DNS server '" + std::string(json::stringAt(server, "tag")) + "'";
        // A server refers to both name spaces: its detour is an outbound, its resolver another DNS
        // server.
        names(server, "detour", outboundTags, where);
        names(server, "domain_resolver", serverTags, where);
    }
    names(*dns, "final", serverTags, "dns", true);
    for (const json::Value& rule : listAt(*dns, "rules")) {
        // Rules that reject or give a fixed answer carry an action and no server, so either member
        // is enough.
        if (json::find(rule, "server") == nullptr && json::find(rule, "action") == nullptr) {
            fault("DNS rule with neither server nor action");
        }
        names(rule, "server", serverTags, "DNS rule");
        namesAll(rule, "rule_set", setTags, "DNS rule");
    }
    for (const json::Value& rule : listAt(*route, "rules")) {
        // The outbound is optional here, as rules such as sniff or reject send traffic nowhere.
        names(rule, "outbound", outboundTags, "route rule");
        namesAll(rule, "rule_set", setTags, "route rule");
    }
    names(*route, "final", outboundTags, "route", true);
    names(*route, "default_domain_resolver", serverTags, "route", true);
    for (const json::Value& set : ruleSets) {
        // Only a set with a download client is checked here; a set read from a local file has
        // none. Where the client exists, both of its names must be there.
        if (const json::Value* client = json::find(set, "http_client")) {
            names(*client, "detour", outboundTags, "rule set download", true);
            names(*client, "domain_resolver", serverTags, "rule set download", true);
        }
    }
    return found;
}

TEST(PlanProperty, GeneratedPlansHoldTogether) {
    // Integer division makes the floor at the end 400 / 3 = 133, so at least 134 profiles must be
    // planned.
    constexpr int cases = 400;
    int planned = 0;
    // Marks of the parts of a plan that the generator must reach now and then.
    std::vector<std::pair<std::string, int>> reached{{"\"tag\":\"via-", 0},
                                                     {"\"tag\":\"proxy-dns-", 0},
                                                     {"\"tag\":\"auto\"", 0},
                                                     {"\"detour\":\"d", 0},
                                                     {"\"detour\":\"c", 0},
                                                     {"\"tag\":\"direct-2\"", 0},
                                                     {"\"detour\":\" \"", 0},
                                                     {"\"detour\":42", 0},
                                                     {"\"tag\":\"fake-dns\"", 0},
                                                     {"\"tag\":\"own-dns-2\"", 0},
                                                     {"\"predefined\"", 0},
                                                     {"\"type\":\"local\"", 0},
                                                     {"\"action\":\"reject\",\"domain\"", 0},
                                                     {"\"domain_resolver\":\"local-dns\",\"path\"", 0}};
    // Every case starts a generator of its own, so a reported seed can be run again without the
    // cases before it.
    for (int seed = 1; seed <= cases; ++seed) {
        Random r{static_cast<std::uint64_t>(seed)};
        std::vector<std::string> tags;
        // Has to come before settings(), which goes on with the same generator and needs the tags
        // collected here.
        std::string source = profile(r, tags);
        std::string input = "{\"source\":" + source + "," + settings(r, tags) + "}";

        std::string first, second;
        bool planned1 = plan(input, first);
        // A second run over a fresh copy of the input, in a fresh arena.
        std::string copy(input);
        bool planned2 = plan(copy, second);
        // Checked before the skip below, so that accepting a profile in one run and refusing it in
        // the other is also a failure.
        ASSERT_EQ(planned1, planned2) << "seed " << seed << "\ninput: " << input;
        if (!planned1) continue;
        ++planned;
        ASSERT_EQ(first, second) << "seed " << seed << ": two runs differ\ninput: " << input;
        // Adds 1 for each plan that holds the mark, however often it occurs there. The marks are
        // matched against compact output, so they must have no space after a colon.
        for (auto& [mark, count] : reached) count += first.find(mark) != std::string::npos;
        std::string found = faults(first);
        ASSERT_EQ(found, "") << "seed " << seed << "\ninput: " << input << "\nplan: " << first;
    }
    // The generator must reach the interesting part: most profiles can be planned.
    EXPECT_GT(planned, cases / 3) << "too few generated profiles were planned";
    // EXPECT reports every mark that was missed in one run. Adding or removing a draw in the
    // generator shifts all later ones, so a rare mark can drop to zero after an unrelated change
    // there.
    for (const auto& [mark, count] : reached) EXPECT_GT(count, 0) << "no plan holds " << mark;
}

}  // namespace
}  // namespace vesk::planner
