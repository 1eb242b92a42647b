#pragma once
// The service mode's handler: the status sequence reported to the service manager
// and the controls it answers. Portable: the Windows glue feeds it the service
// control manager's requests and passes its reports to SetServiceStatus; on POSIX
// SIGTERM and SIGINT are its stop control.
//
// Status sequence: START_PENDING (no controls) -> RUNNING (stop and shutdown
// accepted) once the endpoint accepts connections -> STOP_PENDING on stop or
// shutdown, repeated with a rising check point while the core is being stopped ->
// STOPPED, reported by the caller from the result. A failure of serve goes to
// STOPPED directly, from START_PENDING when the endpoint never came up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "error.h"
#include "service/server.h"

namespace vesk::service {

// States, accepted controls and controls, with the service control manager's values.
inline constexpr std::uint32_t serviceStopped = 1;
inline constexpr std::uint32_t serviceStartPending = 2;
inline constexpr std::uint32_t serviceStopPending = 3;
inline constexpr std::uint32_t serviceRunning = 4;
inline constexpr std::uint32_t acceptStop = 1;
inline constexpr std::uint32_t acceptShutdown = 4;
inline constexpr std::uint32_t controlStop = 1;
inline constexpr std::uint32_t controlInterrogate = 4;
inline constexpr std::uint32_t controlShutdown = 5;
// ERROR_SERVICE_SPECIFIC_ERROR: the exit code is in the service-specific field.
inline constexpr std::uint32_t serviceSpecificError = 1066;

// Wait hints, in milliseconds. A start waits for the endpoint, which keeps trying for
// a few seconds while an ending copy still holds the pipe's name. A stop takes up to
// the core's 8-second grace, and about twice that when it meets a start that is
// itself stopping an older run; while it goes on, STOP_PENDING is reported again
// every stopTick with the check point one higher.
inline constexpr std::uint32_t startWaitHint = 10000;
inline constexpr std::uint32_t stopWaitHint = 20000;
inline constexpr std::chrono::milliseconds stopTick{1000};

struct serviceStatus {
    std::uint32_t state = 0;
    std::uint32_t accepts = 0;
    std::uint32_t exitCode = 0;
    std::uint32_t specificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    bool operator==(const serviceStatus&) const = default;
};

// Whether the service handles `control`: stop, shutdown and interrogate. The
// platform's handler answers any other control as not implemented.
bool handlesControl(std::uint32_t control);

// A control request; interrogate carries the status the manager last got. `why`
// says who asked for a stop, for the service's events ("signal SIGTERM"); empty for
// the service control manager's controls (its initializer lets {control, status}
// stay a complete request).
struct controlRequest {
    std::uint32_t control = 0;
    serviceStatus current;
    std::string why{};
};

// What reaches Execute from other threads: control requests, and the end of serve.
struct serviceEvents {
    std::mutex mutex;  // guards the fields below
    std::condition_variable arrived;
    std::deque<controlRequest> controls;
    bool ready = false;   // the endpoint accepts connections
    bool served = false;  // serve has returned, with serveError
    Error serveError;

    void control(const controlRequest& request);
    void endpointReady();
    void serveEnded(Error error);
};

struct executeResult {
    bool specific = false;  // the exit code is service-specific
    std::uint32_t exitCode = 0;
    Error serveError;  // why serve ended, when it did
};

using StatusReport = std::function<void(const serviceStatus&)>;
// What serves the endpoint: serve by default. It calls its argument once the endpoint
// accepts connections.
using ServeTask = std::function<Error(const std::function<void()>& ready)>;

// Runs the service: starts `serveTask` on a task of its own, reports each status
// through `report`, answers controls from `events` until stop or shutdown (the core
// is stopped, exit code 0) or until serve fails (the core is stopped,
// service-specific exit code 1).
executeResult Execute(server& s, const std::shared_ptr<serviceEvents>& events, const StatusReport& report,
                      ServeTask serveTask = {});

// The STOPPED status that the service manager gets once Execute has returned.
serviceStatus finalStatus(const executeResult& result);

}  // namespace vesk::service
