// The plan command, and the profile requests and plan replies that connect shares.
#include "veskctl/plan.h"

#include <array>

#include "json/decode.h"
#include "json/read.h"
#include "json/write.h"
#include "service/protocol.h"
#include "veskctl/commands.h"
#include "veskctl/exits.h"
#include "veskctl/files.h"

namespace vesk::veskctl {
namespace {

// Keys of a build-config input that a profile request does not carry: the service
// fills the first five itself, and the others belong to other requests.
constexpr std::array<std::string_view, 10> notSent{"op",    "rules", "port", "secret", "tun",
                                                   "mixed", "since", "name", "data",   "sha256"};
constexpr std::array<std::string_view, 1> sourceKey{"source"};

// Entries named one a line, at most this many.
constexpr std::size_t namedAtMost = 20;

std::size_t countAt(const json::Value& reply, std::string_view key) {
    const json::Value* n = json::find(reply, key);
    if (n == nullptr || n->kind != json::Kind::number) return 0;
    std::int64_t count = 0;
    if (json::decodeInt(*n, key, count) || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

// A dropped rule in words: "set geosite-x -> proxy".
std::string ruleInWords(const json::Value& rule) {
    return std::string(json::stringAt(rule, "kind")) + " " + std::string(json::stringAt(rule, "value")) + " -> " +
           std::string(json::stringAt(rule, "action"));
}

void list(const std::vector<planEntry>& entries, std::size_t more, void (*out)(std::string_view)) {
    std::size_t shown = 0;
    for (const planEntry& e : entries) {
        if (shown++ == namedAtMost) break;
        out("  " + e.what + ": " + e.why);
    }
    const std::size_t rest = entries.size() + more - std::min(entries.size(), namedAtMost);
    if (rest > 0) out("  and " + std::to_string(rest) + " more");
}

void printLine(std::string_view text) { print(text); }
void sayLine(std::string_view text) { say(text); }

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

Error profileRequest(std::string_view op, std::string_view path, std::string_view input, json::Arena& arena,
                     std::string& request) {
    json::Value root;
    if (Error e = json::read(input, arena, root)) return fail(std::string(path) + ": " + e.text);
    if (!root.isObject()) return fail(std::string(path) + ": not a JSON object");
    std::vector<json::Member> members{{"op", json::literal(op)}};
    bool found = false;
    for (const json::Member& m : root.fields()) {
        if (json::fieldIndex(m.key, notSent) >= 0) continue;
        // The service reads the last "source", as it reads every key.
        if (json::fieldIndex(m.key, sourceKey) >= 0) found = m.value.isObject();
        members.push_back(m);
    }
    if (!found) return fail(std::string(path) + ": no profile object under \"source\"");
    request = json::text(json::object(arena, members));
    return {};
}

int readProfileRequest(std::string_view op, const std::string& path, std::string& request) {
    std::string input;
    json::Arena arena;
    Error e = readFile(path, service::maxRequest, input);
    if (!e) e = profileRequest(op, path, input, arena, request);
    if (!e && !fitsRequest(request)) e = fail(path + ": too large for one request (the service reads at most 8 MiB)");
    if (!e) return exitOk;
    say("cannot " + std::string(op == service::opPlan ? "plan" : "connect") + " with " + e.text);
    return exitUsage;
}

planReport readPlan(const reply& r) {
    planReport plan;
    if (const json::Value* nodes = json::find(r.value, "nodes"))
        for (const json::Value& n : nodes->elements())
            if (n.isString()) plan.nodes.emplace_back(n.text());
    if (const json::Value* left = json::find(r.value, "left")) {
        for (const json::Value& l : left->elements()) {
            std::string_view tag = json::stringAt(l, "tag");
            plan.left.push_back({tag.empty() ? "an outbound without a tag" : "\"" + std::string(tag) + "\"",
                                 service::clause(json::stringAt(l, "why"))});
        }
    }
    if (const json::Value* dropped = json::find(r.value, "dropped")) {
        for (const json::Value& d : dropped->elements()) {
            const json::Value* rule = json::find(d, "rule");
            plan.dropped.push_back({rule != nullptr ? ruleInWords(*rule) : std::string("a rule"),
                                    service::clause(json::stringAt(d, "why"))});
        }
    }
    plan.leftMore = countAt(r.value, "leftMore");
    plan.droppedMore = countAt(r.value, "droppedMore");
    return plan;
}

void sayLeftOut(const planReport& plan) {
    const std::size_t count = plan.left.size() + plan.leftMore;
    if (count == 0) return;
    say(std::to_string(count) + " of the profile's nodes " + (count == 1 ? "is" : "are") +
        " left out, and the core runs without " + (count == 1 ? "it" : "them") + ":");
    list(plan.left, plan.leftMore, sayLine);
}

int plan(const options& o) {
    std::string line;
    if (int code = readProfileRequest(service::opPlan, o.operands[0], line)) return code;
    conversation c;
    if (int code = open(c, o)) return code;
    reply r;
    if (int code = request(c, line, r, "plan a run of the core")) return code;
    if (o.json) return exitOk;
    planReport p = readPlan(r);
    print("the core would run " + counted(p.nodes.size(), "node", "nodes") + ":");
    for (const std::string& node : p.nodes) print("  " + node);
    if (std::size_t n = p.left.size() + p.leftMore; n > 0) {
        print("left out, " + counted(n, "outbound", "outbounds") + ":");
        list(p.left, p.leftMore, printLine);
    }
    if (std::size_t n = p.dropped.size() + p.droppedMore; n > 0) {
        print("dropped, " + counted(n, "rule", "rules") + ":");
        list(p.dropped, p.droppedMore, printLine);
    }
    return exitOk;
}

}  // namespace vesk::veskctl
