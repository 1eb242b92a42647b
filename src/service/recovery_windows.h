#pragma once
// The service's recovery actions: when the service control manager finds the
// service failed, it restarts it after 5 seconds, and once more after the next
// failure; a third failure is left alone until a day has passed without one. The
// service sets these itself when it starts and finds no failure actions, so an
// administrator's own choice (`sc failure`) stays.
#include <windows.h>

#include <functional>
#include <string_view>

#include "error.h"

namespace vesk::service {

inline constexpr DWORD recoveryResetSeconds = 24 * 60 * 60;
inline constexpr DWORD recoveryRestartDelayMs = 5000;

// The service control manager's two calls for a service's extra configuration, in
// the shape of QueryServiceConfig2W and ChangeServiceConfig2W, so a test can stand
// in for them.
struct recoveryCalls {
    std::function<BOOL(SC_HANDLE, DWORD, BYTE*, DWORD, DWORD*)> query = QueryServiceConfig2W;
    std::function<BOOL(SC_HANDLE, DWORD, void*)> change = ChangeServiceConfig2W;
};

// Gives `service` the recovery actions above, counting a stop with an error exit code
// as a failure too, unless it has failure actions already. `service` needs
// SERVICE_QUERY_CONFIG, SERVICE_CHANGE_CONFIG and SERVICE_START access.
Error ensureRecovery(SC_HANDLE service, const recoveryCalls& calls = {});

// ensureRecovery for the registered service `name`. The service runs on whatever
// this returns: recovery is a convenience, not a condition of serving.
Error setRecovery(std::wstring_view name);

}  // namespace vesk::service
