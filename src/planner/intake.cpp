#include "planner/intake.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "planner/names.h"
#include "planner/patterns.h"
#include "planner/plan.h"
#include "planner/text.h"

namespace vesk::planner {
namespace {

using json::Value;

// Outbound types that carry traffic to a server.
constexpr std::array<std::string_view, 12> proxyTypes{"vless",       "vmess",  "trojan", "shadowsocks",
                                                      "socks",       "http",   "hysteria", "hysteria2",
                                                      "tuic",        "ssh",    "anytls", "shadowtls"};
// Names the planner gives its own outbounds, servers and inbounds.
constexpr std::array<std::string_view, 10> reservedNames{"proxy",     "auto",      "direct",   "block",  "dns",
                                                         "local-dns", "proxy-dns", "fake-dns", "tun-in", "mixed-in"};
// Detour links followed from a proxy before a further detour fails the plan.
constexpr int maxDetourDepth = 8;

bool isProxyType(std::string_view type) {
    return std::find(proxyTypes.begin(), proxyTypes.end(), type) != proxyTypes.end();
}

bool isReserved(std::string_view name) {
    return std::find(reservedNames.begin(), reservedNames.end(), name) != reservedNames.end();
}

bool blank(std::string_view text) { return trim(text).empty(); }

// Hands out names that are unique, not reserved and never look like a country group.
struct NamePicker {
    json::Arena& arena;
    std::unordered_set<std::string_view> used;
    // Per base, the counter from which the next search may start: every candidate
    // below it has been found taken, and taken names stay taken.
    std::unordered_map<std::string_view, long> nextCounter;

