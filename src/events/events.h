#pragma once
// The service's own life, told to the platform's log: the Windows Event Log in
// service mode, standard error in the journal's priority format in POSIX `run`.
// Debug mode and the other commands install no sink, so nothing is written.
//
// Private by construction: an event's fields are the service's own facts (version,
// folders, process ids, ports, reasons, rule-set names and digests, a refused
// program's path). Never a field: a secret, the profile or settings, node names or
// addresses, domains, request contents, or a line of the core's output.
//
// Any thread may report; the sink is called on the reporting thread, so it must be
// quick and must not block on the service's own locks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::events {

enum class severity { information, warning, error };

// The event source's name in the Windows Application log: the service's own name.
inline constexpr std::string_view sourceName = "VeskService";

// The events. On Windows the number is the message table's id (events.mc), so the
// numbers are part of what an administrator's filters rely on: never reuse one.
enum class id : std::uint16_t {
    serviceStarted = 1,    // version, service folder
    serviceStopping = 2,   // why
    serviceStopped = 3,    // why, exit code
    endpointFailed = 4,    // the error's text
    coreStarted = 5,       // session id, process id, control port
    coreStartFailed = 6,   // the error's text
    coreRunning = 7,       // process id, milliseconds since the start
    coreEnded = 8,         // process id, end reason, seconds it ran
    coreTerminated = 9,    // process id, grace in seconds
    ruleSetStored = 10,    // name, digest
    ruleSetRefused = 11,   // name, reason
    clientUntrusted = 12,  // process id, image path
    endpointRetry = 13,    // the error's text, seconds it will keep trying
};

struct event {
    id which{};
    severity level = severity::information;
    std::vector<std::string> fields;  // in the order the id's comment gives
};

// The event's fixed text with "%1", "%2", ... standing for its fields; the message
// table on Windows holds the same texts.
std::string_view messageTemplate(id which);

// The text of `e`: its template with the fields put in.
std::string text(const event& e);

// Every event id, in order (for tests and the message table's check).
std::vector<id> allIds();

// The event's line for the journal: the sd-daemon priority prefix ("<3>" error,
// "<4>" warning, "<6>" information), its text and a line end. Control characters and
// the backslash in the text are written as \xHH, so a field can neither end the line
// nor start a forged one, nor pass for an escape; a line longer than 4096 bytes
// (PIPE_BUF) is cut to that, never inside a character or an escape, so that one write
// puts it whole into a pipe.
std::string journalLine(const event& e);
inline constexpr std::size_t maxJournalLine = 4096;

// The event's id in the Windows event log: the message table's id with the
// severity bits the message compiler gives it (events.mc holds each event at every
// severity, so whatever the level, Event Viewer finds its text).
std::uint32_t windowsEventId(id which, severity level);

using sink = std::function<void(const event&)>;

// Installs the process's sink; an empty one drops every event. Returns the one it
// replaced, so a test can put it back.
sink setSink(sink next);

// The platform's sink. POSIX: journalLine on standard error, one write per event.
// Windows: the Application log under sourceName, with the fields as insertion
// strings; the source is registered first when its key is missing (failures there
// cost only the events, never the service). Empty when nothing can be written.
sink platformSink();

// Hands an event to the sink, if there is one.
void report(id which, severity level, std::vector<std::string> fields);

// The untrusted-client event, at most once a minute for each image path.
void reportUntrusted(std::uint32_t processId, const std::string& imagePath);

// The rate limit behind reportUntrusted: `allow` says whether an event for `key` at
// `now` may go out, and remembers it if so. Keys older than the period are
// forgotten, and at most `capacity` are kept (the oldest goes first), so a flood of
// different paths cannot grow it without bound.
struct rateLimit {
    using clock = std::chrono::steady_clock;
    std::chrono::seconds period{60};
    std::size_t capacity = 256;

    bool allow(const std::string& key, clock::time_point now);

    std::mutex mutex;  // guards last
    std::map<std::string, clock::time_point> last;
};

}  // namespace vesk::events
