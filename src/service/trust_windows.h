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
bool clientImagePath(HANDLE instance, std::string& path, std::uint32_t& processId);
bool clientImagePath(HANDLE instance, std::string& path);

// The final path of the existing file at `path`, in UTF-8: the file is opened and the
// system names it, with its drive letter, after junctions, links and short (8.3)
// names have been resolved (GetFinalPathNameByHandleW, normalised). False when it
// cannot be opened or named.
bool finalPath(const std::string& path, std::string& out);

// Whether the program at `image` is the trusted client of `s`: the final paths of
// `image` and of trustedClientPath(s) are the same path, letter case aside as
// sameWindowsPath has it. Still a path, not a file's identity: a hard link to the
// client in another folder is another path and is refused.
bool trustedImage(const server& s, const std::string& image);

}  // namespace vesk::service
