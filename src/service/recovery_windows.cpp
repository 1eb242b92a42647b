// Recovery actions set by the service itself: Windows Installer packages made with
// our tools cannot carry them, and `sc create` does not set them either.
#include "service/recovery_windows.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "system_windows.h"

namespace vesk::service {
namespace {

Error failed(const std::string& what, DWORD code) {
    return fail(what + ": " + systemMessage(code) + " (error " + std::to_string(code) + ")");
}

// How many failure actions the service has now.
Error currentActions(SC_HANDLE service, const recoveryCalls& calls, DWORD& count) {
    const std::string what = "read the service's failure actions";
    DWORD needed = 0;
    if (!calls.query(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed)) {
        DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER) return failed(what, code);
    }
    if (needed < sizeof(SERVICE_FAILURE_ACTIONSW)) needed = sizeof(SERVICE_FAILURE_ACTIONSW);
    // The record and the strings and actions it points into, aligned for the record.
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* bytes = reinterpret_cast<BYTE*>(buffer.data());
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    if (!calls.query(service, SERVICE_CONFIG_FAILURE_ACTIONS, bytes, size, &needed))
        return failed(what, GetLastError());
    count = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(bytes)->cActions;
    return {};
}

}  // namespace

Error ensureRecovery(SC_HANDLE service, const recoveryCalls& calls) {
    DWORD count = 0;
    if (Error e = currentActions(service, calls, count)) return e;
    if (count > 0) return {};

    // The last action holds for every failure after the second, until the count resets.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, recoveryRestartDelayMs},
                           {SC_ACTION_RESTART, recoveryRestartDelayMs},
                           {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = recoveryResetSeconds;
    failure.lpRebootMsg = nullptr;  // unchanged
    failure.lpCommand = nullptr;    // unchanged
    failure.cActions = static_cast<DWORD>(std::size(actions));
    failure.lpsaActions = actions;
    if (!calls.change(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return failed("set the service's failure actions", GetLastError());

    // A stop with an error exit code (the endpoint could not be served) is a failure too,
    // not only an end without a stop report.
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (!calls.change(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
        return failed("count error stops as failures", GetLastError());
    return {};
}

Error setRecovery(std::wstring_view name) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr) return failed("open the service control manager", GetLastError());
    std::wstring serviceName(name);
    // Restart actions need the right to start the service as well.
    ServiceHandle service(OpenServiceW(manager.handle, serviceName.c_str(),
                                       SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (service.handle == nullptr) return failed("open the service", GetLastError());
    return ensureRecovery(service.handle);
}

}  // namespace vesk::service
