#pragma once
// Following the core: the status asked for with "since", each new line of the core
// shown once, each change of state shown as it comes. A service whose hello lists
// "wait" holds each status until something changes, for up to followWait; an older
// one is polled every pollPause.
//
// Standard output gets the status lines ("state: running", "port: ...") and the
// core's lines, in the order they came; with --json, instead, every status reply
// that brings something new, as it came. On a terminal a status line at the bottom
// shows the state, how long it has lasted and what ends the watch; it is redrawn
// in place, fitted to the terminal's width (read anew at each draw), and never mixes
// with the output above it.
#include <chrono>
#include <cstdint>
#include <string>

#include "veskctl/conversation.h"
#include "veskctl/status.h"

namespace vesk::veskctl {

inline constexpr std::chrono::milliseconds pollPause{250};
// The longest a held status waits: the status line's clock shows seconds, and an
// interrupt is taken between replies.
inline constexpr std::chrono::milliseconds followWait{1000};

struct watch {
    bool terminal = false;   // draw the status line
    bool ownRun = false;     // the watch follows a run that this connection has just started
    std::string hint;        // at the end of the status line: what ends the watch
    bool first = true;       // nothing shown yet
    statusReport shown;      // state, end, port and secret as last shown
    std::int64_t since = 0;  // the "since" of the next poll
    std::int64_t lines = 0;  // core lines shown
    std::string lastLine;    // the last of them
    // When the current state began, as far as the watch can tell: its first poll finds
    // a state that began earlier (`beganInWatch` false; the time then shows with a "+").
    std::chrono::steady_clock::time_point changed;
    bool beganInWatch = false;
    std::string bar;  // the status line on screen; empty: none
    // How the service is followed: unknown until follow asks its hello; then 0 (polled)
    // or followWait (held statuses).
    bool featuresKnown = false;
    std::int64_t wait = 0;
};

// Asks the service's hello whether it holds statuses ("wait" in "protocol") and sets
// `w.wait` accordingly (a failed hello: polled). Returns exitOk, or the exit code
// after saying what went wrong when no reply came.
int learnFeatures(conversation& c, watch& w);

// Asks for the status once (held, with `w.wait`) and shows what is new. Returns exitOk, or the exit code after saying
// what went wrong.
int poll(conversation& c, watch& w, statusReport& now);

// Asks for the status again and again (held statuses, else every 250 ms) until an
// interrupt, or, with `untilStopped`, until the state is "stopped"; `now` is the last
// status. Returns exitOk (see interrupted() for which
// ended it), or the exit code of a failed poll.
int follow(conversation& c, watch& w, bool untilStopped, statusReport& now);

// Removes the status line from the screen, for good.
void clearStatusLine(watch& w);

}  // namespace vesk::veskctl
