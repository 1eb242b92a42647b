// The events' texts, the process's sink and the untrusted client's rate limit.
#include "events/events.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vesk::events {
namespace {

struct entry {
    id which;
    std::string_view text;
};

// Keep in step with events.mc (a test compares them).
constexpr std::array<entry, 13> templates{{
    {id::serviceStarted, "The Vesk service %1 started, serving the folder %2."},
    {id::serviceStopping, "The Vesk service is stopping (%1)."},
    {id::serviceStopped, "The Vesk service stopped (%1) with exit code %2."},
    {id::endpointFailed, "The Vesk service cannot serve its endpoint: %1"},
    {id::coreStarted, "The core started for session %1: process %2, control port %3."},
    {id::coreStartFailed, "The core could not be started: %1"},
    {id::coreRunning, "The core (process %1) answered its control API %2 ms after its start."},
    {id::coreEnded, "The core (process %1) ended: %2, after running %3 s."},
    {id::coreTerminated, "The core (process %1) did not end within %2 s of its interrupt and was terminated."},
    {id::ruleSetStored, "The rule set %1 was stored (SHA-256 %2)."},
    {id::ruleSetRefused, "The rule set %1 was refused: %2"},
    {id::clientUntrusted, "A client was turned away as untrusted: process %1, program %2."},
    {id::endpointRetry, "The endpoint is not free yet (%1); the service keeps trying for %2 s."},
}};

std::mutex sinkMutex;  // guards current
sink current;

}  // namespace

// Searches the table from the start; an id without an entry gives an empty view, which text()
// turns into an empty string.
std::string_view messageTemplate(id which) {
    for (const entry& e : templates)
        if (e.which == which) return e.text;
    return {};
}

std::vector<id> allIds() {
    std::vector<id> ids;
    ids.reserve(templates.size());
    for (const entry& e : templates) ids.push_back(e.which);
    return ids;
}

std::string text(const event& e) {
    std::string_view in = messageTemplate(e.which);
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A placeholder is one digit, so "%12" would read as field 1 followed by "2". Only the
        // template is scanned, so a "%2" inside a field's value is copied as it stands.
        if (in[i] == '%' && i + 1 < in.size() && in[i + 1] >= '1' && in[i + 1] <= '9') {
            std::size_t n = static_cast<std::size_t>(in[i + 1] - '1');
            // A placeholder without a matching field vanishes from the text: with one field, "%2"
            // gives n = 1 and adds nothing.
            if (n < e.fields.size()) out += e.fields[n];
            ++i;
            continue;
        }
        out += in[i];
    }
    return out;
}

std::string journalLine(const event& e) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string_view prefix = e.level == severity::error ? "<3>" : e.level == severity::warning ? "<4>" : "<6>";
    std::string line(prefix);
    // Unsigned, because a negative char would pass the test below 0x20 and UTF-8 bytes from 0x80
    // up would be escaped.
    for (unsigned char c : text(e)) {
        // The backslash too: every backslash in the line starts an escape, so a field
        // that holds the four characters "\x0a" cannot pass for an escaped line end.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 0xf];
        } else {
            line += static_cast<char>(c);
        }
    }
    if (line.size() + 1 > maxJournalLine) {
        // Cut at a character's start, so the line stays valid UTF-8, and never inside
        // an escape.
        std::size_t end = maxJournalLine - 1;
        while (end > prefix.size() && (static_cast<unsigned char>(line[end]) & 0xc0) == 0x80) --end;
        // An escape is four bytes, so a backslash one to three bytes before the cut means the cut
        // splits it. With end at 4095 and a backslash at 4093, end moves back to 4093; a backslash
        // at 4091 starts a whole escape, which stays.
        for (std::size_t back = 1; back < 4 && end > prefix.size() + back - 1; ++back)
            if (line[end - back] == '\\') {
                end -= back;
                break;
            }
        line.resize(end);
    }
    line += '\n';
    return line;
}

std::uint32_t windowsEventId(id which, severity level) {
    // The message compiler's severity codes: 1 informational, 2 warning, 3 error.
    std::uint32_t code = level == severity::error ? 3 : level == severity::warning ? 2 : 1;
    // The severity fills the top two bits above the id: a warning with id 12 gives 0x8000000C.
    return code << 30 | static_cast<std::uint32_t>(which);
}

// A report that copied the old sink before the swap may still be calling it after this returns, so
// what that sink uses must outlive such calls.
sink setSink(sink next) {
    std::lock_guard lock(sinkMutex);
    std::swap(current, next);
    return next;
}

void report(id which, severity level, std::vector<std::string> fields) {
    sink to;
    {
        std::lock_guard lock(sinkMutex);
        if (!current) return;
        // Called through a copy after the lock is released, so a sink may itself call report or
        // setSink without deadlock. Threads can therefore be inside the sink at the same time.
        to = current;
    }
    to(event{which, level, std::move(fields)});
}

bool rateLimit::allow(const std::string& key, clock::time_point now) {
    std::lock_guard lock(mutex);
    for (auto it = last.begin(); it != last.end();) it = now - it->second >= period ? last.erase(it) : std::next(it);
    // A refusal leaves the stored time alone: a key allowed at 0 s and refused at 59 s is allowed
    // again at 60 s.
    if (last.count(key) != 0) return false;
    if (last.size() >= capacity) {
        // Expired entries are already gone, so this drops one still within its period, and that
        // key may then pass again early. Needs a capacity of at least 1.
        auto oldest = std::min_element(last.begin(), last.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        last.erase(oldest);
    }
    last.emplace(key, now);
    return true;
}

void reportUntrusted(std::uint32_t processId, const std::string& imagePath) {
    static rateLimit limit;
    // The key is the path alone, so several processes of one program share a slot. The slot is
    // taken even when no sink is installed.
    if (!limit.allow(imagePath, rateLimit::clock::now())) return;
    report(id::clientUntrusted, severity::warning, {std::to_string(processId), imagePath});
}

}  // namespace vesk::events
