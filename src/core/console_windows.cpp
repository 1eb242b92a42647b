// The console Ctrl+C sequence, with kernel32's console functions taken from the
// system folder.
#include "core/console_windows.h"

#include "core/system_windows.h"

namespace vesk::core {

namespace {

struct consoleFunctions {
    BOOL(WINAPI* freeConsole)() = nullptr;
    BOOL(WINAPI* attachConsole)(DWORD) = nullptr;
    BOOL(WINAPI* setConsoleCtrlHandler)(PHANDLER_ROUTINE, BOOL) = nullptr;
    BOOL(WINAPI* generateConsoleCtrlEvent)(DWORD, DWORD) = nullptr;

    bool complete() const { return freeConsole && attachConsole && setConsoleCtrlHandler && generateConsoleCtrlEvent; }
};

template <class F>
void take(F& function, const char* name) {
    function = reinterpret_cast<F>(reinterpret_cast<void (*)()>(systemFunction(L"kernel32.dll", name)));
}

const consoleFunctions& console() {
    static const consoleFunctions functions = [] {
        consoleFunctions f;
        take(f.freeConsole, "FreeConsole");
        take(f.attachConsole, "AttachConsole");
        take(f.setConsoleCtrlHandler, "SetConsoleCtrlHandler");
        take(f.generateConsoleCtrlEvent, "GenerateConsoleCtrlEvent");
        return f;
    }();
    return functions;
}

// The console lock, and what it guards: whether interrupt has made this process
// ignore Ctrl+C.
std::mutex consoleLock;
bool ignoringCtrlC = false;

}  // namespace

void interrupt(std::uint32_t processId) {
    const consoleFunctions& f = console();
    if (!f.complete()) return;
    std::lock_guard lock(consoleLock);
    f.freeConsole();
    if (!f.attachConsole(processId)) return;
    // Ctrl+C goes to every process on that console, this one included.
    f.setConsoleCtrlHandler(nullptr, TRUE);
    ignoringCtrlC = true;
    f.generateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    f.freeConsole();
}

ChildConsole::ChildConsole() : lock(consoleLock) {
    const consoleFunctions& f = console();
    if (ignoringCtrlC && f.setConsoleCtrlHandler != nullptr && f.setConsoleCtrlHandler(nullptr, FALSE)) restore = true;
}

ChildConsole::~ChildConsole() {
    if (restore) console().setConsoleCtrlHandler(nullptr, TRUE);
}

}  // namespace vesk::core
