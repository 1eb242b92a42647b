#pragma once
// The core supervisor: at most one run of the proxy core at a time, owned by the
// session that started it; its output ring and the status report built from it.
//
// How the record is shared. One `core` record serves every session; its `mutex`
// guards every field but `binary` and is held only for short reads and writes, never
// while a process is created, waited for, probed, interrupted or slept on. `start`
// and `stop` run on their callers' threads: a session (start, and stop of its own
// run), the service's stop control or the debug-mode interrupt (stop with owner 0).
//
// A start claims the record in one critical section (the busy test and `claimed` =
// true together), then, without the lock, stops the caller's own earlier run and
// creates the child, then publishes the new run (`owner`, `command`, `exited`, ...)
// and starts the run's three threads, and only then gives up the claim. While the
// claim stands, every other start is "busy". A stop that may end the claimant's run
// (owner 0, or the claimant itself) and meets a claim marks it stopped and waits
// until the claim is given up: a start that finds its claim stopped before it has
// created the child makes none and fails with the stop's reason; one that has made
// its child publishes the run, and the stop then stops it. Either way the stop
// returns only once no child of that start is left. `close` (the service's stop, and
// the destructor) first refuses every later start for good, then stops the same way,
// so no start can slip in while it waits for the core to end.
//
// Held statuses (awaitChange) run on their sessions' threads and wait on `changed`,
// under `mutex`, for a change of what their reply would show; every step below that
// changes the state, the end, the owner or the ring notifies it after its unlock, as
// close does, so a held status never sleeps through a change and costs nothing while
// nothing changes.
//
// Each run has three threads, each holding the run's child: the reader (output to
// the ring), the exit waiter (records the end, clears `owner` and `command`, raises
// `exited`) and the watcher (marks "running" at the first answer of the control API,
// or stops the run with "no answer"). `exited` is a one-shot signal made new for each
// run: once raised it stays raised, and any number of stops may wait on it. A stop
// writes its reason into `end` before it interrupts, so a stopped run shows the
// reason, not the exit status. Steps that act on one run compare `command` with
// their own child first, so a late step can never touch a newer run. The interrupt
// is sent from a thread of its own and the grace starts as that thread does, so a
// stop ends in forced termination 8 seconds on even if the interrupt call blocks.
//
//   state               event                               next       record
//   stopped             a start publishes its run           starting   owner = last = caller, end "", logs emptied
//   stopped             stop by the claimant or with owner  stopped    unchanged; that start makes no child and
//                       0 while a start has no child yet               fails with the stop's reason
//   starting            the control API answers 200         running    -
//   starting            no answer within 20 s               stopped    end "no answer" (the watcher stops it)
//   starting, running   stop by the owner or with owner 0   stopped    end = reason; owner 0 once reaped
//   starting, running   the child exits by itself           stopped    end "exited <code>", owner 0
//   any                 start by the owner                  starting   the old run is stopped first ("stopped")
//   any                 start by another session while a    unchanged  error "busy"
//                       run is owned or a start is claimed
//   any                 stop by a session that is not the   unchanged  -
//                       owner (nor, during a start, its
//                       claimant)
//   any                 close                               stopped    as stop with owner 0; every later start
//                                                                      fails with "service stopping"
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/adapter.h"
#include "core/process.h"
#include "error.h"
#include "json/value.h"

