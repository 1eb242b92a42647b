#pragma once
// Child processes: start a program with its standard input fed from memory and its
// standard output and error joined into one pipe or discarded; wait for it with or
// without a time limit, read its exit status, interrupt it, terminate it.
//
// A child never outlives this process: on Windows it runs in a job object that kills
// it when the job's only handle (held here) closes; on POSIX it gets SIGKILL as its
// parent-death signal. A child's leftovers (processes it started in its own job or
// process group) are killed when the child itself has ended, so its pipes close.
//
// Windows hands a process's ignore-Ctrl+C state to its children; interruptProcess
// never changes that state here (a helper process sends the Ctrl+C), so every child
// gets the state this process was started with. On POSIX a child starts with no signal
// ignored or blocked, with no descriptor of this process but its own standard three, and
// without CAP_SYS_PTRACE (Linux), which this process may hold for its trust test; a
// child that cannot be made so is not started.
//
// POSIX: a child with `runAs` started by a root process runs as that account (its
// user and group, no other groups), with only the network capabilities below (or
// fewer: `keptCapabilities`) as ambient ones and securebits locked so that neither
// uid 0 nor an exec can make it root again; the account is looked up at each start.
// That needs CAP_SETUID, CAP_SETGID and CAP_SETPCAP, and CAP_KILL to signal the
// child; a start without them or without the account fails. A process that is not root cannot change users: its
// children run as its own user, `runAs` or not.
//
// Every function may be called from any thread; a Process may be shared between
// threads (the core's three tasks each hold a reference). The last reference kills a
// child that still runs, reaps it and releases everything.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace vesk::core {

// Windows process creation flags (ignored on POSIX).
inline constexpr std::uint32_t newConsole = 0x10;      // CREATE_NEW_CONSOLE: a console of its own
inline constexpr std::uint32_t noWindow = 0x08000000;  // CREATE_NO_WINDOW: no console at all

// The capabilities a child started with `runAs` keeps unless told otherwise (those
// of them this process holds): CAP_NET_BIND_SERVICE, CAP_NET_ADMIN and CAP_NET_RAW, the core's TUN device,
// routes and sockets.
inline constexpr std::uint64_t networkCapabilities = (1ull << 10) | (1ull << 12) | (1ull << 13);

enum class Output {
    discard,  // standard output and error go to the null device
    pipe,     // both go into one pipe, read with readOutput
};

// What to start.
struct ProcessOptions {
    std::string program;                 // full path of the executable (UTF-8); never searched for
    std::vector<std::string> arguments;  // after the program's own name
    std::string input;                   // written to standard input, which is then closed
    Output output = Output::discard;
    std::uint32_t creationFlags = 0;  // Windows: added to CreateProcessW's flags
    bool hiddenWindow = false;        // Windows: the child's window starts hidden (SW_HIDE)
    std::string runAs;                // POSIX: the account a root process runs the child as;
                                      // empty: this process's own. A missing account fails the start.
    // POSIX, with `runAs` from root: the capabilities the child keeps, of those this
    // process holds and of networkCapabilities (0: none at all).
    std::uint64_t keptCapabilities = networkCapabilities;
    // POSIX, with `runAs` from root: once the child has ended, every process of its
    // account is killed as well, in whatever group or session it put itself. Only for
    // an account that serves this one child at a time and nothing else.
    bool endAccount = false;
    // Bytes; 0: no limit. POSIX: the child's address-space limit (RLIMIT_AS, soft and
    // hard), set before the exec, so an allocation beyond it fails in the child;
    // Windows: the memory its whole job may commit, beyond which allocations fail.
    std::uint64_t memoryLimit = 0;
};

// How a wait ended.
struct WaitResult {
    bool done = false;       // the child has ended and been reaped; false: the time limit ran out
    bool hasCode = false;    // it ended with an exit status
    std::uint32_t code = 0;  // that status; Windows statuses such as 0xC0000005 are kept whole
    int signal = 0;          // POSIX: the signal that ended it (then there is no exit status)
    Error error;             // feeding its standard input failed, or waiting failed
};

struct Process;  // one started child; defined by the platform's file

struct Started {
    std::shared_ptr<Process> process;  // null on failure
    Error error;                       // the platform's error text when the child cannot be started
};

// Starts a child in the environment and current folder of this process. Only the
// child's own ends of its pipes are passed to it. Errors: the pipes cannot be made,
// the program cannot be started (for example it does not exist), or it cannot be
// put under this process's control (Windows: its job); the child is then gone.
Started startProcess(const ProcessOptions& options);

// The child's process id.
std::uint32_t processId(const Process& process);

// Reads the next bytes of the child's joined output into `buffer`, blocking until
// some arrive. Returns how many; 0 at the end of the output (every writer has gone,
// or the child has been reaped and nothing more is buffered), on a read error, and
// always for Output::discard. Meant for one reading thread.
std::size_t readOutput(Process& process, char* buffer, std::size_t size);

// Waits until the child has ended and the feeding of its standard input has
// finished; then reaps it. Any number of threads may wait at once; once done, every
// later wait returns the same result at once.
WaitResult waitProcess(Process& process);
// The same, giving up after `limit` with `done` false (the child keeps running).
WaitResult waitProcess(Process& process, std::chrono::milliseconds limit);

// Asks the child to leave: Windows: a console Ctrl+C to the console it was created
// with (it needs newConsole), sent by a helper process that is waited for at most 5
// seconds; POSIX: SIGINT to its process group. Returns when the request has been sent
// (or could not be); it does not wait for the child. Does nothing once the child has
// been reaped.
void interruptProcess(Process& process);

// Ends the child at once (Windows: TerminateProcess with exit status 1; POSIX:
// SIGKILL). Does nothing once the child has been reaped. Does not wait.
void terminateProcess(Process& process);

}  // namespace vesk::core
