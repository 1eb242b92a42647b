// File operations on Windows, through the wide-character API. A new file is often
// opened for a moment by a virus scanner or the search indexer as soon as it appears;
// the steps that such a holder makes fail are tried again for a short while.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sets/files.h"
#include "sets/files_windows.h"
#include "system_windows.h"

namespace vesk::sets {
namespace {

Error systemError(std::string_view op, const std::string& path, DWORD code) {
    return fail(std::string(op) + " " + path + ": " + systemMessage(code));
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

std::mutex faultMutex;  // guards fault
stepFault fault;

// The seam's failure for this try of `step`, or 0.
DWORD injected(fileStep step, const std::wstring& path) {
    stepFault seam;
    {
        std::lock_guard lock(faultMutex);
        seam = fault;
    }
    return seam ? seam(step, path) : 0;
}

// What another program holding the file for a moment gives: a sharing violation, or
// access denied (among others, for a name whose file is being deleted while a holder
// still has it open).
bool transient(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED; }

// Tries `step` on `path` (`attempt` returns 0 or the system's error code) until it
// succeeds, fails otherwise, or transientLimit has passed; the last try's code.
template <class Attempt>
DWORD tryStep(fileStep step, const std::wstring& path, Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + transientLimit;
    std::chrono::milliseconds pause = transientPause;
    for (;;) {
        DWORD code = injected(step, path);
        if (code == 0) code = attempt();
        if (!transient(code) || std::chrono::steady_clock::now() >= deadline) return code;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, transientPauseMost);
    }
}

// Renames the open `file` to `target`, replacing a file there.
DWORD renameOpenFile(HANDLE file, const std::wstring& target) {
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
    if (nameBytes > MAXDWORD || size > MAXDWORD) return ERROR_FILENAME_EXCED_RANGE;
    // Zeroed, so the name ends in a NUL; whole 8-byte units keep the record aligned.
    std::vector<unsigned long long> buffer((size + 7) / 8);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::copy(target.begin(), target.end(), info->FileName);
    if (!SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(size))) return GetLastError();
    return 0;
}

}  // namespace

stepFault setStepFault(stepFault next) {
    std::lock_guard lock(faultMutex);
    std::swap(fault, next);
    return next;
}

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
    if (code == ERROR_ALREADY_EXISTS) return isFolder(target) ? Error{} : systemError("mkdir", folder, ERROR_DIRECTORY);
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
    // Nothing under the name (ERROR_FILE_NOT_FOUND) is the usual case; any failure
    // other than a holder's is left for the creation to report.
    tryStep(fileStep::remove, name, [&]() -> DWORD { return DeleteFileW(name.c_str()) ? 0 : GetLastError(); });
    Handle file;
    DWORD code = tryStep(fileStep::create, name, [&]() -> DWORD {
        file = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return file ? 0 : GetLastError();
    });
    if (code != 0) return systemError("open", path, code);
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
    // Renamed through a handle of the file itself, then flushed: a flush of a file
    // writes its data and its file-system metadata, the new name included, to the
    // disk. (MoveFileExW's write-through covers only a move done as copy and delete,
    // never a rename on one volume.) The link itself is renamed, never its target.
    const std::wstring source = widen(from);
    const std::wstring target = widen(to);
    Handle file;
    DWORD code = tryStep(fileStep::rename, source, [&]() -> DWORD {
        file = Handle(CreateFileW(source.c_str(), DELETE | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) return GetLastError();
        DWORD renamed = renameOpenFile(file.handle, target);
        if (renamed != 0) file.reset();
        return renamed;
    });
    if (code != 0) return fail("rename " + from + " " + to + ": " + systemMessage(code));
    if (!FlushFileBuffers(file.handle)) return systemError("flush", to, GetLastError());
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

bool identifyFile(const std::string& path, fileIdentity& out) {
    // Attributes only, and the link itself rather than its target, refused below.
    Handle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file.handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.handle, &info) ||
        (info.dwFileAttributes & notPlain))
        return false;
    out.volume = info.dwVolumeSerialNumber;
    out.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.written = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                            info.ftLastWriteTime.dwLowDateTime);
    return true;
}

bool readSmallFile(const std::string& path, std::size_t limit, std::string& out) {
    // The link itself rather than its target, which the attributes below then refuse.
    Handle file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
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
