// The connect command: the core started with a profile and settings from a file,
// followed until the core ends or the user interrupts, then disconnected.
#include <array>
#include <vector>

#include "core/core.h"
#include "json/decode.h"
#include "json/read.h"
#include "json/write.h"
#include "service/protocol.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/files.h"
#include "veskctl/follow.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

// Keys of a build-config input that a connect request does not carry: the service
// fills the first five itself, and the others belong to other requests.
constexpr std::array<std::string_view, 10> leftOut{"op",    "rules", "port", "secret", "tun",
                                                   "mixed", "since", "name", "data",   "sha256"};
constexpr std::array<std::string_view, 1> sourceKey{"source"};

// The connect request for the input text `input` read from `path`; an error says
// what is wrong with the input.
Error connectRequest(std::string_view path, std::string_view input, std::string& request) {
    json::Arena arena;
    json::Value root;
    if (Error e = json::read(input, arena, root)) return fail(std::string(path) + ": " + e.text);
    if (!root.isObject()) return fail(std::string(path) + ": not a JSON object");
    std::vector<json::Member> members{{"op", json::literal(service::opConnect)}};
    bool profile = false;
    for (const json::Member& m : root.fields()) {
        if (json::fieldIndex(m.key, leftOut) >= 0) continue;
        if (json::fieldIndex(m.key, sourceKey) >= 0) profile = m.value.isObject();
        members.push_back(m);
    }
    if (!profile) return fail(std::string(path) + ": no profile object under \"source\"");
    request = json::text(json::object(arena, members));
    return {};
}

// Why a run ended, in words.
std::string endedBecause(const std::string& end) {
    if (end == core::noAnswerReason)
        return "the core did not answer on its control API within 20 seconds, so the service stopped it (no answer)";
    if (end.rfind("exited ", 0) == 0)
        return "the core ended by itself (" + end + "); its last lines above say why";
    return "the core's run ended (" + end + ")";
}

}  // namespace

int connect(const options& o) {
    const std::string& path = o.operands[0];
    std::string input;
    std::string line;
    Error e = readFile(path, service::maxRequest, input);
    if (!e) e = connectRequest(path, input, line);
    if (!e && !fitsRequest(line)) e = fail(path + ": too large for one request (the service reads at most 8 MiB)");
    if (e) {
        say("cannot connect with " + e.text);
        return exitUsage;
    }

    // An interrupt from here on ends in a clean disconnect.
    catchInterrupt();
    conversation c;
    if (int code = open(c, endpointOf(o), o.json)) return code;
    reply r;
    if (int code = request(c, line, r, "start the core")) return code;

    watch w;
    w.terminal = outputIsTerminal();
    w.hint = "Ctrl+C disconnects";
    statusReport now;
    if (int code = follow(c, w, true, now)) return code;
    if (now.state == core::stateStopped) {
        say(endedBecause(now.end));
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
