// Child processes on POSIX (Linux): fork and exec from one long-lived thread, a
// process group per child, the parent-death signal, a pidfd to wait with a limit,
// no CAP_SYS_PTRACE in the child, and for a root process the change to the child's
// account.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/process.h"
#include "descriptor_posix.h"

extern char** environ;

namespace vesk::core {

namespace {

std::string systemMessage(int error) { return std::generic_category().message(error); }

// Children are forked from one thread that lives as long as the process, because
// the parent-death signal follows the thread that forked, not the process: a child
// forked from a session's thread would be killed when that session ends.
class Launcher {
public:
    // Runs `job` on the launcher thread and waits for it; false when the thread
    // cannot be made.
    bool run(const std::function<void()>& job) {
        std::lock_guard one(submit_);
        std::unique_lock lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { loop(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        job_ = &job;
        wake_.notify_all();
        wake_.wait(lock, [this] { return job_ == nullptr; });
        return true;
    }

    ~Launcher() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || job_ != nullptr; });
            if (job_ != nullptr) {
                (*job_)();
                job_ = nullptr;
                wake_.notify_all();
            } else if (quit_) {
                return;
            }
        }
    }

    std::mutex submit_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* job_ = nullptr;
    bool quit_ = false;
    std::thread thread_;
};

Launcher& launcher() {
    static Launcher instance;
    return instance;
}

// A descriptor moved above the standard three, so that setting up the child's
// standard descriptors can never overwrite one that is still to be used.
Error aboveStandard(descriptor& fd) {
    if (fd.fd > 2) return {};
    int moved = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail("cannot make a pipe: " + systemMessage(errno));
    fd = descriptor(moved);
    return {};
}

Error makePipe(descriptor& read, descriptor& write) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + systemMessage(errno));
    read = descriptor(ends[0]);
    write = descriptor(ends[1]);
    return {};
}

// Everything the child needs, made before the fork: between fork and exec the child
// only makes async-signal-safe calls (plain system calls) and allocates nothing.
struct ChildPlan {
    const char* program;
    char* const* argv;
    int input;
    int output;
    int report;  // close-on-exec pipe that carries a childFailure if the child cannot exec
    pid_t parent;
    int maxFd;
    bool switchAccount;  // become uid/gid below before the exec
    uid_t uid;
    gid_t gid;
    std::uint64_t keep;  // with switchAccount: the capabilities kept
    rlim_t memoryLimit;  // the address-space limit; RLIM_INFINITY: none
};

// What the child writes on the report pipe before it leaves with 127.
struct childFailure {
    enum : int { exec, capabilities, account, memory } stage;
    int error;  // errno
};

// The user and group of `name`, looked up now, so that an account made or removed
// while the service runs counts from the next start and a stale id is never used.
// Refuses an account that is root's: its children would keep root's ownerships.
Error lookUpAccount(const std::string& name, uid_t& uid, gid_t& gid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int code;
    while ((code = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (code != 0) return fail("cannot look up the account " + name + ": " + systemMessage(code));
    if (found == nullptr) return fail("the account " + name + " does not exist");
    if (entry.pw_uid == 0 || entry.pw_gid == 0) return fail("the account " + name + " has root's user or group id");
    uid = entry.pw_uid;
    gid = entry.pw_gid;
    return {};
}

// The calls that take 32-bit ids (the plain ones take 16-bit ids where both exist).
#ifdef SYS_setresuid32
constexpr long setgroupsCall = SYS_setgroups32, setresgidCall = SYS_setresgid32, setresuidCall = SYS_setresuid32;
#else
constexpr long setgroupsCall = SYS_setgroups, setresgidCall = SYS_setresgid, setresuidCall = SYS_setresuid;
#endif

// True when this process may signal a process of another user: without it, the
// interrupt, the forced stop and the parent-death signal would not reach the child.
bool maySignalOthers() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) return false;
    return (sets[CAP_TO_INDEX(CAP_KILL)].effective & CAP_TO_MASK(CAP_KILL)) != 0;
}

