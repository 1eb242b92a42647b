// The connect operation's system pieces on POSIX: a free loopback port and random
// bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>

#include "service/posix.h"

namespace vesk::service {

Error freePort(std::int64_t& port) {
    descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return systemError("listen tcp 127.0.0.1:0", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the address is still zero, so bind lets the system pick a free one, and
    // getsockname then overwrites the address with the real port. The chain stops at the first
    // failing call, so errno belongs to that call.
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 1) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return systemError("listen tcp 127.0.0.1:0", errno);
    port = ntohs(address.sin_port);
    return {};
}

Error randomBytes(unsigned char* out, std::size_t count) {
    while (count > 0) {
        // May deliver fewer bytes than asked: if 10 of 16 arrive, the next round asks for 6 at out
        // + 10.
        ssize_t n = ::getrandom(out, count, 0);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno, so EIO stands in for it.
        if (n <= 0) return systemError("read random bytes", n < 0 ? errno : EIO);
        out += n;
        count -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace vesk::service
