// Stands in for the core in the service folder and reports what a child of the
// service may do: run as the core ("run") or as the rule-set check ("check"), it
// writes "<key> <value>" lines to $VESK_PROBE_REPORTS/<command> and ends (the check
// with status 1). Nothing it tries changes anything: files are opened for writing
// but not written, a mode is set to the one the file has, and a file it could make is
// removed again. Each attempt gives 0 or the errno it failed with. As the check it
// also tries the process $VESK_PROBE_PEER (one of the core's account), and leaves
// behind a process in a session of its own, whose id it reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int opened(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    if ((flags & O_CREAT) != 0) ::unlink(path.c_str());
    return 0;
}

int modeKept(const std::string& path) {
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0) return errno;
    return ::chmod(path.c_str(), info.st_mode & 07777) == 0 ? 0 : errno;
}

std::string ownFolder() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "/nonexistent";
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
    const char* reports = std::getenv("VESK_PROBE_REPORTS");
    const char* target = std::getenv("VESK_PROBE_TARGET");  // a root-owned file in the service folder
    if (argc < 2 || reports == nullptr || target == nullptr) return 2;
    const std::string command = argv[1];
    const std::string home = ownFolder();

    std::ofstream out(std::string(reports) + "/" + command + ".part");
    out << "parent " << ::getppid() << "\n";
    out << "signal " << (::kill(::getppid(), 0) == 0 ? 0 : errno) << "\n";
    out << "create-in-folder " << opened(home + "/probe-made", O_WRONLY | O_CREAT | O_EXCL) << "\n";
    out << "create-in-sets " << opened(home + "/rules/sets/probe-made", O_WRONLY | O_CREAT | O_EXCL) << "\n";
    out << "write-target " << opened(target, O_WRONLY) << "\n";
    out << "chmod-target " << modeKept(target) << "\n";
    out << "write-core-pattern " << opened("/proc/sys/kernel/core_pattern", O_WRONLY) << "\n";
    out << "securebits " << ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) << "\n";
    rlimit space{};
    ::getrlimit(RLIMIT_AS, &space);
    out << "address-space "
        << (space.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(space.rlim_cur)) << "\n";
    if (const char* peer = std::getenv("VESK_PROBE_PEER"); peer != nullptr && command == "check") {
        const pid_t other = static_cast<pid_t>(std::atoi(peer));
        out << "peer-memory " << opened("/proc/" + std::string(peer) + "/mem", O_RDONLY) << "\n";
        char byte = 0;
        iovec mine{&byte, 1}, theirs{reinterpret_cast<void*>(0x10000), 1};
        out << "peer-read " << (::process_vm_readv(other, &mine, 1, &theirs, 1, 0) >= 0 ? 0 : errno) << "\n";
        out << "peer-signal " << (::kill(other, 0) == 0 ? 0 : errno) << "\n";
    }
    if (command == "check") {
        // What a check could leave behind: out of its process group and session.
        pid_t left = ::fork();
        if (left == 0) {
            ::setsid();
            for (int i = 0; i < 600; ++i) ::usleep(100000);
            ::_exit(0);
        }
        out << "leftover " << left << "\n";
    }
    int deathSignal = 0;
    ::prctl(PR_GET_PDEATHSIG, &deathSignal, 0, 0, 0);
    out << "parent-death-signal " << deathSignal << "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        for (const char* key :
             {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"})
            if (line.rfind(key, 0) == 0) out << line << "\n";
    }
    out.close();
    // Whole or not at all for the reader.
    std::string path = std::string(reports) + "/" + command;
    std::rename((path + ".part").c_str(), path.c_str());
    return command == "check" ? 1 : 0;
}
