#pragma once
// Where veskctl finds the service, and what it tells a user who cannot reach it or
// is turned away.
#include <string>
#include <string_view>

namespace vesk::veskctl {

// Where the service is installed on POSIX, and so its socket by default. The
// service's socket is "vesk.sock" in its own folder.
inline constexpr std::string_view installedServiceFolder = "/opt/vesk/service";

// The endpoint used without --endpoint, and what veskctl looked at to choose it.
// Windows: the service's pipe. POSIX: the socket beside veskctl's own program when
// there is one, else the one in the installed service folder.
struct defaultPlace {
    std::string endpoint;
    // POSIX: the folder of veskctl's own program when it is a service folder (the
    // service's program stands in it, and it is not the installed one) whose socket
    // is not there: the service that matters to the user is the one of that folder.
    std::string serviceFolder;
    std::string besideSocket;  // that folder's socket, which is not there
};
defaultPlace findDefaultEndpoint();

// The default endpoint in words, for the help text.
std::string defaultEndpointText();

// Why `endpoint` cannot name the service's endpoint at all (POSIX: a socket path
// longer than a socket address holds), or empty.
std::string endpointProblem(std::string_view endpoint);

// The reason, in words, that the endpoint could not be opened, from the system's
// error code; `systemText` is the system's own text for it.
std::string unreachableReason(long code, std::string_view systemText);

// What to check when the endpoint cannot be opened: one or more lines, each ending
// in "\n". `place` is set when the default endpoint was used.
std::string unreachableAdvice(const defaultPlace* place);

// Why the service turned this program away, and what admits it: lines ending in "\n".
// `endpoint` is the endpoint that was used.
std::string untrustedAdvice(std::string_view endpoint);

}  // namespace vesk::veskctl
