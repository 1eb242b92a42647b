#pragma once
// The pieces of the Windows trust test, for its tests.
#include <windows.h>

#include <string>

#include "service/server.h"

namespace vesk::service {

// The registry switch: HKEY_LOCAL_MACHINE\SOFTWARE\Vesk, value AllowAnyClient.
inline constexpr wchar_t registryKey[] = L"SOFTWARE\\Vesk";
inline constexpr wchar_t registryValue[] = L"AllowAnyClient";

// True when the switch is a REG_DWORD or REG_QWORD of exactly 1. Read anew each time.
bool allowAnyClient();

// The full image path of the pipe's client process, in UTF-8; false when it cannot
// be had.
bool clientImagePath(HANDLE instance, std::string& path);

}  // namespace vesk::service
