#include "spawned_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/process.h"
#include "service/server.h"

extern char** environ;

namespace vesk::servicetest {

using namespace std::chrono_literals;

bool runningAsRoot() { return ::geteuid() == 0; }

// The folders are tried in this order and PATH is not consulted. A missing program throws, so
// callers can use the result unchecked.
std::string systemProgram(std::string_view name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = folder + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    throw std::runtime_error("no " + std::string(name) + " in /usr/bin, /bin, /usr/sbin or /sbin");
}

// Empty when the tests are not root, so the result can be put before any command. `--clear-groups`
// drops root's supplementary groups, which a change of ids alone would keep, and the last "--"
// stops setpriv from reading the command's own options.
std::vector<std::string> asOrdinaryUser() {
    if (!runningAsRoot()) return {};
    std::string id = std::to_string(nobody);
    return {systemProgram("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Tries it out: an ordinary user makes a user and mount namespace and binds /dev/null onto itself
// there, which vanishes with the process. Returns an empty string if that works, otherwise the
// reason.
std::string userNamespacesRefused() {
    std::vector<std::string> words = asOrdinaryUser();
    words.insert(words.end(),
                 {systemProgram("unshare"), "-Urm", systemProgram("mount"), "--bind", "/dev/null", "/dev/null"});
    core::ProcessOptions options;
    options.program = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    if (!started.process) return started.error.text;
    std::string why;
    char buffer[4096];
    // The pipe is read to its end before the wait, because a child blocked on a full pipe would
    // never exit.
    for (std::size_t got; (got = core::readOutput(*started.process, buffer, sizeof buffer)) > 0;)
        why.append(buffer, got);
    core::WaitResult end = core::waitProcess(*started.process);
    if (end.hasCode && end.code == 0) return "";
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // A failure without output still needs some text, since an empty result means success.
    return why.empty() ? "unshare failed" : why;
}

accountView withAccounts(const std::filesystem::path& folder, const std::vector<std::string>& names, bool present) {
    accountView view;
    if (present) {
        for (std::uint32_t id = 64000; id > 1000 && view.ids.size() < names.size(); --id)
            if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) view.ids.push_back(id);
        if (view.ids.size() < names.size()) throw std::runtime_error("no free user and group ids for the accounts");
        view.uid = view.gid = view.ids.front();
    }
    std::filesystem::create_directories(folder);
    auto copy = [&](const char* system, const std::filesystem::path& to, const std::string& shape) {
        std::ifstream in(system);
        std::ofstream out(to);
        for (std::string line; std::getline(in, line);) {
            bool named = false;
            for (const std::string& name : names) named = named || line.rfind(name + ":", 0) == 0;
            if (!named) out << line << "\n";
        }
        for (std::size_t i = 0; i < view.ids.size(); ++i) {
            const std::string id = std::to_string(view.ids[i]);
            std::string entry = shape;
            for (std::size_t at; (at = entry.find("ID")) != std::string::npos;) entry.replace(at, 2, id);
            out << names[i] << ":" << entry << "\n";
        }
        if (!out) throw std::runtime_error("cannot write " + to.string());
    };
    copy("/etc/passwd", folder / "passwd", "x:ID:ID::/nonexistent:/usr/sbin/nologin");
    copy("/etc/group", folder / "group", "x:ID:");
    view.wrapper = {systemProgram("unshare"),
                    "-m",
                    "--propagation",
                    "private",
                    systemProgram("sh"),
                    "-c",
                    "\"$0\" --bind \"$1\" /etc/passwd && \"$0\" --bind \"$2\" /etc/group && shift 2 && exec \"$@\"",
                    systemProgram("mount"),
                    (folder / "passwd").string(),
                    (folder / "group").string()};
    return view;
}

accountView withAccount(const std::filesystem::path& folder, std::string_view name, bool present) {
    return withAccounts(folder, {std::string(name)}, present);
}

std::vector<std::string> serviceAccounts() {
    return {std::string(service::coreAccount), std::string(service::checkAccount)};
}

void openToEveryone(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::perms searchable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    fs::path temporary = fs::temp_directory_path();
    // Opens `folder` and its parents up to, but not including, the temporary folder: for /tmp/a/b
    // that is b and a. The second condition ends the walk at the root, whose parent is itself,
    // when `folder` lies elsewhere.
    for (fs::path p = folder; p != temporary && p.has_relative_path(); p = p.parent_path())
        fs::permissions(p, searchable, fs::perm_options::add);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        // Changing a link's permissions would change its target, which may lie outside `folder`.
        if (entry.is_symlink()) continue;
        fs::perms add = fs::perms::group_read | fs::perms::others_read;
        // The owner's execute bit decides: a program with 0700 becomes 0755, a plain file with
        // 0600 becomes 0644.
        if (entry.is_directory() || (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
            add |= fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(entry.path(), add, fs::perm_options::add);
    }
}

spawned::spawned(const std::vector<std::string>& argv, std::filesystem::path logFile,
                 const std::vector<std::string>& environment)
    : log(std::move(logFile)) {
    // `execve` wants writable, null-terminated arrays of pointers. These point into the copies,
    // which must not change or go away before the fork.
    std::vector<std::string> words(argv);
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    std::vector<std::string> variables(environment);
    std::vector<char*> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.push_back(*e);
    for (std::string& variable : variables) entries.push_back(variable.data());
    entries.push_back(nullptr);

    // Everything the child needs is made before the fork; between fork and exec it only
    // makes system calls.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
        // Killed with the tests, should they end without reaching the destructor.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended between the fork and the `prctl`, no death signal will come; the
        // changed parent id shows it.
        if (::getppid() != parent) ::_exit(127);
        int none = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (none < 0 || out < 0 || ::dup2(none, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        // A number up to 2 is itself one of the standard streams, and closing it would undo the
        // redirection.
        if (none > 2) ::close(none);
        if (out > 2) ::close(out);
        ::execve(arguments[0], arguments.data(), entries.data());
        ::_exit(127);
    }
    // Only a failed fork shows here. If the program cannot be executed, the child exits with 127,
    // which `running` or `stop` finds later.
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": fork failed");
}

spawned::~spawned() {
    if (reaped || pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the killed child is collected and
    // no zombie is left.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool spawned::running() {
    if (reaped) return false;
    int status = 0;
    // `waitpid` gives 0 while the child lives and its pid once it has ended. That collects the
    // exit status, so a later `stop` can only return -1.
    if (::waitpid(pid, &status, WNOHANG) != pid) return true;
    reaped = true;
    return false;
}

// Returns the exit code, or -1 if a signal ended the child or it was collected before. A child
// that ignores SIGTERM for 30 seconds is killed and so gives -1.
int spawned::stop() {
    if (reaped) return -1;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the log anew at each call, so it also works while the child runs and then gives what has
// been written so far.
std::string spawned::output() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

client::connection connectTo(const std::string& endpoint, spawned& service) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        client::connection c;
        Error e = client::open(endpoint, c);
        if (!e) return c;
        // A service that has ended will not open its endpoint any more, so the wait stops at once
        // instead of using up its 30 seconds.
        if (std::chrono::steady_clock::now() > deadline || !service.running())
            throw std::runtime_error("cannot connect to the service: " + e.text + "; it wrote: " + service.output());
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace vesk::servicetest