// Makes the child the account's, from root: its user and group and no other group,
// the kept capabilities (at most the network ones) alone in its bounding, permitted,
// effective, inheritable and ambient sets (an exec keeps the ambient ones), no_new_privs, and securebits
// locked so that uid 0 gets no capabilities at an exec and a change of user changes
// none. Needs CAP_SETPCAP, CAP_SETGID and CAP_SETUID. Returns 0 or errno.
// (Everything here is a plain system call, as between fork and exec it must be.)
int becomeAccount(const ChildPlan& plan) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    for (int cap = 0; cap < 64; ++cap) {
        int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (held < 0) break;  // past the kernel's last capability
        if (held == 1 && ((plan.keep >> cap) & 1) == 0 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
    }
    // Before the change of user, so that it keeps the capabilities (written below).
    const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                               SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return errno;
    gid_t group = plan.gid;
    if (::syscall(setgroupsCall, 1, &group) != 0) return errno;
    if (::syscall(setresgidCall, plan.gid, plan.gid, plan.gid) != 0) return errno;
    if (::syscall(setresuidCall, plan.uid, plan.uid, plan.uid) != 0) return errno;
    // A change of user clears the parent-death signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
    if (::getppid() != plan.parent) ::_exit(127);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) return errno;
    const std::uint64_t held = sets[0].permitted | (static_cast<std::uint64_t>(sets[1].permitted) << 32);
    const std::uint64_t keep = held & plan.keep;
    for (int word = 0; word < 2; ++word) {
        auto mask = static_cast<__u32>(keep >> (32 * word));
        sets[word].permitted = sets[word].effective = sets[word].inheritable = mask;
    }
    if (::syscall(SYS_capset, &header, sets) != 0) return errno;
    for (int cap = 0; cap < 64; ++cap)
        if (((keep >> cap) & 1) != 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return errno;
    return 0;
}

// Takes CAP_SYS_PTRACE from the child, in every set, so that the program it runs can
// neither use it nor get it at exec: the service keeps it only to read its clients'
// /proc entries, and a root core able to trace any process would undo the service's
// sandbox. The others (the core's network capabilities) stay. Returns 0 or errno.
//
// Lowering the permitted, effective, inheritable and ambient sets needs no privilege.
// Dropping from the bounding set needs CAP_SETPCAP; without it the bounding set keeps
// CAP_SYS_PTRACE, and a root child's exec would raise it again from there (the
// permitted set of root's exec is the bounding set). Such a child is put under
// no_new_privs, which caps what the exec gives at what the child holds. A child that
// is not root gets nothing from the bounding set, and one without capabilities has
// nothing to drop.
int dropTracing() {
    bool bounded = ::prctl(PR_CAPBSET_READ, CAP_SYS_PTRACE, 0, 0, 0) == 1;
    if (bounded && ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) == 0) bounded = false;
    // Kernels before 4.3 have no ambient set (EINVAL): nothing to lower then.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_PTRACE, 0, 0);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) return errno;
    __user_cap_data_struct& word = sets[CAP_TO_INDEX(CAP_SYS_PTRACE)];
    const __u32 tracing = CAP_TO_MASK(CAP_SYS_PTRACE);
    if ((word.effective | word.permitted | word.inheritable) & tracing) {
        word.effective &= ~tracing;
        word.permitted &= ~tracing;
        word.inheritable &= ~tracing;
        if (::syscall(SYS_capset, &header, sets) != 0) return errno;
    }

    int secure = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    bool rootExec = (::getuid() == 0 || ::geteuid() == 0) && (secure < 0 || (secure & SECBIT_NOROOT) == 0);
    if (bounded && rootExec && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    return 0;
}

