#pragma once
// What the platform endpoints share: the sessions that are live, counted in all and
// for each client user and capped (budget.h), which the accept loop also waits on
// when the system has no room for another connection.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "service/server.h"

namespace vesk::service {

// Sessions that have started and not yet ended. One per process; tests make their own.
struct liveSessions {
    std::mutex mutex;  // guards count, administrators and users
    std::condition_variable ended;
    long count = 0;
    long administrators = 0;            // of them, administrators' sessions
    std::map<std::string, long> users;  // the live sessions of each client user that has any
    long cap = maxSessions;             // the sessions of all but administrators
    long capPerUser = maxSessionsPerUser;
    long reserved = administratorSessions;  // beyond `cap` in all, kept for administrators
};
liveSessions& live();

// Held by a session task for its life. It is taken before the task starts and moved
// into it, so that the count already holds a session whose task is starting.
struct sessionTicket {
    sessionTicket() = default;  // holds nothing
    ~sessionTicket();
    sessionTicket(sessionTicket&& other) noexcept
        : sessions(other.sessions), user(std::move(other.user)), administrator(other.administrator) {
        other.sessions = nullptr;
    }
    sessionTicket(const sessionTicket&) = delete;
    sessionTicket& operator=(const sessionTicket&) = delete;
    sessionTicket& operator=(sessionTicket&&) = delete;
    bool held() const { return sessions != nullptr; }
    liveSessions* sessions = nullptr;
    std::string user;
    bool administrator = false;
};

// Counts a session of client user `user` (POSIX: its user id; Windows: its user SID;
// empty when it cannot be told) into `sessions`, unless that would pass the user's
// cap, the cap of all sessions but administrators' (unless it is an
// `administrator`'s), or that cap and the sessions kept for administrators in all:
// an empty ticket then, and the client is to be turned away with "too many
// connections". Administrators' sessions never take room from the others', unless
// administrators hold more than are kept for them.
sessionTicket admitSession(liveSessions& sessions, std::string user, bool administrator = false);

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
