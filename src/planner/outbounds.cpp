#include "planner/outbounds.h"

#include <array>
#include <cstdint>
#include <optional>

#include "planner/names.h"

namespace vesk::planner {
namespace {

using json::Value;

// The strategies of the dial field "domain_strategy" that the core refuses at start
// (deprecated in 1.12, refused from 1.14); "" and "as_is" mean none and pass.
constexpr std::array<std::string_view, 4> legacyStrategies{"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

// TLS "ech" fields that stopped working in 1.12 and are refused from 1.13 when true.
constexpr std::array<std::string_view, 2> legacyEchFields{"pq_signature_schemes_enabled",
                                                          "dynamic_record_sizing_disabled"};

bool isLegacyStrategy(const Value* value) {
    if (value == nullptr || !value->isString()) return false;
    for (std::string_view s : legacyStrategies) {
        if (value->text() == s) return true;
    }
    return false;
}

bool isTrue(const Value* value) { return value != nullptr && value->kind == json::Kind::boolean && value->flag; }

// A copy of `object` without any member under `key`.
Value without(json::Arena& arena, const Value& object, std::string_view key) {
    auto members = object.fields();
    auto* at = arena.allocateArray<json::Member>(members.size());
    std::size_t count = 0;
    for (const json::Member& m : members) {
        if (m.key != key) at[count++] = m;
    }
    Value v;
    v.kind = json::Kind::object;
    v.size = static_cast<std::uint32_t>(count);
    v.data.members = at;
    return v;
}

// The server a resolver names: its text, or its object's "server" text; empty when
// it names none.
std::string_view resolverServer(const Value& resolver) {
    if (resolver.isString()) return resolver.text();
    if (resolver.isObject()) return json::stringAt(resolver, "server");
    return {};
}

// The resolver pointed at "local-dns" when it names a server the plan lacks; none
// when it stays as written.
std::optional<Value> repointed(json::Arena& arena, const Value& resolver,
                               const std::unordered_set<std::string_view>& servers) {
    std::string_view server = resolverServer(resolver);
    if (server.empty() || servers.contains(server)) return std::nullopt;
    if (resolver.isString()) return json::literal(localDnsTag);
    return json::with(arena, resolver, "server", json::literal(localDnsTag));
}

// The resolver that carries a legacy strategy, following the core's own reading of
// the two fields: the resolver's server, or the default resolver when it names none;
// the resolver's own strategy first.
Value withStrategy(json::Arena& arena, const Value* resolver, const Value& strategy) {
    if (resolver != nullptr && resolver->isObject()) {
        Value merged = *resolver;
        if (json::stringAt(merged, "server").empty()) {
            merged = json::with(arena, merged, "server", json::literal(localDnsTag));
        }
        std::string_view own = json::stringAt(merged, "strategy");
        if (own.empty() || own == "as_is") merged = json::with(arena, merged, "strategy", strategy);
        return merged;
    }
    std::string_view server = resolver != nullptr ? resolverServer(*resolver) : std::string_view();
    return json::object(arena,
                        {{"server", json::literal(server.empty() ? localDnsTag : server)}, {"strategy", strategy}});
}

// `tls` without the legacy ECH fields; none when it has none.
std::optional<Value> withoutLegacyEch(json::Arena& arena, const Value& tls) {
    const Value* ech = json::find(tls, "ech");
    if (ech == nullptr || !ech->isObject()) return std::nullopt;
    Value fitted = *ech;
    bool changed = false;
    for (std::string_view field : legacyEchFields) {
        if (!isTrue(json::find(fitted, field))) continue;
        fitted = without(arena, fitted, field);
        changed = true;
    }
    if (!changed) return std::nullopt;
    return json::with(arena, tls, "ech", fitted);
}

}  // namespace

Value fitOutbound(json::Arena& arena, const Value& outbound, const std::unordered_set<std::string_view>& servers) {
    Value fitted = outbound;

    const Value* resolver = json::find(outbound, "domain_resolver");
    std::optional<Value> pointed;
    if (resolver != nullptr) pointed = repointed(arena, *resolver, servers);
    if (pointed) resolver = &*pointed;
    const Value* strategy = json::find(outbound, "domain_strategy");
    if (isLegacyStrategy(strategy)) {
        fitted = json::with(arena, without(arena, fitted, "domain_strategy"), "domain_resolver",
                            withStrategy(arena, resolver, *strategy));
    } else if (pointed) {
        fitted = json::with(arena, fitted, "domain_resolver", *pointed);
    }

    const Value* tls = json::find(outbound, "tls");
    if (tls != nullptr && tls->isObject()) {
        if (std::optional<Value> fittedTls = withoutLegacyEch(arena, *tls)) {
            fitted = json::with(arena, fitted, "tls", *fittedTls);
        }
    }
    return fitted;
}

}  // namespace vesk::planner
