// The endpoint on Windows: the service's named pipe.
#include <string>

#include "service/server.h"
#include "veskctl/endpoint.h"

namespace vesk::veskctl {

std::string defaultEndpoint() { return std::string(service::pipeName); }

std::string unreachableAdvice() {
    return "check that the service is running (sc query VeskService, or vesk-service debug in a console)\n"
           "and that this user may open its pipe (administrators and users signed in at this computer may);\n"
           "another pipe: --endpoint \\\\.\\pipe\\NAME\n";
}

std::string untrustedAdvice(std::string_view) {
    return "the service admits only the desktop client Vesk.exe installed one folder above the service folder,\n"
           "unless it runs in debug mode (vesk-service debug) or an administrator has set the AllowAnyClient switch:\n"
           "  reg add HKLM\\SOFTWARE\\Vesk /v AllowAnyClient /t REG_DWORD /d 1 /f\n";
}

}  // namespace vesk::veskctl
