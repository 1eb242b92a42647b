// The trust test of `run` on Linux, judged in this process on the peers of a socket
// it listens on: a peer is admitted when it is root, or when it runs the client
// program's file itself (by device and inode, whatever its path reads) from the
// service's user namespace and a mount namespace no unprivileged user shaped; and no
// test waits on a file system the client controls. Clients run as "nobody" when the
// tests run as root.
#include "service/trust_posix.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "descriptor_posix.h"
#include "events/events.h"
#include "records.h"
#include "running.h"
#include "service/endpoint.h"
#include "service/server.h"
#include "spawned_posix.h"
#include "stalled_fuse_posix.h"

namespace vesk::servicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::peerReason;

std::string nameOf(peerReason r) {
    switch (r) {
        case peerReason::administrator: return "administrator";
        case peerReason::client: return "client";
        case peerReason::noPeer: return "no peer";
        case peerReason::gone: return "gone";
        case peerReason::unreadable: return "unreadable";
        case peerReason::otherFile: return "other file";
        case peerReason::otherUserNamespace: return "other user namespace";
        case peerReason::otherNamespace: return "other namespace";
        case peerReason::notInTime: return "not in time";
    }
    return "?";
}

// A scratch folder root/ with the client program root/Vesk (a copy of veskctl), the
// service folder root/service and a socket root/t.sock this process listens on.
struct scratch {
    scratch() {
        vesk = folder.root / "Vesk";
        copyClient(vesk);
        openToEveryone(folder.root);
        socket = (folder.root / "t.sock").string();
        listener = descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(socket.c_str(), 0666) != 0 || ::listen(listener.fd, 8) != 0)
            throw std::runtime_error("cannot listen on " + socket);
    }

    // A copy of the test client at `path`: the same program, another file. It asks
    // nothing of the server (veskctl would refuse this test's listener).
    fs::path copyClient(const fs::path& path) const {
        fs::create_directories(path.parent_path());
        fs::copy_file(VESK_SOCKET_CLIENT, path, fs::copy_options::overwrite_existing);
        openToEveryone(folder.root);
        return path;
    }

    // The words that run `program` as a client of the socket.
    std::vector<std::string> client(const fs::path& program) const {
        return {program.string(), "--endpoint", socket, "hello"};
    }

    serviceFolder folder;
    fs::path vesk;
    std::string socket;
    descriptor listener;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::shared_ptr<core::Process> start(const std::vector<std::string>& words) {
    core::ProcessOptions options;
    options.program = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    if (!started.process) throw std::runtime_error(started.error.text);
    return started.process;
}

std::string outputOf(core::Process& process) {
    std::string all;
    char buffer[4096];
    for (std::size_t got; (got = core::readOutput(process, buffer, sizeof buffer)) > 0;) all.append(buffer, got);
    return all;
}

// What a client started with `words` made of it: the connection this process
// accepted from it, handed to `check` with the client's process id.
struct peerRun {
    std::string output;  // the client's, for messages
    bool connected = false;
};

peerRun withPeer(scratch& s, const std::vector<std::string>& words,
                 const std::function<void(int connection, pid_t pid, core::Process& client)>& check) {
    auto client = start(words);
    peerRun run;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watch{s.listener.fd, POLLIN, 0};
        if (::poll(&watch, 1, 50) > 0) {
            descriptor connection(::accept4(s.listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.fd < 0) continue;
            run.connected = true;
            check(connection.fd, static_cast<pid_t>(core::processId(*client)), *client);
            break;  // closing the connection ends the client
        }
        if (core::waitProcess(*client, 0ms).done) break;
    }
    run.output = outputOf(*client);
    core::waitProcess(*client);
    return run;
}

service::peerVerdict judge(scratch& s, const std::vector<std::string>& words, std::string* clientOutput = nullptr) {
    service::peerVerdict v;
    peerRun run = withPeer(s, words, [&](int connection, pid_t, core::Process&) {
        v = service::judgePeer(connection, s.vesk.string());
    });
    if (clientOutput) *clientOutput = run.output;
    EXPECT_TRUE(run.connected) << "the client never connected; it wrote: " << run.output;
    return v;
}