[[noreturn]] void becomeChild(const ChildPlan& plan) {
    // Own process group: the counterpart of the core's own console, so an interrupt
    // reaches the child and its group and nothing else.
    ::setpgid(0, 0);
    // Killed when the launcher thread, and so this process, goes away; if the parent
    // is already gone, leave at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);

    ::dup2(plan.input, 0);
    ::dup2(plan.output, 1);
    ::dup2(plan.output, 2);
    // Nothing else of this process reaches the child, whoever opened it.
    bool closed = (plan.report == 3 || ::syscall(SYS_close_range, 3, plan.report - 1, 0) == 0) &&
                  ::syscall(SYS_close_range, plan.report + 1, ~0U, 0) == 0;
    if (!closed) {
        for (int fd = 3; fd < plan.maxFd; ++fd)
            if (fd != plan.report) ::close(fd);
    }
    // Signal state as a fresh program expects it: nothing blocked, nothing ignored.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &standard, nullptr);

    childFailure failure{};
    if (plan.switchAccount)
        failure = {childFailure::account, becomeAccount(plan)};
    else
        failure = {childFailure::capabilities, dropTracing()};
    if (failure.error == 0 && plan.memoryLimit != RLIM_INFINITY) {
        // Soft and hard alike, so that the program cannot raise it again.
        const rlimit memory{plan.memoryLimit, plan.memoryLimit};
        if (::setrlimit(RLIMIT_AS, &memory) != 0) failure = {childFailure::memory, errno};
    }
    if (failure.error == 0) {
        ::execve(plan.program, plan.argv, environ);
        failure = {childFailure::exec, errno};
    }
    [[maybe_unused]] auto written = ::write(plan.report, &failure, sizeof failure);
    ::_exit(127);
}

}  // namespace

struct Process {
    pid_t pid = -1;
    uid_t sweep = 0;    // the account whose every process goes when the child has; 0: none
    descriptor pidfd;   // -1 when the kernel offers none: waiting then polls
    descriptor output;  // our end of the output pipe, non-blocking; -1 when discarded
    descriptor gone;    // eventfd, readable once the child has been reaped

    std::mutex mutex;  // guards the fields below; held around every signal so a reaped pid is never signalled
    bool reaped = false;
    int status = 0;
    Error waitError;

    std::thread feeder;
    Error feedError;  // written by the feeder, read after it has been joined
    std::mutex joinMutex;

    ~Process();
};

namespace {

// Writes `input` to the child's standard input and closes it. Gives up when the
// child has been reaped and the pipe does not take more.
void feed(Process& process, descriptor pipe, std::string input) {
    // A write to a pipe whose reader has gone raises SIGPIPE; keep it to this thread
    // (blocked, it stays pending and goes with the thread) and take EPIPE instead.
    sigset_t pipeSignal;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(pipe.fd, input.data() + done, input.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd watch[2] = {{pipe.fd, POLLOUT, 0}, {process.gone.fd, POLLIN, 0}};
            if (::poll(watch, 2, -1) < 0 && errno != EINTR) {
                process.feedError = fail("cannot write the standard input: " + systemMessage(errno));
                return;
            }
            if (watch[0].revents == 0 && (watch[1].revents & POLLIN)) {
                process.feedError = fail("cannot write the standard input: the program has ended");
                return;
            }
            continue;
        }
        process.feedError = fail("cannot write the standard input: " + systemMessage(n < 0 ? errno : EIO));
        return;
    }
}

