// The stand-in's Windows side.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "standin.h"

namespace standin {

namespace {

void writeAll(DWORD stream, const char* data, std::size_t size) {
    HANDLE out = GetStdHandle(stream);
    while (size > 0) {
        DWORD written = 0;
        // A write of zero bytes also stops the loop, which otherwise would never advance.
        if (!WriteFile(out, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
        data += written;
        size -= written;
    }
}

// Set by onInterrupt and read by control, which the system runs on a thread of its own.
bool ignoring = false;

// Its own handler, as a real core has; the default one would not say that it ran.
BOOL WINAPI control(DWORD event) {
    // FALSE hands the event to the next handler in the list, in the end the default one.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (ignoring) {
        writeErr("stand-in: ignoring interrupt\n");
        return TRUE;
    }
    writeErr("stand-in: interrupted\n");
    ExitProcess(0);
}

// Converts UTF-8 to UTF-16 in two passes: the first call, with no buffer, only returns the length
// needed, and the second fills it. Lengths are explicit, so no terminator is counted. Empty text
// gives 0 and an empty result.
std::wstring widen(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

}  // namespace

void prepare() {
    // In text mode the C runtime would turn "\n" into "\r\n" on output and the reverse on input.
    // This matters to code that uses stdin, stdout or stderr; writeAll and readInput go to the
    // handles directly.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void writeOut(std::string_view bytes) { writeAll(STD_OUTPUT_HANDLE, bytes.data(), bytes.size()); }

void writeErr(std::string_view bytes) { writeAll(STD_ERROR_HANDLE, bytes.data(), bytes.size()); }

std::string readInput() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string input;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        // When the input is a pipe, ReadFile fails once the writer has closed its end, so failure
        // is taken as the end of input just like a read of zero bytes.
        if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        input.append(buffer, got);
    }
    return input;
}

bool readStart(const std::string& path, std::size_t count, std::string& out) {
    // The wide call is needed because fopen would read the path in the C runtime's narrow
    // encoding, not as UTF-8. As on POSIX, out is trimmed to the bytes read, and a short file
    // still counts as success.
    std::FILE* file = _wfopen(widen(path).c_str(), L"rb");
    if (file == nullptr) return false;
    out.resize(count);
    out.resize(std::fread(out.data(), 1, count, file));
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

namespace {

// The reverse of widen, with the same measure-then-fill passes. The length can grow: "é" is one
// wide unit but two UTF-8 bytes.
std::string narrow(const std::wstring& wide) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

}  // namespace

std::string ownFolder() {
    wchar_t path[32768];
    DWORD size = GetModuleFileNameW(nullptr, path, 32768);
    // A path that doesn't fit is cut off and reported as the full buffer size, 32768, so that
    // value is treated like a failure and gives an empty string rather than a wrong folder.
    std::wstring own(path, size < 32768 ? size : 0);
    std::size_t separator = own.find_last_of(L"\\/");
    // For "C:\bin\core.exe" the last separator is at index 6, which leaves "C:\bin" without a
    // trailing backslash.
    return narrow(separator == std::wstring::npos ? std::wstring() : own.substr(0, separator));
}

std::string currentFolder() {
    wchar_t path[32768];
    // On success the size leaves out the terminator; if the buffer is too small it is the size
    // required, so 32768 or more means path holds nothing usable.
    DWORD size = GetCurrentDirectoryW(32768, path);
    return narrow(std::wstring(path, size < 32768 ? size : 0));
}

void onInterrupt(bool ignore) {
    // Set before the handler is registered, so the first event already sees the right choice.
    ignoring = ignore;
    SetConsoleCtrlHandler(control, TRUE);
}

// Windows keeps all 32 bits of the status, where the POSIX side keeps eight.
void leave(std::uint32_t status) { ExitProcess(status); }

void crash() {
    // Ends with the status of an access violation without raising one: under Wine a
    // real fault starts the debugger.
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
    ExitProcess(0xC0000005);
}

void sleepForever() {
    for (;;) Sleep(INFINITE);
}

void serve(int port, const std::function<std::string(std::string_view head)>& answer) {
    WSADATA data;
    // Winsock has to be started before any other socket call in the process.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        closesocket(listener);
        return;
    }
    for (;;) {
        SOCKET connection = accept(listener, nullptr, nullptr);
        if (connection == INVALID_SOCKET) {
            // The client reset the connection before it was accepted; the listener is still good.
            // Any other error closes it and ends serve.
            if (WSAGetLastError() == WSAECONNRESET) continue;
            closesocket(listener);
            return;
        }
        // Winsock takes this timeout as a DWORD in milliseconds, not as a timeval, so 2000 is the
        // same two seconds as on POSIX.
        DWORD limit = 2000;
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // A head without its blank line, after a timeout, an early close or too much data, gets no
        // reply; the connection is just closed.
        if (head.find("\r\n\r\n") != std::string::npos) {
            std::string reply = answer(head);
            std::size_t sent = 0;
            while (sent < reply.size()) {
                int n = send(connection, reply.data() + sent, static_cast<int>(reply.size() - sent), 0);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        // Ends the sending side first, so the client sees the end of the reply after the data
        // already queued.
        shutdown(connection, SD_SEND);
        closesocket(connection);
    }
}

}  // namespace standin
