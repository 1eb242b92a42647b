// The connect command: the core started with a profile and settings from a file,
// followed until the core ends or the user interrupts, then disconnected.
#include <array>
#include <vector>

#include "core/core.h"
#include "json/decode.h"
#include "json/read.h"
#include "json/write.h"
#include "planner/plan.h"
#include "service/protocol.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/exits.h"
#include "veskctl/files.h"
#include "veskctl/follow.h"
#include "veskctl/missing_rule_sets.h"
#include "veskctl/nodes.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

// Keys of a build-config input that a connect request does not carry: the service
// fills the first five itself, and the others belong to other requests.
constexpr std::array<std::string_view, 10> leftOut{"op",    "rules", "port", "secret", "tun",
                                                   "mixed", "since", "name", "data",   "sha256"};
constexpr std::array<std::string_view, 1> sourceKey{"source"};

// Left-out nodes named one a line, at most this many.
constexpr std::size_t namedAtMost = 20;

// The connect request for the input text `input` read from `path`, and the profile
// in it, as the service will read it (the last "source"); an error says what is
// wrong with the input.
Error connectRequest(std::string_view path, std::string_view input, json::Arena& arena, std::string& request,
                     json::Value& profile) {
    json::Value root;
    if (Error e = json::read(input, arena, root)) return fail(std::string(path) + ": " + e.text);
    if (!root.isObject()) return fail(std::string(path) + ": not a JSON object");
    std::vector<json::Member> members{{"op", json::literal(service::opConnect)}};
    bool found = false;
    for (const json::Member& m : root.fields()) {
        if (json::fieldIndex(m.key, leftOut) >= 0) continue;
        if (json::fieldIndex(m.key, sourceKey) >= 0) {
            found = m.value.isObject();
            profile = m.value;
        }
        members.push_back(m);
    }
    if (!found) return fail(std::string(path) + ": no profile object under \"source\"");
    request = json::text(json::object(arena, members));
    return {};
}

void listLeftOut(const profileReview& review) {
    std::size_t shown = 0;
    for (const leftOutNode& node : review.leftOut) {
        if (shown++ == namedAtMost) {
            say("  and " + std::to_string(review.leftOut.size() - namedAtMost) + " more");
            break;
        }
        say("  " + node.name + ": " + node.reason);
    }
}

// Says which nodes the service leaves out of a plan it has made.
void sayLeftOut(const profileReview& review) {
    if (review.leftOut.empty()) return;
    std::size_t count = review.leftOut.size();
    say(std::to_string(count) + " of the profile's nodes " + (count == 1 ? "is" : "are") +
        " left out, and the core runs without " + (count == 1 ? "it" : "them") + ":");
    listLeftOut(review);
}

// Why a run ended, in words; `lines` is how many of the core's lines were shown.
std::string endedBecause(const std::string& end, std::int64_t lines) {
    if (end == core::noAnswerReason)
        return "the core did not answer on its control API within 20 seconds, so the service stopped it (no answer)";
    // Only the service's own stop ends a run that a connection still holds.
    if (end == core::stoppedReason)
        return "the service stopped the core, not this connection: the service is stopping or restarting (stopped)";
    if (end.rfind("exited ", 0) == 0) {
        std::string meaning = exitMeaning(end);
        return "the core ended by itself (" + end + (meaning.empty() ? "" : ": " + meaning) + ")" +
               (lines > 0 ? "; its last lines above may say why" : "; it printed nothing");
    }
    return "the core's run ended (" + end + ")";
}

}  // namespace

int connect(const options& o) {
    const std::string& path = o.operands[0];
    std::string input;
    std::string line;
    json::Arena arena;
    json::Value profile;
    Error e = readFile(path, service::maxRequest, input);
    if (!e) e = connectRequest(path, input, arena, line, profile);
    if (!e && !fitsRequest(line)) e = fail(path + ": too large for one request (the service reads at most 8 MiB)");
    if (e) {
        say("cannot connect with " + e.text);
        return exitUsage;
    }

    // An interrupt from here on ends in a clean disconnect.
    catchInterrupt();
    conversation c;
    if (int code = open(c, o)) return code;
    reply r;
    if (int code = ask(c, line, r)) return code;
    if (!r.ok && r.error == planner::configInvalid) {
        profileReview review = reviewProfile(profile);
        say("cannot start the core: the service cannot plan a configuration from this profile (config_invalid): " +
            (review.problem.empty()
                 ? std::string("\"source\" needs an \"outbounds\" list with at least one usable node")
                 : review.problem) +
            (review.leftOut.empty() ? "" : ":"));
        listLeftOut(review);
        return exitFailed;
    }
    if (!r.ok && r.error != core::busy && r.error != service::untrusted) {
        if (std::string missing = missingCore(c.serviceFolder); !missing.empty()) {
            say("cannot start the core: " + missing +
                ": put sing-box, the 1.14 line or newer, there (the service said: " + r.error + ")");
            return exitFailed;
        }
    }
    if (!r.ok) return refused(c, r, "start the core");
    c.holdsCore = true;
    sayLeftOut(reviewProfile(profile));

    watch w;
    w.terminal = outputIsTerminal();
    w.ownRun = true;
    w.hint = "Ctrl+C disconnects";
    statusReport now;
    if (int code = follow(c, w, true, now)) return code;
    if (now.state == core::stateStopped) {
        say(endedBecause(now.end, w.lines));
        // A core that ends at its start for want of a rule-set file says which in its last line.
        if (now.end.rfind("exited ", 0) == 0)
            for (const std::string& s : explainUnloadedRuleSets(unloadedRuleSets(w.lastLine), c.serviceFolder)) say(s);
        return exitFailed;
    }

    // Interrupted: the service stops the core and answers once it has ended.
    reply done;
    if (int code = request(c, R"({"op":"disconnect"})", done, "disconnect")) return code;
    if (int code = poll(c, w, now)) return code;
    clearStatusLine(w);
    return exitOk;
}

}  // namespace vesk::veskctl
