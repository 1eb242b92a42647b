// The POSIX sink: one line per event on standard error, which journald stores with
// the priority of the line's prefix.
#include <unistd.h>

#include <cerrno>

#include "events/events.h"

namespace vesk::events {

sink platformSink() {
    return [](const event& e) {
        std::string line = journalLine(e);
        // One write: a line of at most PIPE_BUF bytes goes into a pipe whole, so lines
        // of several threads never interleave. What cannot be written is lost.
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    };
}

}  // namespace vesk::events
