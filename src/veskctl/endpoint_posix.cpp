// The endpoint on POSIX: the Unix socket "vesk.sock" in the service folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/connection.h"
#include "service/paths.h"
#include "service/server.h"
#include "veskctl/endpoint.h"

namespace vesk::veskctl {
namespace {

// The service's program in a service folder.
constexpr std::string_view serviceProgram = "vesk-service";

// The folder of this program's own executable; empty when it cannot be found.
std::string ownFolder() {
    // readlink cuts a long path without an error and adds no terminating null, so the length comes
    // from its result, and a result that fills the buffer is taken as cut and read again into one
    // twice the size.
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return service::posixParentFolder(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        // Doubling from 4096 reaches this bound of 1048576 after eight steps; a path that fills
        // even that counts as not found.
        if (buffer.size() >= 1 << 20) return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool isSocket(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string installedSocket() { return service::joinPosixPath(installedServiceFolder, service::socketName); }

}  // namespace

// A socket beside the program wins. Otherwise the installed one is used, also when the program's
// own folder cannot be found.
defaultPlace findDefaultEndpoint() {
    defaultPlace place;
    std::string folder = ownFolder();
    if (!folder.empty()) {
        std::string beside = service::joinPosixPath(folder, service::socketName);
        if (isSocket(beside)) {
            place.endpoint = beside;
            return place;
        }
        // Both fields are set only for a folder that holds the service's program and is not the
        // installed one. The endpoint still becomes the installed socket below; the fields let
        // open name this folder's service first if that socket fails too.
        if (isFile(service::joinPosixPath(folder, serviceProgram)) &&
            !service::samePosixPath(folder, installedServiceFolder)) {
            place.serviceFolder = folder;
            place.besideSocket = beside;
        }
    }
    place.endpoint = installedSocket();
    return place;
}

std::string defaultEndpointText() { return "vesk.sock beside this program, else " + installedSocket(); }

// Counts bytes, not characters, and a path of exactly the longest length passes.
std::string endpointProblem(std::string_view endpoint) {
    if (endpoint.size() <= client::longestSocketPath) return {};
    return "a socket path has at most " + std::to_string(client::longestSocketPath) + " bytes, and " +
           std::string(endpoint) + " has " + std::to_string(endpoint.size());
}

std::string unreachableReason(long code, std::string_view systemText) {
    switch (code) {
        case ENOENT:
        // ENOENT is a missing name, ENOTDIR a path that runs through something that is not a
        // folder; either way no socket can be there.
        case ENOTDIR: return "there is no socket there, so no service is running in that folder";
        case ECONNREFUSED:
            return "nothing listens on that socket (a service that ended without its clean stop leaves it behind)";
        case EACCES:
        case EPERM: return "this user may not open it (" + std::string(systemText) + ")";
        case ENOTSOCK: return "it is not a socket";
        default: return std::string(systemText);
    }
}

std::string unreachableAdvice(const defaultPlace* place) {
    std::string advice;
    // A null `place` means --endpoint was given: the general check is shown, and the lines on the
    // default search are left out.
    if (place != nullptr && !place->serviceFolder.empty()) {
        advice += "start the service of this folder: " + service::joinPosixPath(place->serviceFolder, serviceProgram) +
                  " debug (it serves every client until Ctrl+C)\n";
    } else {
        advice +=
            "check that the service is running (vesk-service debug in its folder, or: systemctl status "
            "vesk-service)\n";
    }
    if (place != nullptr)
        advice += "without --endpoint veskctl looks for vesk.sock beside its own program, then at " +
                  installedSocket() + "\n";
    advice += "a service in another folder: --endpoint FOLDER/vesk.sock\n";
    return advice;
}

std::string untrustedAdvice(std::string_view endpoint) {
    // The first step up drops the socket's name, the second the service folder:
    // /opt/vesk/service/vesk.sock gives /opt/vesk, where the client is expected.
    std::string client = service::joinPosixPath(service::posixParentFolder(service::posixParentFolder(endpoint)),
                                                service::clientName);
    return "the service admits only the desktop client installed one folder above the service folder (" + client +
           "),\nunless it runs in debug mode (vesk-service debug), which admits every client\n";
}

}  // namespace vesk::veskctl
