// The endpoint on Windows: the named pipe "\\.\pipe\Vesk", two instances waiting for
// a client at any time, each connected instance served by a session task of its own.
#include "service/pipe_windows.h"

#include <sddl.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "events/events.h"
#include "service/endpoint.h"
#include "system_windows.h"

namespace vesk::service {
namespace {

// How long a listener waits for a session to end when no task could be started for
// its client, before it goes on anyway.
constexpr std::chrono::milliseconds roomWait{1000};

Error systemError(const std::string& what, DWORD code) { return fail(what + ": " + systemMessage(code)); }

void sessionTask(server& s, Handle instance, sessionTicket) {
    stream io = pipeFile(instance.handle);
    session(s, io, trusted(s, reinterpret_cast<std::intptr_t>(instance.handle)));
    teardown(std::move(instance));
}

// Cancels the synchronous call of `thread` (a read, a write, a flush) once `limit`
// has passed without `done` being set.
void cancelIoAfter(HANDLE thread, HANDLE done, DWORD limit) {
    if (WaitForSingleObject(done, limit) != WAIT_TIMEOUT) return;
    // Repeated, in case the call had not begun to wait when the first cancel came.
    do {
        CancelSynchronousIo(thread);
    } while (WaitForSingleObject(done, 100) == WAIT_TIMEOUT);
}

// Runs `call`, a synchronous call on this thread, under a watchdog thread that
// cancels it once `limit` has passed (it then fails with ERROR_OPERATION_ABORTED).
// False, and `call` not made, when no watchdog can be had.
template <class Call>
bool callWithin(std::chrono::milliseconds limit, Call&& call) {
    HANDLE self = nullptr;
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done || !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_TERMINATE,
                                  FALSE, 0))
        return false;
    Handle thread(self);
    auto ms = std::min<std::chrono::milliseconds::rep>(limit.count(), INFINITE - 1);  // INFINITE is no limit
    std::thread watchdog;
    try {
        watchdog = std::thread(cancelIoAfter, thread.handle, done.handle, static_cast<DWORD>(ms));
    } catch (const std::system_error&) {
        return false;
    }
    call();
    SetEvent(done.handle);
    watchdog.join();
    return true;
}

using clientProcessIdFunction = BOOL(WINAPI*)(HANDLE, PULONG);

// Turn-away tasks at once; a client beyond them is disconnected without the reply.
constexpr int turnAwayTasks = 8;
std::atomic<int> turningAway{0};

void turnAwayTask(Handle instance) {
    json::Arena arena;
    std::string reply = replyLine(failure(arena, tooManyConnections, tooManyConnectionsReason));
    DWORD written = 0;
    (void)WriteFile(instance.handle, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
    teardown(std::move(instance));
    --turningAway;
}

// Tells a client the caps leave no room for its session, on a short task of its own
// (the teardown waits for the client to read), and closes its instance. Nothing it
// sent is read.
void turnAway(Handle instance) {
    if (turningAway.fetch_add(1) < turnAwayTasks) {
        try {
            std::thread(turnAwayTask, std::move(instance)).detach();
            return;
        } catch (const std::system_error&) {
            // The instance went with the failed start.
        }
    }
    --turningAway;
    if (instance) DisconnectNamedPipe(instance.handle);
}

bool stopping(const acceptPacing& pacing) { return pacing.stop != nullptr && pacing.stop->load(); }

// Whole seconds, rounded up, for the retry event.
std::string secondsText(std::chrono::milliseconds span) { return std::to_string((span.count() + 999) / 1000); }

// Whether the process runs as LocalSystem.
bool runsAsLocalSystem() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    Handle token(raw);
    unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(token.handle, TokenUser, buffer, sizeof buffer, &size)) return false;
    return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid) != FALSE;
}

// The first instance, tried again while the name is still held by another process:
// Windows refuses the first-instance mode with ERROR_ACCESS_DENIED until every handle
// of that name has been closed, a client's included, which takes a moment after a
// service copy has ended (a restart) and lasts as long as a debug run or a client
// that keeps a broken handle. A name whose pipe LocalSystem owns was made by the
// service's previous copy (only LocalSystem can own it; see pipeOwnedByLocalSystem):
// then an instance is made without the first-instance mode and served. Null when no
// instance can be made.
HANDLE makeFirstInstance(const createInstance& create, const acceptPacing& pacing, DWORD& error) {
    const auto deadline = std::chrono::steady_clock::now() + pacing.firstRetryFor;
    bool told = false;
    for (;;) {
        HANDLE made = create(true, error);
        if (made != nullptr) return made;
        if (error == ERROR_ACCESS_DENIED) {
            DWORD joinError = 0;
            Handle joined(create(false, joinError));
            if (joined && pipeOwnedByLocalSystem(joined.handle)) return std::exchange(joined.handle, nullptr);
            // Anyone else's pipe is refused: the instance made on it goes now.
        }
        if (error != ERROR_ACCESS_DENIED || std::chrono::steady_clock::now() >= deadline || stopping(pacing))
            return nullptr;
        if (!told) {
            events::report(events::id::endpointRetry, events::severity::warning,
                           {systemError("open " + std::string(pipeName), error).text,
                            secondsText(pacing.firstRetryFor)});
            told = true;
        }
        std::this_thread::sleep_for(pacing.firstPause);
    }
}

