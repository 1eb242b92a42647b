#pragma once
// The version that the core executable reports: `<core> version` prints
// "sing-box version <version>" on its first line. The answer is kept for as long as
// the file stays the same (its identity, size and modification time), so the core is
// run again only after it has been replaced or changed.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::core {

// How long the core may take to start and answer.
inline constexpr std::chrono::milliseconds versionLimit{2000};

// What tells a file from another one, and a changed file from itself.
struct fileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;  // POSIX: the inode; Windows: the file index
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the platform's own units
    bool operator==(const fileIdentity&) const = default;
};

// The identity of the file at `path` (links followed); false when there is none.
bool identify(const std::string& path, fileIdentity& out);

// The version on the first line of a core's `version` output: the word after
// "version", when it is one word of up to 64 visible ASCII characters; else "".
std::string versionIn(std::string_view output);

// The version last read, one record per service. `mutex` guards the fields and is
// held only to read or write them: never while the core runs. Hellos that find the
// record stale at once may each run the core; the last to finish is kept.
struct versionRecord {
    std::mutex mutex;
    bool known = false;  // `version` was read from the file of `identity`
    fileIdentity identity;
    std::string version;  // empty: the core gave none within the limit
};

// The version the core at `binary` reports, run as `runAs` (ProcessOptions::runAs),
// from `record` while the file is unchanged. Empty when there is no file, or the core
// cannot be started, does not end within versionLimit, or prints no version.
std::string reportedVersion(versionRecord& record, const std::string& binary, const std::string& runAs);

}  // namespace vesk::core