namespace vesk::core {

// The core executable's file name in the service folder.
#ifdef _WIN32
inline constexpr std::string_view coreFileName = "sing-box.exe";
#else
inline constexpr std::string_view coreFileName = "sing-box";
#endif

// The core's command line for a run; its configuration comes on standard input.
inline constexpr std::string_view runArguments[] = {"run", "-c", "stdin", "--disable-color"};
// What a run may commit, the core and every process it starts together (Windows: its
// job's memory limit). Far above a core's need (tens to a few hundred MiB), so that
// only a runaway core meets it, before it takes the machine's memory. POSIX: none per
// process; the unit's MemoryMax bounds the service and its children together.
#ifdef _WIN32
inline constexpr std::uint64_t runMemoryLimit = 4ull << 30;
#else
inline constexpr std::uint64_t runMemoryLimit = 0;
#endif

inline constexpr std::string_view busy = "busy";
// A start after close: the service is stopping and starts no core any more. Not
// "busy", which tells a client that another connection holds the core and that
// trying again later may work.
inline constexpr std::string_view closedError = "service stopping";
inline constexpr std::string_view stoppedReason = "stopped";
inline constexpr std::string_view noAnswerReason = "no answer";

inline constexpr std::string_view stateStopped = "stopped";
inline constexpr std::string_view stateStarting = "starting";
inline constexpr std::string_view stateRunning = "running";
inline constexpr std::string_view stateBusy = "busy";  // in a status reply only

// The readiness probe: every 200 ms after a failed attempt, each attempt limited to
// 1 second, given up 20 seconds after the start.
inline constexpr std::chrono::milliseconds probePause{200};
inline constexpr std::chrono::milliseconds probeLimit{1000};
inline constexpr std::chrono::milliseconds probeDeadline{20000};
// How long a stop waits after the Ctrl+C before it terminates the core.
inline constexpr std::chrono::milliseconds stopGrace{8000};

// The output ring: the last 500 lines, and no more than 2 MiB of their texts (the
// oldest lines leave first; the newest always stays). A line longer than 8 KiB is
// cut there, at a character's start, and ends in a marker that says how many bytes
// were cut; the lines after it are taken as ever. A status reply writes a byte as at
// most six ("\u003c"), so the ring's copy and its reply stay within a few tens of MiB.
inline constexpr std::size_t ringSize = 500;
inline constexpr std::size_t ringBytes = 2 * 1024 * 1024;
inline constexpr std::size_t maxLine = 8 * 1024;
inline constexpr std::size_t readChunk = 64 * 1024;

// What ends a cut line: " [<n> bytes cut]".
std::string cutMarker(std::size_t cut);

// What a session's status reply shows that a held status watches: its "state" (as
// that session sees it: "busy" while another session owns the run) and its "end".
struct statusView {
    std::string state;
    std::string end;
    bool operator==(const statusView&) const = default;
};

// One captured line of output.
struct logLine {
    std::int64_t seq = 0;
    std::string text;  // without its line end
};

// A one-shot signal: raised once, stays raised; any number of waiters.
struct oneShot {
    void raise();
    void wait();
    // True when raised within `limit`.
    bool waitFor(std::chrono::milliseconds limit);

    std::mutex mutex;
    std::condition_variable raisedCv;
    bool raised = false;
};

// One thread of a run; `finished` is set as the thread's last step.
struct task {
    std::thread thread;
    bool finished = false;  // guarded by core::mutex
};

// The supervisor record, one per service process, shared by every session.
// Invariants at every unlock: `command` is set exactly when `owner` is non-zero,
// and then `last` equals `owner`.
struct core {
    std::string binary;       // full path of the core executable; never changes
    std::string runAs;        // the account runs start as (ProcessOptions::runAs); set before the first start
    std::mutex mutex;         // guards everything below
    std::uint64_t owner = 0;  // session that owns the current run; 0: no run
    std::uint64_t last = 0;   // session of the latest successful start
    std::string state{stateStopped};
    std::string end;  // why the latest run ended; empty while one runs
    std::int64_t port = 0;
    std::string secret;
    std::shared_ptr<Process> command;  // the current run's child
    std::shared_ptr<oneShot> exited;   // raised once that child is reaped and recorded
    std::deque<logLine> logs;          // the current or latest run's output, oldest first
    std::size_t logBytes = 0;          // the bytes of the texts in `logs`
    std::int64_t next = 0;             // sequence number of the next line; never reset

    // A start from its busy test until its run is published and its threads exist.
    bool claimed = false;
    std::uint64_t claimant = 0;         // the session of that start
    std::uint64_t claims = 0;           // counts claims, so a waiter knows when its claim has gone
    bool claimStopped = false;          // a stop has met the claim...
    std::string claimStopReason;        // ...with this reason
    std::condition_variable unclaimed;  // notified when a claim is given up
    bool closing = false;               // closed: no new start, for good
    std::list<task> tasks;              // threads of runs, joined once finished and at the end
    // Notified after every change a status reply can show (the state, the end, the
    // owner, a line in the ring) and at close: held statuses wait on it.
    std::condition_variable changed;