TEST(TrustPosix, AdmitsRootAndTheClientsOwnFileFromANamespaceNoUserShaped) {
    scratch s;
    const fs::path root = s.folder.root;
    fs::path other = s.copyClient(root / "another");
    const std::string noNamespaces = userNamespacesRefused();
    const bool namespaces = noNamespaces.empty();
    const std::string sh = systemProgram("sh"), unshare = systemProgram("unshare"), mount = systemProgram("mount");
    // The same file under another name is the client: it cannot differ from it.
    fs::path linked = root / "linked";
    fs::create_hard_link(s.vesk, linked);
    // A user's own user and mount namespaces, held by a process of theirs, for a
    // client that root puts in that mount namespace alone.
    std::shared_ptr<core::Process> holder;
    std::string userMounts = "/nonexistent";
    if (namespaces && runningAsRoot()) {
        holder = start(asOrdinaryUser() + std::vector<std::string>{unshare, "-Urm", systemProgram("sleep"), "120"});
        userMounts = "/proc/" + std::to_string(core::processId(*holder)) + "/ns/mnt";
        struct stat own = {}, theirs = {};
        ASSERT_EQ(::stat("/proc/self/ns/mnt", &own), 0);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((::stat(userMounts.c_str(), &theirs) != 0 || theirs.st_ino == own.st_ino) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(theirs.st_ino, own.st_ino) << "unshare -Urm made no mount namespace";
        // Held by a file of its own, since nsenter runs without CAP_SYS_PTRACE and may not
        // open another user's /proc/PID/ns/mnt.
        // Outside the scratch folder, which the tests open to every user by chmod.
        const fs::path held = fs::temp_directory_path() / ("vesk-user-mounts-" + std::to_string(::getpid()));
        std::ofstream(held) << "";
        ASSERT_EQ(::mount(userMounts.c_str(), held.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        userMounts = held.string();
    }
    struct unmountAtEnd {
        std::string path;
        ~unmountAtEnd() {
            if (::umount2(path.c_str(), MNT_DETACH) == 0) ::unlink(path.c_str());
        }
    } heldMounts{userMounts};

    struct row {
        std::string what;
        std::vector<std::string> words;
        bool admitted;
        peerReason reason;
        std::string image = {};   // what /proc/PID/exe must read; empty: not checked
        bool root = false;        // needs the tests to run as root
        bool namespaces = false;  // needs an ordinary user's user namespaces
    };
    const std::vector<row> rows = {
        {"an ordinary user's client", asOrdinaryUser() + s.client(s.vesk), true, peerReason::client, s.vesk.string()},
        {"a hard link to it", asOrdinaryUser() + s.client(linked), true, peerReason::client, linked.string()},
        {"root, with another program", s.client(other), true, peerReason::administrator, "", true},
        // Copies of the program are other files, whatever their names.
        {"another program", asOrdinaryUser() + s.client(other), false, peerReason::otherFile, other.string()},
        {"\"vesk\"", asOrdinaryUser() + s.client(s.copyClient(root / "vesk")), false, peerReason::otherFile},
        {"\"Vesk.exe\"", asOrdinaryUser() + s.client(s.copyClient(root / "Vesk.exe")), false, peerReason::otherFile},
        {"Vesk a folder too deep", asOrdinaryUser() + s.client(s.copyClient(root / "other" / "Vesk")), false,
         peerReason::otherFile},
        {"Vesk in the service folder", asOrdinaryUser() + s.client(s.copyClient(s.folder.home / "Vesk")), false,
         peerReason::otherFile},
        // The review's ways in: another program bind-mounted over the client's path in
        // a mount namespace of the user's own (its path reads as the client's), ...
        {"another program mounted over the client's path in a user's namespace",
         asOrdinaryUser() +
             std::vector<std::string>{unshare, "-Urm", sh, "-c", R"("$0" --bind "$1" "$2" && shift && exec "$@")",
                                      mount, other.string()} +
             s.client(s.vesk),
         false, peerReason::otherUserNamespace, s.vesk.string(), false, true},
        // ... and, from a user namespace alone (still in the system's mount namespace),
        // /proc/self/exe pointed at the client's very file with PR_SET_MM_MAP: the file
        // test alone would pass it.
        {"another program that points its executable at the client's file from a user namespace",
         asOrdinaryUser() +
             std::vector<std::string>{VESK_FORGED_CLIENT, "--as", s.vesk.string(), "--endpoint", s.socket},
         false, peerReason::otherUserNamespace, s.vesk.string(), false, true},
        // The client itself in a user namespace of the user's own: there its executable
        // and its mounts may be anything.
        {"the client in a user's own mount namespace",
         asOrdinaryUser() + std::vector<std::string>{unshare, "-Urm"} + s.client(s.vesk), false,
         peerReason::otherUserNamespace, s.vesk.string(), false, true},
        {"the client in a user namespace, with the system's mounts",
         asOrdinaryUser() + std::vector<std::string>{unshare, "-Ur"} + s.client(s.vesk), false,
         peerReason::otherUserNamespace, s.vesk.string(), false, true},
        // A mount namespace that root made (as systemd makes one for the service) is
        // no user's doing.
        // A mount namespace a user made, entered by root alone: the process is in the
        // service's user namespace, but its mounts are the user's doing.
        {"the client in a user's mount namespace, in the service's user namespace",
         std::vector<std::string>{systemProgram("nsenter"), "--mount=" + userMounts, "--"} + asOrdinaryUser() +
             s.client(s.vesk),
         false, peerReason::otherNamespace, s.vesk.string(), true, true},
        {"the client in a mount namespace root made",
         std::vector<std::string>{unshare, "-m", "--propagation", "slave"} + asOrdinaryUser() + s.client(s.vesk), true,
         peerReason::client, s.vesk.string(), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.root && !runningAsRoot()) {
            std::cout << "skipped (needs root): " << r.what << "\n";
            continue;
        }
        if (r.namespaces && !namespaces) {
            std::cout << "skipped (user namespaces not allowed here: " << noNamespaces << "): " << r.what << "\n";
            continue;
        }
        std::string output;
        service::peerVerdict v = judge(s, r.words, &output);
        EXPECT_EQ(v.admitted, r.admitted) << nameOf(v.reason) << "; the client wrote: " << output;
        EXPECT_EQ(nameOf(v.reason), nameOf(r.reason));
        if (!r.image.empty()) {
            EXPECT_EQ(v.image, r.image);
        }
        EXPECT_GT(v.pid, 0u);
    }
    if (holder) {
        core::terminateProcess(*holder);
        core::waitProcess(*holder);
    }
}

TEST(TrustPosix, AClientWhoseFileWasReplacedIsRefusedUntilItRestarts) {
    scratch s;
    service::peerVerdict v;
    withPeer(s, asOrdinaryUser() + s.client(s.vesk), [&](int connection, pid_t, core::Process&) {
        // An upgrade: the new file is renamed over the one the client runs.
        s.copyClient(s.folder.root / "Vesk.new");
        fs::rename(s.folder.root / "Vesk.new", s.vesk);
        v = service::judgePeer(connection, s.vesk.string());
    });
    EXPECT_FALSE(v.admitted);
    EXPECT_EQ(nameOf(v.reason), nameOf(peerReason::otherFile));
    EXPECT_EQ(v.image, s.vesk.string() + " (deleted)");
    // Restarted, it runs the new file.
    EXPECT_TRUE(judge(s, asOrdinaryUser() + s.client(s.vesk)).admitted);
}

// The state letter of process `pid` in /proc/PID/stat ('Z' once it has ended and
// not been reaped); 0 when it has no entry.
char stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(TrustPosix, APeerThatHasEndedIsRefused) {
    scratch s;
    for (bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "not reaped yet");
        service::peerVerdict v;
        withPeer(s, asOrdinaryUser() + s.client(s.vesk), [&](int connection, pid_t pid, core::Process& client) {
            core::terminateProcess(client);
            if (reaped) {
                core::waitProcess(client);
            } else {
                // Its /proc entry stays while it is a zombie: the socket's pidfd of the
                // process that connected says it has ended.
                auto deadline = std::chrono::steady_clock::now() + 10s;
                while (stateOf(pid) != 'Z' && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(5ms);
                ASSERT_EQ(stateOf(pid), 'Z');
            }
            v = service::judgePeer(connection, s.vesk.string());
        });
        EXPECT_FALSE(v.admitted);
        EXPECT_EQ(nameOf(v.reason), nameOf(peerReason::gone));
    }
}

TEST(TrustPosix, ARefusedClientIsReportedWithItsProcessAndProgram) {
    scratch s;
    fs::path other = s.copyClient(s.folder.root / "other");
    std::mutex mutex;
    std::vector<events::event> seen;
    events::sink previous = events::setSink([&](const events::event& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e);
    });
    records r(false);
    service::server run{s.folder.home.string(), false, *r.core, *r.store};
    service::server debug{s.folder.home.string(), true, *r.core, *r.store};

    auto trusted = [&](const service::server& server, const fs::path& program, pid_t* pid = nullptr) {
        bool admitted = false;
        withPeer(s, asOrdinaryUser() + s.client(program), [&](int connection, pid_t peer, core::Process&) {
            admitted = service::trusted(server, connection);
            if (pid) *pid = peer;
        });
        return admitted;
    };
    pid_t refused = 0;
    EXPECT_FALSE(trusted(run, other, &refused));
    EXPECT_TRUE(trusted(run, s.vesk));
    EXPECT_TRUE(trusted(debug, other));
    events::setSink(previous);

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u) << "only the refusal is an event";
    EXPECT_EQ(seen[0].which, events::id::clientUntrusted);
    EXPECT_EQ(seen[0].level, events::severity::warning);
    EXPECT_EQ(seen[0].fields, (std::vector<std::string>{std::to_string(refused), other.string()}));
}

// The worker's deadline and turns, through the seam of the judge: a test that never
// returns is refused when its time is up, keeps only its own turn, and once every turn
// is held the next client is refused in time too, not left waiting. Root needs no turn.
TEST(TrustPosix, ATestThatDoesNotFinishInTimeIsRefusedAndHoldsOnlyItsTurn) {
    scratch s;
    const service::trustLimits limits{2, 300ms};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int blocked = 0;
    service::peerJudge stuck = [&](int connection, const std::string& clientPath) {
        std::unique_lock lock(mutex);
        ++blocked;
        released.wait(lock, [&] { return release; });
        return service::judgePeer(connection, clientPath);
    };
    const int before = service::trustWorkersRunning();
    withPeer(s, asOrdinaryUser() + s.client(s.vesk), [&](int connection, pid_t pid, core::Process&) {
        for (int turn = 0; turn < limits.atOnce; ++turn) {
            SCOPED_TRACE("stuck test " + std::to_string(turn));
            auto began = std::chrono::steady_clock::now();
            service::peerVerdict v = service::judgePeerInTime(connection, s.vesk.string(), limits, stuck);
            EXPECT_FALSE(v.admitted);
            EXPECT_EQ(nameOf(v.reason), nameOf(peerReason::notInTime));
            EXPECT_EQ(v.pid, static_cast<std::uint32_t>(pid));
            EXPECT_GE(std::chrono::steady_clock::now() - began, limits.deadline);
        }
        EXPECT_EQ(service::trustWorkersRunning(), before + limits.atOnce);
        // Every turn is held: the real test is not even started, and the client is
        // refused within the deadline.
        auto began = std::chrono::steady_clock::now();
        service::peerVerdict v = service::judgePeerInTime(connection, s.vesk.string(), limits);
        EXPECT_EQ(nameOf(v.reason), nameOf(peerReason::notInTime));
        EXPECT_LT(std::chrono::steady_clock::now() - began, limits.deadline + 2s);
        EXPECT_EQ(service::trustWorkersRunning(), before + limits.atOnce) << "no worker beyond the turns";
        // Root is an administrator without a worker (a socket pair's peer is this process).
        if (runningAsRoot()) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            descriptor a(pair[0]), b(pair[1]);
            service::peerVerdict root = service::judgePeerInTime(a.fd, s.vesk.string(), limits, stuck);
            EXPECT_TRUE(root.admitted);
            EXPECT_EQ(nameOf(root.reason), nameOf(peerReason::administrator));
        }
        // Once the stuck tests return, their turns come back and the client is judged.
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(blocked, limits.atOnce);
            release = true;
        }
        released.notify_all();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (service::trustWorkersRunning() > before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(service::trustWorkersRunning(), before);
        v = service::judgePeerInTime(connection, s.vesk.string(), limits);
        EXPECT_TRUE(v.admitted) << nameOf(v.reason);
        EXPECT_EQ(nameOf(v.reason), nameOf(peerReason::client));
    });
}

