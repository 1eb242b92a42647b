// The Windows installer's custom action that keeps the folder above the service folder,
// where the service trusts the client Vesk.exe, under the service folder's lock: the
// package locks VESKDIR, and an administrator's own INSTALLDIR (msiexec ...
// INSTALLDIR=C:\Vesk\service) makes VESKDIR that folder's parent (C:\Vesk\). Without
// it, the folder above would inherit from its own parent (C:\ lets any user make
// folders and files in them) and any user could put a client of their own there.
//
// Runs immediate, before CostFinalize resolves the folders, when INSTALLDIR is set.
// An INSTALLDIR directly in a drive's root (C:\service) fails the install: the folder
// above would be the drive's root, whose permissions are not the package's to set.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "setup/installer_windows.h"

namespace {

using vesk::setup::logLine;
using vesk::setup::property;

// The folder above `folder` with its trailing backslash ("C:\Vesk\service\" gives
// "C:\Vesk\"); empty when that would be a drive's or a share's root, or there is none.
std::wstring folderAbove(std::wstring folder) {
    for (wchar_t& c : folder)
        if (c == L'/') c = L'\\';
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    std::size_t cut = folder.rfind(L'\\');
    if (cut == std::wstring::npos) return {};
    std::wstring above = folder.substr(0, cut);
    // "C:" is a drive's root; "\\server\share" (or less) a share's.
    const bool share = above.rfind(L"\\\\", 0) == 0;
    if (above.size() <= 2 || (share && above.find(L'\\', above.find(L'\\', 2) + 1) == std::wstring::npos)) return {};
    return above + L"\\";
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall SetClientFolder(MSIHANDLE install) {
    std::wstring service;
    if (!property(install, L"INSTALLDIR", service) || service.empty()) {
        logLine(install, L"SetClientFolder: INSTALLDIR is not set; the client's folder stays [VESKDIR]");
        return ERROR_SUCCESS;
    }
    std::wstring above = folderAbove(service);
    if (above.empty()) {
        logLine(install, L"SetClientFolder: INSTALLDIR " + service +
                             L" lies directly in a drive's root, whose permissions the service would have to "
                             L"trust for its client: choose a folder inside another, such as C:\\Vesk\\service");
        return ERROR_INSTALL_FAILURE;
    }
    if (MsiSetPropertyW(install, L"VESKDIR", above.c_str()) != ERROR_SUCCESS) {
        logLine(install, L"SetClientFolder: cannot set VESKDIR to " + above);
        return ERROR_INSTALL_FAILURE;
    }
    logLine(install, L"SetClientFolder: the client's folder is " + above);
    return ERROR_SUCCESS;
}