// Kills every process of the account `uid` (never root's) but a helper: forked, the
// helper becomes that user alone and sends SIGKILL to every process it may signal,
// which are that user's processes and nothing else (kill -1). The kernel sends it to
// all of them at once and refuses a fork to any that has it pending, so none escapes
// by forking meanwhile.
void endAccount(uid_t uid) {
    if (uid == 0) return;
    pid_t helper = ::fork();
    if (helper == 0) {
        // A plain system call changes this thread alone, and the helper has only it.
        if (::syscall(setresuidCall, uid, uid, uid) == 0) ::kill(-1, SIGKILL);
        ::_exit(0);
    }
    if (helper < 0) return;
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reaps the child once it has ended (the caller knows it has), killing what is left
// of its process group first: the unreaped child still holds the group's id, so the
// signal cannot reach a stranger. For a child whose account is its own, every process
// of the account goes too, those that left the group included.
void reap(Process& process) {
    std::lock_guard lock(process.mutex);
    if (process.reaped) return;
    ::kill(-process.pid, SIGKILL);
    endAccount(process.sweep);
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(process.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) process.waitError = fail("cannot wait for the program: " + systemMessage(errno));
    process.status = status;
    process.reaped = true;
    ::eventfd_write(process.gone.fd, 1);
}

// True once the child has ended (not reaped yet), waiting at most until `deadline`
// (none: without limit).
bool ended(Process& process, const std::chrono::steady_clock::time_point* deadline) {
    using namespace std::chrono;
    for (;;) {
        int timeout = -1;
        if (deadline != nullptr) {
            auto left = duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
            timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
        }
        if (process.pidfd.fd >= 0) {
            pollfd watch{process.pidfd.fd, POLLIN, 0};
            int n = ::poll(&watch, 1, timeout);
            if (n > 0) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return true;  // reap reports the failure
        } else {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
                errno != EINTR)
                return true;
            if (info.si_pid == process.pid) return true;
            if (timeout != 0) {
                std::this_thread::sleep_for(milliseconds(timeout < 0 ? 10 : std::min(timeout, 10)));
                continue;
            }
        }
        if (timeout == 0) return false;
    }
}

WaitResult finish(Process& process) {
    {
        std::lock_guard join(process.joinMutex);
        if (process.feeder.joinable()) process.feeder.join();
    }
    WaitResult result;
    result.done = true;
    std::lock_guard lock(process.mutex);
    if (process.waitError) {
        result.error = process.waitError;
        return result;
    }
    if (WIFEXITED(process.status)) {
        result.hasCode = true;
        result.code = static_cast<std::uint32_t>(WEXITSTATUS(process.status));
    } else if (WIFSIGNALED(process.status)) {
        result.signal = WTERMSIG(process.status);
    }
    result.error = process.feedError;
    return result;
}

WaitResult waitUntil(Process& process, const std::chrono::steady_clock::time_point* deadline) {
    bool done;
    {
        std::lock_guard lock(process.mutex);
        done = process.reaped;
    }
    if (!done) {
        if (!ended(process, deadline)) return WaitResult{};
        reap(process);
    }
    return finish(process);
}

}  // namespace

Process::~Process() {
    bool running;
    {
        std::lock_guard lock(mutex);
        running = !reaped && pid > 0;
        if (running) ::kill(pid, SIGKILL);
    }
    if (running) {
        ended(*this, nullptr);
        reap(*this);
    }
    if (feeder.joinable()) feeder.join();
}

