#include "veskctl/follow.h"

#include "core/core.h"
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

void drawStatusLine(watch& w) {
    std::string bar = "[" + w.shown.state + " " + elapsed(steady_clock::now() - w.changed) + "]";
    if (w.shown.hasPort) bar += " port " + std::to_string(w.shown.port);
    if (!w.shown.end.empty()) bar += " (" + w.shown.end + ")";
    bar += " - " + std::to_string(w.lines) + (w.lines == 1 ? " line" : " lines");
    if (!w.hint.empty()) bar += " - " + w.hint;
    std::string out = "\r" + bar;
    if (bar.size() < w.barWidth) out += std::string(w.barWidth - bar.size(), ' ') + "\r" + bar;
    w.barWidth = bar.size();
    writeOut(out);
}

// Shows the changes of `now` against what was shown last: its state, then its
// port and secret, then why the run ended. A run being stopped already reports
// its end while its state is still "running" (or "busy" to others); the end is
// shown once, when the run has stopped.
void showChanges(watch& w, const statusReport& now) {
    bool stateChanged = w.first || now.state != w.shown.state;
    if (stateChanged) {
        print(stateLine(now));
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
    if (w.barWidth == 0) return;
    writeOut("\r" + std::string(w.barWidth, ' ') + "\r");
    w.barWidth = 0;
}

int poll(conversation& c, watch& w, statusReport& now) {
    reply raw;
    std::int64_t asked = w.since;
    if (int code = askStatus(c, asked, now, raw, false)) {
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
        if (news) print(raw.line);
    } else {
        // The first poll shows the state first; later ones show the lines that led up
        // to a change before the change itself.
        if (w.first) showChanges(w, now);
        for (const std::string& line : now.logs) print(line);
        if (!w.first && news) showChanges(w, now);
    }
    w.lines += static_cast<std::int64_t>(now.logs.size());
    if (now.hasNext) w.since = now.next;
    w.first = false;
    w.shown = now;
    w.shown.logs.clear();
    if (w.terminal && !c.json) drawStatusLine(w);
    return exitOk;
}

int follow(conversation& c, watch& w, bool untilStopped, statusReport& now) {
    for (;;) {
        if (int code = poll(c, w, now)) return code;
        if (untilStopped && now.state == core::stateStopped) break;
        if (pause(pollPause)) break;
    }
    clearStatusLine(w);
    return exitOk;
}

}  // namespace vesk::veskctl
