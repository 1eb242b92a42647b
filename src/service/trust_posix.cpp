// The trust test on POSIX: the client's executable, from the socket's peer
// credentials, must be the desktop client program in the folder above the service
// folder. File names are case-sensitive here, so letter case counts.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "events/events.h"
#include "service/endpoint.h"
#include "service/paths.h"

namespace vesk::service {
namespace {

// The executable of process `pid`, as the kernel names it; empty when it cannot be read.
std::string executableOf(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= 1 << 20) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string trustedClientPath(const server& s) {
    return joinPosixPath(posixParentFolder(s.home), clientName);
}

bool trusted(const server& s, std::intptr_t connection) {
    if (s.console) return true;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(connection), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
        return false;
    std::string client = executableOf(peer.pid);
    if (!client.empty() && samePosixPath(client, trustedClientPath(s))) return true;
    events::reportUntrusted(static_cast<std::uint32_t>(peer.pid), client.empty() ? "(unreadable)" : client);
    return false;
}

}  // namespace vesk::service
