// The connect operation: the settings the service adds, the plan, the start; and the
// plan operation, which answers what connect would run without starting anything.
#include <algorithm>

#include "json/write.h"
#include "planner/plan.h"
#include "service/server.h"
#include "sets/digest.h"
#include "sets/files.h"

namespace vesk::service {
namespace {

// The control secret: 16 random bytes as 32 lower-case hexadecimal digits.
inline constexpr std::size_t secretBytes = 16;
// The outbounds a config_invalid reason names; the rest are counted.
inline constexpr std::size_t reasonNames = 5;

// The settings a plan of `request` is made with: the request's own, its routes
// through the store's filter (`unheld`, when given, gets the positions of those the
// filter drops), and the service's: the rules folder, the control port and secret,
// TUN on and no mixed inbound.
planner::PlanSettings planSettings(server& s, const ControlRequest& request, std::int64_t port, std::string secret,
                                   std::vector<std::size_t>* unheld) {
    planner::PlanSettings settings = request.Settings;
    settings.Routes = s.sets.Usable(request.Settings.Routes, unheld);
    settings.Rules = sets::configPath(sets::joinPath(s.home, rulesFolder));
    settings.Port = port;
    settings.Secret = std::move(secret);
    settings.Tun = true;
    settings.Mixed = 0;
    return settings;
}

// The reason of a config_invalid, one sentence: why the intake failed, and which
// outbounds it had left out and why.
std::string configInvalidReason(const planner::IntakeReport& report) {
    std::string reason = report.problem.empty() ? "The service cannot plan a configuration from this profile."
                                                : report.problem;
    const std::size_t count = report.left.size() + report.leftMore;
    if (count == 0) return reason;
    if (reason.back() == '.') reason.pop_back();
    reason += "; left out: ";
    for (std::size_t i = 0; i < report.left.size() && i < reasonNames; ++i) {
        const planner::LeftOut& left = report.left[i];
        if (i > 0) reason += ", ";
        reason += left.tag.empty() ? "an outbound without a tag" : "\"" + quoted(left.tag) + "\"";
        reason += " (" + clause(left.why) + ")";
    }
    if (count > reasonNames) reason += ", and " + std::to_string(count - reasonNames) + " more";
    return reason + ".";
}

// The reason of a start that the core record refused or that failed.
std::string startReason(const Error& e) {
    if (e.text == vesk::core::busy)
        return "Another connection holds the core; only that connection can stop its run or start another.";
    if (e.text == vesk::core::closedError) return "The service is stopping and starts no core any more.";
    if (e.text == vesk::core::stoppedReason)
        return "The service stopped this start before the core ran, as it stops every run when it stops.";
    return "The service could not start the core (" + quoted(e.text) + ").";
}

json::Value ruleObject(json::Arena& arena, const planner::Rule& rule) {
    return json::object(arena, {{"kind", json::string(arena, rule.Kind)},
                                {"value", json::string(arena, rule.Value)},
                                {"action", json::string(arena, rule.Action)}});
}

}  // namespace

json::Value connect(server& s, std::uint64_t id, const ControlRequest& request, json::Arena& arena) {
    std::int64_t port = 0;
    if (Error e = freePort(port))
        return failure(arena, e.text,
                       "The service could not find a free loopback port for the core's control API (" + quoted(e.text) +
                           ").");
    unsigned char random[secretBytes];
    if (Error e = randomBytes(random, sizeof random))
        return failure(arena, e.text,
                       "The service could not draw the core's control secret from the system's random source (" +
                           quoted(e.text) + ").");
    std::string secret = sets::lowerHex(random);
    planner::PlanSettings settings = planSettings(s, request, port, secret, nullptr);

    std::string config;
    {
        json::Arena planArena;
        json::Value document;
        if (planner::Build(planArena, request.Source, settings, document)) {
            // Planned again for the reason: the report costs a walk of the profile that a
            // plan which succeeds does without.
            planner::PlanReport report;
            (void)planner::Build(planArena, request.Source, settings, document, &report);
            return failure(arena, planner::configInvalid, configInvalidReason(report.intake));
        }
        config = json::text(document, json::Html::escape);
    }
    if (Error e = s.core.start(id, std::move(config), port, std::move(secret)))
        return failure(arena, e.text, startReason(e));
    return success(arena);
}

json::Value plan(server& s, const ControlRequest& request, json::Arena& arena) {
    // The port and secret change nothing of what the plan keeps.
    std::vector<std::size_t> unheld;
    planner::PlanSettings settings = planSettings(s, request, 0, {}, &unheld);
    json::Arena planArena;
    json::Value document;
    planner::PlanReport report;
    if (planner::Build(planArena, request.Source, settings, document, &report))
        return failure(arena, planner::configInvalid, configInvalidReason(report.intake));

    std::vector<json::Value> left;
    left.reserve(report.intake.left.size());
    for (const planner::LeftOut& out : report.intake.left)
        left.push_back(
            json::object(arena, {{"tag", json::string(arena, out.tag)}, {"why", json::string(arena, out.why)}}));

    // The rules dropped, in the order of the request's list: by the store's filter
    // (positions in that list) and by the planner (positions in what the filter kept).
    const std::vector<planner::Rule>& routes = request.Settings.Routes;
    std::vector<std::size_t> passed;  // the request's position of each rule the filter kept
    passed.reserve(routes.size() - unheld.size());
    for (std::size_t i = 0, u = 0; i < routes.size(); ++i) {
        if (u < unheld.size() && unheld[u] == i) {
            ++u;
        } else {
            passed.push_back(i);
        }
    }
    struct drop {
        std::size_t index;
        std::string why;
    };
    std::vector<drop> drops;
    for (std::size_t i : unheld) {
        if (drops.size() == planner::reportedMost) break;
        drops.push_back({i, "It names a rule set that the service does not hold."});
    }
    for (const planner::DroppedRule& d : report.rules.dropped) drops.push_back({passed[d.index], d.why});
    std::stable_sort(drops.begin(), drops.end(), [](const drop& a, const drop& b) { return a.index < b.index; });
    const std::size_t droppedCount = unheld.size() + report.rules.dropped.size() + report.rules.droppedMore;
    if (drops.size() > planner::reportedMost) drops.resize(planner::reportedMost);
    std::vector<json::Value> dropped;
    dropped.reserve(drops.size());
    for (const drop& d : drops)
        dropped.push_back(
            json::object(arena, {{"rule", ruleObject(arena, routes[d.index])}, {"why", json::string(arena, d.why)}}));

    // Node names may live in the plan's arena, which goes before the reply is written.
    std::vector<json::Value> nodes;
    nodes.reserve(report.nodes.size());
    for (std::string_view name : report.nodes) nodes.push_back(json::string(arena, name));
    std::vector<json::Member> members{{"ok", json::boolean(true)},
                                      {"nodes", json::array(arena, nodes)},
                                      {"left", json::array(arena, left)},
                                      {"dropped", json::array(arena, dropped)}};
    if (report.intake.leftMore > 0)
        members.push_back({"leftMore", json::integer(arena, static_cast<std::int64_t>(report.intake.leftMore))});
    if (droppedCount > dropped.size())
        members.push_back(
            {"droppedMore", json::integer(arena, static_cast<std::int64_t>(droppedCount - dropped.size()))});
    return json::object(arena, members);
}

}  // namespace vesk::service
