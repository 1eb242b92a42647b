// The server check on Windows: the pipe server's process against the registered
// service's running process, or, with none registered, its program's name and its
// user.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <vector>

#include "service/paths.h"
#include "service/server.h"
#include "system_windows.h"
#include "veskctl/peer.h"

namespace vesk::veskctl {
namespace {

constexpr std::string_view serviceProgram = "vesk-service.exe";
constexpr DWORD limitedQuery = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD imagePathUnits = 32768;

using serverProcessIdFunction = BOOL(WINAPI*)(HANDLE, PULONG);

// Taken from the system folder's kernel32.dll only.
serverProcessIdFunction serverProcessId() {
    static const auto function = reinterpret_cast<serverProcessIdFunction>(
        reinterpret_cast<void (*)()>(systemFunction(L"kernel32.dll", "GetNamedPipeServerProcessId")));
    return function;
}

// What is known of the process at the other end.
struct serverProcess {
    ULONG pid = 0;
    Handle process;     // null when this user may not open it
    std::string image;  // its program's full path; empty when it cannot be read
    std::string why;    // why the image cannot be read
};

serverProcess describe(ULONG pid) {
    serverProcess p;
    p.pid = pid;
    p.process = Handle(OpenProcess(limitedQuery, FALSE, pid));
    if (!p.process) {
        p.why = systemMessage(GetLastError());
        return p;
    }
    std::wstring path(imagePathUnits, L'\0');
    DWORD size = imagePathUnits;
    if (!QueryFullProcessImageNameW(p.process.handle, 0, path.data(), &size)) {
        p.why = systemMessage(GetLastError());
        return p;
    }
    path.resize(size);
    p.image = narrow(path);
    return p;
}

std::string shown(const serverProcess& p) {
    if (!p.image.empty()) return p.image + " (process " + std::to_string(p.pid) + ")";
    return "process " + std::to_string(p.pid) + ", whose program cannot be read (" + p.why + ")";
}

// The program of a registered command line: the quoted path, or an unquoted one
// with the service's " run" after it.
std::string registeredProgram(std::wstring_view commandLine) {
    if (!commandLine.empty() && commandLine.front() == L'"') {
        std::size_t close = commandLine.find(L'"', 1);
        return narrow(commandLine.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
    }
    constexpr std::wstring_view run = L" run";
    if (commandLine.size() > run.size() && commandLine.substr(commandLine.size() - run.size()) == run)
        commandLine.remove_suffix(run.size());
    return narrow(commandLine);
}

// The user a process runs as: its SID in `sid`.
bool processUser(HANDLE process, std::vector<unsigned char>& sid, std::string& why) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
        why = systemMessage(GetLastError());
        return false;
    }
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size)) {
        why = systemMessage(GetLastError());
        return false;
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + GetLengthSid(user));
    return true;
}

std::string accountName(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return narrow(domain) + (domainSize > 0 ? "\\" : "") + narrow(name);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown user";
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

// A service state as `sc query` names it.
std::string stateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "state " + std::to_string(state);
    }
}

std::string fileName(std::string_view path) {
    std::size_t at = path.find_last_of("\\/");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// With no service registered: a program named vesk-service.exe, run as LocalSystem
// or as this user.
Error checkUnregistered(const serverProcess& p, serverFound& out) {
    if (p.image.empty()) return fail("it is " + shown(p) + ", and no service VeskService is registered");
    if (!service::sameWindowsPath(fileName(p.image), serviceProgram))
        return fail("it is " + shown(p) + ", not a program named " + std::string(serviceProgram) +
                    " (and no service VeskService is registered)");
    std::vector<unsigned char> server;
    std::vector<unsigned char> self;
    std::string why;
    if (!processUser(p.process.handle, server, why))
        return fail("it is " + shown(p) + ", whose user cannot be read (" + why + ")");
    if (!processUser(GetCurrentProcess(), self, why))
        return fail("this program's own user cannot be read (" + why + ")");
    PSID serverSid = server.data();
    if (!IsWellKnownSid(serverSid, WinLocalSystemSid) && !EqualSid(serverSid, self.data()))
        return fail("it is " + shown(p) + ", running as " + accountName(serverSid) +
                    ", neither LocalSystem nor this user");
    out.folder = service::windowsParentFolder(p.image);
    return {};
}

}  // namespace

Error checkServer(const client::connection& link, std::string_view, serverFound& out) {
    serverProcessIdFunction processIdOf = serverProcessId();
    ULONG pid = 0;
    if (processIdOf == nullptr || !processIdOf(reinterpret_cast<HANDLE>(link.handle), &pid))
        return fail("cannot tell which process serves it (" + systemMessage(GetLastError()) + ")");
    serverProcess p = describe(pid);

    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr)
        return fail("cannot ask the service manager about VeskService (" + systemMessage(GetLastError()) + ")");
    std::wstring name = widen(service::serviceName);
    ServiceHandle registered(OpenServiceW(manager.handle, name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (registered.handle == nullptr) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return checkUnregistered(p, out);
        return fail("cannot ask the service manager about VeskService (" + systemMessage(error) + ")");
    }

    DWORD size = 0;
    QueryServiceConfigW(registered.handle, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 ||
        !QueryServiceConfigW(registered.handle, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), size, &size))
        return fail("cannot read VeskService's registration (" + systemMessage(GetLastError()) + ")");
    const wchar_t* commandLine = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->lpBinaryPathName;
    std::string program = registeredProgram(commandLine != nullptr ? commandLine : L"");

    // Only the process the service manager started for VeskService, while it runs: the
    // registered program run by hand (debug mode), or an extra pipe instance made by
    // anyone while the service is down, is not the service, whatever its program.
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(registered.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed))
        return fail("cannot ask the service manager about VeskService (" + systemMessage(GetLastError()) + ")");
    if (status.dwCurrentState != SERVICE_RUNNING)
        return fail("it is " + shown(p) + ", and the registered service VeskService is not running (" +
                    stateName(status.dwCurrentState) + ")");
    if (status.dwProcessId != pid)
        return fail("it is " + shown(p) + ", not the registered service VeskService (process " +
                    std::to_string(status.dwProcessId) + ", " + program + ")");
    out.folder = service::windowsParentFolder(p.image.empty() ? program : p.image);
    return {};
}

}  // namespace vesk::veskctl