    std::string_view pick(std::string_view tag) {
        std::string_view base = blank(tag) ? std::string_view("node") : tag;
        auto acceptable = [&](std::string_view candidate) {
            return !used.contains(candidate) && !isReserved(candidate) && !isCountryGroup(candidate);
        };
        std::string_view name = base;
        if (!acceptable(base)) {
            long& counter = nextCounter.try_emplace(base, 2).first->second;
            std::string candidate;
            for (;; ++counter) {
                candidate.assign(base);
                candidate += '-';
                candidate += std::to_string(counter);
                if (acceptable(candidate)) break;
            }
            ++counter;
            name = arena.copy(candidate);
        }
        used.insert(name);
        return name;
    }
};

// A copy of an outbound under its new name, its detour following the renames.
Value rewrite(json::Arena& arena, const Value& outbound, std::string_view name,
              const std::unordered_map<std::string_view, std::string_view>& renames) {
    std::string_view detour = stringAt(outbound, "detour");
    auto renamed = detour.empty() ? renames.end() : renames.find(detour);
    auto members = outbound.fields();
    auto* at = arena.allocateArray<json::Member>(members.size() + 2);
    std::size_t count = 0;
    for (const json::Member& m : members) {
        if (m.key == "tag" || (renamed != renames.end() && m.key == "detour")) continue;
        at[count++] = m;
    }
    at[count++] = json::Member{"tag", json::literal(name)};
    if (renamed != renames.end()) at[count++] = json::Member{"detour", json::literal(renamed->second)};
    return json::object(arena, std::span<const json::Member>(at, count));
}

}  // namespace

bool namesAFile(const Value& value) {
    std::vector<const Value*> pending{&value};
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        for (const json::Member& m : v->fields()) {
            // Only ASCII letters lower-case onto "_path", so an ASCII test of the
            // tail is exact.
            std::string_view key = m.key;
            if (key.size() >= 5) {
                std::string tail(key.substr(key.size() - 5));
                std::transform(tail.begin(), tail.end(), tail.begin(),
                               [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
                if (tail == "_path") return true;
            }
            pending.push_back(&m.value);
        }
        for (const Value& item : v->elements()) pending.push_back(&item);
    }
    return false;
}

Error takeIn(json::Arena& arena, const Value& profile, std::string_view selected, Intake& out) {
    const Error invalid = fail(std::string(configInvalid));
    const Value* outbounds = json::find(profile, "outbounds");
    if (outbounds == nullptr || !outbounds->isArray()) return invalid;

    // Filter, classify and index.
    std::vector<const Value*> proxies;
    std::unordered_map<std::string_view, const Value*> byTag;
    for (const Value& outbound : outbounds->elements()) {
        if (!outbound.isObject() || namesAFile(outbound)) continue;
        if (isProxyType(stringAt(outbound, "type"))) proxies.push_back(&outbound);
        std::string_view tag = stringAt(outbound, "tag");
        if (!blank(tag)) byTag[tag] = &outbound;
    }
    if (proxies.empty()) return invalid;

    // Follow every proxy's detour chain; all walks share the targets found so far.
    std::unordered_map<std::string_view, const Value*> targets;
    std::vector<std::string_view> discovery;
    for (const Value* proxy : proxies) {
        const Value* at = proxy;
        for (int depth = 0;; ++depth) {
            std::string_view detour = stringAt(*at, "detour");
            if (blank(detour)) break;
            if (depth > maxDetourDepth) return invalid;
            if (targets.contains(detour)) break;
            auto found = byTag.find(detour);
            if (found == byTag.end()) return invalid;
            std::string_view type = stringAt(*found->second, "type");
            if (!isProxyType(type) && type != directTag) return invalid;
            targets.emplace(detour, found->second);
            discovery.push_back(detour);
            at = found->second;
        }
    }

    std::vector<const Value*> nodes;
    for (const Value* proxy : proxies) {
        if (!targets.contains(stringAt(*proxy, "tag"))) nodes.push_back(proxy);
    }
    if (nodes.empty()) return invalid;

    // Names: every node first, then every detour target.
    NamePicker picker{arena, {}, {}};
    std::unordered_map<std::string_view, std::string_view> renames;
    out.nodeNames.clear();
    out.nodeNames.reserve(nodes.size());
    for (const Value* node : nodes) {
        std::string_view tag = stringAt(*node, "tag");
        std::string_view name = picker.pick(tag);
        out.nodeNames.push_back(name);
        if (!blank(tag)) renames[tag] = name;
    }
    std::vector<std::string_view> detourNames;
    detourNames.reserve(discovery.size());
    for (std::string_view tag : discovery) {
        std::string_view name = picker.pick(tag);
        detourNames.push_back(name);
        renames[tag] = name;
    }

    const bool grouped = nodes.size() >= 2;
    std::string_view choice = out.nodeNames.front();
    for (std::string_view name : out.nodeNames) {
        if (name == selected) {
            choice = name;
            break;
        }
    }
    if (grouped && selected == autoTag) choice = autoTag;

    std::vector<std::string_view> members;
    if (grouped) members.push_back(autoTag);
    members.insert(members.end(), out.nodeNames.begin(), out.nodeNames.end());
    out.selector = json::object(arena, {{"type", json::literal("selector")},
                                        {"tag", json::literal(proxyTag)},
                                        {"outbounds", json::stringArray(arena, members)},
                                        {"default", json::literal(choice)}});
    out.urlTest.reset();
    if (grouped) {
        out.urlTest = json::object(arena, {{"type", json::literal("urltest")},
                                           {"tag", json::literal(autoTag)},
                                           {"outbounds", json::stringArray(arena, out.nodeNames)},
                                           {"url", json::literal(probeUrl)},
                                           {"interval", json::literal(probeInterval)},
                                           {"tolerance", json::integer(arena, probeTolerance)}});
    }

    out.nodes.clear();
    out.nodes.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        out.nodes.push_back(rewrite(arena, *nodes[i], out.nodeNames[i], renames));
    }
    out.detours.clear();
    out.detours.reserve(discovery.size());
    for (std::size_t i = 0; i < discovery.size(); ++i) {
        out.detours.push_back(rewrite(arena, *targets.at(discovery[i]), detourNames[i], renames));
    }
    return {};
}

std::vector<Value> Refusals(json::Arena& arena, const Value& profile) {
    std::vector<Value> result;
    const Value* route = json::find(profile, "route");
    if (route == nullptr || !route->isObject()) return result;
    const Value* rules = json::find(*route, "rules");
    if (rules == nullptr || !rules->isArray()) return result;
    for (const Value& rule : rules->elements()) {
        if (!rule.isObject() || stringAt(rule, "action") != "reject") continue;
        bool onlyKnownKeys = std::all_of(rule.fields().begin(), rule.fields().end(), [](const json::Member& m) {
            return m.key == "action" || m.key == "domain" || m.key == "domain_suffix";
        });
        if (!onlyKnownKeys) continue;
        std::vector<json::Member> members;
        for (std::string_view key : {std::string_view("domain"), std::string_view("domain_suffix")}) {
            const Value* list = json::find(rule, key);
            if (list == nullptr) continue;
            std::vector<std::string_view> names;
            for (const Value& item : list->elements()) {
                if (!item.isString()) continue;
                std::string_view name = trim(item.text());
                if (!name.empty()) names.push_back(name);
            }
            if (!names.empty()) members.push_back({key, json::stringArray(arena, names)});
        }
        if (members.empty()) continue;
        members.push_back({"action", json::literal("reject")});
        result.push_back(json::object(arena, members));
    }
    return result;
}

}  // namespace vesk::planner
