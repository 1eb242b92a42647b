// One run of the core: start, the output reader, the exit waiter, the watcher, stop.
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/probe.h"

namespace vesk::core {

// What the three tasks of one run share.
struct run {
    std::shared_ptr<Process> child;
    std::shared_ptr<oneShot> exited;
    oneShot readerDone;  // the reader has taken every line the run wrote
    std::int64_t port = 0;
    std::string secret;
};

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
    if (result.signal != 0) return "-1";
    if (result.error) return "1";
    return "0";
}

core::~core() {
    stop(0, stoppedReason);
    std::list<task> all;
    {
        std::lock_guard lock(mutex);
        all.swap(tasks);
    }
    for (task& t : all)
        if (t.thread.joinable()) t.thread.join();
}

void core::joinFinished() {
    std::list<task> done;
    {
        std::lock_guard lock(mutex);
        for (auto it = tasks.begin(); it != tasks.end();) {
            auto here = it++;
            if (here->finished) done.splice(done.end(), tasks, here);
        }
    }
    for (task& t : done) t.thread.join();
}

bool core::spawn(void (core::*body)(const std::shared_ptr<run>&), const std::shared_ptr<run>& current) {
    std::lock_guard lock(mutex);
    task& t = tasks.emplace_back();
    try {
        t.thread = std::thread([this, body, current, &t] {
            (this->*body)(current);
            std::lock_guard done(mutex);
            t.finished = true;
        });
    } catch (const std::system_error&) {
        tasks.pop_back();
        return false;
    }
    return true;
}

Error core::start(std::uint64_t caller, std::string config, std::int64_t port, std::string secret) {
    {
        std::lock_guard lock(mutex);
        if ((owner != 0 && owner != caller) || claimed) return fail(std::string(busy));
        claimed = true;
    }
    // The claim is released on every way out; a successful start turns it into the run.
    struct release {
        core& record;
        bool active = true;
        ~release() {
            if (!active) return;
            std::lock_guard lock(record.mutex);
            record.claimed = false;
        }
    } claim{*this};

    joinFinished();
    stop(caller, stoppedReason);

    ProcessOptions options;
    options.program = binary;
    options.arguments.assign(std::begin(runArguments), std::end(runArguments));
    options.input = std::move(config);
    options.output = Output::pipe;
    options.creationFlags = newConsole;
    options.hiddenWindow = true;
    Started started = startProcess(options);
    if (started.error) return started.error;

    auto current = std::make_shared<run>();
    current->child = started.process;
    current->exited = std::make_shared<oneShot>();
    current->port = port;
    current->secret = secret;
    {
        std::lock_guard lock(mutex);
        claimed = false;
        claim.active = false;
        this->owner = caller;
        this->last = caller;
        this->state = stateStarting;
        this->end.clear();
        this->port = port;
        this->secret = std::move(secret);
        this->command = current->child;
        this->exited = current->exited;
        this->logs.clear();
    }

    // The reader first, so the pipe is drained whatever follows; the exit waiter next,
    // so the run always ends in the record. If a task cannot be had, the run is ended.
    Error missing;
    if (!spawn(&core::reader, current)) {
        missing = fail("cannot start " + binary + ": no thread to read its output");
        current->readerDone.raise();
    }
    bool waiting = spawn(&core::exitWaiter, current);
    if (!waiting) missing = fail("cannot start " + binary + ": no thread to wait for it");
    if (!missing && !spawn(&core::watch, current))
        missing = fail("cannot start " + binary + ": no thread to watch it");
    if (missing) {
        {
            std::lock_guard lock(mutex);
            if (command == current->child) end = missing.text;
        }
        terminateProcess(*current->child);
        if (waiting) {
            current->exited->wait();
        } else {
            exitWaiter(current);
        }
        return missing;
    }
    return {};
}

void core::stop(std::uint64_t owner, std::string_view reason) { halt(owner, reason, nullptr); }

// Stops the current run for `owner` (0: any), and only if it is the run of `only`
// when that is given, so that a late stop can never hit a newer run.
void core::halt(std::uint64_t stopper, std::string_view reason, const Process* only) {
    std::shared_ptr<Process> child;
    std::shared_ptr<oneShot> done;
    {
        std::lock_guard lock(mutex);
        if (!command || (stopper != 0 && stopper != owner) || (only != nullptr && command.get() != only)) return;
        child = command;
        done = exited;
        end = std::string(reason);
    }
    interruptProcess(*child);
    if (done->waitFor(stopGrace)) return;
    terminateProcess(*child);
    done->wait();
}

void core::reader(const std::shared_ptr<run>& current) {
    std::vector<char> chunk(readChunk);
    std::string line;
    bool tooLong = false;  // after a line over the limit the rest is only drained
    for (;;) {
        std::size_t got = readOutput(*current->child, chunk.data(), chunk.size());
        if (got == 0) break;
        if (tooLong) continue;
        const char* at = chunk.data();
        const char* stop = at + got;
        while (at < stop) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
            const char* upto = newline != nullptr ? newline : stop;
            line.append(at, static_cast<std::size_t>(upto - at));
            if (line.size() > maxLine) {
                tooLong = true;
                line.clear();
                line.shrink_to_fit();
                break;
            }
            if (newline == nullptr) break;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            log(line);
            line.clear();
            at = newline + 1;
        }
    }
    if (!tooLong && !line.empty()) log(line);
    current->readerDone.raise();
}

void core::exitWaiter(const std::shared_ptr<run>& current) {
    WaitResult result = waitProcess(*current->child);
    current->readerDone.wait();
    {
        std::lock_guard lock(mutex);
        if (command == current->child) {
            if (end.empty()) end = "exited " + exitCode(result);
            state = stateStopped;
            owner = 0;
            command.reset();
        }
    }
    flushResolver();
    current->exited->raise();
}

void core::watch(const std::shared_ptr<run>& current) {
    auto deadline = std::chrono::steady_clock::now() + probeDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            if (command != current->child) return;
        }
        if (probe(current->port, current->secret, probeLimit) == 200) {
            {
                std::lock_guard lock(mutex);
                if (command == current->child) state = stateRunning;
            }
            flushResolver();
            return;
        }
        // The pause ends early when the run ends: the check above then ends the watcher.
        current->exited->waitFor(probePause);
    }
    {
        std::lock_guard lock(mutex);
        if (command != current->child) return;
    }
    halt(0, noAnswerReason, current->child.get());
}

}  // namespace vesk::core
