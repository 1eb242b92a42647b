#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>

#include "support.h"
#include "system_windows.h"

namespace vesk::coretest {

int freePort() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    closesocket(s);
    return port;
}

bool systemHas(const wchar_t* library, const char* function) {
    HMODULE have = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (have == nullptr) return false;
    bool found = GetProcAddress(have, function) != nullptr;
    FreeLibrary(have);
    return found;
}

// The core's Go runtime loads bcryptprimitives.dll from the system folder (for
// ProcessPrng) and stops at once without it. Windows 10 and later have it, and so has
// Wine from 10 on; Wine 8 has not, so under such a Wine the tests' stand-in for it goes
// into the prefix's system folder. Where the system has its own, nothing is put there.
std::string realCoreSystem() {
    if (systemHas(L"bcryptprimitives.dll", "ProcessPrng")) return "";
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr)
        return "bcryptprimitives.dll is missing from the system folder: the core needs Windows 10 or later";
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "cannot find the system folder";
    std::error_code error;
    std::filesystem::copy_file(standInPrngLibrary(), std::filesystem::path(folder) / L"bcryptprimitives.dll",
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return "cannot put the stand-in bcryptprimitives.dll into the Wine prefix: " + error.message();
    return "";
}

std::string standInPrngLibrary() { return VESK_PRNG_LIBRARY; }

// The process's own environment block, which children created without an
// environment of their own receive.
void setEnvironment(const std::string& name, const std::string* value) {
    SetEnvironmentVariableA(name.c_str(), value != nullptr ? value->c_str() : nullptr);
}

std::vector<std::string> livingChildren() {
    std::vector<std::string> names;
    vesk::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return names;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.handle, &entry); more; more = Process32NextW(snapshot.handle, &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId()) names.push_back(vesk::narrow(entry.szExeFile));
    return names;
}

}  // namespace vesk::coretest
