// File operations on Windows, through the wide-character API.
#include <windows.h>

#include <algorithm>
#include <string>

#include "core/system_windows.h"
#include "sets/files.h"

namespace vesk::sets {
namespace {

using core::Handle;
using core::narrow;
using core::widen;

Error systemError(std::string_view op, const std::string& path, DWORD code) {
    return fail(std::string(op) + " " + path + ": " + core::systemMessage(code));
}

struct findHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~findHandle() {
        if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
    }
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isFolder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

constexpr DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && !isSeparator(out.back())) out.push_back('\\');
    out.append(name);
    return out;
}

std::string configPath(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

Error makeFolders(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && isSeparator(folder.back())) folder.pop_back();
    if (folder.empty()) return fail("mkdir: empty path");
    std::wstring target = widen(folder);
    if (CreateDirectoryW(target.c_str(), nullptr)) return {};
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS)
        return isFolder(target) ? Error{} : systemError("mkdir", folder, ERROR_DIRECTORY);
    if (code != ERROR_PATH_NOT_FOUND) return systemError("mkdir", folder, code);
    std::size_t slash = folder.find_last_of("\\/");
    if (slash == std::string::npos || slash == 0) return systemError("mkdir", folder, code);
    if (Error e = makeFolders(folder.substr(0, slash))) return e;
    if (CreateDirectoryW(target.c_str(), nullptr)) return {};
    code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isFolder(target)) return {};
    return systemError("mkdir", folder, code);
}

Error writeFile(const std::string& path, std::string_view bytes) {
    // Whatever stands under the name, a link planted there included, is removed
    // rather than followed or written through; the file is then made new, and a
    // reparse point that appears under the name in between is opened as itself.
    std::wstring name = widen(path);
    DeleteFileW(name.c_str());
    Handle file(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return systemError("open", path, GetLastError());
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.handle, data, chunk, &written, nullptr)) return systemError("write", path, GetLastError());
        data += written;
        left -= written;
    }
    // On the disk before any rename can make it the stored file.
    if (!FlushFileBuffers(file.handle)) return systemError("flush", path, GetLastError());
    HANDLE handle = file.handle;
    file.handle = nullptr;
    if (!CloseHandle(handle)) return systemError("close", path, GetLastError());
    return {};
}

Error replaceFile(const std::string& from, const std::string& to) {
    // Write-through: the call returns once the rename is on the disk.
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("rename " + from + " " + to + ": " + core::systemMessage(GetLastError()));
    return {};
}

void removeFile(const std::string& path) { DeleteFileW(widen(path).c_str()); }

std::vector<folderEntry> listFolder(const std::string& folder) {
    std::vector<folderEntry> entries;
    WIN32_FIND_DATAW found;
    findHandle search;
    search.handle = FindFirstFileExW(widen(joinPath(folder, "*")).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search.handle == INVALID_HANDLE_VALUE) return entries;
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.push_back({narrow(name), (found.dwFileAttributes & notPlain) == 0});
    } while (FindNextFileW(search.handle, &found));
    std::sort(entries.begin(), entries.end(),
              [](const folderEntry& a, const folderEntry& b) { return a.name < b.name; });
    return entries;
}

bool readSmallFile(const std::string& path, std::size_t limit, std::string& out) {
    // The link itself rather than its target, which the attributes below then refuse.
    Handle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return false;
    if (GetFileType(file.handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.handle, &info) || (info.dwFileAttributes & notPlain)) return false;
    unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return false;
    // Room for one byte more than the size seen tells a file that grew since; it
    // may still grow up to the limit, and one byte beyond that refuses it.
    out.resize(static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() > limit) break;
            out.resize(limit + 1);
        }
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(file.handle, out.data() + got, chunk, &read, nullptr)) return false;
        if (read == 0) break;
        got += read;
    }
    if (got > limit) return false;
    out.resize(got);
    return true;
}

}  // namespace vesk::sets
