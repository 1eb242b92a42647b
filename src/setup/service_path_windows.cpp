// The Windows installer's custom action: gives the service the image path the
// package formatted, with the program's path quoted. Windows Installer makes the
// service from its ServiceInstall table by joining the program's path and the
// arguments with a space, and not every engine quotes the path; an unquoted path
// with spaces ("C:\Program Files\...") is one a local administrator's mistake away
// from running C:\Program.exe as LocalSystem. Setting it here makes the result the
// same everywhere. A path the engine has already quoted is left as it is (an
// administrator's or a newer engine's setting is not this action's to redo); the log
// (msiexec /l*v) says which it was.
//
// Runs deferred, as LocalSystem, between InstallServices and StartServices. Its
// data (CustomActionData) is "SERVICE|IMAGE PATH".
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "setup/installer_windows.h"

#include "system_windows.h"

namespace {

using vesk::setup::logLine;
using vesk::setup::property;

// The service's current image path.
bool imagePath(SC_HANDLE service, std::wstring& out) {
    DWORD size = 0;
    QueryServiceConfigW(service, nullptr, 0, &size);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, size, &size)) return false;
    out = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"";
    return true;
}

UINT failed(MSIHANDLE install, const std::wstring& what, DWORD code) {
    logLine(install, L"SetServiceImagePath: " + what + L" (error " + std::to_wstring(code) + L")");
    return ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall SetServiceImagePath(MSIHANDLE install) {
    std::wstring data;
    if (!property(install, L"CustomActionData", data)) return failed(install, L"no action data", ERROR_INVALID_DATA);
    std::size_t bar = data.find(L'|');
    if (bar == std::wstring::npos || bar == 0 || bar + 1 == data.size())
        return failed(install, L"action data is not SERVICE|IMAGE PATH: " + data, ERROR_INVALID_DATA);
    std::wstring name = data.substr(0, bar);
    std::wstring image = data.substr(bar + 1);

    vesk::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr) return failed(install, L"cannot open the service control manager", GetLastError());
    vesk::ServiceHandle service(
        OpenServiceW(manager.handle, name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
    if (service.handle == nullptr) return failed(install, L"cannot open the service " + name, GetLastError());
    std::wstring current;
    if (!imagePath(service.handle, current))
        return failed(install, L"cannot read the image path of " + name, GetLastError());
    if (!current.empty() && current.front() == L'"') {
        logLine(install, L"SetServiceImagePath: " + name + L" runs " + current + L", already quoted: left as it is");
        return ERROR_SUCCESS;
    }
    if (!ChangeServiceConfigW(service.handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, image.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return failed(install, L"cannot set the image path of " + name, GetLastError());
    logLine(install, L"SetServiceImagePath: " + name + L" ran " + current + L", now runs " + image);
    return ERROR_SUCCESS;
}
