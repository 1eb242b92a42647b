// The trust test on POSIX (Linux). The peer's user id comes from the socket's peer
// credentials: root is an administrator and is admitted. Anyone else must run the
// client program's file itself, the one at "Vesk" in the folder above the service
// folder, told by device and inode rather than by the path /proc/PID/exe reads (a
// bind mount in a namespace of the user's own makes that path read anything). The
// peer must also be in the service's user namespace: in one of its own a user holds
// the capabilities that point /proc/PID/exe at any file (PR_SET_MM_MAP). And its
// mount namespace must be one an unprivileged user could not have shaped: the
// service's own, or one owned by the service's user namespace (the desktop's, when
// systemd gives the service a private one).
//
// Every read concerns one process: /proc/PID is opened once and read through that
// descriptor, and the socket's pidfd of the process that connected (SO_PEERPIDFD,
// Linux 6.5 on) shows it was still alive once /proc/PID was open, so the number had
// not passed to another process.
//
// Nothing here may wait on a file system the peer controls (a FUSE file system that
// never answers would hold the thread for ever): the namespaces are read from nsfs,
// and the executable's device and inode are what the kernel holds of it, asked for
// with AT_STATX_DONT_SYNC, which sends its file system no request. As a second line,
// `trusted` runs the test on a worker with a deadline, a few at a time.
#include "service/trust_posix.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// The device of the file a link under /proc/PID names, then its inode, as the kernel
// holds them: AT_STATX_DONT_SYNC sends the file's own file system no request, and
// the device is asked for alone first (with an empty mask, which FUSE answers from
// the kernel's own record in every case), so a file on another device is told apart
// without a look at its inode.
enum class linkedFile { same, other, unreadable };

linkedFile sameFileThroughLink(int proc, const char* name, const struct stat& expected) {
    struct statx x = {};
    if (::statx(proc, name, AT_STATX_DONT_SYNC, 0, &x) != 0) return linkedFile::unreadable;
    if (makedev(x.stx_dev_major, x.stx_dev_minor) != expected.st_dev) return linkedFile::other;
    if (::statx(proc, name, AT_STATX_DONT_SYNC, STATX_INO, &x) != 0 || !(x.stx_mask & STATX_INO))
        return linkedFile::unreadable;
    return x.stx_ino == expected.st_ino ? linkedFile::same : linkedFile::other;
}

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
    struct stat own = {};
    if (::stat("/proc/self/ns/mnt", &own) != 0) return false;
    if (sameFile(peer, own)) return true;
    descriptor space(::openat(proc, "ns/mnt", O_RDONLY | O_CLOEXEC));
    if (space.fd < 0) return false;
    // Fails (EPERM) for an owner outside the service's user namespace.
    descriptor owner(::ioctl(space.fd, NS_GET_USERNS));
    struct stat peerUsers = {}, ownUsers = {};
    return owner.fd >= 0 && ::fstat(owner.fd, &peerUsers) == 0 && ::stat("/proc/self/ns/user", &ownUsers) == 0 &&
           sameFile(peerUsers, ownUsers);
}

// The peer's credentials, and whether they settle the verdict by themselves: a peer
// whose credentials cannot be read is refused, root is admitted. The user id is as the
// service's user namespace sees it: root in a namespace of a user's own is that user here.
bool settledByCredentials(int connection, ucred& peer, peerVerdict& v) {
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return true;
    v.pid = static_cast<std::uint32_t>(peer.pid);
    if (peer.uid != 0) return false;
    v.admitted = true;
    v.reason = peerReason::administrator;
    return true;
}

}  // namespace

