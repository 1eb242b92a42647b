// One run of the core: start, the output reader, the exit waiter, the watcher, stop.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/probe.h"
#include "events/events.h"

namespace vesk::core {

namespace {

// What the three tasks of one run share.
struct run {
    std::shared_ptr<Process> child;
    std::shared_ptr<oneShot> exited;
    oneShot readerDone;  // the reader has taken every line the run wrote
    std::int64_t port = 0;
    std::string secret;
    std::chrono::steady_clock::time_point started;  // when the child was made
};

using step = void (*)(core&, const std::shared_ptr<run>&);

std::string pidOf(const run& current) { return std::to_string(processId(*current.child)); }

// Milliseconds since the run's start.
std::int64_t msSince(const run& current) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - current.started)
        .count();
}

// Seconds since the run's start, with one decimal.
std::string secondsSince(const run& current) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(msSince(current)) / 1000.0);
    return text;
}

// Joins the threads of earlier runs that have finished.
void joinFinished(core& record) {
    std::list<task> done;
    {
        std::lock_guard lock(record.mutex);
        for (auto it = record.tasks.begin(); it != record.tasks.end();) {
            auto here = it++;
            if (here->finished) done.splice(done.end(), record.tasks, here);
        }
    }
    for (task& t : done) t.thread.join();
}

// Runs `body` on a thread of the record's own, joined once finished or at the end;
// false when no thread can be had.
bool spawn(core& record, std::function<void()> body) {
    std::lock_guard lock(record.mutex);
    task& t = record.tasks.emplace_back();
    try {
        t.thread = std::thread([&record, body = std::move(body), &t] {
            body();
            std::lock_guard done(record.mutex);
            t.finished = true;
        });
    } catch (const std::system_error&) {
        record.tasks.pop_back();
        return false;
    }
    return true;
}

// Runs `body` for `current` on a thread of its own; false when no thread can be had.
bool spawn(core& record, step body, const std::shared_ptr<run>& current) {
    return spawn(record, [&record, body, current] { body(record, current); });
}

// Stops the current run for `stopper` (0: any), and only if it is the run of `only`
// when that is given, so that a late stop can never hit a newer run.
void halt(core& record, std::uint64_t stopper, std::string_view reason, const Process* only) {
    std::shared_ptr<Process> child;
    std::shared_ptr<oneShot> done;
    {
        std::lock_guard lock(record.mutex);
        if (!record.command || (stopper != 0 && stopper != record.owner) ||
            (only != nullptr && record.command.get() != only))
            return;
        child = record.command;
        done = record.exited;
        record.end = std::string(reason);
    }
    record.changed.notify_all();
    // The interrupt goes out from a thread of its own, so the grace runs out whatever
    // the call does (a console call may block). Without a thread there is no grace.
    bool sent = spawn(record, [&record, child] {
        if (record.interrupter) {
            record.interrupter(*child);
        } else {
            interruptProcess(*child);
        }
    });
    // Terminated, the run may leave its TUN adapter behind for a while.
    auto forced = [&record] {
        std::lock_guard lock(record.mutex);
        record.adapterMayLinger = true;
    };
    if (sent) {
        if (done->waitFor(stopGrace)) return;
        forced();
        terminateProcess(*child);
        events::report(events::id::coreTerminated, events::severity::warning,
                       {std::to_string(processId(*child)),
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stopGrace).count())});
    } else {
        forced();
        terminateProcess(*child);
    }
    done->wait();
}

// Stops a start that `stopper` may stop (any for 0): it makes no child if it has
// none yet. Then waits until that start has published its run or failed, so that a
// run it makes cannot slip past the stop.
void awaitClaim(core& record, std::uint64_t stopper, std::string_view reason) {
    std::unique_lock lock(record.mutex);
    if (!record.claimed || (stopper != 0 && stopper != record.claimant)) return;
    record.claimStopped = true;
    record.claimStopReason = std::string(reason);
    std::uint64_t claim = record.claims;
    if (record.seam) {
        lock.unlock();
        record.seam(core::window::stopWaits);
        lock.lock();
    }
    record.unclaimed.wait(lock, [&] { return !record.claimed || record.claims != claim; });
}

