#include "service/execute.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "events/events.h"
#include "version.h"

namespace vesk::service {
namespace {

// While a stop goes on: STOP_PENDING at once with check point 1, then again every
// stopTick with the check point one higher, until the ticker goes. The reports come
// from the ticker's own task, which is over when the destructor returns, so none
// follows the caller's next report.
struct stopTicker {
    explicit stopTicker(const StatusReport& report) : report(report) {
        report(pending(checkPoint));
        try {
            task = std::thread([this] { tick(); });
        } catch (const std::system_error&) {
            // Without the task the one report stands, with its wait hint.
        }
    }
    ~stopTicker() {
        {
            std::lock_guard lock(mutex);
            over = true;
        }
        wake.notify_all();
        if (task.joinable()) task.join();
    }
    stopTicker(const stopTicker&) = delete;
    stopTicker& operator=(const stopTicker&) = delete;

    static serviceStatus pending(std::uint32_t checkPoint) {
        return {serviceStopPending, 0, 0, 0, checkPoint, stopWaitHint};
    }
    void tick() {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (wake.wait_for(lock, stopTick, [this] { return over; })) return;
            }
            report(pending(++checkPoint));
        }
    }

    const StatusReport& report;
    std::mutex mutex;  // guards over; checkPoint is the task's once it runs
    std::condition_variable wake;
    bool over = false;
    std::uint32_t checkPoint = 1;
    std::thread task;
};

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

bool handlesControl(std::uint32_t control) {
    return control == controlStop || control == controlShutdown || control == controlInterrogate;
}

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
    report({serviceStartPending, 0, 0, 0, 1, startWaitHint});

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
    // While the endpoint waits for its name, the service manager is shown progress: a
    // check point raised each half wait hint.
    bool up = false;
    {
        std::unique_lock lock(events->mutex);
        std::uint32_t checkPoint = 1;
        while (!events->arrived.wait_for(lock, std::chrono::milliseconds(startWaitHint / 2),
                                         [&] { return events->ready || events->served; })) {
            lock.unlock();
            report({serviceStartPending, 0, 0, 0, ++checkPoint, startWaitHint});
            lock.lock();
        }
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
            s.core.close(vesk::core::stoppedReason);
            executeResult failed{true, 1, serveError};
            tellStopped("the endpoint failed", failed);
            return failed;
        }
        switch (request.control) {
            case controlStop:
            case controlShutdown: {
                tellStopping(request);
                executeResult stopped{false, 0, {}};
                {
                    stopTicker stopping(report);
                    s.core.close(vesk::core::stoppedReason);
                }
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