    // Test seam, called without the lock: by a start that has just claimed the record
    // (`claimed`) and that has made its child but not yet published it (`created`), and
    // by a stop or the destructor about to wait for a start (`stopWaits`).
    enum class window { claimed, created, stopWaits };
    std::function<void(window)> seam;
    // Test seam: what sends a stop's interrupt, on the stop's interrupt thread;
    // interruptProcess when empty.
    std::function<void(Process&)> interrupter;
    // Set when a run ended without its own graceful stop (terminated, or ended by
    // itself): its TUN adapter may still be going away, and the next start waits for it
    // (awaitAdapter, core/adapter.h).
    bool adapterMayLinger = false;
    // Test seams of that wait: whether the adapter of that name is still there
    // (adapterPresent when empty), and how long the wait lasts at most.
    std::function<bool(std::string_view)> adapterLingers;
    std::chrono::milliseconds adapterWait = adapterWaitLimit;

    explicit core(std::string binaryPath) : binary(std::move(binaryPath)) {}
    core(const core&) = delete;
    core& operator=(const core&) = delete;
    // Closes the record (close) and joins every thread of every run.
    ~core();

    // Starts a run for session `caller` with `config` on the core's standard input,
    // first stopping the caller's own earlier run. Errors: "busy" when another
    // session owns the current run or is starting one, "service stopping" once the
    // record is closed, the reason of a stop that came before the child was made, or
    // the process runner's error.
    Error start(std::uint64_t caller, std::string config, std::int64_t port, std::string secret);

    // Ends the current run if `stopper` owns it or is 0: Ctrl+C, then up to 8 seconds'
    // grace, then forced termination (reported as the event coreTerminated). Returns
    // once the child has been reaped. A start of that stopper's (any start for 0) still
    // in progress makes no child if it has not made one yet, and its run is stopped
    // too if it has.
    void stop(std::uint64_t stopper, std::string_view reason);

    // The service's stop: refuses every later start for good ("service stopping"),
    // then stops as stop(0, reason) does. Returns once no child is left.
    void close(std::string_view reason);

    // Appends one line of the current run's output to the ring: `line`, of which
    // `dropped` more bytes were left out before it came here (the reader keeps no
    // more of a line than the cut needs). A line longer than maxLine is cut.
    void log(std::string_view line, std::size_t dropped = 0);

    // The most memory a status reply for `caller` that has seen lines up to `since`
    // takes while it is built and written: the copy of its lines and its text.
    std::size_t statusCost(std::uint64_t caller, std::int64_t since);

    // The status reply for session `caller` that has seen lines up to `since`, built
    // in `arena`: "ok", "state", "end", and for the session of the latest start also
    // "port" and "secret" (while a run is active), "logs" and "next". `shown`, when
    // given, gets the view the reply shows.
    json::Value status(json::Arena& arena, std::uint64_t caller, std::int64_t since, statusView* shown = nullptr);

    // A held status: waits until session `caller`'s view differs from `seen` (the view
    // at the call when null), or, when `caller` made the latest start, the ring holds a
    // line numbered `since` or later; or until `until`, `released` is set (through
    // release), or the record is closed. Returns at once when one of them holds
    // already. Waits on `changed` only: nothing polls.
    void awaitChange(std::uint64_t caller, std::int64_t since, const statusView* seen,
                     std::chrono::steady_clock::time_point until, const bool& released);
    // Sets `flag`, a held status's `released`, and wakes the held statuses: for what
    // ends a wait from outside the record (its client sent more or hung up).
    void release(bool& flag);
};

// The record for the core executable at `binary`, with no run.
std::unique_ptr<core> newCore(std::string binary);

// The end text of a reaped child: its exit status as an unsigned decimal number;
// POSIX: 128 plus the signal's number when a signal ended it (as shells show it, so
// "139" is SIGSEGV); "1" when waiting or feeding its input failed although it ended
// with status 0; "0" otherwise.
std::string exitCode(const WaitResult& result);

// Flushes the system's DNS resolver cache, when the system has one and offers it.
void flushResolver();

}  // namespace vesk::core
