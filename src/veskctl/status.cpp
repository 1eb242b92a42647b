#include "veskctl/status.h"

#include "json/decode.h"
#include "service/protocol.h"
#include "veskctl/exits.h"
#include "veskctl/options.h"

namespace vesk::veskctl {

Error readStatus(const json::Value& reply, statusReport& out) {
    // Clears what an earlier reply left, so a reused report cannot keep an old port or old lines.
    // After a failure the report may be only partly filled.
    out = statusReport{};
    const json::Value* state = json::find(reply, "state");
    if (state == nullptr || !state->isString()) return fail("no state in the status reply");
    out.state = std::string(state->text());
    out.end = std::string(json::stringAt(reply, "end"));
    if (const json::Value* port = json::find(reply, "port")) {
        if (Error e = json::decodeInt(*port, "port", out.port)) return e;
        out.hasPort = true;
        out.secret = std::string(json::stringAt(reply, "secret"));
    }
    if (const json::Value* next = json::find(reply, "next")) {
        if (Error e = json::decodeInt(*next, "next", out.next)) return e;
        out.hasNext = true;
        // Lines are read only beside a "next" position; without one, logs stays empty.
        if (const json::Value* logs = json::find(reply, "logs"))
            if (Error e = json::decodeStrings(*logs, "logs", out.logs)) return e;
    }
    return {};
}

std::string statusRequest(std::int64_t since, std::int64_t wait) {
    std::string request = "{\"op\":\"";
    request += service::opStatus;
    request += "\"";
    if (since != 0) request += ",\"since\":" + std::to_string(since);
    if (wait != 0) request += ",\"wait\":" + std::to_string(wait);
    request += "}";
    return request;
}

int askStatus(conversation& c, std::int64_t since, statusReport& out, reply& raw, bool echo, std::int64_t wait) {
    if (int code = request(c, statusRequest(since, wait), raw, "read the status", echo)) return code;
    if (Error e = readStatus(raw.value, out)) {
        say("the service's status reply is not understood (" + e.text + "): " + raw.line);
        return exitFailed;
    }
    return exitOk;
}

std::string stateLine(const statusReport& s) { return "state: " + s.state; }
// An empty end would still give "end: ", so callers test it first.
std::string endLine(const statusReport& s) {
    std::string meaning = exitMeaning(s.end);
    return "end: " + s.end + (meaning.empty() ? "" : " (" + meaning + ")");
}
std::string portLine(const statusReport& s) { return "port: " + std::to_string(s.port); }
std::string secretLine(const statusReport& s) { return "secret: " + s.secret; }

}  // namespace vesk::veskctl