// One listener: makes an instance (unless it starts with one), waits for a client and
// hands the connected instance to a session task; for ever, or until the pacing's
// stop is set. A failure to make an instance is waited out with a growing pause.
void listen(server& s, const createInstance& create, const acceptPacing& pacing, Handle instance) {
    std::chrono::milliseconds pause{0};
    for (;;) {
        if (stopping(pacing)) return;
        if (!instance) {
            DWORD error = 0;
            HANDLE made = create(false, error);
            if (made == nullptr) {
                pause = pause.count() == 0 ? pacing.laterPause : std::min(pause * 2, pacing.laterPauseMost);
                waitForSessionEnd(pause);
                continue;
            }
            pause = std::chrono::milliseconds{0};
            instance = Handle(made);
        }
        if (!ConnectNamedPipe(instance.handle, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            instance.reset();
            continue;
        }
        if (stopping(pacing)) return;
        // Counted from here, so a burst of clients cannot outrun the count.
        bool administrator = false;
        std::string user = pipeClientUser(instance.handle, administrator);
        sessionTicket ticket = admitSession(live(), std::move(user), administrator);
        if (!ticket.held()) {
            turnAway(std::move(instance));
            instance = Handle();
            continue;
        }
        try {
            std::thread(sessionTask, std::ref(s), std::move(instance), std::move(ticket)).detach();
        } catch (const std::system_error&) {
            // No task for it: the instance went with the failed start, so the client
            // is turned away, and the loop goes on.
            waitForSessionEnd(roomWait);
        }
        instance = Handle();
    }
}

}  // namespace

namespace {

// Whether `token` is an administrator's: LocalSystem, or a member of the
// Administrators group with the group enabled (an elevated token; a filtered one
// holds it for deny only).
bool administratorToken(HANDLE token, PSID user) {
    if (IsWellKnownSid(user, WinLocalSystemSid)) return true;
    DWORD size = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if ((group.Attributes & SE_GROUP_ENABLED) != 0 && IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid))
            return true;
    }
    return false;
}

}  // namespace

std::string pipeClientUser(HANDLE instance, bool& administrator) {
    administrator = false;
    static const auto clientProcessId = reinterpret_cast<clientProcessIdFunction>(
        reinterpret_cast<void (*)()>(systemFunction(L"kernel32.dll", "GetNamedPipeClientProcessId")));
    ULONG pid = 0;
    if (clientProcessId == nullptr || !clientProcessId(instance, &pid)) return {};
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(process.handle, TOKEN_QUERY, &token)) return {};
    Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::string name = narrow(text);
    LocalFree(text);
    administrator = administratorToken(token, sid);
    return name;
}

bool pipeOwnedByLocalSystem(HANDLE instance) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(instance, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool system = owner != nullptr && IsWellKnownSid(owner, WinLocalSystemSid);
    LocalFree(descriptor);
    return system;
}

createInstance pipeInstances(std::wstring name, SECURITY_ATTRIBUTES security) {
    return [name = std::move(name), security](bool first, DWORD& error) mutable -> HANDLE {
        HANDLE instance = CreateNamedPipeW(name.c_str(), first ? firstInstanceMode : laterInstanceMode, pipeMode,
                                           pipeInstanceLimit, pipeBufferSize, pipeBufferSize, pipeTimeout, &security);
        if (instance == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            return nullptr;
        }
        return instance;
    };
}

namespace {

// One synchronous read of up to `want` bytes.
readResult readPipe(HANDLE instance, char* buffer, DWORD want) {
    readResult r;
    DWORD got = 0;
    if (!ReadFile(instance, buffer, want, &got, nullptr)) {
        DWORD code = GetLastError();
        r.got = got;
        if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
            r.end = true;
        } else if (code == ERROR_OPERATION_ABORTED && got == 0) {
            r.timedOut = true;  // only the watchdog of a read with a limit cancels reads
        } else {
            r.error = systemError("read", code);
        }
        return r;
    }
    r.got = got;
    if (got == 0 && want > 0) r.end = true;
    return r;
}

// A read that gives up after `limit`. What has arrived is read at once; otherwise
// the read waits under a watchdog thread that cancels it when the limit has passed.
readResult readPipeWithin(HANDLE instance, char* buffer, DWORD want, std::chrono::milliseconds limit) {
    DWORD available = 0;
    if (!PeekNamedPipe(instance, nullptr, 0, nullptr, &available, nullptr)) return readPipe(instance, buffer, want);
    if (available > 0) return readPipe(instance, buffer, std::min(want, available));

    readResult r;
    if (!callWithin(limit, [&] { r = readPipe(instance, buffer, want); })) r.error = fail("read: no thread to time it");
    return r;
}

