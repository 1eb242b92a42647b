// The connect command: the core started with a profile and settings from a file,
// followed until the core ends or the user interrupts, then disconnected.
#include "core/core.h"
#include "planner/plan.h"
#include "service/protocol.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/exits.h"
#include "veskctl/files.h"
#include "veskctl/follow.h"
#include "veskctl/missing_rule_sets.h"
#include "veskctl/plan.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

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
    std::string planLine;
    std::string line;
    if (int code = readProfileRequest(service::opPlan, path, planLine)) return code;
    if (int code = readProfileRequest(service::opConnect, path, line)) return code;

    // An interrupt from here on ends in a clean disconnect.
    catchInterrupt();
    conversation c;
    if (int code = open(c, o)) return code;
    // First the plan, which starts nothing: a profile the service cannot plan ends
    // here, with the service's reason, and one it can tells which nodes the core will
    // run without. Its reply line is shown (--json) only when it ends the command.
    reply planned;
    if (int code = ask(c, planLine, planned, false)) return code;
    if (!planned.ok && planned.error != service::unknownOp) {
        if (c.json) print(planned.line, true);
        return refused(c, planned, "start the core");
    }
    reply r;
    if (int code = ask(c, line, r)) return code;
    if (!r.ok && r.error != core::busy && r.error != service::untrusted && r.error != planner::configInvalid) {
        if (std::string missing = missingCore(c.serviceFolder); !missing.empty()) {
            say("cannot start the core: " + missing +
                ": put sing-box, the 1.14 line or newer, there (the service said: " + r.error + ")");
            return exitFailed;
        }
    }
    if (!r.ok) return refused(c, r, "start the core");
    c.holdsCore = true;
    // An older service has no plan: it says nothing of what it leaves out.
    if (planned.ok) sayLeftOut(readPlan(planned));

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
