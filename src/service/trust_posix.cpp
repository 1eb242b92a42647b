// The trust test on POSIX (Linux). The peer's user id comes from the socket's peer
// credentials: root is an administrator and is admitted. Anyone else must run the
// client program's file itself, the one at "Vesk" in the folder above the service
// folder, told by device and inode rather than by the path /proc/PID/exe reads (a
// bind mount in a namespace of the user's own makes that path read anything). The
// peer's mount namespace must also be one an unprivileged user could not have
// shaped: the service's own, or one owned by the service's user namespace (the
// desktop's, when systemd gives the service a private one).
//
// Every read concerns one process: /proc/PID is opened once and read through that
// descriptor, and the socket's pidfd of the process that connected (SO_PEERPIDFD,
// Linux 6.5 on) shows it was still alive once /proc/PID was open, so the number had
// not passed to another process.
#include "service/trust_posix.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "descriptor_posix.h"
#include "events/events.h"
#include "service/endpoint.h"
#include "service/paths.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vesk::service {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a link under /proc/PID reads; empty when it cannot be read.
std::string linkText(int proc, const char* name) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlinkat(proc, name, buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= 1 << 20) return {};
        buffer.resize(buffer.size() * 2);
    }
}

enum class sameProcess { yes, no, unknown };

// Whether the process that connected still runs, by the pidfd the socket keeps of it.
// Called once /proc/PID is open: alive now, it held that number all along. Kernels
// without SO_PEERPIDFD cannot say.
sameProcess stillConnectedProcess(int connection) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0)
        return errno == ENOPROTOOPT ? sameProcess::unknown : sameProcess::no;
    descriptor owned(pidfd);
    // A pidfd polls readable once its process has ended.
    pollfd watch{owned.fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&watch, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0 ? sameProcess::yes : sameProcess::no;
}

// Whether mount namespace `peer` of the process at `proc` is the service's own or
// owned by the service's user namespace. Only a process privileged there can make
// such a namespace or change its mounts; one a user made through a user namespace
// of their own is refused.
bool trustedMountNamespace(int proc, const struct stat& peer) {
    struct stat own {};
    if (::stat("/proc/self/ns/mnt", &own) != 0) return false;
    if (sameFile(peer, own)) return true;
    descriptor space(::openat(proc, "ns/mnt", O_RDONLY | O_CLOEXEC));
    if (space.fd < 0) return false;
    // Fails (EPERM) for an owner outside the service's user namespace.
    descriptor owner(::ioctl(space.fd, NS_GET_USERNS));
    struct stat peerUsers {
    }, ownUsers{};
    return owner.fd >= 0 && ::fstat(owner.fd, &peerUsers) == 0 && ::stat("/proc/self/ns/user", &ownUsers) == 0 &&
           sameFile(peerUsers, ownUsers);
}

}  // namespace

peerVerdict judgePeer(int connection, const std::string& clientPath) {
    peerVerdict v;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return v;
    v.pid = static_cast<std::uint32_t>(peer.pid);
    // The user id as the service's user namespace sees it: root in a namespace of a
    // user's own is that user here.
    if (peer.uid == 0) {
        v.admitted = true;
        v.reason = peerReason::administrator;
        return v;
    }

    descriptor proc(::open(("/proc/" + std::to_string(peer.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    v.reason = peerReason::gone;
    if (proc.fd < 0) return v;
    if (stillConnectedProcess(connection) == sameProcess::no) return v;

    v.image = linkText(proc.fd, "exe");
    struct stat running {
    }, space{}, client{};
    v.reason = peerReason::unreadable;
    // Both through the links: the file the process runs, and its namespace.
    if (::fstatat(proc.fd, "exe", &running, 0) != 0 || ::fstatat(proc.fd, "ns/mnt", &space, 0) != 0) return v;
    v.reason = peerReason::otherFile;
    if (::stat(clientPath.c_str(), &client) != 0 || !S_ISREG(client.st_mode) || !sameFile(running, client)) return v;
    v.reason = peerReason::otherNamespace;
    if (!trustedMountNamespace(proc.fd, space)) return v;
    v.admitted = true;
    v.reason = peerReason::client;
    return v;
}

std::string trustedClientPath(const server& s) { return joinPosixPath(posixParentFolder(s.home), clientName); }

bool trusted(const server& s, std::intptr_t connection) {
    if (s.console) return true;
    peerVerdict v = judgePeer(static_cast<int>(connection), trustedClientPath(s));
    if (!v.admitted) events::reportUntrusted(v.pid, v.image.empty() ? "(unreadable)" : v.image);
    return v.admitted;
}

}  // namespace vesk::service
