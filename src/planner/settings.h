#pragma once
// The planner's settings record and the list elements of the settings.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "json/value.h"

namespace vesk::planner {

// One user rule: what it matches ("domain", "suffix", "keyword", "cidr", "program",
// "port", "set"), the value to match, and where matching traffic goes.
struct Rule {
    std::string Kind;
    std::string Value;
    std::string Action;

    bool operator==(const Rule&) const = default;
};

// A static host answer.
struct Host {
    std::string Name;
    std::string Address;
};

// A name server for one domain.
struct NameServer {
    std::string Domain;
    std::string Server;
};

// The user's settings beside the profile; `Build` takes it by value.
struct PlanSettings {
    std::string Selected;
    std::string Rules;  // rule-set folder, forward slashes, no trailing slash
    std::int64_t Port = 0;
    std::string Secret;
    bool Tun = false;
    std::string Mode;
    std::vector<std::string> Bypass;
    std::vector<std::string> Direct;
    std::vector<std::string> Proxied;
    std::vector<Rule> Routes;
    bool BlockAds = false;
    std::string Remote;
    std::string Domestic;
    bool IPv6 = false;
    std::int64_t Mixed = 0;
    std::vector<Host> Hosts;
    std::string Region;
    std::vector<NameServer> Servers;
    bool Unmatched = false;
    bool FakeIP = false;
    std::map<std::string, std::vector<std::string>> Countries;
};

// The build-config input: every settings key plus the profile under "source".
struct BuildInput {
    json::Value Source;  // the profile; null when missing
    PlanSettings Settings;
};

// Decoders of the list elements, shared by every input record that holds them.
Error decodeRule(const json::Value& v, std::string_view path, Rule& out);
Error decodeHost(const json::Value& v, std::string_view path, Host& out);
Error decodeNameServer(const json::Value& v, std::string_view path, NameServer& out);

// Decodes a build-config input object (or null) into `out`.
Error decodeBuildInput(const json::Value& v, BuildInput& out);

}  // namespace vesk::planner
