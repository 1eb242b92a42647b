#include "veskctl/follow.h"

#include <vector>

#include "core/core.h"
#include "json/decode.h"
#include "service/protocol.h"
#include "veskctl/escape.h"
#include "veskctl/options.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

using std::chrono::steady_clock;

std::string elapsed(steady_clock::duration d) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    std::string minutes = std::to_string(seconds / 60);
    std::string rest = std::to_string(seconds % 60);
    return minutes + ":" + (rest.size() < 2 ? "0" : "") + rest;
}

// A terminal whose width cannot be told is taken to be this wide.
constexpr std::size_t usualColumns = 80;

// The status line for a terminal of `columns`: "[state m:ss]" and then, as far as
// they fit, the port, the end, the hint and the count of lines, taken in that order
// of need and shown in their own order. It stays a column short of the width, so
// that it never wraps.
std::string statusLine(const watch& w, std::size_t columns) {
    std::size_t room = (columns == 0 ? usualColumns : columns) - 1;
    std::string head = "[" + escapeControls(w.shown.state, false) + " " + elapsed(steady_clock::now() - w.changed) +
                       (w.beganInWatch ? "" : "+") + "]";
    struct part {
        std::string text;
        int need;  // 1: the most needed
        bool shown = false;
    };
    std::vector<part> parts;
    if (w.shown.hasPort) parts.push_back({" port " + std::to_string(w.shown.port), 1});
    // A run being stopped reports its end before it has stopped: shown once it has.
    if (!w.shown.end.empty() && w.shown.state == core::stateStopped)
        parts.push_back({" (" + escapeControls(w.shown.end, false) + ")", 2});
    parts.push_back({" - " + std::to_string(w.lines) + (w.lines == 1 ? " line" : " lines"), 4});
    if (!w.hint.empty()) parts.push_back({" - " + w.hint, 3});
    std::size_t length = head.size();
    for (int need = 1; need <= 4; ++need) {
        for (part& p : parts) {
            if (p.need == need && length + p.text.size() <= room) {
                p.shown = true;
                length += p.text.size();
            }
        }
    }
    std::string line = head;
    for (const part& p : parts)
        if (p.shown) line += p.text;
    if (line.size() > room) line.resize(room);
    return line;
}

void drawStatusLine(watch& w) {
    std::size_t columns = terminalColumns();
    if (columns == 1) return;
    std::string line = statusLine(w, columns);
    if (line == w.bar) return;
    writeOut(eraseLine(w.bar.size()) + line);
    w.bar = std::move(line);
}

// Shows the changes of `now` against what was shown last: its state, then its
// port and secret, then why the run ended. A run being stopped already reports
// its end while its state is still "running" (or "busy" to others); the end is
// shown once, when the run has stopped.
void showChanges(watch& w, const statusReport& now) {
    bool stateChanged = w.first || now.state != w.shown.state;
    if (stateChanged) {
        print(stateLine(now));
        w.beganInWatch = !w.first || w.ownRun;
        w.changed = steady_clock::now();
    }
    if (now.hasPort && (!w.shown.hasPort || now.port != w.shown.port || now.secret != w.shown.secret)) {
        print(portLine(now));
        print(secretLine(now));
    }
    bool stopped = now.state == core::stateStopped;
    if (stopped && !now.end.empty() && (stateChanged || now.end != w.shown.end)) print(endLine(now));
}

}  // namespace

void clearStatusLine(watch& w) {
    if (w.bar.empty()) return;
    writeOut(eraseLine(w.bar.size()));
    w.bar.clear();
}

int learnFeatures(conversation& c, watch& w) {
    reply r;
    if (int code = ask(c, R"({"op":"hello"})", r, false)) return code;
    w.featuresKnown = true;
    w.wait = 0;
    // A hello that is refused (the service's memory is short) leaves the watch polling.
    if (const json::Value* listed = json::find(r.value, "protocol"); r.ok && listed != nullptr && listed->isArray())
        for (const json::Value& feature : listed->elements())
            if (feature.isString() && feature.text() == "wait") w.wait = followWait.count();
    return exitOk;
}

int poll(conversation& c, watch& w, statusReport& now) {
    reply raw;
    std::int64_t asked = w.since;
    // The first status is answered at once: it shows where the watch begins.
    if (int code = askStatus(c, asked, now, raw, false, w.first ? 0 : w.wait)) {
        clearStatusLine(w);
        return code;
    }
    bool news = w.first || !now.logs.empty() || now.state != w.shown.state || now.end != w.shown.end ||
                now.hasPort != w.shown.hasPort || now.port != w.shown.port || now.secret != w.shown.secret;
    if (news) clearStatusLine(w);
    // Lines that left the service's ring before this poll could fetch them.
    if (!w.first && now.hasNext && now.next - asked > static_cast<std::int64_t>(now.logs.size()))
        say(std::to_string(now.next - asked - static_cast<std::int64_t>(now.logs.size())) +
            " lines of the core were missed: the service keeps its last " + std::to_string(core::ringSize));
    if (c.json) {
        if (news) print(raw.line, true);
    } else {
        // The first poll shows the state first; later ones show the lines that led up
        // to a change before the change itself.
        if (w.first) showChanges(w, now);
        for (const std::string& line : now.logs) print(line);
        if (!w.first && news) showChanges(w, now);
    }
    w.lines += static_cast<std::int64_t>(now.logs.size());
    if (!now.logs.empty()) w.lastLine = now.logs.back();
    if (now.hasNext) w.since = now.next;
    w.first = false;
    w.shown = now;
    w.shown.logs.clear();
    if (w.terminal && !c.json) drawStatusLine(w);
    return exitOk;
}

int follow(conversation& c, watch& w, bool untilStopped, statusReport& now) {
    // A resize ends the pause, and the next poll draws the line anew for the new width.
    if (w.terminal && !c.json) followResizes();
    for (;;) {
        if (int code = poll(c, w, now)) return code;
        if (untilStopped && now.state == core::stateStopped) break;
        if (!w.featuresKnown)
            if (int code = learnFeatures(c, w)) return code;
        // A held status has waited already; only an interrupt ends the watch here.
        if (w.wait > 0 ? interrupted() : pause(pollPause)) break;
    }
    clearStatusLine(w);
    return exitOk;
}

}  // namespace vesk::veskctl
