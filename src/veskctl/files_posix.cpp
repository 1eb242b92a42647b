#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "descriptor_posix.h"
#include "veskctl/files.h"

namespace vesk::veskctl {

Error readFile(const std::string& path, std::size_t limit, std::string& out) {
    descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return fail(path + ": " + std::generic_category().message(errno));
    out.clear();
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        // A read interrupted by a signal is repeated, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(path + ": " + std::generic_category().message(errno));
        if (n == 0) return {};
        // Checked before appending, so `out` never grows past the limit; a file of exactly `limit`
        // bytes passes.
        if (out.size() + static_cast<std::size_t>(n) > limit)
            return fail(path + ": larger than " + std::to_string(limit) + " bytes, the most it may hold");
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool exists(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vesk::veskctl