// Whether thread `tid` belongs to process `pid`.
bool threadOf(pid_t pid, pid_t tid) {
    struct stat st = {};
    return ::stat(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// The review's stall: clients run from a FUSE file whose file system stops answering
// GETATTR, connecting to `vesk-service run` once it has stopped. They are refused at
// once (their file is not the client's), no thread of the service waits on that file
// system, a new client is served, and a session that was open already starts the
// core. A stat of the file, as the trust test once made, stays unanswered meanwhile.
TEST(TrustPosix, AClientOnAFileSystemThatNeverAnswersHoldsUpNothing) {
    ASSERT_TRUE(runningAsRoot()) << "the test mounts a FUSE file system and runs the service as root: run it as root";
    serviceFolder folder;
    const fs::path vesk = folder.root / "Vesk";
    fs::copy_file(VESK_SOCKET_CLIENT, vesk);
    openToEveryone(folder.root);
    std::unique_ptr<stalledFuse> stalling;
    try {
        stalling = std::make_unique<stalledFuse>(folder.root / "fuse", "Vesk", VESK_SOCKET_CLIENT);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const std::string endpoint = endpointOf(folder.home);
    // A root service starts its children as their accounts: they exist for this service.
    std::vector<std::string> words = withAccounts(folder.root / "account", serviceAccounts(), true).wrapper;
    words.push_back(folder.program);
    words.emplace_back("run");
    spawned service(words, folder.root / "service.log");
    client::connection open = connectTo(endpoint, service);
    ASSERT_EQ(ask(open, R"({"op":"hello"})"), helloReply());

    // Clients started from the FUSE file while it still answers; they connect once
    // it has stopped.
    const fs::path go = folder.root / "go";
    std::vector<std::shared_ptr<core::Process>> stalledClients;
    const std::vector<std::string> waitingClient{
        stalling->file.string(), "--wait-for", go.string(), "--endpoint", endpoint, "hello"};
    for (int i = 0; i < 8; ++i) stalledClients.push_back(start(asOrdinaryUser() + waitingClient));
    // Each has run its file (a zombie's or a starting one's exe link is not its file).
    for (auto& c : stalledClients) {
        const std::string exe = "/proc/" + std::to_string(core::processId(*c)) + "/exe";
        auto deadline = std::chrono::steady_clock::now() + 20s;
        std::error_code ignored;
        while (fs::read_symlink(exe, ignored) != stalling->file && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(fs::read_symlink(exe, ignored), stalling->file);
    }
    stalling->stall();
    // What the test once did: a stat of the file now waits for an answer that never comes.
    std::atomic<pid_t> statThread{0};
    std::thread looker([&statThread, path = stalling->file.string()] {
        statThread = static_cast<pid_t>(::syscall(SYS_gettid));
        struct stat st = {};
        (void)::stat(path.c_str(), &st);
    });
    auto waitForTid = std::chrono::steady_clock::now() + 10s;
    while (statThread == 0 && std::chrono::steady_clock::now() < waitForTid) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(stalling->waitUnanswered(statThread, 20s)) << "the file system does not stall a stat";

    std::ofstream(go) << "";
    for (auto& c : stalledClients) {
        std::string output = outputOf(*c);
        EXPECT_EQ(output, untrustedReply + "\n");
        EXPECT_EQ(core::waitProcess(*c, 30s).done, true);
    }
    // A new client is served, and the open session starts the core and stops it.
    auto real = start(asOrdinaryUser() + std::vector<std::string>{vesk.string(), "--endpoint", endpoint, "hello"});
    EXPECT_EQ(outputOf(*real), helloReply() + "\n");
    core::waitProcess(*real);
    EXPECT_EQ(ask(open, R"({"op":"connect","source":)" + std::string(oneNode) + "}"), R"({"ok":true})");
    EXPECT_EQ(ask(open, R"({"op":"disconnect"})"), R"({"ok":true})");

    for (pid_t tid : stalling->unanswered())
        EXPECT_FALSE(threadOf(service.pid, tid)) << "a thread of the service waits on the stalled file system";
    // Ending the file system fails the stat that waits on it.
    stalling.reset();
    looker.join();
    EXPECT_EQ(service.stop(), 0) << service.output();
    EXPECT_NE(service.output().find("A client was turned away as untrusted"), std::string::npos) << service.output();
}

}  // namespace
}  // namespace vesk::servicetest
