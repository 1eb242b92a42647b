// The client side on Windows: the named pipe.
#include <windows.h>

#include "client/connection.h"
#include "system_windows.h"

namespace vesk::client {
namespace {

HANDLE handleOf(const connection& c) { return reinterpret_cast<HANDLE>(c.handle); }

Error systemError(const std::string& what, DWORD code) { return fail(what + ": " + systemMessage(code)); }

bool broken(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

// Closes a connection seen broken at once: while any handle to it is open the pipe's
// name stays taken, and a restarted service could not make it again.
void dropBroken(connection& c) {
    if (c.handle == -1) return;
    CloseHandle(handleOf(c));
    c.handle = -1;
}

}  // namespace

void closeHandle(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

Error open(std::string_view path, connection& out, long* code) {
    if (code != nullptr) *code = 0;
    std::wstring name = widen(path);
    for (int attempt = 0;; ++attempt) {
        // Identification only: whoever serves the pipe may ask who this is, but can
        // never act as this user.
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            connection c;
            c.handle = reinterpret_cast<std::intptr_t>(pipe);
            out = std::move(c);
            return {};
        }
        DWORD error = GetLastError();
        // Every instance is in use: the service makes the next one in a moment.
        if (error != ERROR_PIPE_BUSY || attempt >= 10 || !WaitNamedPipeW(name.c_str(), 500)) {
            if (code != nullptr) *code = static_cast<long>(error);
            return systemError("open " + std::string(path), error);
        }
    }
}

Error send(connection& c, std::string_view bytes) {
    while (!bytes.empty()) {
        if (c.handle == -1) return systemError("write", ERROR_BROKEN_PIPE);
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(handleOf(c), bytes.data(), chunk, &written, nullptr)) {
            DWORD code = GetLastError();
            if (broken(code)) dropBroken(c);
            return systemError("write", code);
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Error readSome(connection& c, char* out, std::size_t size, std::size_t& got) {
    for (;;) {
        DWORD n = 0;
        if (c.handle == -1) {
            got = 0;  // closed when it was seen broken: still the end
            return {};
        }
        if (!ReadFile(handleOf(c), out, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &n, nullptr)) {
            DWORD code = GetLastError();
            got = 0;
            if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
                dropBroken(c);
                return {};
            }
            if (code == ERROR_MORE_DATA) {
                got = n;
                return {};
            }
            return systemError("read", code);
        }
        if (n > 0) {
            got = n;
            return {};
        }
    }
}

// A pipe has no half-close: the connection stays open for the replies, and the
// service sees the end when it is closed.
void finishSending(connection&) {}

}  // namespace vesk::client
