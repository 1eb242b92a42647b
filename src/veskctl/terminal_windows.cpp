// The console on Windows: the console control handler runs on a thread of its own
// and wakes pauses through an event. Text for a console goes out as UTF-16 with
// WriteConsoleW, so the console's code page, which other programs in the same
// console share, stays as it was.
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>

#include "system_windows.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

std::atomic<int> caught{0};
HANDLE wake = nullptr;  // manual-reset event, raised by the first interrupt

BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    // The second interrupt goes on to the default handler, which ends the program.
    if (caught.fetch_add(1) > 0) return FALSE;
    if (wake != nullptr) SetEvent(wake);
    return TRUE;
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

void writeAll(DWORD which, std::string_view bytes) {
    HANDLE out = GetStdHandle(which);
    if (isConsole(out)) {
        std::wstring wide = widen(bytes);
        std::wstring_view rest(wide);
        while (!rest.empty()) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
            if (!WriteConsoleW(out, rest.data(), chunk, &written, nullptr) || written == 0) return;
            rest.remove_prefix(written);
        }
        return;
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(out, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(wide[i]));
    LocalFree(wide);
    return out;
}

void prepareStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool outputIsTerminal() { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }
bool errorIsTerminal() { return isConsole(GetStdHandle(STD_ERROR_HANDLE)); }

void writeOut(std::string_view bytes) { writeAll(STD_OUTPUT_HANDLE, bytes); }
void writeErr(std::string_view bytes) { writeAll(STD_ERROR_HANDLE, bytes); }

std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::string eraseLine(std::size_t width) { return "\r" + std::string(width, ' ') + "\r"; }

Error readInput(char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &n,
                  nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {};
        return fail("read standard input: " + systemMessage(code));
    }
    got = n;
    return {};
}

void catchInterrupt() {
    if (wake == nullptr) wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted() { return caught.load() > 0; }

void followResizes() {}

bool pause(std::chrono::milliseconds limit) {
    if (interrupted()) return true;
    if (wake != nullptr)
        WaitForSingleObject(wake, static_cast<DWORD>(limit.count()));
    else
        Sleep(static_cast<DWORD>(limit.count()));
    return interrupted();
}

}  // namespace vesk::veskctl
