// The stand-in's POSIX side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "standin.h"

namespace standin {

namespace {

// Loops because write may take only part of the data. A signal that lands before any byte went out
// gives EINTR and is retried; any other failure drops the rest, and the caller isn't told.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

constexpr char interrupted[] = "stand-in: interrupted\n";
constexpr char ignoring[] = "stand-in: ignoring interrupt\n";

// Runs inside a signal handler, so it keeps to write and _exit, which are async-signal-safe; stdio
// or std::string could deadlock here. The size less one leaves out the terminating null.
extern "C" void leaveOnInterrupt(int) {
    writeAll(2, interrupted, sizeof interrupted - 1);
    ::_exit(0);
}

extern "C" void ignoreInterrupt(int) { writeAll(2, ignoring, sizeof ignoring - 1); }

}  // namespace

// POSIX streams have no text mode to switch off.
void prepare() {}

void writeOut(std::string_view bytes) { writeAll(1, bytes.data(), bytes.size()); }

void writeErr(std::string_view bytes) { writeAll(2, bytes.data(), bytes.size()); }

std::string readInput() {
    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    return input;
}

// The first resize makes room for fread, the second cuts to what arrived: with count 100 and a
// 40-byte file, out ends at 40 bytes and the result is still true. If the file can't be opened,
// out is left as it was.
bool readStart(const std::string& path, std::size_t count, std::string& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    out.resize(count);
    out.resize(std::fread(out.data(), 1, count, file));
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

std::string ownFolder() {
    std::error_code error;
    // The error_code overload doesn't throw; a failed lookup gives an empty path and so an empty
    // string.
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

std::string currentFolder() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

void onInterrupt(bool ignore) {
    struct sigaction action = {};
    action.sa_handler = ignore ? ignoreInterrupt : leaveOnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

// An exit status carries eight bits here: 256 becomes 0 and 0xC0000005 becomes 5.
void leave(std::uint32_t status) { ::_exit(static_cast<int>(status & 0xff)); }

void crash() {
    // The default action is restored before the raise so the signal itself ends the process. 139
    // is the shell's 128 + 11 for SIGSEGV, used only if raise returns.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // no core file
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(139);
}

void sleepForever() {
    for (;;) ::pause();
}

void serve(int port, const std::function<std::string(std::string_view head)>& answer) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        return;
    }
    for (;;) {
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // ECONNABORTED means the client left before it was accepted, which says nothing about
            // the listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            ::close(listener);
            return;
        }
        // Connections are served in turn, so a silent client would hold up the rest; after two
        // seconds without data recv fails and the loop below ends.
        timeval limit{2, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char buffer[4096];
        // The size is checked before each recv, so head can reach 65535 + 4096 bytes. It may also
        // hold bytes that follow the blank line.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
            std::string reply = answer(head);
            std::size_t sent = 0;
            while (sent < reply.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the process.
                ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(connection);
    }
}

}  // namespace standin
