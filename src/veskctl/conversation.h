#pragma once
// One connection to the service and the requests sent over it: one request line
// out, one reply line in. The service ties a core it starts to the connection that
// asked for it, so a command keeps its conversation for as long as it holds the core.
#include <string>
#include <string_view>

#include "client/connection.h"
#include "json/value.h"
#include "veskctl/options.h"

namespace vesk::veskctl {

struct conversation {
    std::string endpoint;
    bool json = false;          // --json: every reply line goes to standard output as it came
    bool holdsCore = false;     // a core that this connection started may be running
    std::string serviceFolder;  // the service's folder, when it can be told; empty otherwise
    client::connection link;
};

struct reply {
    std::string line;  // as it came, without its "\n"
    json::Arena arena;
    json::Value value;  // borrows from `line` and `arena`
    bool ok = false;
    std::string error;   // "error" of a failed reply
    std::string reason;  // its "reason": the service's sentence on what failed (empty from an older service)
};

// Opens the endpoint of the options (--endpoint, else the default one) and checks
// that the service is at the other end (see peer.h). When it cannot be opened, says
// which endpoint was tried and what to check; when something else is there, says
// what; both return exitUnreachable, having sent nothing. Else exitOk.
int open(conversation& c, const options& o);

// The longest request line the service reads.
bool fitsRequest(std::string_view request);

// Sends `request` (one JSON object, without its line end) and reads the reply into
// `out`; with --json and `echo` the reply line goes to standard output. Returns
// exitOk once a reply has come, whatever it says; exitUnreachable, said, when the
// connection ends or fails first (the service has stopped); exitFailed, said, for a
// reply that is not a JSON object.
int ask(conversation& c, std::string_view request, reply& out, bool echo = true);

// `ask`, and for a failed reply `refused`: exitOk only for a reply with "ok" true.
int request(conversation& c, std::string_view request, reply& out, std::string_view doing, bool echo = true);

// Says what a failed reply means, in words, and returns exitFailed. `doing` names
// the command's aim ("start the core") for errors that are the service's own texts.
// The service's reason follows where it says more than veskctl's own words.
int refused(const conversation& c, const reply& r, std::string_view doing);

// "veskctl: " + `text` + "\n" on standard error.
void say(std::string_view text);
// `text` + "\n" on standard output; `json` for a reply line.
void print(std::string_view text, bool json = false);
// On a terminal, texts from elsewhere have their control characters made visible
// (escape.h); elsewhere they pass byte for byte.

// What the service's closing of the connection means, said.
void sayClosed(const conversation& c);

}  // namespace vesk::veskctl
