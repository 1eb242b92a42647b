#include "veskctl/conversation.h"

#include "core/core.h"
#include "json/read.h"
#include "planner/plan.h"
#include "service/protocol.h"
#include "veskctl/endpoint.h"
#include "veskctl/options.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {

void say(std::string_view text) {
    std::string line = "veskctl: ";
    line += text;
    line += '\n';
    writeErr(line);
}

void print(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeOut(line);
}

int open(conversation& c, std::string endpoint, bool json) {
    c.endpoint = std::move(endpoint);
    c.json = json;
    if (Error e = client::open(c.endpoint, c.link)) {
        // The client's error names the endpoint too: "connect PATH: reason".
        std::string reason = e.text;
        if (std::size_t at = reason.find(c.endpoint + ": "); at != std::string::npos)
            reason.erase(0, at + c.endpoint.size() + 2);
        say("cannot reach the service at " + c.endpoint + ": " + reason);
        writeErr(unreachableAdvice());
        return exitUnreachable;
    }
    return exitOk;
}

bool fitsRequest(std::string_view request) { return request.size() <= service::maxRequest; }

int ask(conversation& c, std::string_view request, reply& out, bool echo) {
    std::string line(request);
    line += '\n';
    // A failed send still reads: a service that turns the client away answers and
    // closes without reading, and that answer may already be here.
    Error sent = client::send(c.link, line);
    Error e = client::receiveLine(c.link, out.line);
    if (e) {
        if (sent) e = sent;
        say("the connection to the service at " + c.endpoint + " ended before its reply (" + e.text + ")");
        return exitUnreachable;
    }
    if (c.json && echo) print(out.line);
    if (json::read(out.line, out.arena, out.value) || !out.value.isObject()) {
        say("the service's reply is not a JSON object: " + out.line);
        return exitFailed;
    }
    const json::Value* ok = json::find(out.value, "ok");
    out.ok = ok != nullptr && ok->kind == json::Kind::boolean && ok->flag;
    out.error = std::string(json::stringAt(out.value, "error"));
    return exitOk;
}

int request(conversation& c, std::string_view request, reply& out, std::string_view doing, bool echo) {
    if (int code = ask(c, request, out, echo)) return code;
    return out.ok ? exitOk : refused(c, out, doing);
}

int refused(const conversation& c, const reply& r, std::string_view doing) {
    const std::string& error = r.error;
    if (error == service::untrusted) {
        say("the service at " + c.endpoint + " turned this program away (untrusted):");
        writeErr(untrustedAdvice(c.endpoint));
    } else if (error == core::busy) {
        say("cannot " + std::string(doing) +
            ": the core is running for another client's connection (busy), and only that connection can stop it");
    } else if (error == planner::configInvalid) {
        say("cannot " + std::string(doing) +
            ": the service cannot plan a configuration from this profile (config_invalid): "
            "\"source\" needs an \"outbounds\" list with at least one usable node");
    } else if (error == service::badRequest) {
        say("the service could not read the request (bad request)");
    } else if (error == service::unknownOp) {
        say("the service does not know this request (unknown op): it may be of another version");
    } else {
        say("cannot " + std::string(doing) + ": " + (error.empty() ? "the service answered " + r.line : error));
    }
    return exitFailed;
}

}  // namespace vesk::veskctl
