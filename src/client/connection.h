#pragma once
// The client side of the service's endpoint: one connection to the named pipe
// (Windows) or the Unix socket (POSIX), request lines out, reply lines in.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace vesk::client {

// One open connection; closed when it goes.
struct connection {
    connection() = default;
    connection(connection&& other) noexcept;
    connection& operator=(connection&& other) noexcept;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    std::intptr_t handle = -1;  // Windows: the pipe handle; POSIX: the socket
    // Bytes read and not yet taken as a line: buffered[begin, buffered.size()).
    std::string buffered;
    std::size_t begin = 0;
};

// Connects to the endpoint at `path`: a pipe name such as "\\.\pipe\Vesk" on
// Windows, a socket path on POSIX. A pipe whose instances are all busy is waited
// for up to 5 seconds. Windows: the pipe is opened for identification only, so the
// server can learn who the client is but cannot act as it. `code`, when given, gets
// the system's error code of a failure (errno, or GetLastError()); 0 when the path
// itself is unusable (POSIX: empty, or longer than a socket address holds).
Error open(std::string_view path, connection& out, long* code = nullptr);

// POSIX: the longest socket path a socket address holds, in bytes.
inline constexpr std::size_t longestSocketPath = 107;

// Writes all of `bytes`.
Error send(connection& c, std::string_view bytes);

// The next line from the service, without its "\n". Errors: "end of stream" when
// the service has closed the connection (a partial line is then returned as the
// error's line in `line`, so that nothing received is lost), or the read error.
Error receiveLine(connection& c, std::string& line);

// Stops sending: the service sees the end of the stream, and still answers what it
// has read.
void finishSending(connection& c);

}  // namespace vesk::client
