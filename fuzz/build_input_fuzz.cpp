// Typed decoding of a build-config input. Decoding fails only with a decoder error;
// when it succeeds, the record written back as canonical JSON decodes to the same
// record, so every field keeps what it took in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "build_config.h"
#include "check.h"
#include "json/read.h"
#include "json/write.h"
#include "planner/settings.h"

using namespace vesk;
using json::Member;
using json::Value;

namespace {

// The input bytes become a value tree and then a first record; encode turns that record into a new
// tree, json::write makes text of it, and reading and decoding the text gives the second record
// that same compares with the first. Bytes that don't read end the run early, and a tree that
// doesn't decode is only checked for a repeatable error. One arena serves both reads and the
// encoded tree, so it has to outlive them all. The fields are listed by hand in encode and in
// same, so a new setting needs an entry in both to be covered.
Value texts(json::Arena& arena, const std::vector<std::string>& list) { return json::stringArray(arena, list); }

// Keeps the list's order, which matters because the records are later compared position by
// position.
template <class Record, class Encode>
Value records(json::Arena& arena, const std::vector<Record>& list, Encode&& encode) {
    std::vector<Value> items;
    for (const Record& r : list) items.push_back(encode(r));
    return json::array(arena, items);
}

// The record as JSON with every key spelt exactly.
Value encode(json::Arena& arena, const planner::BuildInput& in) {
    const planner::PlanSettings& s = in.Settings;
    std::vector<Member> countries;
    for (const auto& [code, names] : s.Countries) countries.push_back({code, texts(arena, names)});
    auto string = [&](const std::string& text) { return json::string(arena, text); };
    auto rule = [&](const planner::Rule& r) {
        return json::object(arena,
                            {{"kind", string(r.Kind)}, {"value", string(r.Value)}, {"action", string(r.Action)}});
    };
    auto host = [&](const planner::Host& h) {
        return json::object(arena, {{"name", string(h.Name)}, {"address", string(h.Address)}});
    };
    auto server = [&](const planner::NameServer& n) {
        return json::object(arena, {{"domain", string(n.Domain)}, {"server", string(n.Server)}});
    };
    std::vector<Member> members{{"source", in.Source},
                                {"selected", string(s.Selected)},
                                {"rules", string(s.Rules)},
                                {"port", json::integer(arena, s.Port)},
                                {"secret", string(s.Secret)},
                                {"tun", json::boolean(s.Tun)},
                                {"mode", string(s.Mode)},
                                {"bypass", texts(arena, s.Bypass)},
                                {"direct", texts(arena, s.Direct)},
                                {"proxied", texts(arena, s.Proxied)},
                                {"routes", records(arena, s.Routes, rule)},
                                {"blockAds", json::boolean(s.BlockAds)},
                                {"remoteDns", string(s.Remote)},
                                {"directDns", string(s.Domestic)},
                                {"ipv6", json::boolean(s.IPv6)},
                                {"mixed", json::integer(arena, s.Mixed)},
                                {"hosts", records(arena, s.Hosts, host)},
                                {"nameServers", records(arena, s.Servers, server)},
                                {"region", string(s.Region)},
                                {"fakeIp", json::boolean(s.FakeIP)},
                                {"unmatchedDirect", json::boolean(s.Unmatched)},
                                {"countries", json::object(arena, countries)}};
    return json::object(arena, members);
}

bool same(const planner::BuildInput& a, const planner::BuildInput& b) {
    const planner::PlanSettings &x = a.Settings, &y = b.Settings;
    // With both ends given, std::equal returns false for lists of different length instead of
    // reading past the shorter one. Order counts too: hosts a, b are not the same as b, a.
    auto sameHosts = std::equal(x.Hosts.begin(), x.Hosts.end(), y.Hosts.begin(), y.Hosts.end(),
                                [](const planner::Host& p, const planner::Host& q) {
                                    return p.Name == q.Name && p.Address == q.Address;
                                });
    auto sameServers = std::equal(x.Servers.begin(), x.Servers.end(), y.Servers.begin(), y.Servers.end(),
                                  [](const planner::NameServer& p, const planner::NameServer& q) {
                                      return p.Domain == q.Domain && p.Server == q.Server;
                                  });
    return json::equal(a.Source, b.Source) && x.Selected == y.Selected && x.Rules == y.Rules && x.Port == y.Port &&
           x.Secret == y.Secret && x.Tun == y.Tun && x.Mode == y.Mode && x.Bypass == y.Bypass && x.Direct == y.Direct &&
           x.Proxied == y.Proxied && x.Routes == y.Routes && x.BlockAds == y.BlockAds && x.Remote == y.Remote &&
           x.Domestic == y.Domestic && x.IPv6 == y.IPv6 && x.Mixed == y.Mixed && sameHosts && x.Region == y.Region &&
           sameServers && x.Unmatched == y.Unmatched && x.FakeIP == y.FakeIP && x.Countries == y.Countries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same cut that planning makes, so a longer input is judged by its first 8 MiB alone.
    std::string_view input(reinterpret_cast<const char*>(data), std::min(size, inputLimit));
    json::Arena arena;
    Value root;
    if (json::read(input, arena, root)) return 0;
    planner::BuildInput first;
    if (Error e = planner::decodeBuildInput(root, first)) {
        fuzz::check(e.text.starts_with("json: "), "a decoding error names the decoder");
        // A fresh record, so that nothing the failed attempt left in the first can influence the
        // second.
        planner::BuildInput again;
        fuzz::check(planner::decodeBuildInput(root, again).text == e.text, "decoding fails the same way twice");
        return 0;
    }
    // A missing profile is a null Source, which encode writes as null and which has to come back
    // as null.
    fuzz::check(first.Source.isNull() || first.Source.isObject(), "the profile is an object or missing");

    // Declared before the values read from it, because they may borrow its bytes.
    std::string text;
    json::write(encode(arena, first), text);
    Value written;
    fuzz::check(!json::read(text, arena, written), "the encoded record reads");
    planner::BuildInput second;
    fuzz::check(!planner::decodeBuildInput(written, second), "the encoded record decodes");
    fuzz::check(same(first, second), "the encoded record decodes to the same record");
    return 0;
}
