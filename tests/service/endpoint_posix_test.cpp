// The Unix socket endpoint: one copy per service folder, a lock no other user can
// hold, a debug copy's socket, leftovers of a killed copy, folders too deep for a
// socket address.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "descriptor_posix.h"
#include "running.h"
#include "spawned_posix.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;

const std::string hello = helloReply();

// Both copies run from one folder and so compete for the same socket path. The hello answered
// before the second starts settles which of them owns it.
TEST(Endpoint, ASecondCopyFailsAtOnceAndTheFirstKeepsServing) {
    serviceFolder folder;
    runningService first(folder);
    client::connection c = first.connect();
    ASSERT_EQ(ask(c, R"({"op":"hello"})"), hello);

    runningService second(folder);
    core::WaitResult end = core::waitProcess(*second.process, 10s);
    ASSERT_TRUE(end.done) << "the second copy must not wait";
    EXPECT_EQ(end.code, 1u);
    EXPECT_EQ(second.output(), "another vesk-service is already serving " + folder.home.string() + "\n");

    EXPECT_EQ(ask(c, R"({"op":"hello"})"), hello) << "the connection of the first copy";
    // A new connection has to go through the socket file, so it would fail if the second copy had
    // removed or replaced it; the connection already open would not show that.
    client::connection again = first.connect();
    EXPECT_EQ(ask(again, R"({"op":"hello"})"), hello) << "and its socket";
}

TEST(Endpoint, AKilledCopysSocketIsReplaced) {
    serviceFolder folder;
    {
        runningService killed(folder);
        // Connecting first shows that the socket is there before the kill. SIGKILL cannot be
        // caught, so the process gets no chance to remove the file.
        killed.connect();
        ::kill(static_cast<pid_t>(core::processId(*killed.process)), SIGKILL);
        // The next copy must not start while the killed one could still count as serving.
        core::waitProcess(*killed.process);
    }
    // Without a leftover file the rest would pass without testing any replacement.
    ASSERT_TRUE(std::filesystem::exists(folder.home / "vesk.sock")) << "left behind";
    runningService next(folder);
    client::connection c = next.connect();
    EXPECT_EQ(ask(c, R"({"op":"hello"})"), hello);
    EXPECT_EQ(next.interrupt().code, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.home / "vesk.sock")) << "removed at a clean end";
}

TEST(Endpoint, SomethingElseUnderTheSocketsNameIsLeftAlone) {
    serviceFolder folder;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the service starts.
    std::ofstream(folder.home / "vesk.sock") << "not a socket";
    runningService service(folder);
    core::WaitResult end = core::waitProcess(*service.process, 10s);
    ASSERT_TRUE(end.done);
    EXPECT_EQ(end.code, 1u);
    EXPECT_EQ(service.output(), (folder.home / "vesk.sock").string() + " exists and is not a socket; remove it\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.home / "vesk.sock"));
}

TEST(Endpoint, AFolderTooDeepForASocketAddressIsNamedInTheError) {
    serviceFolder base;
    // Each name is within the usual 255-byte limit, but together with the separators and
    // "/vesk.sock" they add 132 bytes to the root, past 107 wherever the root lies.
    std::filesystem::path deep = base.root / std::string(60, 'd') / std::string(60, 'e');
    std::filesystem::create_directories(deep);
    std::filesystem::path program = deep / "vesk-service";
    // The program takes its folder from where it lies, so the copy looks for its socket in the
    // deep folder.
    std::filesystem::copy_file(base.program, program);
    core::ProcessOptions options;
    options.program = program.string();
    options.arguments = {"debug"};
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    ASSERT_TRUE(started.process) << started.error.text;
    core::WaitResult end = core::waitProcess(*started.process, 10s);
    ASSERT_TRUE(end.done);
    EXPECT_EQ(end.code, 1u);
    std::string output;
    char buffer[4096];
    // One read may return only part of the text; 0 ends the loop.
    for (std::size_t got; (got = core::readOutput(*started.process, buffer, sizeof buffer)) > 0;)
        output.append(buffer, got);
    std::string path = (deep / "vesk.sock").string();
    EXPECT_EQ(output,
              "the socket path " + path + " is " + std::to_string(path.size()) +
                  " bytes long; a Unix socket's path may be at most 107: install the service in a shorter folder\n");
}

// Whether a process of user `uid` may connect to the socket at `path`; forked, so the
// tests' own ids never change.
bool connectsAs(std::uint32_t uid, const std::filesystem::path& path) {
    pid_t child = ::fork();
    if (child == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child could not change users";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Endpoint, ADebugCopysSocketIsItsUsersAlone) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to try another user";
    serviceFolder folder;
    runningService service(folder);
    service.connect();
    struct stat st = {};
    ASSERT_EQ(::stat((folder.home / "vesk.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(connectsAs(nobody, folder.home / "vesk.sock")) << "another user reached a root debug copy";
    EXPECT_TRUE(connectsAs(0, folder.home / "vesk.sock"));
}

TEST(Endpoint, NoOtherUserCanHoldTheLock) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to be another user's service";
    serviceFolder folder;
    // The lock file of older copies, open to every user, held by one of them.
    const std::filesystem::path old = folder.home / "vesk.lock";
    std::ofstream(old).close();  // made, empty
    std::filesystem::permissions(old, std::filesystem::perms(0644));
    openToEveryone(folder.home);
    std::vector<std::string> holder = asOrdinaryUser();
    holder.insert(holder.end(), {systemProgram("flock"), "--shared", old.string(), systemProgram("sleep"), "600"});
    spawned held(holder, folder.root / "holder.log");
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            vesk::descriptor probe(::open(old.c_str(), O_RDONLY | O_CLOEXEC));
            return probe.fd >= 0 && ::flock(probe.fd, LOCK_EX | LOCK_NB) != 0;
        },
        10s))
        << held.output();

    runningService service(folder);
    client::connection c = service.connect();
    EXPECT_EQ(ask(c, R"({"op":"hello"})"), hello) << service.output();
    EXPECT_FALSE(std::filesystem::exists(old)) << "the old lock file goes";
    // Its lock now: in a folder of root's alone, which no other user may enter.
    struct stat st = {};
    ASSERT_EQ(::lstat((folder.home / "lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    std::vector<std::string> again = asOrdinaryUser();
    again.insert(again.end(), {systemProgram("flock"), "--shared", "--nonblock",
                               (folder.home / "lock" / "vesk.lock").string(), systemProgram("true")});
    spawned refused(again, folder.root / "refused.log");
    EXPECT_NE(refused.stop(), 0) << "another user opened the lock";
    EXPECT_EQ(service.interrupt().code, 0u);
}

TEST(Endpoint, ALockFolderOpenToOthersIsRefused) {
    serviceFolder folder;
    std::filesystem::create_directory(folder.home / "lock");
    std::filesystem::permissions(folder.home / "lock", std::filesystem::perms(0755));
    runningService service(folder);
    core::WaitResult end = core::waitProcess(*service.process, 10s);
    ASSERT_TRUE(end.done);
    EXPECT_EQ(end.code, 1u);
    EXPECT_EQ(service.output(),
              (folder.home / "lock").string() +
                  " is not this service's own folder (another user's, or open to others); remove it\n");
}

}  // namespace
}  // namespace vesk::servicetest
