// The console on POSIX: the interrupt and a change of the terminal's size wake
// pauses through a pipe of the program's own, written by the signal handlers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

volatile sig_atomic_t caught = 0;
int wakeRead = -1;
int wakeWrite = -1;

void wakeUp() {
    if (wakeWrite >= 0) {
        char byte = 1;
        (void)!::write(wakeWrite, &byte, 1);
    }
}

extern "C" void onInterrupt(int) {
    int saved = errno;
    caught = 1;
    wakeUp();
    errno = saved;
}

extern "C" void onResize(int) {
    int saved = errno;
    wakeUp();
    errno = saved;
}

void makeWakePipe() {
    int ends[2];
    if (wakeRead < 0 && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A terminal that takes no control sequences.
bool dumbTerminal() {
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string_view(term) == "dumb";
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

void prepareStreams() {}

bool outputIsTerminal() { return ::isatty(1) == 1; }
bool errorIsTerminal() { return ::isatty(2) == 1; }

void writeOut(std::string_view bytes) { writeAll(1, bytes); }
void writeErr(std::string_view bytes) { writeAll(2, bytes); }

std::size_t terminalColumns() {
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::string eraseLine(std::size_t width) {
    // "Erase to the end of the line" also takes what a narrower terminal cut off.
    if (!dumbTerminal()) return "\r\x1b[K";
    return "\r" + std::string(width, ' ') + "\r";
}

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
    makeWakePipe();
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    // The second interrupt finds the default action back in place and ends the program.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return caught != 0; }

void followResizes() {
    makeWakePipe();
    struct sigaction action = {};
    action.sa_handler = onResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
}

bool pause(std::chrono::milliseconds limit) {
    if (interrupted()) return true;
    pollfd wake{wakeRead, POLLIN, 0};
    int result = ::poll(wakeRead >= 0 ? &wake : nullptr, wakeRead >= 0 ? 1 : 0, static_cast<int>(limit.count()));
    if (result > 0) {
        // Take the wake-ups that have come, so that the next pause waits again.
        char drained[64];
        while (::read(wakeRead, drained, sizeof drained) > 0) {
        }
    }
    return interrupted();
}

}  // namespace vesk::veskctl
