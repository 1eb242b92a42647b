// The endpoint on POSIX: the Unix socket "vesk.sock" in the service folder.
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "service/paths.h"
#include "service/server.h"
#include "veskctl/endpoint.h"

namespace vesk::veskctl {
namespace {

// The folder of this program's own executable; empty when it cannot be found.
std::string ownFolder() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return service::posixParentFolder(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (buffer.size() >= 1 << 20) return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string defaultEndpoint() {
    std::string folder = ownFolder();
    if (!folder.empty()) {
        std::string beside = service::joinPosixPath(folder, service::socketName);
        if (isSocket(beside)) return beside;
    }
    return service::joinPosixPath(installedServiceFolder, service::socketName);
}

std::string unreachableAdvice() {
    return "check that the service is running (vesk-service debug in its folder, or: systemctl status vesk-service)\n"
           "and that this user may open its socket; a service in another folder: --endpoint FOLDER/vesk.sock\n";
}

std::string untrustedAdvice(std::string_view endpoint) {
    std::string client = service::joinPosixPath(service::posixParentFolder(service::posixParentFolder(endpoint)),
                                                service::clientName);
    return "the service admits only the desktop client installed one folder above the service folder (" + client +
           "),\nunless it runs in debug mode (vesk-service debug), which admits every client\n";
}

}  // namespace vesk::veskctl
