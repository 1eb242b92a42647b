#include "service/notify_posix.h"

#include <cstdlib>
#include <cstring>

namespace vesk::service {

notifier notifierFromEnvironment() {
    notifier to;
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr) return to;
    std::string name = value;
    ::unsetenv("NOTIFY_SOCKET");
    // The name must fit sun_path with room for a path's terminating zero.
    if (name.size() < 2 || name.size() >= sizeof to.address.sun_path || (name[0] != '/' && name[0] != '@')) return to;
    to.address.sun_family = AF_UNIX;
    std::memcpy(to.address.sun_path, name.data(), name.size());
    if (name[0] == '@') {
        // An abstract name: a leading zero byte, and the length says where it ends.
        to.address.sun_path[0] = '\0';
        to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
        to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    }
    to.socket = descriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return to;
}

void notify(const notifier& to, std::string_view message) {
    if (to.socket.fd < 0) return;
    (void)::sendto(to.socket.fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to.address), to.length);
}

std::string coreStatus(const events::event& e) {
    switch (e.which) {
        case events::id::coreStarted: return "STATUS=core starting";
        case events::id::coreRunning: return "STATUS=core running";
        case events::id::coreEnded:
            // The end's reason, unless it is the plain stop.
            if (e.fields.size() < 2 || e.fields[1] == "stopped") return "STATUS=core stopped";
            return "STATUS=core stopped (" + e.fields[1] + ")";
        default: return {};
    }
}

}  // namespace vesk::service
