// The endpoint on POSIX: a Unix socket in the service folder, held by one running
// copy at a time through a lock in a folder of the service's own user.
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "service/endpoint.h"
#include "service/posix.h"
#include "sets/files.h"

namespace vesk::service {
namespace {

// How long the accept loop waits for a session to end when the system has no room
// for another connection, before it tries again anyway.
constexpr std::chrono::milliseconds roomWait{1000};

// Descriptors that sessions leave to the service's own work: a core run's pipes and
// probe, the rule-set check's, the store's files.
constexpr rlim_t ownDescriptors = 32;

// The service manager's hard limit, not its soft one, bounds the descriptors: the
// soft limit is raised to it.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Whether another session fits below the descriptor limit, less what the service
// keeps for itself. The limit is read afresh: it may be changed from outside.
bool roomForSession() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    rlim_t sessions = limit.rlim_cur > ownDescriptors + 1 ? limit.rlim_cur - ownDescriptors : 1;
    std::lock_guard lock(live().mutex);
    return static_cast<rlim_t>(live().count) < sessions;
}

// Request memory goes back to the system as soon as a line is done, as the budget
// counts it given back: large blocks (a line's buffer, the value tree's blocks, the
// decoded lists) are mapped each on its own and unmapped when freed. glibc otherwise
// raises this threshold as large blocks are freed, and keeps later ones in the heaps
// of the session threads, where they stay resident after use and add up beyond what
// the budget allows.
void returnLargeBlocks() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// A descriptor held in reserve, so that the accept loop can still take a client when
// the process is out of descriptors.
descriptor reserveDescriptor() { return descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Tells a client the service has no room for it, and lets it go at once rather than
// leave it waiting unseen in the queue. Nothing it sent is read.
void turnAway(const descriptor& connection) {
    json::Arena arena;
    std::string reply = replyLine(failure(arena, tooManyConnections, tooManyConnectionsReason));
    (void)::send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection.fd, SHUT_WR);
}

// The client's user: its user id as the service's user namespace sees it; empty
// when the socket names none. Root is an administrator.
std::string clientUser(int connection, bool& administrator) {
    administrator = false;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return {};
    administrator = peer.uid == 0;
    return std::to_string(peer.uid);
}

// Runs `during` while a thread of its own waits in poll for the socket to have
// something to read or to be hung up, and calls `stirred` when it does; an eventfd
// ends the wait once `during` is done. Without either, `during` runs alone.
void watchSocket(int fd, const std::function<void()>& stirred, const std::function<void()>& during) {
    descriptor done(::eventfd(0, EFD_CLOEXEC));
    std::thread watcher;
    if (done.fd >= 0) {
        try {
            watcher = std::thread([fd, &done, &stirred] {
                pollfd waits[2] = {{fd, POLLIN | POLLRDHUP, 0}, {done.fd, POLLIN, 0}};
                int ready = 0;
                do {
                    ready = ::poll(waits, 2, -1);
                } while (ready < 0 && errno == EINTR);
                if (ready > 0 && waits[1].revents == 0) stirred();
            });
        } catch (const std::system_error&) {
        }
    }
    during();
    if (!watcher.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(done.fd, &one, sizeof one);
    watcher.join();
}

}  // namespace

stream socketStream(int fd, std::chrono::milliseconds writeLimit) {
    stream io;
    io.read = [fd](char* buffer, std::size_t size, std::chrono::milliseconds limit) {
        using namespace std::chrono;
        readResult r;
        const bool limited = limit != waitForever;
        const auto deadline = limited ? steady_clock::now() + limit : steady_clock::time_point::max();
        for (;;) {
            if (limited) {
                // Waits for something to read (or the end, or an error) until the deadline.
                auto left = std::max(ceil<milliseconds>(deadline - steady_clock::now()), milliseconds::zero());
                pollfd wait{fd, POLLIN, 0};
                int ready = ::poll(&wait, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX)));
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) {
                    r.error = systemError("read", errno);
                    return r;
                }
                if (ready == 0) {
                    r.timedOut = true;
                    return r;
                }
            }
            ssize_t n = ::recv(fd, buffer, size, 0);
            if (n > 0) {
                r.got = static_cast<std::size_t>(n);
            } else if (n == 0 || errno == ECONNRESET) {
                r.end = true;
            } else if (errno == EINTR) {
                continue;
            } else {
                r.error = systemError("read", errno);
            }
            return r;
        }
    };
    io.write = [fd, writeLimit](std::string_view bytes) -> Error {
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + writeLimit;
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The client has not taken what came before: wait for room until the deadline.
                auto left = ceil<milliseconds>(deadline - steady_clock::now());
                if (left <= milliseconds::zero()) return fail("write: the client did not read the reply in time");
                pollfd wait{fd, POLLOUT, 0};
                int ready = ::poll(&wait, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX)));
                if (ready < 0 && errno != EINTR) return systemError("write", errno);
                continue;
            }
            return systemError("write", n < 0 ? errno : EIO);
        }
        return {};
    };
    io.watchPeer = [fd](const std::function<void()>& stirred, const std::function<void()>& during) {
        watchSocket(fd, stirred, during);
    };
    return io;
}

