// The readiness probe over a loopback TCP socket: a minimal HTTP/1.1 client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/probe.h"
#include "core/probe_http.h"
#include "descriptor_posix.h"

namespace vesk::core {

namespace {

using clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events`; false when the deadline passes first.
bool ready(int fd, short events, clock::time_point deadline) {
    for (;;) {
        // Computed anew each round, so a wait cut short by a signal resumes with only the time
        // left; less than a millisecond counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd watch{fd, events, 0};
        int n = ::poll(&watch, 1, static_cast<int>(left));
        // Also true on POLLERR or POLLHUP, so the caller's next socket call has to find the error.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int probe(std::int64_t port, std::string_view secret, std::chrono::milliseconds limit) {
    if (port < 1 || port > 65535) return 0;
    // A line break in the secret would end the Authorization header early and turn the rest into
    // header lines of its own.
    if (secret.find_first_of("\r\n") != std::string_view::npos) return 0;
    // One deadline for the waits of connecting, sending and receiving, so they share the limit.
    auto deadline = clock::now() + limit;

    descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The socket is non-blocking, so the connect usually goes on in the background; it turns
        // writable on failure too, and only SO_ERROR tells the two apart.
        if (errno != EINPROGRESS || !ready(socket.fd, POLLOUT, deadline)) return 0;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return 0;
    }

    std::string request = probeRequest(port, secret);
    std::size_t sent = 0;
    while (sent < request.size()) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE, which by default
        // ends the process.
        ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && errno == EAGAIN) {
            if (!ready(socket.fd, POLLOUT, deadline)) return 0;
        } else {
            return 0;
        }
    }

    // The response counts once its head is complete; the body is left unread.
    std::string head;
    char buffer[4096];
    while (!probeHeadComplete(head)) {
        // Tested before each read, so the head can pass the limit by one buffer: at exactly 65536
        // bytes up to 4096 more are taken.
        if (head.size() > probeHeadLimit) return 0;
        ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            head.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // The server closed before the blank line, so even a status line already received does
            // not count.
            return 0;
        } else if (errno == EINTR) {
        } else if (errno == EAGAIN) {
            if (!ready(socket.fd, POLLIN, deadline)) return 0;
        } else {
            return 0;
        }
    }
    return probeStatus(head);
}

}  // namespace vesk::core
