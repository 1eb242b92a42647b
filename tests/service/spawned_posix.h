#pragma once
// For the Linux tests of the trust test and of the service's privileges: clients run
// as an ordinary user, and programs the tests start themselves with fork and exec.
// The process module's children lose CAP_SYS_PTRACE, which a root service needs to
// read the /proc entries of another user's client; a service started here keeps
// every capability of the tests, as it keeps those of its unit.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.h"

namespace vesk::servicetest {

// The user id the tests' clients run as: "nobody" when the tests run as root, else
// the tests' own (an ordinary user then).
inline constexpr std::uint32_t nobody = 65534;
bool runningAsRoot();

// The full path of a system program (setpriv, unshare, mount, sh); throws when there
// is none.
std::string systemProgram(std::string_view name);

// The words that run a program as an ordinary user: setpriv to "nobody" when the
// tests run as root, nothing otherwise.
std::vector<std::string> asOrdinaryUser();

// Empty when an ordinary user may make a user and mount namespace of their own and
// bind-mount a file in it (the way in that the trust test must refuse); otherwise
// why not, for the message of a skipped case.
std::string userNamespacesRefused();

// System accounts that exist only for the programs run with `wrapper`: a mount
// namespace of their own in which /etc/passwd and /etc/group are the system's with
// the accounts `names` added (each with a user and group id that the system does not
// use) or, when `present` is false, taken out. The files go in `folder`, which must
// outlive the programs. Nothing on the machine changes.
struct accountView {
    std::vector<std::string> wrapper;  // words to put before a program's
    std::uint32_t uid = 0;             // the first account's user and group id (0 when not present)
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> ids;  // each account's user id, which is its group's too; empty when not present
};
accountView withAccounts(const std::filesystem::path& folder, const std::vector<std::string>& names, bool present);
accountView withAccount(const std::filesystem::path& folder, std::string_view name, bool present);

// The accounts a root service runs its children as: the core's and the check's.
std::vector<std::string> serviceAccounts();

// Lets every user reach and run what is in `folder` (the folder itself, its parents
// up to the temporary folder, and what it holds): tests make their files as root.
void openToEveryone(const std::filesystem::path& folder);

// A program started by fork and exec, its standard output and error in a log file,
// killed with the tests' process (parent-death signal) if the destructor never runs.
struct spawned {
    // argv[0] is a full path; `environment` adds NAME=VALUE entries to the tests' own.
    spawned(const std::vector<std::string>& argv, std::filesystem::path log,
            const std::vector<std::string>& environment = {});
    ~spawned();  // kills and reaps it if it still runs
    spawned(const spawned&) = delete;
    spawned& operator=(const spawned&) = delete;

    bool running();
    // SIGTERM, then waits up to 30 s (SIGKILL after that). The exit status, or -1
    // when it ended by a signal.
    int stop();
    // What it wrote so far.
    std::string output() const;

    pid_t pid = -1;
    std::filesystem::path log;
    bool reaped = false;
};

// Connects to a service's socket, waiting up to 30 s for it to appear; throws with
// the service's output when it ends or never listens.
client::connection connectTo(const std::string& endpoint, spawned& service);

}  // namespace vesk::servicetest