// Gives up a start's claim on every way out of the start.
struct claimHeld {
    core& record;
    explicit claimHeld(core& claimed) : record(claimed) {}
    claimHeld(const claimHeld&) = delete;
    claimHeld& operator=(const claimHeld&) = delete;
    // Notified under the lock: a waiter may be the destructor, which must not see
    // the claim gone while the record is still being touched here.
    ~claimHeld() {
        std::lock_guard lock(record.mutex);
        if (!record.command) record.state = stateStopped;  // a start that failed after its adapter wait
        record.claimed = false;
        record.unclaimed.notify_all();
        record.changed.notify_all();
    }
};

// Takes the run's output line by line. Of a line longer than maxLine no more is kept
// than the cut needs (a few bytes past it, to cut at a character's start); the rest
// is only counted, and the lines after it are taken as ever.
void reader(core& record, const std::shared_ptr<run>& current) {
    constexpr std::size_t kept = maxLine + 4;
    std::vector<char> chunk(readChunk);
    std::string line;
    std::size_t dropped = 0;     // bytes of the line beyond `kept`
    bool droppedReturn = false;  // the last of them was a "\r"
    line.reserve(kept);
    auto take = [&] {
        // The "\r" of a "\r\n" is no part of the line, not even of what was cut.
        record.log(line, dropped - (droppedReturn ? 1 : 0));
        line.clear();
        dropped = 0;
        droppedReturn = false;
    };
    for (;;) {
        std::size_t got = readOutput(*current->child, chunk.data(), chunk.size());
        if (got == 0) break;
        const char* at = chunk.data();
        const char* stop = at + got;
        while (at < stop) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
            const char* upto = newline != nullptr ? newline : stop;
            auto piece = static_cast<std::size_t>(upto - at);
            std::size_t room = kept - line.size();
            line.append(at, std::min(piece, room));
            if (piece > room) {
                dropped += piece - room;
                droppedReturn = upto[-1] == '\r';
            }
            if (newline == nullptr) break;
            take();
            at = newline + 1;
        }
    }
    if (!line.empty() || dropped > 0) take();
    current->readerDone.raise();
}

void exitWaiter(core& record, const std::shared_ptr<run>& current) {
    WaitResult result = waitProcess(*current->child);
    current->readerDone.wait();
    std::string end = "exited " + exitCode(result);
    {
        std::lock_guard lock(record.mutex);
        if (record.command == current->child) {
            if (record.end.empty()) {
                record.end = end;
                record.adapterMayLinger = true;  // ended by itself
            }
            end = record.end;
            record.state = stateStopped;
            record.owner = 0;
            record.command.reset();
        }
    }
    record.changed.notify_all();
    flushResolver();
    // Told before the end is raised, so the event precedes whatever a stop does next.
    // A run that ended by itself or never answered is worth a look; a stopped one is not.
    bool byItself = end.starts_with("exited ") || end == noAnswerReason;
    events::report(events::id::coreEnded, byItself ? events::severity::warning : events::severity::information,
                   {pidOf(*current), end, secondsSince(*current)});
    current->exited->raise();
}

void watch(core& record, const std::shared_ptr<run>& current) {
    auto deadline = std::chrono::steady_clock::now() + probeDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(record.mutex);
            if (record.command != current->child) return;
        }
        if (probe(current->port, current->secret, probeLimit) == 200) {
            bool stillCurrent = false;
            {
                std::lock_guard lock(record.mutex);
                stillCurrent = record.command == current->child;
                if (stillCurrent) record.state = stateRunning;
            }
            record.changed.notify_all();
            if (stillCurrent)
                events::report(events::id::coreRunning, events::severity::information,
                               {pidOf(*current), std::to_string(msSince(*current))});
            flushResolver();
            return;
        }
        // The pause ends early when the run ends: the check above then ends the watcher.
        current->exited->waitFor(probePause);
    }
    {
        std::lock_guard lock(record.mutex);
        if (record.command != current->child) return;
    }
    halt(record, 0, noAnswerReason, current->child.get());
}

}  // namespace

void oneShot::raise() {
    {
        std::lock_guard lock(mutex);
        raised = true;
    }
    raisedCv.notify_all();
}

