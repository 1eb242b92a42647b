#include "planner/intake.h"

#include <algorithm>
#include <array>
#include <cstdint>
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
constexpr std::array<std::string_view, 12> proxyTypes{"vless", "vmess", "trojan",   "shadowsocks",
                                                      "socks", "http",  "hysteria", "hysteria2",
                                                      "tuic",  "ssh",   "anytls",   "shadowtls"};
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

// What the intake reads of one kept outbound: its "type", "tag" and "detour", each
// empty unless the last member of that key is a JSON string.
struct Kept {
    const Value* outbound;
    std::string_view type;
    std::string_view tag;
    std::string_view detour;
};

Kept readKept(const Value& outbound) {
    Kept k{&outbound, {}, {}, {}};
    bool type = false, tag = false, detour = false;
    auto members = outbound.fields();
    for (auto m = members.rbegin(); m != members.rend() && !(type && tag && detour); ++m) {
        auto take = [&](bool& seen, std::string_view& into) {
            if (seen) return;
            seen = true;
            if (m->value.isString()) into = m->value.text();
        };
        if (m->key == "type") {
            take(type, k.type);
        } else if (m->key == "tag") {
            take(tag, k.tag);
        } else if (m->key == "detour") {
            take(detour, k.detour);
        }
    }
    return k;
}

// Only ASCII letters lower-case onto "_path", so an ASCII test of the last five
// bytes is exact.
bool endsInPath(std::string_view key) {
    if (key.size() < 5) return false;
    const char* t = key.data() + key.size() - 5;
    return t[0] == '_' && (t[1] | 0x20) == 'p' && (t[2] | 0x20) == 'a' && (t[3] | 0x20) == 't' && (t[4] | 0x20) == 'h';
}

// A value under a "_path" key names a file when it is a string or an array that
// holds one; a boolean such as "tcp_multi_path", a number or null names none.
bool fileValue(const Value& value) {
    if (value.isString()) return true;
    for (const Value& item : value.elements()) {
        if (item.isString()) return true;
    }
    return false;
}

// namesAFile with the caller's work list, so that a run over many outbounds
// allocates it once.
bool namesAFile(const Value& value, std::vector<const Value*>& pending) {
    pending.clear();
    pending.push_back(&value);
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        for (const json::Member& m : v->fields()) {
            if (endsInPath(m.key) && fileValue(m.value)) return true;
            if (m.value.size > 0 && (m.value.isObject() || m.value.isArray())) pending.push_back(&m.value);
        }
        for (const Value& item : v->elements()) {
            if (item.size > 0 && (item.isObject() || item.isArray())) pending.push_back(&item);
        }
    }
    return false;
}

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
            return !isReserved(candidate) && !isCountryGroup(candidate) && !used.contains(candidate);
        };
        // The common case, a fresh name, costs one lookup.
        if (!isReserved(base) && !isCountryGroup(base) && used.insert(base).second) return base;
        long& counter = nextCounter.try_emplace(base, 2).first->second;
        std::string candidate;
        for (;; ++counter) {
            candidate.assign(base);
            candidate += '-';
            candidate += std::to_string(counter);
            if (acceptable(candidate)) break;
        }
        ++counter;
        std::string_view name = arena.copy(candidate);
        used.insert(name);
        return name;
    }
};

// A copy of an outbound under its new name, its detour following the renames. The
// copy shares every member's value with the profile; only the member list is new.
Value rewrite(json::Arena& arena, const Kept& kept, std::string_view name,
              const std::unordered_map<std::string_view, std::string_view>& renames) {
    auto renamed = kept.detour.empty() ? renames.end() : renames.find(kept.detour);
    const bool redirect = renamed != renames.end();
    auto dropped = [&](const json::Member& m) { return m.key == "tag" || (redirect && m.key == "detour"); };
    auto members = kept.outbound->fields();
    std::size_t count = 1 + (redirect ? 1 : 0);
    for (const json::Member& m : members) count += dropped(m) ? 0 : 1;
    auto* at = arena.allocateArray<json::Member>(count);
    std::size_t filled = 0;
    for (const json::Member& m : members) {
        if (!dropped(m)) at[filled++] = m;
    }
    at[filled++] = json::Member{"tag", json::literal(name)};
    if (redirect) at[filled++] = json::Member{"detour", json::literal(renamed->second)};
    Value copy;
    copy.kind = json::Kind::object;
    copy.size = static_cast<std::uint32_t>(count);
    copy.data.members = at;
    return copy;
}

// A tag as a reason quotes it: at most 64 bytes of it.
std::string quotedTag(std::string_view tag) {
    constexpr std::size_t most = 64;
    if (tag.size() <= most) return "\"" + std::string(tag) + "\"";
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(tag[end]) & 0xC0) == 0x80) --end;
    return "\"" + std::string(tag.substr(0, end)) + "...\"";
}

// Outbound types of the core's format whose work the plan does with outbounds and rules
// of its own: the profile's groups and built-in outbounds are no nodes, and a report
// does not name them.
constexpr std::array<std::string_view, 5> replacedTypes{"selector", "urltest", "direct", "block", "dns"};

bool isReplaced(std::string_view type) {
    return std::find(replacedTypes.begin(), replacedTypes.end(), type) != replacedTypes.end();
}

void leaveOut(IntakeReport& report, std::string_view tag, std::string why) {
    if (report.left.size() < reportedMost) {
        report.left.push_back({tag, std::move(why)});
    } else {
        ++report.leftMore;
    }
}

