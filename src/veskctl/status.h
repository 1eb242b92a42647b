#pragma once
// The status reply and how veskctl shows it.
//
// Shown as plain "key: value" lines: "state: running", "end: exited 1" (when the
// last run has ended; "end: exited 139 (SIGSEGV)" where the status tells more),
// "port: 40123" and "secret: ..." (to the connection that owns the run), then the
// core's lines as they are.
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "json/value.h"
#include "veskctl/conversation.h"

namespace vesk::veskctl {

struct statusReport {
    std::string state;     // "stopped", "starting", "running" or "busy"
    std::string end;       // why the last run ended; empty while one runs
    bool hasPort = false;  // "port" and "secret": this connection owns the run
    std::int64_t port = 0;
    std::string secret;
    bool hasNext = false;  // "logs" and "next": this connection made the latest start
    std::vector<std::string> logs;
    std::int64_t next = 0;
};

// Reads a status reply; fails on a reply that does not have the status shape.
Error readStatus(const json::Value& reply, statusReport& out);

// The request for the lines from `since` on, held by the service for up to `wait`
// milliseconds until something changes (0: answered at once).
std::string statusRequest(std::int64_t since, std::int64_t wait = 0);

// Asks for the status (lines from `since` on, held up to `wait` ms) and reads it;
// `echo` as for ask. Returns exitOk, or the exit code after saying what went wrong.
int askStatus(conversation& c, std::int64_t since, statusReport& out, reply& raw, bool echo, std::int64_t wait = 0);

// The "state: ..." line and the others that belong to it, as shown.
std::string stateLine(const statusReport& s);
std::string endLine(const statusReport& s);
std::string portLine(const statusReport& s);
std::string secretLine(const statusReport& s);

}  // namespace vesk::veskctl
