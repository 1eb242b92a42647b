#pragma once
// The control service: the records it is made of, the endpoint that admits clients,
// the sessions that serve them, and the two ways of running it.
//
// One `server` exists per process; runService makes it, with the core record and
// the rule-set store it refers to, before any task starts, and none of its fields
// changes afterwards but the atomic session counter and the core's version record
// (which has its own lock). The endpoint task hands each
// connected client to a session task of its own; sessions meet only in the core
// record, the store (each guarded by its own lock) and the counter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/core_version.h"
#include "error.h"
#include "service/protocol.h"
#include "sets/sets.h"

namespace vesk::service {

// The service's name under the service control manager (Windows).
inline constexpr std::string_view serviceName = "VeskService";

// The endpoint: Windows: the named pipe; POSIX: a Unix socket in the service folder,
// and the lock that one running copy holds, in a folder there that only the
// service's user may enter.
inline constexpr std::string_view pipeName = "\\\\.\\pipe\\Vesk";
inline constexpr std::string_view socketName = "vesk.sock";
inline constexpr std::string_view lockFolder = "lock";
inline constexpr std::string_view lockName = "vesk.lock";

// POSIX: the system accounts the core and the rule-set check run as in service mode,
// when the service is root (debug mode: the service's own user). The check's is its
// alone: every process of it is ended after each check.
inline constexpr std::string_view coreAccount = "vesk-core";
inline constexpr std::string_view checkAccount = "vesk-check";

// The folders and files of the service folder.
inline constexpr std::string_view rulesFolder = "rules";
inline constexpr std::string_view setsFolder = "sets";
// The only client admitted outside debug mode, in the folder above the service folder.
#ifdef _WIN32
inline constexpr std::string_view clientName = "Vesk.exe";
#else
inline constexpr std::string_view clientName = "Vesk";
#endif

struct server {
    std::string home;      // the service folder: the folder of the program's own executable
    bool console = false;  // debug mode: every client is trusted
    vesk::core::core& core;
    sets::ruleSetStore& sets;
    std::atomic<std::uint64_t> sessions{0};   // the last session id given out
    vesk::core::versionRecord coreVersion{};  // what the core in the folder reports, for hello
};

// Runs the service from the folder of the program's own executable: in debug mode
// (`console`) until the console interrupt, which ends the process with exit code 0,
// or until the endpoint fails; in service mode under the platform's service manager.
// Returns the error that ended it, or none after a normal stop.
Error runService(bool console);

// Accepts clients for ever, each on a session task of its own; returns only with
// the error that keeps it from accepting (the endpoint cannot be made). `ready`, when
// given, is called once, as soon as the endpoint accepts connections.
Error serve(server& s, const std::function<void()>& ready = {});

// Serves one connected client to its end. An untrusted client gets the one reply
// {"ok":false,"error":"untrusted","reason":...}; nothing it sent is read. A trusted one gets a
// session id and is answered line by line until its stream ends or fails, or a
// line passes 8 MiB or stalls (protocol.h); a run of the core it owns is then stopped.
void session(server& s, stream& io, bool admitted);

// What a session keeps between its requests, for the status it holds.
struct sessionState {
    bool shown = false;                // a status reply has been written
    vesk::core::statusView lastShown;  // the view it showed
    // A status with "wait" that answer has left to the session: it is held, once the
    // line's memory has been given back, for up to `wait` milliseconds (0: none).
    std::int64_t wait = 0;
    std::int64_t since = 0;
};

// The reply to one request line of session `id`. A status with "wait" is not
// answered here when `own` is given: it is left in `own` (the reply is null), for
// holdStatus. Every status reply answered here is noted in `own`.
//
// What a status reply takes beyond the line's decoding (the copy of the core's lines
// and its text) is added to `share` first, when given, waiting for room until
// `deadline`; without room the reply is "busy".
json::Value answer(server& s, std::uint64_t id, std::string_view line, json::Arena& arena, sessionState* own = nullptr,
                   budgetShare* share = nullptr, std::chrono::steady_clock::time_point deadline = {});

// The held status of session `id` over `io`: waits, as core::awaitChange does, from
// the view the session's last status reply showed (the view now, for its first),
// until that view changes or the wait in `own` is over; also until the client sends
// its next request or hangs up (`pending`: it has already sent more). Then the status
// reply, as status answers it, noted in `own`.
// What the reply takes is added to `share` first, when given, as answer does.
json::Value holdStatus(server& s, std::uint64_t id, stream& io, bool pending, sessionState& own, json::Arena& arena,
                       budgetShare* share = nullptr);

// The connect operation for session `id`: plans the core configuration from the
// request's profile and settings, with a free control port, a fresh secret, the
// rules folder, TUN on and no mixed inbound, and starts the core with it. Each
// failure comes with its reason: for config_invalid, why the intake failed and the
// outbounds it left out; for a refused start, "busy" (another connection holds the
// core), "service stopping", or why the core could not be started.
json::Value connect(server& s, std::uint64_t id, const ControlRequest& request, json::Arena& arena);

// The plan operation: the same intake, rule-set filter and plan as connect, answered
// without starting anything. {"ok": true, "nodes": [the names of the nodes connect
// would run, in order], "left": [{"tag", "why"} for each profile outbound it would
// not run], "dropped": [{"rule": {"kind", "value", "action"}, "why"} for each user
// rule it would drop]}; each list names at most 256 entries, and "leftMore" and
// "droppedMore" are there only when there are more, and count them. A profile that
// connect could not plan is config_invalid with its reason, as connect answers it.
json::Value plan(server& s, const ControlRequest& request, json::Arena& arena);

// A loopback TCP port that was free when chosen.
Error freePort(std::int64_t& port);

// `count` bytes from the system's cryptographic random source.
Error randomBytes(unsigned char* out, std::size_t count);

// The folder of the program's own executable.
Error programFolder(std::string& folder);

// The platform's ways of running: debug mode in a console and the service mode.
Error runDebug(server& s);
Error runServiceMode(server& s);

}  // namespace vesk::service
