#pragma once
// The pieces of the POSIX trust test, for its tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vesk::service {

// Why a peer was admitted or refused.
enum class peerReason {
    administrator,       // admitted: its user id is 0
    client,              // admitted: it runs the client program's file, in namespaces no user shaped
    noPeer,              // the socket names no process
    gone,                // the process that connected has ended, or cannot be told from a newer one
    unreadable,          // its executable or namespaces cannot be read
    otherFile,           // its executable is not the client program's file (another file, or a replaced one)
    otherUserNamespace,  // it runs in a user namespace other than the service's: a user's own, where it may
                         // name any file as its executable
    otherNamespace,      // its mount namespace was made by an unprivileged user: its paths may be anything
    notInTime,           // its test did not finish within the deadline, or found no free turn in time
};

struct peerVerdict {
    bool admitted = false;
    peerReason reason = peerReason::noPeer;
    std::uint32_t pid = 0;  // the peer's process id; 0 when the socket names none
    std::string image;      // what /proc/PID/exe reads, for the refusal's event; empty when unreadable
};

// The trust test of `run` for the peer of Unix socket `connection`: the client
// program is the file at `clientPath`, compared by device and inode. Nothing it does
// waits on a file system the peer controls.
peerVerdict judgePeer(int connection, const std::string& clientPath);

// How many tests run at once, and how long a client may wait for its verdict.
struct trustLimits {
    int atOnce = 4;
    std::chrono::milliseconds deadline{5000};
};

using peerJudge = std::function<peerVerdict(int connection, const std::string& clientPath)>;

// `judge` (judgePeer outside tests) on a worker thread of its own, at most
// `limits.atOnce` at a time, refused with notInTime when the verdict has not come
// within `limits.deadline`. An administrator (user id 0) is admitted without a
// worker. A worker that never returns keeps its turn, so such workers are bounded.
peerVerdict judgePeerInTime(int connection, const std::string& clientPath, const trustLimits& limits,
                            const peerJudge& judge = judgePeer);

// Workers started by judgePeerInTime that have not returned yet.
int trustWorkersRunning();

}  // namespace vesk::service
