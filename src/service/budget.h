#pragma once
// The one memory budget of request lines: what every session holds of a request, as
// it arrives and while it is decoded and answered, is taken from it first. A line
// that would take more than is left waits unread in its connection (its bytes stay
// in the system's buffers) until others give theirs back, in the order the waits
// began, and for no longer than its deadline.
//
// The caps on sessions, which also bound the threads: a session is one task (two
// while it holds a status, which another task watches the connection for; on Windows
// also two while a pending line is read with a time limit). The desktop client
// keeps one connection and veskctl one for each command, so 16 leave a user's tools
// room, and one user cannot take them all. 64 in all, and 4 more kept for
// administrators, keep the service well below the Linux unit's TasksMax=1024, which
// the core (a few dozen threads, more under load), the rule-set check and the
// service's own tasks share with the sessions: a crowd of idle sessions cannot keep
// an open session from starting a child.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace vesk::service {

inline constexpr long maxSessions = 64;
inline constexpr long maxSessionsPerUser = 16;
// Sessions kept for administrators (POSIX: root; Windows: an elevated administrator
// or LocalSystem) beyond the cap in all, so that users who hold every other session
// cannot lock an administrator's veskctl out.
inline constexpr long administratorSessions = 4;
// What decoding and answering a line takes beside the line itself, as a multiple of
// the line's size: its value tree (16 bytes for every value, as short as 2 bytes on
// the line), the reader's working lists and the typed records. Measured on the
// costliest shape, a list of empty rule objects (a record of three strings, 96 bytes,
// from 3 bytes on the line): 37.4 times; a list of small numbers: 16 times.
inline constexpr std::size_t decodeFactor = 40;
// The budget, and the most that one line may hold of it. Every other session may
// hold a line of up to 1 MiB while it waits (a longer one waits for its turn, and
// only one has that), so one share of up to the budget less that always fits once
// the lines being decoded are done: waits never hold each other up for good. A line
// whose decoding would need more (beyond about 4.7 MiB of the costliest shape) takes
// that most and is then decoded with no other line beside it: such a line alone may
// go beyond the budget by what it takes over its share.
inline constexpr std::size_t requestBudgetBytes = 256 * 1024 * 1024;
inline constexpr std::size_t largestShare = requestBudgetBytes -
                                            static_cast<std::size_t>(maxSessions + administratorSessions) * 1024 * 1024;

// The share a whole line takes while it is decoded and answered: its buffer of
// `capacity` bytes and the decoding of its `size` bytes, at most largestShare.
inline std::size_t decodingShare(std::size_t capacity, std::size_t size) {
    std::size_t want = capacity + decodeFactor * size;
    return want < largestShare ? want : largestShare;
}

struct requestBudget {
    std::mutex mutex;  // guards used, waiting and next
    std::condition_variable freed;
    std::size_t capacity = requestBudgetBytes;
    std::size_t used = 0;
    std::set<std::uint64_t> waiting;  // the tickets of the waits, the oldest first
    std::uint64_t next = 0;           // the ticket the next wait takes
};
// The service's one budget.
requestBudget& requestMemory();

// What one session holds of a budget; given back as it goes.
struct budgetShare {
    explicit budgetShare(requestBudget& from) : budget(&from) {}
    ~budgetShare() { resize(0); }
    budgetShare(const budgetShare&) = delete;
    budgetShare& operator=(const budgetShare&) = delete;
    requestBudget* budget;
    std::size_t held = 0;

    // Makes the share `bytes` in all. A larger share waits until the budget has room
    // and no earlier wait is still waiting, or until `deadline`: false then, and the
    // share stays as it was. A share larger than the whole budget is never given.
    bool growTo(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
    // Makes the share `bytes` at most, giving the rest back; never waits.
    void resize(std::size_t bytes);
};

}  // namespace vesk::service
