#pragma once
// What the platform endpoints share: the count of live sessions, which the accept
// loop waits on when the system has no room for another connection.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "service/server.h"

namespace vesk::service {

// Sessions that have started and not yet ended. One per process.
struct liveSessions {
    std::mutex mutex;  // guards count
    std::condition_variable ended;
    long count = 0;
};
liveSessions& live();

// Held by a session task for its life. It may be taken before the task starts and
// moved into it, so that the count already holds a session whose task is starting.
struct sessionTicket {
    sessionTicket();
    ~sessionTicket();
    sessionTicket(sessionTicket&& other) noexcept : held(other.held) { other.held = false; }
    sessionTicket(const sessionTicket&) = delete;
    sessionTicket& operator=(const sessionTicket&) = delete;
    sessionTicket& operator=(sessionTicket&&) = delete;
    bool held = true;  // false once moved from
};

// Waits until some session ends or `limit` passes, whichever is first.
void waitForSessionEnd(std::chrono::milliseconds limit);

// Whether the client may use the service: every client in debug mode, else the
// platform's test of the client's program. `connection` is the platform's handle
// of the connected client (Windows: the pipe instance; POSIX: the socket).
bool trusted(const server& s, std::intptr_t connection);

// The only client program admitted outside debug mode (and, on Windows, without the
// registry switch): the parent folder of the service folder joined with the client's
// file name, cleaned.
std::string trustedClientPath(const server& s);

}  // namespace vesk::service
