#pragma once
// Readiness and status for systemd (Type=notify), with the documented datagram
// protocol on the socket that $NOTIFY_SOCKET names: "READY=1" once the endpoint
// accepts connections, "STOPPING=1" when a stop begins, "STATUS=..." with the core's
// state. The protocol is a few lines of socket code, so the package needs no
// libsystemd at run time. Without $NOTIFY_SOCKET nothing is sent.
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "descriptor_posix.h"
#include "events/events.h"

namespace vesk::service {

struct notifier {
    descriptor socket;  // -1: nothing is sent
    sockaddr_un address{};
    socklen_t length = 0;
};

// The service manager's socket from $NOTIFY_SOCKET: a path, or an abstract name
// written with a leading "@". The variable is taken out of the environment, so the
// core and other children never get it. Any other form, or none, gives a notifier
// that sends nothing. Call it before the process has other threads.
notifier notifierFromEnvironment();

// Sends one message, such as "READY=1"; never blocks. A message that cannot be sent
// is lost: the service runs the same without its manager's notice.
void notify(const notifier& to, std::string_view message);

// The status line that event `e` makes ("STATUS=core running"); empty when it does
// not change the core's state.
std::string coreStatus(const events::event& e);

}  // namespace vesk::service