Started startProcess(const ProcessOptions& options) {
    auto process = std::make_shared<Process>();
    descriptor inputRead, inputWrite, outputWrite, reportRead, reportWrite;
    if (Error e = makePipe(inputRead, inputWrite)) return {nullptr, e};
    if (options.output == Output::pipe) {
        if (Error e = makePipe(process->output, outputWrite)) return {nullptr, e};
        ::fcntl(process->output.fd, F_SETFL, O_NONBLOCK);
    } else {
        outputWrite = descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (outputWrite.fd < 0) return {nullptr, fail("cannot open /dev/null: " + systemMessage(errno))};
    }
    if (Error e = makePipe(reportRead, reportWrite)) return {nullptr, e};
    for (descriptor* fd : {&inputRead, &outputWrite, &reportWrite})
        if (Error e = aboveStandard(*fd)) return {nullptr, e};
    process->gone = descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (process->gone.fd < 0) return {nullptr, fail("cannot make an event: " + systemMessage(errno))};
    ::fcntl(inputWrite.fd, F_SETFL, O_NONBLOCK);

    std::vector<std::string> words;
    words.push_back(options.program);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    rlimit files{};
    int maxFd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        maxFd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536));

    // Only root can change users; any other process's children run as its own.
    bool switchAccount = !options.runAs.empty() && ::geteuid() == 0;
    uid_t uid = 0;
    gid_t gid = 0;
    if (switchAccount) {
        if (Error e = lookUpAccount(options.runAs, uid, gid))
            return {nullptr, fail("cannot start " + options.program + ": " + e.text)};
        if (!maySignalOthers())
            return {nullptr, fail("cannot start " + options.program + ": cannot run it as " + options.runAs +
                                  ": without CAP_KILL it could not be stopped")};
    }

    ChildPlan plan{options.program.c_str(),
                   argv.data(),
                   inputRead.fd,
                   outputWrite.fd,
                   reportWrite.fd,
                   ::getpid(),
                   maxFd,
                   switchAccount,
                   uid,
                   gid,
                   options.keptCapabilities & networkCapabilities,
                   options.memoryLimit == 0 ? RLIM_INFINITY : static_cast<rlim_t>(options.memoryLimit)};
    pid_t pid = -1;
    int forkError = 0;
    std::function<void()> job = [&] {
        pid = ::fork();
        if (pid == 0) becomeChild(plan);
        if (pid < 0) forkError = errno;
    };
    if (!launcher().run(job)) return {nullptr, fail("cannot start " + options.program + ": no thread to start it")};
    if (pid < 0) return {nullptr, fail("cannot start " + options.program + ": " + systemMessage(forkError))};
    process->pid = pid;
    if (switchAccount && options.endAccount) process->sweep = uid;
    ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
    inputRead.reset();
    outputWrite.reset();
    reportWrite.reset();

    childFailure failure{};
    ssize_t got;
    do {
        got = ::read(reportRead.fd, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        reap(*process);  // the child has left with 127
        std::string step = failure.stage == childFailure::capabilities ? "cannot drop CAP_SYS_PTRACE: "
                           : failure.stage == childFailure::account    ? "cannot run it as " + options.runAs + ": "
                           : failure.stage == childFailure::memory     ? "cannot limit its memory: "
                                                                       : "";
        return {nullptr, fail("cannot start " + options.program + ": " + step + systemMessage(failure.error))};
    }

    process->pidfd = descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!options.input.empty()) {
        try {
            process->feeder = std::thread(feed, std::ref(*process), std::move(inputWrite), options.input);
        } catch (const std::system_error&) {
            return {nullptr, fail("cannot start " + options.program + ": no thread to feed its input")};
        }
    }
    return {process, {}};
}

std::uint32_t processId(const Process& process) { return static_cast<std::uint32_t>(process.pid); }

std::size_t readOutput(Process& process, char* buffer, std::size_t size) {
    if (process.output.fd < 0 || size == 0) return 0;
    bool last = false;  // the child has been reaped: take what is buffered, then stop
    for (;;) {
        ssize_t n = ::read(process.output.fd, buffer, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || last) return 0;
        pollfd watch[2] = {{process.output.fd, POLLIN, 0}, {process.gone.fd, POLLIN, 0}};
        if (::poll(watch, 2, -1) < 0 && errno != EINTR) return 0;
        if (watch[0].revents == 0 && (watch[1].revents & POLLIN)) last = true;
    }
}

WaitResult waitProcess(Process& process) { return waitUntil(process, nullptr); }

WaitResult waitProcess(Process& process, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    return waitUntil(process, &deadline);
}

void interruptProcess(Process& process) {
    std::lock_guard lock(process.mutex);
    if (!process.reaped) ::kill(-process.pid, SIGINT);
}

void terminateProcess(Process& process) {
    std::lock_guard lock(process.mutex);
    if (!process.reaped) ::kill(process.pid, SIGKILL);
}

}  // namespace vesk::core