// A write of all of `bytes` that gives up after `limit`: a client that does not read
// must not hold its session, and what the reply holds, for ever.
Error writePipeWithin(HANDLE instance, std::string_view bytes, std::chrono::milliseconds limit) {
    if (bytes.size() > MAXDWORD) return fail("write: reply too long");
    Error result;
    bool timed = callWithin(limit, [&] {
        DWORD written = 0;
        if (!WriteFile(instance, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            DWORD code = GetLastError();
            result = code == ERROR_OPERATION_ABORTED ? fail("write: the client did not read the reply in time")
                                                     : systemError("write", code);
        } else if (written != bytes.size()) {
            result = fail("write: short write");
        }
    });
    if (!timed) return fail("write: no thread to time it");
    return result;
}

// Runs `during` on a thread of its own while this thread waits in a read of no
// bytes, which returns once the client has sent something (consuming nothing) or has
// hung up, and then calls `stirred`. Once `during` is done, its thread cancels the
// read, again until the read has returned, in case the read had not yet begun.
void watchPipe(HANDLE instance, const std::function<void()>& stirred, const std::function<void()>& during) {
    HANDLE self = nullptr;
    Handle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!readDone || !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                                      THREAD_TERMINATE, FALSE, 0)) {
        during();
        return;
    }
    Handle thread(self);
    std::thread waiter;
    try {
        waiter = std::thread([&] {
            during();
            while (WaitForSingleObject(readDone.handle, 0) == WAIT_TIMEOUT) {
                CancelSynchronousIo(thread.handle);
                WaitForSingleObject(readDone.handle, 100);
            }
        });
    } catch (const std::system_error&) {
        during();
        return;
    }
    char none = 0;
    DWORD got = 0;
    bool cancelled = !ReadFile(instance, &none, 0, &got, nullptr) && GetLastError() == ERROR_OPERATION_ABORTED;
    SetEvent(readDone.handle);
    if (!cancelled) stirred();
    waiter.join();
}

}  // namespace

stream pipeFile(HANDLE instance, std::chrono::milliseconds writeLimit) {
    stream io;
    io.read = [instance](char* buffer, std::size_t size, std::chrono::milliseconds limit) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
        if (limit == waitForever) return readPipe(instance, buffer, want);
        return readPipeWithin(instance, buffer, want, limit);
    };
    io.write = [instance, writeLimit](std::string_view bytes) -> Error {
        return writePipeWithin(instance, bytes, writeLimit);
    };
    io.watchPeer = [instance](const std::function<void()>& stirred, const std::function<void()>& during) {
        watchPipe(instance, stirred, during);
    };
    return io;
}

void teardown(Handle instance) {
    // The flush waits until the client has read everything; a client that never
    // reads must not keep the instance for ever. Without a watchdog the flush is
    // left out: the client may lose the last reply, but the instance is always
    // given back.
    callWithin(std::chrono::milliseconds(flushLimitMs), [&] { FlushFileBuffers(instance.handle); });
    DisconnectNamedPipe(instance.handle);
    // The instance's handle closes as `instance` goes.
}

Error serveInstances(server& s, const createInstance& create, const std::function<void()>& ready,
                     const acceptPacing& pacing) {
    DWORD error = 0;
    HANDLE made = makeFirstInstance(create, pacing, error);
    if (made == nullptr) return systemError("open " + std::string(pipeName), error);
    Handle first(made);
    // An upload cut short by the last stop left its temporary file; its set is as the
    // last complete upload left it. Only the copy that holds the pipe name may clear it.
    s.sets.RemoveUnfinished();
    if (ready) ready();
    // The other listeners start with no instance; this one goes on with the first.
    std::vector<std::thread> others;
    for (int i = 1; i < listeningInstances; ++i) {
        try {
            others.emplace_back(listen, std::ref(s), std::cref(create), std::cref(pacing), Handle());
        } catch (const std::system_error&) {
            // Served by fewer listeners: slower to answer a crowd, still serving.
        }
    }
    listen(s, create, pacing, std::move(first));
    for (std::thread& other : others) other.join();
    return fail("the endpoint was stopped");
}

Error makePipeAttributes(pipeAttributes& out) {
    // Run as LocalSystem (the service), the pipe is LocalSystem's own, not its token's
    // default owner (the Administrators): the sign by which a later copy knows it.
    std::wstring security = pipeSecurity;
    if (runsAsLocalSystem()) security = std::wstring(pipeOwner) + security;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return systemError("pipe security", GetLastError());
    out.attributes.lpSecurityDescriptor = descriptor;
    out.attributes.bInheritHandle = FALSE;
    return {};
}

Error serve(server& s, const std::function<void()>& ready) {
    pipeAttributes security;
    if (Error e = makePipeAttributes(security)) return e;
    return serveInstances(s, pipeInstances(widen(pipeName), security.attributes), ready);
}

}  // namespace vesk::service
