// The server check on POSIX: the socket's peer credentials and its program's name.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "service/paths.h"
#include "veskctl/peer.h"

namespace vesk::veskctl {
namespace {

constexpr std::string_view serviceProgram = "vesk-service";
// What the kernel adds to the link of a program whose file has been replaced or removed.
constexpr std::string_view deletedSuffix = " (deleted)";

std::string userName(uid_t uid) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    std::string text = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (" + text + ")";
    return text;
}

// The program of process `pid`: the path of its executable, or, where this user may
// not read that (a root service seen by another user), the name the process runs
// under. Empty, with `error` set, when neither can be read.
std::string programOf(pid_t pid, std::string& error) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink((proc + "/exe").c_str(), buffer.data(), buffer.size());
        if (n >= 0 && static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            if (path.size() > deletedSuffix.size() && path.ends_with(deletedSuffix))
                path.resize(path.size() - deletedSuffix.size());
            return path;
        }
        if (n >= 0 && buffer.size() < (1 << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (n < 0 && errno != EACCES && errno != EPERM) {
            error = std::generic_category().message(errno);
            return {};
        }
        break;
    }
    std::ifstream comm(proc + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) {
        error = "its program cannot be read";
        return {};
    }
    return name;
}

std::string baseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Error checkServer(const client::connection& link, std::string_view endpoint, serverFound& out) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(link.handle), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return fail("cannot tell which process serves it (" + std::generic_category().message(errno) + ")");
    uid_t self = ::geteuid();
    if (peer.uid != 0 && peer.uid != self)
        return fail("it is served by process " + std::to_string(peer.pid) + " of user " + userName(peer.uid) +
                    ", neither root nor this user");
    if (peer.pid <= 0) return fail("the process that serves it is not visible from here");
    std::string error;
    std::string program = programOf(peer.pid, error);
    if (program.empty())
        return fail("cannot tell which program process " + std::to_string(peer.pid) + " of user " + userName(peer.uid) +
                    " is (" + error + ")");
    if (baseName(program) != serviceProgram)
        return fail("it is served by " + program + " (process " + std::to_string(peer.pid) + ", user " +
                    userName(peer.uid) + "), not by a program named " + std::string(serviceProgram));
    // The service's socket is always in its own folder.
    out.folder = service::posixParentFolder(endpoint);
    return {};
}

}  // namespace vesk::veskctl
