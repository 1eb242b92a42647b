#pragma once
// The pieces of the POSIX trust test, for its tests.
#include <cstdint>
#include <string>

namespace vesk::service {

// Why a peer was admitted or refused.
enum class peerReason {
    administrator,   // admitted: its user id is 0
    client,          // admitted: it runs the client program's file, in a mount namespace it could not shape
    noPeer,          // the socket names no process
    gone,            // the process that connected has ended, or cannot be told from a newer one
    unreadable,      // its executable or mount namespace cannot be read
    otherFile,       // its executable is not the client program's file (another file, or a replaced one)
    otherNamespace,  // its mount namespace was made by an unprivileged user: its paths may be anything
};

struct peerVerdict {
    bool admitted = false;
    peerReason reason = peerReason::noPeer;
    std::uint32_t pid = 0;  // the peer's process id; 0 when the socket names none
    std::string image;      // what /proc/PID/exe reads, for the refusal's event; empty when unreadable
};

// The trust test of `run` for the peer of Unix socket `connection`: the client
// program is the file at `clientPath`, compared by device and inode.
peerVerdict judgePeer(int connection, const std::string& clientPath);

}  // namespace vesk::service
