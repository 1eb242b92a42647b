#pragma once
// What the Windows tests of the service share: the pipe client program, programs
// run to their end with their output, connections opened patiently, a pipe name
// held, access lists compared.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "core/process.h"
#include "events/events.h"

namespace vesk::servicetest {

// How a program run to its end went: its exit code and its joined output.
struct ran {
    std::uint32_t code = 0xFFFFFFFF;
    std::string output;
};

// Starts a program for a test. Wine's process creation now and then fails with its
// internal error (ERROR_INTERNAL_ERROR) on a loaded machine; such a start is tried
// again for a few seconds. Any other failure is returned at once.
inline core::Started startTestProgram(const core::ProcessOptions& options) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        core::Started started = core::startProcess(options);
        if (started.process || started.error.text.find("Internal error") == std::string::npos ||
            std::chrono::steady_clock::now() > deadline)
            return started;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Runs `program` with `arguments`, feeding it `input`, and waits up to `limit` for
// its end (it is then terminated and the code is 0xFFFFFFFF).
inline ran runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input = "", std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    core::ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.input = input;
    options.output = core::Output::pipe;
    core::Started started = startTestProgram(options);
    if (!started.process) throw std::runtime_error("cannot start " + program + ": " + started.error.text);
    core::Process& p = *started.process;
    // The output is read as it comes, so a talkative program never blocks on a full pipe.
    ran result;
    std::thread reader([&] {
        char buffer[4096];
        for (std::size_t got; (got = core::readOutput(p, buffer, sizeof buffer)) > 0;)
            result.output.append(buffer, got);
    });
    core::WaitResult end = core::waitProcess(p, limit);
    if (!end.done) {
        core::terminateProcess(p);
        core::waitProcess(p);
    } else if (end.hasCode) {
        result.code = end.code;
    }
    reader.join();
    return result;
}

// A program of the system folder, such as "sc.exe".
inline std::string systemProgram(std::string_view name) {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return (std::filesystem::path(std::wstring(folder, n)) / std::string(name)).string();
}

// The pipe client program (tests/service/pipe_client_windows.cpp) copied to `to`.
inline void copyPipeClient(const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(VESK_PIPE_CLIENT, to, std::filesystem::copy_options::overwrite_existing);
}

// Opens `pipe`, trying again while it is missing or busy, for up to `limit`.
inline client::connection openPatiently(std::string_view pipe,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        client::connection c;
        Error e = client::open(pipe, c);
        if (!e) return c;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("cannot open the pipe: " + e.text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Holds a pipe name, as another program could. By default with a pipe of one
// instance: while it lives no other instance of that name can be made
// (ERROR_PIPE_BUSY). With `inbound` set, with an inbound pipe of unlimited instances:
// an instance of another open mode is then refused with ERROR_ACCESS_DENIED, as
// Windows refuses the first-instance mode on any name that is held, and Wine does
// this too (it enforces the mode where it ignores the first-instance flag).
struct heldPipe {
    explicit heldPipe(std::string_view name, bool inbound = false) {
        std::wstring wide(name.begin(), name.end());
        handle = CreateNamedPipeW(wide.c_str(), inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, inbound ? PIPE_UNLIMITED_INSTANCES : 1, 512, 512, 0,
                                  nullptr);
        if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the pipe name");
    }
    ~heldPipe() { release(); }
    void release() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    heldPipe(const heldPipe&) = delete;
    heldPipe& operator=(const heldPipe&) = delete;
    HANDLE handle;
};

// The events reported while it lives, kept in place of the process's sink.
struct eventLog {
    eventLog() {
        previous = events::setSink([this](const events::event& e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
        });
    }
    ~eventLog() { events::setSink(std::move(previous)); }
    eventLog(const eventLog&) = delete;
    eventLog& operator=(const eventLog&) = delete;

    std::vector<events::event> of(events::id which) {
        std::lock_guard lock(mutex);
        std::vector<events::event> out;
        for (const events::event& e : seen)
            if (e.which == which) out.push_back(e);
        return out;
    }

    std::mutex mutex;  // guards seen
    std::vector<events::event> seen;
    events::sink previous;
};

// One entry of an access list, its generic rights mapped to the file rights that
// Windows stores on a pipe.
struct accessEntry {
    int type = 0;
    int flags = 0;
    ACCESS_MASK mask = 0;
    std::string sid;
    bool operator==(const accessEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const accessEntry& e) {
    return out << "(type " << e.type << ", flags " << e.flags << ", mask 0x" << std::hex << e.mask << std::dec << ", "
               << e.sid << ")";
}

inline std::vector<accessEntry> entriesOf(PACL list) {
    std::vector<accessEntry> out;
    GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(list, i, &raw)) break;
        auto* header = static_cast<ACE_HEADER*>(raw);
        accessEntry e;
        e.type = header->AceType;
        e.flags = header->AceFlags;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
            e.mask = allowed->Mask;
            MapGenericMask(&e.mask, &files);
            wchar_t* text = nullptr;
            if (ConvertSidToStringSidW(&allowed->SidStart, &text)) {
                e.sid = std::string(text, text + std::wcslen(text));
                LocalFree(text);
            }
        }
        out.push_back(e);
    }
    return out;
}

// The access list of the pipe's contract: full access for LocalSystem and the
// Administrators, read and write for interactive users, nothing else.
inline std::vector<accessEntry> contractEntries() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)",
                                                              SDDL_REVISION_1, &descriptor, nullptr))
        return {};
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
    std::vector<accessEntry> entries = entriesOf(list);
    LocalFree(descriptor);
    return entries;
}

// The access list of the kernel object behind `handle`, and whether it is
// protected from inheritance.
inline std::vector<accessEntry> entriesOfObject(HANDLE handle, bool& protectedList) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL list = nullptr;
    protectedList = false;
    if (GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return {};
    std::vector<accessEntry> entries = entriesOf(list);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(descriptor, &control, &revision))
        protectedList = (control & SE_DACL_PROTECTED) != 0;
    LocalFree(descriptor);
    return entries;
}

}  // namespace vesk::servicetest
