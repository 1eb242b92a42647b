// Child processes on Windows: anonymous pipes, CreateProcessW with an explicit list
// of inherited handles, a job object that kills the child with this process; the
// console Ctrl+C goes through the helper of console_windows.
#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/console_windows.h"
#include "core/job_windows.h"
#include "core/process.h"
#include "system_windows.h"

namespace vesk::core {

struct Process {
    Handle process;
    Handle job;  // kills the child when this process goes, and its leftovers once it has ended
    DWORD pid = 0;
    Handle output;  // our end of the output pipe; null when discarded

    std::mutex mutex;  // guards the fields below
    bool reaped = false;
    DWORD code = 0;
    Error waitError;

    std::thread feeder;
    Error feedError;  // written by the feeder, read after it has been joined
    std::mutex joinMutex;

    ~Process();
};

namespace {

Error failure(std::string what, DWORD code) { return fail(std::move(what) + ": " + systemMessage(code)); }

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring quote(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(argument[i]);
    }
    out.push_back(L'"');
    return out;
}

// Writes `input` to the child's standard input and closes it. The write fails once
// the child, the only other holder of the pipe, has ended.
void feed(Process& process, Handle pipe, std::string input) {
    std::size_t done = 0;
    while (done < input.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(pipe.handle, input.data() + done, chunk, &written, nullptr)) {
            process.feedError = failure("cannot write the standard input", GetLastError());
            return;
        }
        done += written;
    }
}

// Records the end of a child that has ended, and closes its job, which kills what
// is left of its processes so that its pipes close.
void reap(Process& process) {
    std::lock_guard lock(process.mutex);
    if (process.reaped) return;
    if (!GetExitCodeProcess(process.process.handle, &process.code))
        process.waitError = failure("cannot read the exit status", GetLastError());
    process.job.reset();
    process.reaped = true;
}

WaitResult finish(Process& process) {
    {
        std::lock_guard join(process.joinMutex);
        if (process.feeder.joinable()) process.feeder.join();
    }
    WaitResult result;
    result.done = true;
    std::lock_guard lock(process.mutex);
    if (process.waitError) {
        result.error = process.waitError;
        return result;
    }
    result.hasCode = true;
    result.code = process.code;
    result.error = process.feedError;
    return result;
}

WaitResult waitFor(Process& process, DWORD milliseconds) {
    bool done;
    {
        std::lock_guard lock(process.mutex);
        done = process.reaped;
    }
    if (!done) {
        DWORD waited = WaitForSingleObject(process.process.handle, milliseconds);
        if (waited == WAIT_TIMEOUT) return WaitResult{};
        if (waited != WAIT_OBJECT_0) {
            DWORD code = GetLastError();
            std::lock_guard lock(process.mutex);
            if (!process.reaped) {
                TerminateProcess(process.process.handle, 1);
                process.waitError = failure("cannot wait for the program", code);
            }
        }
        reap(process);
    }
    return finish(process);
}

}  // namespace

std::string jobRefusal(DWORD code) {
    std::string text = systemMessage(code);
    BOOL inJob = FALSE;
    if (IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob)
        text +=
            "; this service runs inside a job object itself, which can hold the core's own job only from "
            "Windows 8 on and only when neither job has UI restrictions";
    return text;
}

Process::~Process() {
    if (process && !reaped) {
        TerminateProcess(process.handle, 1);
        WaitForSingleObject(process.handle, INFINITE);
    }
    if (feeder.joinable()) feeder.join();
}

