#include "veskctl/conversation.h"

#include "core/core.h"
#include "json/read.h"
#include "planner/plan.h"
#include "service/protocol.h"
#include "veskctl/endpoint.h"
#include "veskctl/escape.h"
#include "veskctl/peer.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

// Asked once and kept for the process. Standard output and standard error each have their own
// answer, since one may be redirected while the other stays on the terminal.
bool outputTerminal() {
    static const bool terminal = outputIsTerminal();
    return terminal;
}

bool errorTerminal() {
    static const bool terminal = errorIsTerminal();
    return terminal;
}

}  // namespace

void say(std::string_view text) {
    std::string line = "veskctl: ";
    line += errorTerminal() ? escapeControls(text, false) : std::string(text);
    // Added after the escaping, which would turn a line end into "\x0a".
    line += '\n';
    writeErr(line);
}

void print(std::string_view text, bool json) {
    std::string line = outputTerminal() ? escapeControls(text, json) : std::string(text);
    line += '\n';
    writeOut(line);
}

int open(conversation& c, const options& o) {
    defaultPlace place;
    if (o.endpoint.empty()) {
        place = findDefaultEndpoint();
        c.endpoint = place.endpoint;
    } else {
        c.endpoint = o.endpoint;
    }
    c.json = o.json;
    long code = 0;
    if (Error e = client::open(c.endpoint, c.link, &code)) {
        // The client's error names the endpoint too: "connect PATH: reason".
        std::string reason = e.text;
        // For "connect /a/vesk.sock: refused" the endpoint is found at 8, and 8 + 12 + 2 = 22
        // characters go, leaving "refused". A text without the endpoint stays whole.
        if (std::size_t at = reason.find(c.endpoint + ": "); at != std::string::npos)
            reason.erase(0, at + c.endpoint.size() + 2);
        // A code still 0 means the client gave no system error, so its own text stands.
        if (code != 0) reason = unreachableReason(code, reason);
        if (!place.serviceFolder.empty()) {
            // veskctl stands in a service folder whose service is not running: that is
            // the service the user meant; the installed one was only the fallback.
            say("cannot reach the service of this program's folder " + place.serviceFolder +
                ": it is not running (there is no socket " + place.besideSocket + ")");
            say("nor the installed one at " + c.endpoint + ": " + reason);
        } else {
            say("cannot reach the service at " + c.endpoint + ": " + reason);
        }
        // Null after --endpoint, so that the advice does not describe a default search that was
        // not made.
        writeErr(unreachableAdvice(o.endpoint.empty() ? &place : nullptr));
        return exitUnreachable;
    }
    serverFound found;
    if (Error e = checkServer(c.link, c.endpoint, found)) {
        say("will not talk to the server at " + c.endpoint + ": " + e.text +
            "; nothing was sent (it could receive a profile with its nodes' credentials)");
        return exitUnreachable;
    }
    c.serviceFolder = found.folder;
    return exitOk;
}

// Counted without the line end that ask adds; a request of exactly the limit still fits.
bool fitsRequest(std::string_view request) { return request.size() <= service::maxRequest; }

void sayClosed(const conversation& c) {
    say("the service at " + c.endpoint + " closed the connection without a reply: it has stopped or restarted" +
        (c.holdsCore ? ", and the core it ran for this connection has stopped with it" : ""));
}

int ask(conversation& c, std::string_view request, reply& out, bool echo) {
    std::string line(request);
    line += '\n';
    // A failed send still reads: a service that turns the client away answers and
    // closes without reading, and that answer may already be here.
    Error sent = client::send(c.link, line);
    if (Error e = client::receiveLine(c.link, out.line)) {
        if (e.text == service::endOfStream || sent)
            sayClosed(c);
        else
            say("the connection to the service at " + c.endpoint + " failed before its reply (" + e.text + ")");
        return exitUnreachable;
    }
    if (c.json && echo) print(out.line, true);
    if (json::read(out.line, out.arena, out.value) || !out.value.isObject()) {
        say("the service's reply is not a JSON object: " + out.line);
        return exitFailed;
    }
    const json::Value* ok = json::find(out.value, "ok");
    out.ok = ok != nullptr && ok->kind == json::Kind::boolean && ok->flag;
    out.error = std::string(json::stringAt(out.value, "error"));
    out.reason = std::string(json::stringAt(out.value, "reason"));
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
            ": the service cannot plan a configuration from this profile (config_invalid): " +
            (r.reason.empty() ? std::string("\"source\" needs an \"outbounds\" list with at least one usable node")
                              : service::clause(r.reason)));
    } else if (error == service::badRequest) {
        say("the service could not read the request (bad request)" +
            (r.reason.empty() ? "" : ": " + service::clause(r.reason)));
    } else if (error == service::unknownOp) {
        say("the service does not know this request (unknown op): it may be of another version");
    } else if (error == service::serviceOverloaded) {
        say("cannot " + std::string(doing) +
            ": the service is short of memory for requests while other connections send large ones (service "
            "overloaded); try again");
    } else {
        // The reason says what failed in the service's words, the error's text among them.
        say("cannot " + std::string(doing) + ": " +
            (!r.reason.empty() ? service::clause(r.reason)
             : error.empty()   ? "the service answered " + r.line
                               : error));
    }
    return exitFailed;
}

}  // namespace vesk::veskctl
