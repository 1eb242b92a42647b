/*
 * Reads an input file in blocks up to a size limit, and tests whether a path exists, with Windows
 * calls on the widened path.
 */
#include <windows.h>

#include "system_windows.h"
#include "veskctl/files.h"

namespace vesk::veskctl {

Error readFile(const std::string& path, std::size_t limit, std::string& out) {
    Handle file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(path + ": " + systemMessage(GetLastError()));
    out.clear();
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.handle, buffer, sizeof buffer, &n, nullptr))
            return fail(path + ": " + systemMessage(GetLastError()));
        // A read that succeeds with no bytes marks the end of the file.
        if (n == 0) return {};
        if (out.size() + n > limit)
            return fail(path + ": larger than " + std::to_string(limit) + " bytes, the most it may hold");
        out.append(buffer, n);
    }
}

// A failure to get the attributes counts as absent, whatever its cause.
bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace vesk::veskctl