Started startProcess(const ProcessOptions& options) {
    auto process = std::make_shared<Process>();
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return {nullptr, failure("cannot make a pipe", GetLastError())};
    Handle inputRead(readEnd), inputWrite(writeEnd);
    Handle outputWrite;
    if (options.output == Output::pipe) {
        if (!CreatePipe(&readEnd, &writeEnd, nullptr, 64 * 1024))
            return {nullptr, failure("cannot make a pipe", GetLastError())};
        process->output = Handle(readEnd);
        outputWrite = Handle(writeEnd);
    } else {
        outputWrite = Handle(
            CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!outputWrite) return {nullptr, failure("cannot open NUL", GetLastError())};
    }
    // Only the child's ends become inheritable, and the list below passes only them.
    if (!SetHandleInformation(inputRead.handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !SetHandleInformation(outputWrite.handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return {nullptr, failure("cannot pass the pipes", GetLastError())};

    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return {nullptr, failure("cannot make a job object", GetLastError())};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (options.memoryLimit != 0) {
        // What the child and every process it starts may commit together.
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
        limits.JobMemoryLimit = static_cast<SIZE_T>(options.memoryLimit);
    }
    if (!SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return {nullptr, failure("cannot set up the job object", GetLastError())};

    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listStorage(listSize);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize))
        return {nullptr, failure("cannot prepare the child's handles", GetLastError())};
    struct listGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~listGuard() { DeleteProcThreadAttributeList(list); }
    } deleteList{list};
    HANDLE inherited[2] = {inputRead.handle, outputWrite.handle};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        return {nullptr, failure("cannot prepare the child's handles", GetLastError())};

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    if (options.hiddenWindow) {
        info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        info.StartupInfo.wShowWindow = SW_HIDE;
    }
    info.StartupInfo.hStdInput = inputRead.handle;
    info.StartupInfo.hStdOutput = outputWrite.handle;
    info.StartupInfo.hStdError = outputWrite.handle;
    info.lpAttributeList = list;

    std::wstring program = widen(options.program);
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::string& argument : options.arguments) commandLine += L" " + quote(widen(argument));
    // Suspended until it is in its job, so it never runs outside it.
    DWORD flags = options.creationFlags | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    PROCESS_INFORMATION created{};
    BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &info.StartupInfo, &created);
    DWORD error = GetLastError();
    inputRead.reset();
    outputWrite.reset();
    if (!ok) return {nullptr, failure("cannot start " + options.program, error)};
    Handle thread(created.hThread);
    process->process = Handle(created.hProcess);
    process->pid = created.dwProcessId;

    // On failure from here on the child is terminated by `process` going away.
    if (!AssignProcessToJobObject(job.handle, process->process.handle)) {
        DWORD code = GetLastError();
        return {nullptr, fail("cannot put " + options.program + " in a job object: " + jobRefusal(code))};
    }
    process->job = std::move(job);
    if (ResumeThread(thread.handle) == static_cast<DWORD>(-1))
        return {nullptr, failure("cannot start " + options.program, GetLastError())};

    if (!options.input.empty()) {
        try {
            process->feeder = std::thread(feed, std::ref(*process), std::move(inputWrite), options.input);
        } catch (const std::system_error&) {
            return {nullptr, fail("cannot start " + options.program + ": no thread to feed its input")};
        }
    }
    return {process, {}};
}

std::uint32_t processId(const Process& process) { return process.pid; }

std::size_t readOutput(Process& process, char* buffer, std::size_t size) {
    if (!process.output || size == 0) return 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(process.output.handle, buffer, chunk, &got, nullptr)) return 0;
        if (got > 0) return got;
        // A zero-byte write arrives as a zero-byte read: not the end.
    }
}

WaitResult waitProcess(Process& process) { return waitFor(process, INFINITE); }

WaitResult waitProcess(Process& process, std::chrono::milliseconds limit) {
    auto count = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
    return waitFor(process, static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(count, INFINITE - 1)));
}

void interruptProcess(Process& process) {
    {
        std::lock_guard lock(process.mutex);
        if (process.reaped) return;
    }
    // The open process handle keeps the id from being reused meanwhile. The helper is
    // waited for within its limit, so this returns within that limit whatever the
    // console calls do.
    interrupt(process.pid);
}

void terminateProcess(Process& process) {
    std::lock_guard lock(process.mutex);
    if (!process.reaped) TerminateProcess(process.process.handle, 1);
}

}  // namespace vesk::core
