// Running the service on POSIX: debug mode ends on SIGINT or SIGTERM; `run` serves
// in the foreground for a service manager, SIGTERM and SIGINT being its stop control.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "events/events.h"
#include "service/execute.h"
#include "service/notify_posix.h"
#include "service/posix.h"

namespace vesk::service {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    return set;
}

// A write to a connection or to standard error whose reader has gone fails with
// EPIPE rather than end the service: with the journal's stream closed, any event
// would. For the whole process, at the start of either mode; children start with
// every signal at its default (process_posix.cpp).
void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

// Blocks the stop signals in this thread and so in every thread made after it; one
// task takes them with sigwait. Children get a clean signal state of their own.
void blockStopSignals() {
    sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits for SIGINT or SIGTERM; gives which came.
int waitForStopSignal() {
    sigset_t set = stopSignals();
    int got = 0;
    while (::sigwait(&set, &got) != 0) {
    }
    return got;
}

// Starts `body` on a task of its own for the life of the process.
Error startTask(void (*body)(server&), server& s) {
    try {
        std::thread(body, std::ref(s)).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start a task: ") + e.what());
    }
    return {};
}

void debugInterrupt(server& s) {
    waitForStopSignal();
    s.core.close(vesk::core::stoppedReason);
    removeEndpoint(s);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

Error programFolder(std::string& folder) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return systemError("find the program's own path", errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            std::size_t slash = path.rfind('/');
            folder = slash == 0 ? "/" : path.substr(0, slash);
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

Error runDebug(server& s) {
    ignoreBrokenPipes();
    blockStopSignals();
    if (Error e = startTask(debugInterrupt, s)) return e;
    return serve(s);
}

Error runServiceMode(server& s) {
    ignoreBrokenPipes();
    // The service's events go to standard error, which systemd puts in the journal;
    // the core's state goes to systemd as the unit's status line.
    static const notifier manager = notifierFromEnvironment();
    events::setSink([journal = events::platformSink()](const events::event& e) {
        if (journal) journal(e);
        if (std::string status = coreStatus(e); !status.empty()) notify(manager, status);
    });
    blockStopSignals();
    auto events = std::make_shared<serviceEvents>();
    try {
        std::thread([events] {
            int got = waitForStopSignal();
            events->control({controlStop, {}, got == SIGINT ? "signal SIGINT" : "signal SIGTERM"});
        }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start a task: ") + e.what());
    }
    // Ready once the endpoint accepts connections, stopping at the first report of the
    // stop: each told once.
    executeResult result = Execute(s, events, [](const serviceStatus& status) {
        static std::atomic<bool> ready{false}, stopping{false};
        if (status.state == serviceRunning && !ready.exchange(true)) notify(manager, "READY=1\nSTATUS=core stopped");
        if (status.state == serviceStopPending && !stopping.exchange(true)) notify(manager, "STOPPING=1");
    });
    if (result.specific) return result.serveError;
    removeEndpoint(s);
    return {};
}

}  // namespace vesk::service
