/*
 * Both versions compare executable paths, not process names, so copies of one program in different
 * folders are told apart. Processes that cannot be queried are skipped, so false means only that
 * none was seen.
 */
#pragma once
// Test helper: whether some process runs the program at a given path, found in the
// system's process list (Linux: /proc; Windows: a Toolhelp snapshot).
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#include <cwctype>
#endif

namespace vesk::sets::testing {

#ifdef _WIN32

inline bool runs(const std::filesystem::path& program) {
    // Makes case and slashes alike: "C:/A/core.exe" equals "c:\a\CORE.EXE".
    auto same = [](std::wstring a, std::wstring b) {
        for (auto* s : {&a, &b})
            for (wchar_t& c : *s) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
        return a == b;
    };
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[MAX_PATH * 2];
        // Goes in as the buffer's capacity and comes back as the path's length without the
        // terminator.
        DWORD size = MAX_PATH * 2;
        if (QueryFullProcessImageNameW(process, 0, image, &size))
            found = same(std::wstring(image, size), program.wstring());
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

#else

inline bool runs(const std::filesystem::path& program) {
    std::error_code ec;
    // The exe links hold resolved paths, so the wanted one is resolved too; a missing program ends
    // the search here.
    std::filesystem::path wanted = std::filesystem::canonical(program, ec);
    if (ec) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename().string();
        // Skips entries such as "self" and "meminfo", which are not process numbers.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == wanted) return true;
    }
    return false;
}

#endif

}  // namespace vesk::sets::testing