namespace {

void sessionTask(server& s, descriptor connection, sessionTicket) {
    stream io = socketStream(connection.fd);
    session(s, io, trusted(s, connection.fd));
    // Teardown: what was written is delivered before the close; nothing waits for
    // the client to read it.
    ::shutdown(connection.fd, SHUT_WR);
}

// Set once this process holds the service folder's lock, and so its socket.
std::atomic<bool> holdsEndpoint{false};

// Takes the service folder's lock for the life of the process: one copy serves a
// folder at a time. The lock lives in a folder of its own that only this process's
// user may enter (mode 0700, that user's, not a link), so no other user can open it
// and hold it: a copy refuses to start only for a lock that another copy of its own
// user holds. The lock file of older copies, beside the socket and open to every
// user, is no longer taken, and goes once the lock is held.
Error holdLock(const std::string& home) {
    std::string folder = sets::joinPath(home, lockFolder);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return systemError("make " + folder, errno);
    descriptor place(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (place.fd < 0) return systemError("open " + folder, errno);
    struct stat st = {};
    if (::fstat(place.fd, &st) != 0) return systemError("open " + folder, errno);
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(folder + " is not this service's own folder (another user's, or open to others); remove it");
    static descriptor lock;
    lock = descriptor(
        ::openat(place.fd, std::string(lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    std::string path = sets::joinPath(folder, lockName);
    if (lock.fd < 0) return systemError("open " + path, errno);
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail("another vesk-service is already serving " + home);
        return systemError("lock " + path, errno);
    }
    holdsEndpoint = true;
    ::unlink(sets::joinPath(home, lockName).c_str());
    return {};
}

}  // namespace

std::string socketPath(const server& s) { return sets::joinPath(s.home, socketName); }

void removeEndpoint(const server& s) {
    if (holdsEndpoint) ::unlink(socketPath(s).c_str());
}

Error serve(server& s, const std::function<void()>& ready) {
    std::string path = socketPath(s);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return fail("the socket path " + path + " is " + std::to_string(path.size()) +
                    " bytes long; a Unix socket's path may be at most " + std::to_string(sizeof address.sun_path - 1) +
                    ": install the service in a shorter folder");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    if (Error e = holdLock(s.home)) return e;
    // An upload cut short by the last stop left its temporary file; its set is as the
    // last complete upload left it. Only the copy that holds the folder may clear it.
    s.sets.RemoveUnfinished();
    // Under the lock, a socket file left here is a killed copy's: replace it. Anything
    // else under that name is not ours to remove.
    struct stat st = {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket; remove it");
        if (::unlink(path.c_str()) != 0) return systemError("remove " + path, errno);
    }

    descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return systemError("socket", errno);
    // Made the user's alone (0600), so that no other user can reach it before its mode
    // is set. In service mode every local user may connect, and the trust test decides
    // whom the service serves. In debug mode, which trusts every client, it stays the
    // user's alone: a root debug copy would otherwise serve every user and start
    // children as root.
    mode_t before = ::umask(0177);
    int bound = ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int bindError = errno;
    ::umask(before);
    if (bound != 0) return systemError("listen on " + path, bindError);
    if (::chmod(path.c_str(), s.console ? 0600 : 0666) != 0) return systemError("chmod " + path, errno);
    if (::listen(listener.fd, SOMAXCONN) != 0) return systemError("listen on " + path, errno);
    if (ready) ready();

    raiseDescriptorLimit();
    returnLargeBlocks();
    descriptor reserve = reserveDescriptor();
    for (;;) {
        if (reserve.fd < 0) reserve = reserveDescriptor();
        descriptor connection(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.fd < 0) {
            int code = errno;
            if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
            // Out of descriptors: the reserve makes room to take the next client and
            // turn it away. Failing that, wait for a session to give some back.
            if ((code == EMFILE || code == ENFILE) && reserve.fd >= 0) {
                reserve.reset();
                bool took = false;
                {
                    descriptor refused(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
                    took = refused.fd >= 0;
                    if (took) turnAway(refused);
                }
                reserve = reserveDescriptor();
                if (took) continue;
            }
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                waitForSessionEnd(roomWait);
                continue;
            }
            return systemError("accept on " + path, code);
        }
        // Counted from here, so a burst of clients cannot outrun the count.
        bool administrator = false;
        std::string user = clientUser(connection.fd, administrator);
        sessionTicket ticket = roomForSession() ? admitSession(live(), std::move(user), administrator)
                                                : sessionTicket();
        if (!ticket.held()) {
            turnAway(connection);
            continue;
        }
        try {
            std::thread(sessionTask, std::ref(s), std::move(connection), std::move(ticket)).detach();
        } catch (const std::system_error&) {
            // No thread for it: the client is turned away and the loop goes on.
            waitForSessionEnd(roomWait);
        }
    }
}

}  // namespace vesk::service