// Fills `report` with the outbounds of `outbounds` that the plan does not run, but for
// those of the replaced types. With `walked` (the detour walk is done and `targets`
// holds its targets) proxies are judged too; without it, only what the filter and the
// types leave out.
void reportLeft(const Value& outbounds, const std::unordered_map<std::string_view, const Kept*>& targets, bool walked,
                IntakeReport& report) {
    std::unordered_set<const Value*> reached;
    for (const auto& [tag, target] : targets) reached.insert(target->outbound);
    std::vector<const Value*> pending;
    for (const Value& outbound : outbounds.elements()) {
        if (!outbound.isObject()) {
            leaveOut(report, {}, "It is not a JSON object.");
            continue;
        }
        Kept k = readKept(outbound);
        if (isReplaced(k.type) || reached.contains(&outbound)) continue;
        if (namesAFile(outbound, pending)) {
            leaveOut(report, k.tag,
                     "It names a file on this machine (a key ending in \"_path\"), which the core is never given.");
        } else if (k.type.empty()) {
            leaveOut(report, k.tag, "It has no \"type\".");
        } else if (!isProxyType(k.type)) {
            leaveOut(report, k.tag, "Its type " + quotedTag(k.type) + " is not one the service runs.");
        } else if (walked && targets.contains(k.tag)) {
            leaveOut(report, k.tag,
                     "Its tag is a detour's, and the detours of that tag reach a later outbound of the same tag.");
        }
    }
}

}  // namespace

bool namesAFile(const Value& value) {
    std::vector<const Value*> pending;
    return namesAFile(value, pending);
}

Error takeIn(json::Arena& arena, const Value& profile, std::string_view selected, Intake& out, IntakeReport* report) {
    const Value* outbounds = json::find(profile, "outbounds");
    std::unordered_map<std::string_view, const Kept*> targets;
    // Fails the plan with `problem` in the report.
    auto refuse = [&](std::string problem) {
        if (report != nullptr) {
            if (outbounds != nullptr && outbounds->isArray()) reportLeft(*outbounds, targets, false, *report);
            report->problem = std::move(problem);
        }
        return fail(std::string(configInvalid));
    };
    if (outbounds == nullptr || !outbounds->isArray()) return refuse("The profile has no \"outbounds\" list.");

    // Filter and classify.
    std::vector<Kept> kept;
    kept.reserve(outbounds->size);
    std::vector<const Kept*> proxies;
    proxies.reserve(outbounds->size);
    std::vector<const Value*> pending;
    bool detours = false;
    for (const Value& outbound : outbounds->elements()) {
        if (!outbound.isObject() || namesAFile(outbound, pending)) continue;
        kept.push_back(readKept(outbound));
        detours = detours || !kept.back().detour.empty();
    }
    for (const Kept& k : kept) {
        if (isProxyType(k.type)) proxies.push_back(&k);
    }
    if (proxies.empty())
        return refuse(outbounds->size == 0 ? "The profile's \"outbounds\" list is empty."
                                           : "The profile has no node of a type the service runs.");

    // Follow every proxy's detour chain; all walks share the targets found so far.
    // The tag index holds only the tags that some outbound names as its detour,
    // the only ones ever looked up.
    std::vector<std::string_view> discovery;
    if (detours) {
        std::unordered_map<std::string_view, const Kept*> byTag;
        for (const Kept& k : kept) {
            if (!blank(k.detour)) byTag.try_emplace(k.detour, nullptr);
        }
        for (const Kept& k : kept) {
            auto named = byTag.find(k.tag);
            if (named != byTag.end()) named->second = &k;  // a later outbound with the same tag replaces
        }
        for (const Kept* proxy : proxies) {
            const Kept* at = proxy;
            for (int depth = 0;; ++depth) {
                std::string_view detour = at->detour;
                if (blank(detour)) break;
                if (depth > maxDetourDepth)
                    return refuse("The detour chain of " + quotedTag(proxy->tag) + " is longer than " +
                                  std::to_string(maxDetourDepth + 1) + " links.");
                if (targets.contains(detour)) break;
                const Kept* found = byTag.at(detour);
                if (found == nullptr)
                    return refuse("The detour " + quotedTag(detour) + " of " + quotedTag(at->tag) +
                                  " names no outbound of the profile that the service keeps.");
                if (!isProxyType(found->type) && found->type != directTag)
                    return refuse("The detour " + quotedTag(detour) + " of " + quotedTag(at->tag) +
                                  " names an outbound of type " + quotedTag(found->type) +
                                  ", which cannot carry a node's traffic.");
                targets.emplace(detour, found);
                discovery.push_back(detour);
                at = found;
            }
        }
    }

    std::vector<const Kept*> nodes;
    nodes.reserve(proxies.size());
    for (const Kept* proxy : proxies) {
        if (targets.empty() || !targets.contains(proxy->tag)) nodes.push_back(proxy);
    }
    if (nodes.empty()) return refuse("Every node of the profile is another node's detour, so none is left to choose.");

    // Names: every node first, then every detour target. Only detours are looked
    // up in the renames, and no node bears a detour tag, so only the detour
    // targets' names are kept there.
    NamePicker picker{arena, {}, {}};
    picker.used.reserve(nodes.size() + discovery.size());
    out.nodeNames.clear();
    out.nodeNames.reserve(nodes.size());
    for (const Kept* node : nodes) out.nodeNames.push_back(picker.pick(node->tag));
    std::unordered_map<std::string_view, std::string_view> renames;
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
    members.reserve(out.nodeNames.size() + 1);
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
    if (report != nullptr) reportLeft(*outbounds, targets, true, *report);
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
