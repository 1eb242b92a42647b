// veskctl: the control client of vesk-service. One command per request the service
// knows, for administrators, testers and scripts.
#include "version.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/terminal.h"

using namespace vesk::veskctl;

int main(int argc, char** argv) {
    prepareStreams();
    options o;
    if (std::string problem = parseOptions(arguments(argc, argv), o); !problem.empty()) {
        say(problem);
        writeErr(usageHint);
        return exitUsage;
    }
    if (o.command == "help") {
        writeOut(usage());
        return exitOk;
    }
    // The same version as the service built from the same sources.
    if (o.command == "version") {
        print("veskctl " + std::string(vesk::version));
        return exitOk;
    }
    if (o.command == "hello") return hello(o);
    if (o.command == "status") return status(o);
    if (o.command == "connect") return connect(o);
    if (o.command == "plan") return plan(o);
    if (o.command == "disconnect") return disconnect(o);
    if (o.command == "rule-sets") return ruleSets(o);
    if (o.command == "put-rule-set") return putRuleSet(o);
    return send(o);
}
