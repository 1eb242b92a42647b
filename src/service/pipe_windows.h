#pragma once
// The named pipe's fixed parameters and the accept loop with its instance seam.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "error.h"
#include "service/server.h"
#include "system_windows.h"

namespace vesk::service {

// Full access for LocalSystem and the Administrators, read and write for
// interactive users, nothing for anyone else; not inherited from the parent.
inline constexpr wchar_t pipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// Put before it when the service runs as LocalSystem: the pipe's owner is then
// LocalSystem, which no other account can make an object's owner.
inline constexpr wchar_t pipeOwner[] = L"O:SY";
// Duplex; the first instance also claims the name (creation fails if another
// process owns it).
inline constexpr DWORD firstInstanceMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
inline constexpr DWORD laterInstanceMode = PIPE_ACCESS_DUPLEX;
// Byte stream, byte reads, blocking; remote clients refused.
inline constexpr DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// PIPE_UNLIMITED_INSTANCES (whose value is 255): no limit of our own; only the
// system's resources bound the instances.
inline constexpr DWORD pipeInstanceLimit = PIPE_UNLIMITED_INSTANCES;
inline constexpr DWORD pipeBufferSize = 65536;
inline constexpr DWORD pipeTimeout = 0;

// How long the teardown lets a client take to read what was written to it before
// the instance is disconnected anyway.
inline constexpr DWORD flushLimitMs = 3000;

// The pipe's security attributes: the descriptor of pipeSecurity (with pipeOwner
// when run as LocalSystem), handles not inheritable. Owns the descriptor it points to.
struct pipeAttributes {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    pipeAttributes() = default;
    pipeAttributes(const pipeAttributes&) = delete;
    pipeAttributes& operator=(const pipeAttributes&) = delete;
    ~pipeAttributes() {
        if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
    }
};
Error makePipeAttributes(pipeAttributes& out);

// Makes one pipe instance: the first one with `first` set. Null on failure, with
// the system's error code in `error`. Called by several listeners at once.
using createInstance = std::function<HANDLE(bool first, DWORD& error)>;

// The pipe instance maker for `name` with the parameters above and `security`,
// which must outlive it.
createInstance pipeInstances(std::wstring name, SECURITY_ATTRIBUTES security);

// Instances that wait for a client at any time, each on a listener of its own: while
// one hands its client over and makes its next instance, the other still answers, so
// a crowd of connections does not leave the desktop client facing a busy pipe.
inline constexpr int listeningInstances = 2;

// How the accept loop paces its retries. The defaults are the service's.
struct acceptPacing {
    // The first instance is tried again while the name is still held
    // (ERROR_ACCESS_DENIED: a copy that is ending, or a debug run), for this long, one
    // try every firstPause; then its failure ends the loop.
    std::chrono::milliseconds firstRetryFor{5000};
    std::chrono::milliseconds firstPause{250};
    // A later instance that cannot be made, for whatever reason, is tried again after
    // a pause that starts at laterPause and doubles up to laterPauseMost; a session
    // that ends cuts the pause short, since it gives back what it held.
    std::chrono::milliseconds laterPause{50};
    std::chrono::milliseconds laterPauseMost{5000};
    // When given and set, the listeners leave at their next turn and the loop
    // returns (tests; the service never stops its loop).
    const std::atomic<bool>* stop = nullptr;
};

// The user of the pipe's client, for the caps on sessions: the SID of its process's
// user, as text; empty when it cannot be told. `administrator`: that process is
// LocalSystem's or holds the Administrators group enabled (an elevated token; a
// filtered one holds it for deny only).
std::string pipeClientUser(HANDLE instance, bool& administrator);

// Whether the pipe of `instance` is owned by LocalSystem: made by a copy of the
// service, not by anyone who took its name.
bool pipeOwnedByLocalSystem(HANDLE instance);

// The accept loop over instances from `create`. The first instance is made with the
// first-instance mode and retried as acceptPacing says; while the name is held
// (ERROR_ACCESS_DENIED) by a pipe that LocalSystem owns, a previous copy's that a
// client still holds, an instance is made on it without that mode and served
// instead; anyone else's pipe is refused. If no first instance can be made, the
// loop ends with that error. `ready`, when given, is called once it exists. From then
// on listeningInstances listeners each make an instance, wait for a client and hand
// it to a session task of its own; a failure to make an instance is retried, never
// the end of the loop.
Error serveInstances(server& s, const createInstance& create, const std::function<void()>& ready = {},
                     const acceptPacing& pacing = {});

// The byte stream over a connected instance; a write gives up after `writeLimit`.
stream pipeFile(HANDLE instance, std::chrono::milliseconds writeLimit = replyWithin);

// Flushes (waiting at most flushLimitMs for the client to read), disconnects and
// closes a connected instance.
void teardown(Handle instance);

}  // namespace vesk::service
