// The Windows installer's custom action for uninstalling: removes the administrator's
// switch that lets any local program use the service
// (HKEY_LOCAL_MACHINE\SOFTWARE\Vesk, value AllowAnyClient). A security switch must not
// outlive the product: a later install would otherwise find it set. The key itself
// stays (the desktop client may keep its own values there).
//
// Runs deferred, as LocalSystem, when the product is removed and not when an upgrade
// removes an older version (the switch then stays with the new one).
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "setup/installer_windows.h"

#include "service/trust_windows.h"

using vesk::setup::logLine;

extern "C" __declspec(dllexport) UINT __stdcall RemoveAllowAnyClient(MSIHANDLE install) {
    const std::wstring where = std::wstring(L"HKLM\\") + vesk::service::registryKey + L" " +
                               vesk::service::registryValue;
    LSTATUS r = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, vesk::service::registryKey, vesk::service::registryValue);
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) {
        logLine(install, L"RemoveAllowAnyClient: " + where + L" was not set");
        return ERROR_SUCCESS;
    }
    if (r != ERROR_SUCCESS) {
        // Not fatal to the uninstall: the log says what is left for the administrator.
        logLine(install, L"RemoveAllowAnyClient: cannot remove " + where + L" (error " + std::to_wstring(r) +
                             L"): remove it by hand");
        return ERROR_SUCCESS;
    }
    logLine(install, L"RemoveAllowAnyClient: removed " + where);
    return ERROR_SUCCESS;
}
