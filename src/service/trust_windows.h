#pragma once
// The pieces of the Windows trust test, for its tests.
#include <windows.h>

#include <cstdint>
#include <string>

#include "service/server.h"

namespace vesk::service {

// The registry switch: HKEY_LOCAL_MACHINE\SOFTWARE\Vesk, value AllowAnyClient.
inline constexpr wchar_t registryKey[] = L"SOFTWARE\\Vesk";
inline constexpr wchar_t registryValue[] = L"AllowAnyClient";

// True when the switch is a REG_DWORD or REG_QWORD of exactly 1. Read anew each time.
bool allowAnyClient();

// The full image path of the pipe's client process, in UTF-8, and its process id;
// false when the path cannot be had (`processId` is then 0 if that too is unknown).
// `native`: the path as the system names it (PROCESS_NAME_NATIVE,
// "\Device\HarddiskVolume3\..."), else its Win32 form ("C:\...") for people.
bool clientImagePath(HANDLE instance, std::string& path, std::uint32_t& processId, bool native);
bool clientImagePath(HANDLE instance, std::string& path);

// The native final path of the existing file at `path`, in UTF-8: the service opens
// the file itself and the system names it after junctions, links and short (8.3)
// names (GetFinalPathNameByHandleW, FILE_NAME_NORMALIZED | VOLUME_NAME_NT). False
// when it cannot be opened or named. Only for paths the service chose itself.
bool finalNativePath(const std::string& path, std::string& out);

// Whether the program whose native image path is `image` is the trusted client of
// `s`: `image` must be a local native path, and the same path, letter case aside,
// as the final native path of trustedClientPath(s). `image` itself is never opened:
// a path the client chose (a share, a WebDAV folder, a name Win32 would rewrite) is
// only ever compared. A hard link or a copy in another folder is another path.
bool trustedImage(const server& s, const std::string& image);

}  // namespace vesk::service
