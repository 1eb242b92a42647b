// The client side on POSIX: a Unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "client/connection.h"

namespace vesk::client {
namespace {

// Carries the connection over a blocking stream socket whose descriptor is the only state kept
// here. A successful open hands the descriptor to the caller's connection, send loops until the
// whole buffer is out, and readSome returns whatever one receive delivers, for receiveLine to
// assemble. Calls interrupted by a signal are repeated, and other failures become an error text
// here.
Error systemError(const std::string& what, int code) {
    return fail(what + ": " + std::generic_category().message(code));
}

}  // namespace

void closeHandle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

// The one extra byte is for the terminating zero: 107 + 1 = 108.
static_assert(sizeof(sockaddr_un::sun_path) == longestSocketPath + 1);

Error open(std::string_view path, connection& out, long* code) {
    if (code != nullptr) *code = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) return fail("connect: no socket path");
    if (path.size() > longestSocketPath)
        return fail("connect " + std::string(path) + ": a socket path has at most " +
                    std::to_string(longestSocketPath) + " bytes, and this one has " + std::to_string(path.size()));
    // The address was zeroed above, so a zero follows even a path of 107 bytes.
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (code != nullptr) *code = errno;
        return systemError("socket", errno);
    }
    // Owns the descriptor from here on, so a failed connect closes it on return.
    connection c;
    c.handle = fd;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (code != nullptr) *code = errno;
        return systemError("connect " + std::string(path), errno);
    }
    // Closes whatever connection the caller held before; on failure that one is left untouched.
    out = std::move(c);
    return {};
}

Error send(connection& c, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
        // ends the process.
        ssize_t n = ::send(static_cast<int>(c.handle), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return systemError("write", n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Error readSome(connection& c, char* out, std::size_t size, std::size_t& got) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(c.handle), out, size, 0);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno == EINTR) continue;
        got = 0;
        // A reset counts as the end of the stream, with got at 0.
        if (errno == ECONNRESET) return {};
        return systemError("read", errno);
    }
}

void finishSending(connection& c) { ::shutdown(static_cast<int>(c.handle), SHUT_WR); }

}  // namespace vesk::client