peerVerdict judgePeer(int connection, const std::string& clientPath) {
    peerVerdict v;
    ucred peer{};
    if (settledByCredentials(connection, peer, v)) return v;

    descriptor proc(::open(("/proc/" + std::to_string(peer.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    v.reason = peerReason::gone;
    if (proc.fd < 0) return v;
    if (stillConnectedProcess(connection) == sameProcess::no) return v;

    // What the link reads is d_path of the file the kernel holds: no request to its
    // file system.
    v.image = linkText(proc.fd, "exe");
    struct stat users = {}, ownUsers = {}, space = {}, client = {};
    v.reason = peerReason::unreadable;
    // The namespaces first: nsfs, which no peer controls.
    if (::fstatat(proc.fd, "ns/user", &users, 0) != 0 || ::stat("/proc/self/ns/user", &ownUsers) != 0 ||
        ::fstatat(proc.fd, "ns/mnt", &space, 0) != 0)
        return v;
    v.reason = peerReason::otherUserNamespace;
    if (!sameFile(users, ownUsers)) return v;
    v.reason = peerReason::otherNamespace;
    if (!trustedMountNamespace(proc.fd, space)) return v;
    // The client's file lies in a folder only administrators may write.
    v.reason = peerReason::otherFile;
    if (::stat(clientPath.c_str(), &client) != 0 || !S_ISREG(client.st_mode)) return v;
    switch (sameFileThroughLink(proc.fd, "exe", client)) {
        case linkedFile::unreadable: v.reason = peerReason::unreadable; return v;
        case linkedFile::other: return v;
        case linkedFile::same: break;
    }
    v.admitted = true;
    v.reason = peerReason::client;
    return v;
}

namespace {

// The turns of the trust tests' workers in the process. Never destroyed: a worker
// that outlives the rest may still give its turn back.
struct trustTurns {
    std::mutex mutex;  // guards running
    std::condition_variable freed;
    int running = 0;
};

trustTurns& turns() {
    static trustTurns& all = *new trustTurns;
    return all;
}

// One test's verdict, handed from its worker to the session that waits for it.
struct pendingVerdict {
    std::mutex mutex;  // guards done and verdict
    std::condition_variable came;
    bool done = false;
    peerVerdict verdict;
};

}  // namespace

int trustWorkersRunning() {
    std::lock_guard lock(turns().mutex);
    return turns().running;
}

peerVerdict judgePeerInTime(int connection, const std::string& clientPath, const trustLimits& limits,
                            const peerJudge& judge) {
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    peerVerdict v;
    ucred peer{};
    if (settledByCredentials(connection, peer, v)) return v;
    v.reason = peerReason::notInTime;
    // The worker's own copy of the socket, closed when it returns, whenever that is.
    descriptor socket(::fcntl(connection, F_DUPFD_CLOEXEC, 0));
    if (socket.fd < 0) return v;
    trustTurns& t = turns();
    {
        std::unique_lock lock(t.mutex);
        if (!t.freed.wait_until(lock, deadline, [&] { return t.running < limits.atOnce; })) return v;
        ++t.running;
    }
    auto pending = std::make_shared<pendingVerdict>();
    try {
        std::thread([pending, judge, clientPath, socket = std::move(socket), refused = v]() mutable {
            peerVerdict result = refused;
            try {
                result = judge(socket.fd, clientPath);
            } catch (const std::exception&) {
                // Out of memory: refused, as when no thread could be had.
            }
            socket.reset();
            {
                std::lock_guard lock(turns().mutex);
                --turns().running;
            }
            turns().freed.notify_all();
            std::lock_guard lock(pending->mutex);
            pending->verdict = std::move(result);
            pending->done = true;
            pending->came.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // No thread for it (or no memory): refused, and the turn goes back.
        {
            std::lock_guard lock(t.mutex);
            --t.running;
        }
        t.freed.notify_all();
        return v;
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->came.wait_until(lock, deadline, [&] { return pending->done; })) return v;
    return pending->verdict;
}

std::string trustedClientPath(const server& s) { return joinPosixPath(posixParentFolder(s.home), clientName); }

bool trusted(const server& s, std::intptr_t connection) {
    if (s.console) return true;
    peerVerdict v = judgePeerInTime(static_cast<int>(connection), trustedClientPath(s), trustLimits{});
    if (!v.admitted) {
        std::string image = !v.image.empty()                    ? v.image
                            : v.reason == peerReason::notInTime ? "(not judged in time)"
                                                                : "(unreadable)";
        events::reportUntrusted(v.pid, image);
    }
    return v.admitted;
}

}  // namespace vesk::service
