// The console Ctrl+C through a helper process: the helper's side (attach, ignore, send)
// and the side of the program that stops a core (start the helper with nothing of its
// own, wait for it within a limit). The console functions are kernel32's, taken from
// the system folder.
#include "core/console_windows.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "system_windows.h"

namespace vesk::core {

namespace {

// The helper's exit codes.
constexpr DWORD helperSent = 0;
constexpr DWORD helperNotAttached = 3;
constexpr DWORD helperNotSent = 4;

// A process made with a console of its own connects to it while it starts up, so a
// core stopped right after its start may have no console yet: the helper tries again
// every 20 ms for up to 2 seconds while that process lives.
constexpr DWORD attachPause = 20;
constexpr DWORD attachPatience = 2000;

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

// Set once main has asked about the role: this program's executable knows it.
std::atomic<bool> answersRole{false};

// The process id that the role variable holds: 1 to 10 decimal digits, neither 0 nor
// over 32 bits. Anything else is no role.
std::optional<DWORD> roleProcessId() {
    wchar_t value[16];
    DWORD size = GetEnvironmentVariableW(interruptRoleVariable, value, 16);
    if (size == 0 || size > 10) return std::nullopt;
    std::uint64_t id = 0;
    for (DWORD i = 0; i < size; ++i) {
        if (value[i] < L'0' || value[i] > L'9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(value[i] - L'0');
    }
    if (id == 0 || id > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<DWORD>(id);
}

// The helper's work: attach, ignore Ctrl+C, send it. Windows sends the event of group 0
// to every process on the console; Wine sends it to the sender's process group only, so
// the helper stays in the group that the core inherited from the program that started
// both.
DWORD sendCtrlC(DWORD processId) {
    const consoleFunctions& f = console();
    if (!f.complete()) return helperNotSent;
    f.freeConsole();  // started detached there is none; should one have come, leave it
    Handle target(OpenProcess(SYNCHRONIZE, FALSE, processId));
    if (!target) return helperNotAttached;
    for (DWORD waited = 0; !f.attachConsole(processId); waited += attachPause) {
        if (waited >= attachPatience || WaitForSingleObject(target.handle, attachPause) != WAIT_TIMEOUT)
            return helperNotAttached;
    }
    // The event reaches every process on that console, this one too.
    if (!f.setConsoleCtrlHandler(nullptr, TRUE)) return helperNotSent;
    if (!f.generateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return helperNotSent;
    return helperSent;
}

// The helper's whole environment: the system folder's variable, which system libraries
// may look for, and the role. Sorted by name, as Windows wants it.
std::wstring helperEnvironment(std::uint32_t processId) {
    std::wstring block;
    wchar_t root[MAX_PATH];
    DWORD size = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    if (size > 0 && size < MAX_PATH) {
        block += L"SystemRoot=";
        block.append(root, size);
        block.push_back(L'\0');
    }
    block += interruptRoleVariable;
    block += L"=" + std::to_wstring(processId);
    block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

interruptResult interrupt(std::uint32_t processId, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!answersRole.load()) return interruptResult::failed;
    static const std::wstring program = ownProgramPath();
    if (program.empty()) return interruptResult::failed;

    // Nothing of this process goes with it: no handles, no standard streams, no
    // console, none of the environment but the block above.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    std::wstring commandLine = L"\"" + program + L"\"";
    std::wstring environment = helperEnvironment(processId);
    DWORD flags = DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, environment.data(),
                        nullptr, &startup, &created))
        return interruptResult::failed;
    Handle helper(created.hProcess), thread(created.hThread);

    // A job that ends the helper along with this process, should it still run then.
    // Without one (this process may run in a job that cannot hold another) the limit
    // below still ends it.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && (!SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
                !AssignProcessToJobObject(job.handle, helper.handle)))
        job.reset();
    if (ResumeThread(thread.handle) == static_cast<DWORD>(-1)) {
        TerminateProcess(helper.handle, 1);
        return interruptResult::failed;
    }

    // The limit counts from the call: making a process may itself take a while (under
    // Wine it waits for the new process to start up).
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ms = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1);
    DWORD waited = WaitForSingleObject(helper.handle, static_cast<DWORD>(ms));
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(helper.handle, 1);
        return waited == WAIT_TIMEOUT ? interruptResult::timedOut : interruptResult::failed;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(helper.handle, &code)) return interruptResult::failed;
    if (code == helperSent) return interruptResult::sent;
    if (code == helperNotAttached) return interruptResult::notAttached;
    return interruptResult::failed;
}

std::optional<int> interruptHelperRole(int argc) {
    if (argc <= 1) {
        if (std::optional<DWORD> processId = roleProcessId()) return static_cast<int>(sendCtrlC(*processId));
    }
    answersRole.store(true);
    return std::nullopt;
}

}  // namespace vesk::core
