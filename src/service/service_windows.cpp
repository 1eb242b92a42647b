// Running the service on Windows: the service control dispatcher for `run`, the
// console interrupt for `debug`.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "events/events.h"
#include "service/execute.h"
#include "service/recovery_windows.h"
#include "service/service_windows.h"
#include "system_windows.h"

namespace vesk::service {
namespace {

// Debug mode: Ctrl+C or Ctrl+Break sets this event; the interrupt task waits on it.
HANDLE interruptEvent = nullptr;

BOOL WINAPI consoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(interruptEvent);
    return TRUE;
}

void debugInterrupt(server& s) {
    WaitForSingleObject(interruptEvent, INFINITE);
    s.core.close(vesk::core::stoppedReason);
    std::fflush(nullptr);
    std::_Exit(0);
}

// Service mode: what the dispatcher's callbacks share. Set before the dispatcher
// starts; `status` is the last status reported, which interrogate repeats.
struct serviceGlue {
    server* s = nullptr;
    std::shared_ptr<serviceEvents> events = std::make_shared<serviceEvents>();
    SERVICE_STATUS_HANDLE handle = nullptr;
    std::mutex mutex;  // guards status
    serviceStatus status;
};
serviceGlue glue;

void report(const serviceStatus& status) {
    SERVICE_STATUS out{};
    out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    out.dwCurrentState = status.state;
    out.dwControlsAccepted = status.accepts;
    out.dwWin32ExitCode = status.exitCode;
    out.dwServiceSpecificExitCode = status.specificExitCode;
    out.dwCheckPoint = status.checkPoint;
    out.dwWaitHint = status.waitHint;
    {
        std::lock_guard lock(glue.mutex);
        glue.status = status;
    }
    SetServiceStatus(glue.handle, &out);
}

// Stop, shutdown and interrogate go to Execute and are answered NO_ERROR; any other
// control is not the service's and is answered as such.
DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
    if (!handlesControl(control)) return ERROR_CALL_NOT_IMPLEMENTED;
    controlRequest request;
    request.control = control;
    {
        std::lock_guard lock(glue.mutex);
        request.current = glue.status;
    }
    glue.events->control(request);
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    std::wstring name = widen(serviceName);
    glue.handle = RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
    if (glue.handle == nullptr) return;
    // Only a service started by the service control manager writes to the event log.
    events::setSink(events::platformSink());
    setRecovery(name);  // restarts after failures; the service runs whatever this returns
    executeResult result = Execute(*glue.s, glue.events, report);
    report(finalStatus(result));
}

}  // namespace

Error programFolder(std::string& folder) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail("find the program's own path: " + systemMessage(GetLastError()));
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            std::size_t separator = path.find_last_of(L"\\/");
            folder = narrow(separator == std::wstring::npos ? path : path.substr(0, separator));
            return {};
        }
        if (buffer.size() >= 32768) return fail("find the program's own path: the path is too long");
        buffer.resize(buffer.size() * 2);
    }
}

Error runDebug(server& s) {
    interruptEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (interruptEvent == nullptr) return fail("console interrupt: " + systemMessage(GetLastError()));
    if (!SetConsoleCtrlHandler(consoleControl, TRUE))
        return fail("console interrupt: " + systemMessage(GetLastError()));
    try {
        std::thread(debugInterrupt, std::ref(s)).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start a task: ") + e.what());
    }
    return serve(s);
}

void acceptConsoleInterrupts() { SetConsoleCtrlHandler(nullptr, FALSE); }

Error runServiceMode(server& s) {
    // Before the first core starts, which inherits this state.
    acceptConsoleInterrupts();
    // The service manager starts a service in the system folder, and the core inherits
    // the current folder: make it the service's own, so that nothing relative lands in
    // the system folder. Should that fail (a folder past the length SetCurrentDirectoryW
    // takes), the folder stays as it was: every path the service itself uses is absolute.
    SetCurrentDirectoryW(widen(s.home).c_str());
    glue.s = &s;
    std::wstring name = widen(serviceName);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD code = GetLastError();
        return fail("the service control dispatcher: " + systemMessage(code) + " (error " + std::to_string(code) + ")");
    }
    return {};
}

}  // namespace vesk::service
