#pragma once
// Whom veskctl talks to. A connect request carries the user's profile with its
// nodes' credentials, and anyone who makes the pipe or the socket before the service
// does would receive them; so before it sends anything veskctl checks that the other
// end is the service:
//   Windows: the pipe server's process is the one the service manager reports for
//     the registered service VeskService while it is RUNNING (nothing else, not even
//     the registered program run by hand); when no service is registered, a program
//     named vesk-service.exe running as LocalSystem or as this user.
//   POSIX: the socket's peer runs as root or as this user, and its program is named
//     vesk-service.
#include <string>
#include <string_view>

#include "client/connection.h"
#include "error.h"

namespace vesk::veskctl {

struct serverFound {
    std::string folder;  // the service folder, when it can be told; empty otherwise
};

// Checks the server at the other end of `link`, opened from `endpoint`. The error
// says what was found instead.
Error checkServer(const client::connection& link, std::string_view endpoint, serverFound& out);

}  // namespace vesk::veskctl
