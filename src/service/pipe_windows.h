#pragma once
// The named pipe's fixed parameters and the accept loop with its instance seam.
#include <windows.h>

#include <functional>

#include "core/system_windows.h"
#include "error.h"
#include "service/server.h"

namespace vesk::service {

// Full access for LocalSystem and the Administrators, read and write for
// interactive users, nothing for anyone else; not inherited from the parent.
inline constexpr wchar_t pipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// Duplex; the first instance also claims the name (creation fails if another
// process owns it).
inline constexpr DWORD firstInstanceMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
inline constexpr DWORD laterInstanceMode = PIPE_ACCESS_DUPLEX;
// Byte stream, byte reads, blocking; remote clients refused.
inline constexpr DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
inline constexpr DWORD pipeInstanceLimit = PIPE_UNLIMITED_INSTANCES;  // 255: no limit of our own
inline constexpr DWORD pipeBufferSize = 65536;
inline constexpr DWORD pipeTimeout = 0;

// How long the teardown lets a client take to read what was written to it before
// the instance is disconnected anyway.
inline constexpr DWORD flushLimitMs = 3000;

// The pipe's security attributes: the descriptor of pipeSecurity, handles not
// inheritable. Owns the descriptor it points to.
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
// the system's error code in `error`.
using createInstance = std::function<HANDLE(bool first, DWORD& error)>;

// The pipe instance maker for `name` with the parameters above and `security`,
// which must outlive it.
createInstance pipeInstances(std::wstring name, SECURITY_ATTRIBUTES security);

// The accept loop over instances from `create`. Any failure to make the first
// instance ends it with that error. After that, a failure because every instance
// is in use is waited out (until a session ends, or a second) and retried; any
// other failure ends it too.
// `ready`, when given, is called once the first instance exists.
Error serveInstances(server& s, const createInstance& create, const std::function<void()>& ready = {});

// The byte stream over a connected instance.
stream pipeFile(HANDLE instance);

// Flushes (waiting at most flushLimitMs for the client to read), disconnects and
// closes a connected instance.
void teardown(core::Handle instance);

}  // namespace vesk::service
