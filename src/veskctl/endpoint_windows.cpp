// The endpoint on Windows: the service's named pipe.
#include <windows.h>

#include <string>

#include "service/server.h"
#include "veskctl/endpoint.h"

namespace vesk::veskctl {

// With serviceFolder empty, open reports only the pipe it tried, with no second service to name.
defaultPlace findDefaultEndpoint() { return {std::string(service::pipeName), {}, {}}; }

std::string defaultEndpointText() { return std::string(service::pipeName); }

// No name is refused here; a bad one shows up only when it is opened.
std::string endpointProblem(std::string_view) { return {}; }

// The codes are Win32 error codes, not errno values as on POSIX.
std::string unreachableReason(long code, std::string_view systemText) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "there is no pipe of that name, so the service is not running";
        case ERROR_ACCESS_DENIED: return "this user may not open it (" + std::string(systemText) + ")";
        case ERROR_PIPE_BUSY: return "every instance of the pipe stayed busy for 5 seconds";
        default: return std::string(systemText);
    }
}

// The same text with or without --endpoint, so `place` is not used.
std::string unreachableAdvice(const defaultPlace*) {
    return "check that the service is running (sc query VeskService, or vesk-service debug in a console)\n"
           "and that this user may open its pipe (administrators and users signed in at this computer may);\n"
           "another pipe: --endpoint \\\\.\\pipe\\NAME\n";
}

std::string untrustedAdvice(std::string_view) {
    // The folder is described in words, since a pipe name, unlike a socket path, does not lead to
    // it. In the command, /reg:64 selects the 64-bit registry view.
    return "the service admits only the desktop client Vesk.exe installed one folder above the service folder,\n"
           "unless it runs in debug mode (vesk-service debug) or an administrator has set the AllowAnyClient switch:\n"
           "  reg add HKLM\\SOFTWARE\\Vesk /v AllowAnyClient /t REG_DWORD /d 1 /f /reg:64\n";
}

}  // namespace vesk::veskctl
