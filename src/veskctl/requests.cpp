// The commands that are one request each: hello, status, disconnect.
#include "core/core.h"
#include "json/value.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/endpoint.h"
#include "veskctl/follow.h"
#include "veskctl/status.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

void explainBusy() {
    say("the core is running for another client's connection; only that connection sees its port, secret and lines");
}

}  // namespace

// Every helper here returns 0 for success, so a nonzero code ends the command at once and becomes
// its exit code.
int hello(const options& o) {
    conversation c;
    if (int code = open(c, o)) return code;
    reply r;
    if (int code = request(c, R"({"op":"hello"})", r, "greet the service")) return code;
    if (!o.json) print("vesk-service " + std::string(json::stringAt(r.value, "version")));
    return exitOk;
}

int status(const options& o) {
    conversation c;
    // Comes before open, so that a Ctrl+C while the connection is being made already sets the flag
    // instead of ending the program.
    if (o.follow) catchInterrupt();
    if (int code = open(c, o)) return code;
    statusReport now;
    if (o.follow) {
        watch w;
        w.terminal = outputIsTerminal();
        w.hint = "Ctrl+C ends the watch";
        return follow(c, w, false, now);
    }
    reply raw;
    if (int code = askStatus(c, 0, now, raw, true)) return code;
    if (o.json) return exitOk;
    print(stateLine(now));
    if (!now.end.empty()) print(endLine(now));
    // readStatus fills port and secret together under this flag; without the test, a client that
    // does not own the run would be shown "port: 0".
    if (now.hasPort) {
        print(portLine(now));
        print(secretLine(now));
    }
    for (const std::string& line : now.logs) print(line);
    // Busy is an ordinary answer here and still exits with exitOk, whereas disconnect treats the
    // same state as a failure.
    if (now.state == core::stateBusy) explainBusy();
    return exitOk;
}

// The service stops only a core that this connection started: a new connection never
// owns one, so the status after the request tells whether a core is still running.
int disconnect(const options& o) {
    conversation c;
    if (int code = open(c, o)) return code;
    reply r;
    if (int code = request(c, R"({"op":"disconnect"})", r, "disconnect")) return code;
    statusReport now;
    reply raw;
    if (int code = askStatus(c, 0, now, raw, true)) return code;
    if (!o.json) {
        print(stateLine(now));
        if (!now.end.empty()) print(endLine(now));
    }
    // Tested outside the json condition, so that a script reading JSON also gets exitFailed when
    // the request was accepted but a core is still running.
    if (now.state == core::stateBusy) {
        say("the core is still running: it belongs to another client's connection, and only that connection can "
            "stop it (Ctrl+C in its veskctl connect, or Disconnect in the desktop client)");
        return exitFailed;
    }
    return exitOk;
}

}  // namespace vesk::veskctl
