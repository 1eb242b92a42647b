#pragma once
// The file operations of the rule-set store, one implementation per platform.
// Paths and names are UTF-8 texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vesk::sets {

// `folder` and `name` joined with the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

// `path` as the core configuration writes it: with forward slashes (Windows turns
// its backslashes into them; elsewhere the path is already written so).
std::string configPath(std::string_view path);

// Creates `path` and every missing parent (permission 0755 where it applies).
Error makeFolders(const std::string& path);

// Writes `bytes` to a new file at `path` (permission 0644 where it applies) and
// returns once they are on the disk. What stood under that name before is removed
// first, never followed: a link planted there is not written through.
Error writeFile(const std::string& path, std::string_view bytes);

// Renames `from` to `to`, replacing an existing file at `to`, and returns once the
// rename is on the disk, so that a power cut leaves either file whole.
Error replaceFile(const std::string& from, const std::string& to);

// Deletes the file at `path` if it can; a clean-up that cannot report.
void removeFile(const std::string& path);

struct folderEntry {
    std::string name;
    bool regular = false;  // a plain file: not a folder, link or device
};

// The entries of `folder` in byte order of their names; empty when the folder
// cannot be read.
std::vector<folderEntry> listFolder(const std::string& folder);

// What tells one version of a file from another without reading it: the file
// itself (device and inode, Windows: volume and file index), its size and the time
// it was last written. A file replaced by a rename, or written in place, differs.
struct fileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t written = 0;  // nanoseconds (Windows: 100-nanosecond units)
    bool operator==(const fileIdentity&) const = default;
};

// The identity of the regular file at `path`, which is not followed if it is a link.
// False when it is missing, not a regular file or cannot be examined.
bool identifyFile(const std::string& path, fileIdentity& out);

// Reads the whole regular file at `path` into `out`, refusing links, other kinds
// of entry and files longer than `limit` bytes. False when refused or unreadable.
bool readSmallFile(const std::string& path, std::size_t limit, std::string& out);

}  // namespace vesk::sets
