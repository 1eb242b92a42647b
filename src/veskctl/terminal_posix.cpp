// The console on POSIX: the interrupt wakes pauses through a pipe of the
// program's own, written by the signal handler.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

volatile sig_atomic_t caught = 0;
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void onInterrupt(int) {
    int saved = errno;
    caught = 1;
    if (wakeWrite >= 0) {
        char byte = 1;
        (void)!::write(wakeWrite, &byte, 1);
    }
    errno = saved;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

void prepareStreams() {}

bool outputIsTerminal() { return ::isatty(1) == 1; }

void writeOut(std::string_view bytes) { writeAll(1, bytes); }
void writeErr(std::string_view bytes) { writeAll(2, bytes); }

Error readInput(char* buffer, std::size_t size, std::size_t& got) {
    for (;;) {
        ssize_t n = ::read(0, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno == EINTR) continue;
        got = 0;
        return fail("read standard input: " + std::generic_category().message(errno));
    }
}

void catchInterrupt() {
    int ends[2];
    if (wakeRead < 0 && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // The second interrupt finds the default action back in place and ends the program.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return caught != 0; }

bool pause(std::chrono::milliseconds limit) {
    if (interrupted()) return true;
    pollfd wake{wakeRead, POLLIN, 0};
    int result = ::poll(wakeRead >= 0 ? &wake : nullptr, wakeRead >= 0 ? 1 : 0, static_cast<int>(limit.count()));
    (void)result;  // woken, timed out or interrupted: the flag tells which matters
    return interrupted();
}

}  // namespace vesk::veskctl
