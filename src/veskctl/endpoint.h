#pragma once
// Where veskctl finds the service, and what it tells a user who cannot reach it or
// is turned away.
#include <string>
#include <string_view>

namespace vesk::veskctl {

// Where the service is installed on POSIX, and so its socket by default. The
// service's socket is "vesk.sock" in its own folder.
inline constexpr std::string_view installedServiceFolder = "/opt/vesk/service";

// The endpoint used without --endpoint. Windows: the service's pipe. POSIX: the
// socket beside veskctl's own program when there is one, else the one in the
// installed service folder.
std::string defaultEndpoint();

// What to check when the endpoint cannot be opened: one or more lines, each ending
// in "\n".
std::string unreachableAdvice();

// Why the service turned this program away, and what admits it: lines ending in "\n".
// `endpoint` is the endpoint that was used.
std::string untrustedAdvice(std::string_view endpoint);

}  // namespace vesk::veskctl