void oneShot::wait() {
    std::unique_lock lock(mutex);
    raisedCv.wait(lock, [this] { return raised; });
}

bool oneShot::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return raisedCv.wait_for(lock, limit, [this] { return raised; });
}

std::unique_ptr<core> newCore(std::string binary) { return std::make_unique<core>(std::move(binary)); }

std::string exitCode(const WaitResult& result) {
    if (result.hasCode && result.code != 0) return std::to_string(result.code);
    // As shells show it: 128 and the signal's number, which names the signal.
    if (result.signal != 0) return std::to_string(128 + result.signal);
    if (result.error) return "1";
    return "0";
}

core::~core() {
    close(stoppedReason);
    std::list<task> all;
    {
        std::lock_guard lock(mutex);
        all.swap(tasks);
    }
    for (task& t : all)
        if (t.thread.joinable()) t.thread.join();
}

Error core::start(std::uint64_t caller, std::string config, std::int64_t port, std::string secret) {
    {
        std::lock_guard lock(mutex);
        if (closing) return fail(std::string(closedError));
        if (claimed || (owner != 0 && owner != caller)) return fail(std::string(busy));
        claimed = true;
        claimant = caller;
        ++claims;
        claimStopped = false;
    }
    claimHeld claim(*this);
    if (seam) seam(window::claimed);

    joinFinished(*this);
    halt(*this, caller, stoppedReason, nullptr);
    {
        std::lock_guard lock(mutex);
        if (claimStopped) return fail(claimStopReason);
    }
    if (Error lingering = awaitAdapter(*this)) return lingering;

    ProcessOptions options;
    options.program = binary;
    options.arguments.assign(std::begin(runArguments), std::end(runArguments));
    options.input = std::move(config);
    options.output = Output::pipe;
    options.creationFlags = newConsole;
    options.hiddenWindow = true;
    options.runAs = runAs;
    options.memoryLimit = runMemoryLimit;
    Started started = startProcess(options);
    if (started.error) {
        events::report(events::id::coreStartFailed, events::severity::error, {started.error.text});
        return started.error;
    }
    if (seam) seam(window::created);

    auto current = std::make_shared<run>();
    current->started = std::chrono::steady_clock::now();
    current->child = started.process;
    current->exited = std::make_shared<oneShot>();
    current->port = port;
    current->secret = secret;
    {
        std::lock_guard lock(mutex);
        this->owner = caller;
        this->last = caller;
        this->state = stateStarting;
        this->end.clear();
        this->port = port;
        this->secret = std::move(secret);
        this->command = current->child;
        this->exited = current->exited;
        this->logs.clear();
        this->logBytes = 0;
    }
    changed.notify_all();
    // Before the run's threads exist, so that its end is never told before its start.
    events::report(events::id::coreStarted, events::severity::information,
                   {std::to_string(caller), pidOf(*current), std::to_string(port)});

    // The reader first, so the pipe is drained whatever follows; the exit waiter next,
    // so the run always ends in the record. If a thread cannot be had, the run is ended.
    Error missing;
    if (!spawn(*this, reader, current)) {
        missing = fail("cannot start " + binary + ": no thread to read its output");
        current->readerDone.raise();
    }
    bool waiting = spawn(*this, exitWaiter, current);
    if (!waiting) missing = fail("cannot start " + binary + ": no thread to wait for it");
    if (!missing && !spawn(*this, watch, current)) missing = fail("cannot start " + binary + ": no thread to watch it");
    if (missing) {
        {
            std::lock_guard lock(mutex);
            if (command == current->child) end = missing.text;
            adapterMayLinger = true;
        }
        changed.notify_all();
        terminateProcess(*current->child);
        if (waiting) {
            current->exited->wait();
        } else {
            exitWaiter(*this, current);
        }
        events::report(events::id::coreStartFailed, events::severity::error, {missing.text});
        return missing;
    }
    return {};
}

void core::stop(std::uint64_t stopper, std::string_view reason) {
    awaitClaim(*this, stopper, reason);
    halt(*this, stopper, reason, nullptr);
}

void core::close(std::string_view reason) {
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    changed.notify_all();
    stop(0, reason);
}

}  // namespace vesk::core
