#include "service/execute.h"

#include <system_error>
#include <thread>

namespace vesk::service {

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
    if (up) report({serviceRunning, acceptStop | acceptShutdown});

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
            s.core.close(vesk::core::stoppedReason);
            return {true, 1, serveError};
        }
        switch (request.control) {
            case controlStop:
            case controlShutdown:
                report({serviceStopPending, 0});
                s.core.close(vesk::core::stoppedReason);
                return {false, 0, {}};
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
