/*
 * Fills the planner's settings records from JSON values. Each decoder lists its keys in a fixed
 * array and gives json::decodeFields a callback, which picks the target member by the key's
 * position in that array and returns the Error of the one decode call it makes. decodeBuildInput
 * handles a whole input and passes the three smaller decoders to json::decodeList for the elements
 * of its lists.
 */
#include "planner/settings.h"

#include <array>

#include "json/decode.h"

namespace vesk::planner {

using json::Value;

Error decodeRule(const Value& v, std::string_view path, Rule& out) {
    // A key's position here is the index the switch below tests, so the two must change together:
    // "value" is at 1 and fills Value.
    static constexpr std::array<std::string_view, 3> fields{"kind", "value", "action"};
    return json::decodeFields(v, path, fields, "an object", [&](int index, const Value& m, std::string_view at) {
        switch (index) {
            case 0: return json::decodeString(m, at, out.Kind);
            case 1: return json::decodeString(m, at, out.Value);
            // Takes index 2, "action"; a fourth key without its own case would also land in
            // Action.
            default: return json::decodeString(m, at, out.Action);
        }
    });
}

Error decodeHost(const Value& v, std::string_view path, Host& out) {
    static constexpr std::array<std::string_view, 2> fields{"name", "address"};
    return json::decodeFields(v, path, fields, "an object", [&](int index, const Value& m, std::string_view at) {
        // Index 0 is "name"; any other index writes Address, so a further key needs a switch here.
        return json::decodeString(m, at, index == 0 ? out.Name : out.Address);
    });
}

Error decodeNameServer(const Value& v, std::string_view path, NameServer& out) {
    static constexpr std::array<std::string_view, 2> fields{"domain", "server"};
    return json::decodeFields(v, path, fields, "an object", [&](int index, const Value& m, std::string_view at) {
        return json::decodeString(m, at, index == 0 ? out.Domain : out.Server);
    });
}

Error decodeBuildInput(const Value& v, BuildInput& out) {
    // The order fixes the case numbers below: "routes" is the eleventh name, so index 10 fills
    // Routes. A name inserted in the middle shifts every later case; one added at the end needs a
    // larger array size and its own case.
    static constexpr std::array<std::string_view, 22> fields{
        "source", "selected",    "rules",  "port",     "secret",          "tun",       "mode", "bypass",
        "direct", "proxied",     "routes", "blockAds", "remoteDns",       "directDns", "ipv6", "mixed",
        "hosts",  "nameServers", "region", "fakeIp",   "unmatchedDirect", "countries"};
    PlanSettings& s = out.Settings;
    return json::decodeFields(v, "", fields, "an object", [&](int index, const Value& m, std::string_view at) -> Error {
        switch (index) {
            case 0: return json::decodeObject(m, at, out.Source);
            case 1: return json::decodeString(m, at, s.Selected);
            case 2: return json::decodeString(m, at, s.Rules);
            case 3: return json::decodeInt(m, at, s.Port);
            case 4: return json::decodeString(m, at, s.Secret);
            case 5: return json::decodeBool(m, at, s.Tun);
            case 6: return json::decodeString(m, at, s.Mode);
            case 7: return json::decodeStrings(m, at, s.Bypass);
            case 8: return json::decodeStrings(m, at, s.Direct);
            case 9: return json::decodeStrings(m, at, s.Proxied);
            case 10: return json::decodeList(m, at, s.Routes, decodeRule);
            case 11: return json::decodeBool(m, at, s.BlockAds);
            case 12: return json::decodeString(m, at, s.Remote);
            // From here some members are named differently from their keys: "remoteDns" fills
            // Remote, "directDns" Domestic, "nameServers" Servers and "unmatchedDirect" Unmatched.
            case 13: return json::decodeString(m, at, s.Domestic);
            case 14: return json::decodeBool(m, at, s.IPv6);
            case 15: return json::decodeInt(m, at, s.Mixed);
            case 16: return json::decodeList(m, at, s.Hosts, decodeHost);
            case 17: return json::decodeList(m, at, s.Servers, decodeNameServer);
            case 18: return json::decodeString(m, at, s.Region);
            case 19: return json::decodeBool(m, at, s.FakeIP);
            case 20: return json::decodeBool(m, at, s.Unmatched);
            // Index 21, "countries": a map from a text to a list of texts, hence its own decoder.
            default: return json::decodeStringLists(m, at, s.Countries);
        }
    });
}

}  // namespace vesk::planner
