// File operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "descriptor_posix.h"
#include "sets/files.h"

namespace vesk::sets {
namespace {

Error systemError(std::string_view op, const std::string& path, int code) {
    return fail(std::string(op) + " " + path + ": " + std::generic_category().message(code));
}

struct folderHandle {
    DIR* dir = nullptr;
    ~folderHandle() {
        if (dir) ::closedir(dir);
    }
};

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string configPath(std::string_view path) { return std::string(path); }

Error makeFolders(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return fail("mkdir: empty path");
    if (::mkdir(folder.c_str(), 0755) == 0) return {};
    int code = errno;
    if (code == EEXIST) return isFolder(folder) ? Error{} : systemError("mkdir", folder, ENOTDIR);
    if (code != ENOENT) return systemError("mkdir", folder, code);
    std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return systemError("mkdir", folder, code);
    if (Error e = makeFolders(folder.substr(0, slash))) return e;
    if (::mkdir(folder.c_str(), 0755) == 0) return {};
    code = errno;
    if (code == EEXIST && isFolder(folder)) return {};
    return systemError("mkdir", folder, code);
}

Error writeFile(const std::string& path, std::string_view bytes) {
    // Whatever stands under the name, a link planted there included, is removed
    // rather than followed or written through; the file is then made new.
    ::unlink(path.c_str());
    descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) return systemError("open", path, errno);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(file.fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("write", path, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // On the disk before any rename can make it the stored file.
    if (::fsync(file.fd) != 0) return systemError("fsync", path, errno);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return systemError("close", path, errno);
    return {};
}

Error replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail("rename " + from + " " + to + ": " + std::generic_category().message(errno));
    // The rename itself lasts only once the folder that holds both names is on the disk.
    std::size_t slash = to.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    descriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.fd < 0) return systemError("open", folder, errno);
    // EINVAL: a file system that cannot sync a folder; there is nothing more to do.
    if (::fsync(handle.fd) != 0 && errno != EINVAL) return systemError("fsync", folder, errno);
    return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

std::vector<folderEntry> listFolder(const std::string& folder) {
    std::vector<folderEntry> entries;
    folderHandle handle;
    handle.dir = ::opendir(folder.c_str());
    if (!handle.dir) return entries;
    int dirFd = ::dirfd(handle.dir);
    while (dirent* entry = ::readdir(handle.dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        entries.push_back({std::string(name), regular});
    }
    std::sort(entries.begin(), entries.end(),
              [](const folderEntry& a, const folderEntry& b) { return a.name < b.name; });
    return entries;
}

bool identifyFile(const std::string& path, fileIdentity& out) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    out.volume = static_cast<std::uint64_t>(st.st_dev);
    out.file = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.written = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool readSmallFile(const std::string& path, std::size_t limit, std::string& out) {
    // No following links, and no waiting on a pipe or device put in a file's place.
    descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return false;
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return false;
    // Room for one byte more than fstat saw tells a file that grew since; it may
    // still grow up to the limit, and one byte beyond that refuses it.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() > limit) break;
            out.resize(limit + 1);
        }
        ssize_t n = ::read(file.fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return false;
    out.resize(got);
    return true;
}

}  // namespace vesk::sets
