#include "service/execute.h"

#include <system_error>
#include <thread>

#include "events/events.h"
#include "version.h"

namespace vesk::service {
namespace {

// The service's own life, told as events.
void tellStarted(const server& s) {
    events::report(events::id::serviceStarted, events::severity::information, {std::string(version), s.home});
}

// Why the service stops, in the words of its events.
std::string stopReason(const controlRequest& request) {
    if (!request.why.empty()) return request.why;
    return request.control == controlShutdown ? "system shutdown" : "service control";
}

void tellStopping(const controlRequest& request) {
    events::report(events::id::serviceStopping, events::severity::information, {stopReason(request)});
}

void tellStopped(std::string why, const executeResult& result) {
    events::report(events::id::serviceStopped, events::severity::information,
                   {std::move(why), std::to_string(result.exitCode)});
}

void tellEndpointFailed(const Error& e) {
    events::report(events::id::endpointFailed, events::severity::error, {e.text});
}

}  // namespace

void serviceEvents::control(const controlRequest& request) {
    {
        std::lock_guard lock(mutex);
        controls.push_back(request);
    }
    arrived.notify_all();
}

void serviceEvents::endpointReady() {
    {
        std::lock_guard lock(mutex);
        ready = true;
    }
    arrived.notify_all();
}

void serviceEvents::serveEnded(Error error) {
    {
        std::lock_guard lock(mutex);
        served = true;
        serveError = std::move(error);
    }
    arrived.notify_all();
}

executeResult Execute(server& s, const std::shared_ptr<serviceEvents>& events, const StatusReport& report,
                      ServeTask serveTask) {
    if (!serveTask) serveTask = [&s](const std::function<void()>& ready) { return serve(s, ready); };
    report({serviceStartPending, 0});

    // serve runs until the process ends or it fails; the task holds its own
    // reference to the events.
    try {
        std::thread([events, serveTask = std::move(serveTask)] {
            events->serveEnded(serveTask([&events] { events->endpointReady(); }));
        }).detach();
    } catch (const std::system_error&) {
        events->serveEnded(fail("no thread to serve the endpoint"));
    }
    // Running only once clients can connect: an endpoint that cannot be made goes
    // from START_PENDING to STOPPED.
    bool up = false;
    {
        std::unique_lock lock(events->mutex);
        events->arrived.wait(lock, [&] { return events->ready || events->served; });
        up = events->ready;
    }
    if (up) {
        tellStarted(s);
        report({serviceRunning, acceptStop | acceptShutdown});
    }

    for (;;) {
        controlRequest request;
        Error serveError;
        {
            std::unique_lock lock(events->mutex);
            events->arrived.wait(lock, [&] { return !events->controls.empty() || events->served; });
            if (!events->controls.empty()) {
                request = events->controls.front();
                events->controls.pop_front();
            } else {
                serveError = events->serveError;
                if (!serveError) serveError = fail("the endpoint stopped");
            }
        }
        if (serveError) {
            tellEndpointFailed(serveError);
            s.core.stop(0, vesk::core::stoppedReason);
            executeResult failed{true, 1, serveError};
            tellStopped("the endpoint failed", failed);
            return failed;
        }
        switch (request.control) {
            case controlStop:
            case controlShutdown: {
                tellStopping(request);
                report({serviceStopPending, 0});
                s.core.stop(0, vesk::core::stoppedReason);
                executeResult stopped{false, 0, {}};
                tellStopped(stopReason(request), stopped);
                return stopped;
            }
            case controlInterrogate: report(request.current); break;
            default: break;
        }
    }
}

serviceStatus finalStatus(const executeResult& result) {
    serviceStatus status{serviceStopped, 0};
    if (result.specific) {
        status.exitCode = serviceSpecificError;
        status.specificExitCode = result.exitCode;
    } else {
        status.exitCode = result.exitCode;
    }
    return status;
}

}  // namespace vesk::service
