// The trust test on Windows: the registry switch, or the client's image path, from
// the pipe's client process id, must be the desktop client in the folder above the
// service folder (letter case aside). The client's path is taken in native form as
// the system names the process's image and is never opened by the service (which
// runs as LocalSystem: opening a share the client chose would authenticate the
// machine to it, and a stalled one would hold the thread). It is compared with the
// native final path of the trusted client file, which the service opens itself, so
// the service's own folder may be reached through a junction or short names.
#include <windows.h>

#include <cstring>
#include <vector>

#include "events/events.h"
#include "service/endpoint.h"
#include "service/paths.h"
#include "service/trust_windows.h"
#include "system_windows.h"

namespace vesk::service {
namespace {

// Process access for QueryFullProcessImageNameW, and its buffer in UTF-16 units.
constexpr DWORD limitedQuery = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD imagePathUnits = 32768;
constexpr DWORD nativeName = 0x1;  // PROCESS_NAME_NATIVE

using clientProcessIdFunction = BOOL(WINAPI*)(HANDLE, PULONG);

// Taken from the system folder's kernel32.dll only.
clientProcessIdFunction clientProcessId() {
    static const auto function = reinterpret_cast<clientProcessIdFunction>(
        reinterpret_cast<void (*)()>(systemFunction(L"kernel32.dll", "GetNamedPipeClientProcessId")));
    return function;
}

bool hasLoneSurrogate(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) return true;
    }
    return false;
}

}  // namespace

bool allowAnyClient() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, registryKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    struct keyGuard {
        HKEY key;
        ~keyGuard() { RegCloseKey(key); }
    } closeKey{key};
    DWORD type = 0;
    unsigned char data[8] = {};
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, registryValue, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
    if (type == REG_DWORD && size == 4) {
        DWORD value;
        std::memcpy(&value, data, sizeof value);
        return value == 1;
    }
    if (type == REG_QWORD && size == 8) {
        ULONGLONG value;
        std::memcpy(&value, data, sizeof value);
        return value == 1;
    }
    return false;
}

std::string trustedClientPath(const server& s) { return joinWindowsPath(windowsParentFolder(s.home), clientName); }

bool clientImagePath(HANDLE instance, std::string& path, std::uint32_t& processId, bool native) {
    processId = 0;
    clientProcessIdFunction processIdOf = clientProcessId();
    ULONG pid = 0;
    if (processIdOf == nullptr || !processIdOf(instance, &pid)) return false;
    processId = pid;
    Handle process(OpenProcess(limitedQuery, FALSE, pid));
    if (!process) return false;
    std::vector<wchar_t> buffer(imagePathUnits);
    DWORD size = imagePathUnits;
    if (!QueryFullProcessImageNameW(process.handle, native ? nativeName : 0, buffer.data(), &size)) return false;
    std::wstring_view image(buffer.data(), size);
    // Converted to UTF-8 only when nothing would be replaced on the way.
    if (hasLoneSurrogate(image)) return false;
    path = narrow(image);
    return true;
}

bool clientImagePath(HANDLE instance, std::string& path) {
    std::uint32_t processId = 0;
    return clientImagePath(instance, path, processId, false);
}

bool finalNativePath(const std::string& path, std::string& out) {
    // No access to the file's content is asked for, and every sharing mode is
    // allowed, so the open neither fails on nor disturbs a program that runs.
    Handle file(CreateFileW(widen(cleanWindowsPath(path)).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return false;
    std::vector<wchar_t> buffer(imagePathUnits);
    DWORD size = GetFinalPathNameByHandleW(file.handle, buffer.data(), imagePathUnits,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (size == 0 || size >= imagePathUnits) return false;
    std::wstring_view named(buffer.data(), size);
    if (hasLoneSurrogate(named)) return false;
    out = narrow(named);
    return true;
}

bool trustedImage(const server& s, const std::string& image) {
    // A network or device path is refused before the service opens anything.
    if (!isLocalNativePath(image)) return false;
    std::string expected;
    return finalNativePath(trustedClientPath(s), expected) && sameNativePath(image, expected);
}

bool trusted(const server& s, std::intptr_t connection) {
    if (s.console) return true;
    if (allowAnyClient()) return true;
    const auto instance = reinterpret_cast<HANDLE>(connection);
    std::string image;
    std::uint32_t processId = 0;
    if (clientImagePath(instance, image, processId, true) && trustedImage(s, image)) return true;
    // The event names the program in the form people know, where the system gives it.
    std::string shown;
    std::uint32_t again = 0;
    if (clientImagePath(instance, shown, again, false) && again == processId) image = shown;
    events::reportUntrusted(processId, image);
    return false;
}

}  // namespace vesk::service
