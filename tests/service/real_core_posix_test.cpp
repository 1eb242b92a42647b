// The service with the real core, in debug and in run mode, end to end over its
// socket: connect plans a TUN inbound with automatic and strict routes, so the service
// runs in a network namespace of the test's own, joined by a veth pair to a second one
// that gives it a default route; nothing reaches the machine's own network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "core/probe.h"
#include "loopback.h"
#include "running.h"
#include "spawned_posix.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Generous: under the sanitizers a process takes its time to start.
constexpr auto comesUp = 30s;
// A stop by the interrupt ends far sooner than the 8-second grace.
constexpr auto quickStop = 4s;

// Runs a system program to its end (at most 20 s); its output, and whether it ended with 0.
bool run(const std::vector<std::string>& words, std::string* output = nullptr) {
    core::ProcessOptions options;
    options.program = systemProgram(words.front());
    options.arguments.assign(words.begin() + 1, words.end());
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    if (!started.process) return false;
    std::string all;
    char buffer[4096];
    for (std::size_t got; (got = core::readOutput(*started.process, buffer, sizeof buffer)) > 0;)
        all.append(buffer, got);
    core::WaitResult end = core::waitProcess(*started.process, 20s);
    if (!end.done) {
        core::terminateProcess(*started.process);
        core::waitProcess(*started.process);
    }
    if (output != nullptr) *output = all;
    return end.done && end.hasCode && end.code == 0;
}

constexpr std::string_view prefix = "vesk-life-";

// Removes the namespaces of earlier runs whose test process has gone (a run that was
// killed before its own cleanup).
void removeLeftovers() {
    std::string list;
    run({"ip", "netns", "list"}, &list);
    for (std::size_t at = list.find(prefix); at != std::string::npos; at = list.find(prefix, at + 1)) {
        std::size_t end = list.find_first_of(" \n", at);
        std::string name = list.substr(at, end - at);
        pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) run({"ip", "netns", "del", name});
    }
}

// Two network namespaces of the test's own joined by a veth pair, the first with a
// default route through the second. The calling thread works in the first while this
// lives (so the test's own connections to the core's loopback ports reach it); both
// namespaces go at the end.
struct namespaces {
    namespaces() {
        removeLeftovers();
        std::string id = std::to_string(::getpid());
        inside = std::string(prefix) + id + "-in";
        outside = std::string(prefix) + id + "-out";
        std::string in = "vl" + id + "i", out = "vl" + id + "o";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", inside},
            {"ip", "netns", "add", outside},
            {"ip", "-n", inside, "link", "add", in, "type", "veth", "peer", "name", out, "netns", outside},
            {"ip", "-n", inside, "addr", "add", "10.231.0.1/30", "dev", in},
            {"ip", "-n", outside, "addr", "add", "10.231.0.2/30", "dev", out},
            {"ip", "-n", inside, "link", "set", "lo", "up"},
            {"ip", "-n", outside, "link", "set", "lo", "up"},
            {"ip", "-n", inside, "link", "set", in, "up"},
            {"ip", "-n", outside, "link", "set", out, "up"},
            {"ip", "-n", inside, "route", "add", "default", "via", "10.231.0.2"},
            // The profile's node: there, so that a dial to it is refused at once.
            {"ip", "-n", outside, "addr", "add", "192.0.2.1/32", "dev", "lo"},
        };
        for (const auto& step : steps) {
            std::string output;
            if (!run(step, &output)) {
                error = "cannot lay out the network namespaces:";
                for (const std::string& word : step) error += " " + word;
                error += ": " + output;
                return;
            }
        }
        own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + inside).c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) error = "cannot enter " + inside;
        if (target >= 0) ::close(target);
    }
    ~namespaces() {
        if (own >= 0) {
            ::setns(own, CLONE_NEWNET);
            ::close(own);
        }
        // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
        if (!inside.empty()) run({"ip", "netns", "del", inside});
        if (!outside.empty()) run({"ip", "netns", "del", outside});
    }
    namespaces(const namespaces&) = delete;
    namespaces& operator=(const namespaces&) = delete;

    // The words that run a program in the first namespace. Programs are started by
    // the process module's long-lived launcher thread, which may have been made
    // before this thread entered the namespace: so every program that must run in it
    // is put there explicitly.
    std::vector<std::string> enter() const { return {systemProgram("ip"), "netns", "exec", inside}; }

    // The same, with /dev/net/tun as Debian's udev makes it (mode 0666: any user may open
    // it, only CAP_NET_ADMIN may set it up), for a service whose core runs as the core's
    // account: a machine without udev may leave it root's alone (0600), which that
    // account cannot open. The node is Debian's in the mount namespace `ip netns exec`
    // makes for the service alone; the machine's own stays as it is.
    std::vector<std::string> enterWithDebiansTun() const {
        std::vector<std::string> words = enter();
        words.insert(words.end(),
                     {systemProgram("sh"), "-c",
                      "d=$(mktemp -d) && mknod -m 666 \"$d/tun\" c 10 200 && mount --bind \"$d/tun\" /dev/net/tun && "
                      "rm \"$d/tun\" && rmdir \"$d\" && exec \"$@\"",
                      "sh"});
        return words;
    }

    // Whether process `pid` works in the first namespace: checked before the service
    // is asked to start a core, whose routes must never reach the machine's own network.
    bool holds(pid_t pid) const {
        struct stat mine = {}, its = {};
        return ::stat(("/run/netns/" + inside).c_str(), &mine) == 0 &&
               ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &its) == 0 && mine.st_ino == its.st_ino &&
               mine.st_dev == its.st_dev;
    }

    std::string inside, outside;
    std::string error;  // why they could not be made; empty when they are there
    int own = -1;       // the thread's own namespace, to go back to
};

// Empty when the test may make TUN devices: root, and /dev/net/tun there to open.
std::string tunRefused() {
    if (::geteuid() != 0) return "this test needs root: the core's TUN inbound makes a device and routes";
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "this test needs /dev/net/tun (the core's TUN inbound), which cannot be opened here";
    ::close(fd);
    return "";
}

coretest::Status statusOf(client::connection& c) { return coretest::statusOf(ask(c, R"({"op":"status"})")); }

bool holdsPart(const std::vector<std::string>& lines, std::string_view part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// A node that names an address of the documentation range (held by the second
// namespace), so nothing is looked up; region "global" and no ad blocking, so the plan
// names no remote rule sets.
constexpr std::string_view connectRequest =
    R"({"op":"connect","region":"global","blockAds":false,"source":{"outbounds":[{"type":"vless","tag":"Tokyo",)"
    R"("server":"192.0.2.1","server_port":443,"uuid":"bf000d23-0752-40b4-affe-68f7707a9661"}]}})";

// The service with the real core in namespaces of the test's own; fails, saying why,
// where the core, root or /dev/net/tun is missing.
class RealCoreService : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = coretest::realCoreMissing();
        ASSERT_TRUE(missing.empty()) << missing;
        std::string refused = tunRefused();
        ASSERT_TRUE(refused.empty()) << refused;
        net = std::make_unique<namespaces>();
        ASSERT_TRUE(net->error.empty()) << net->error;
    }

    // Connects with the profile and waits until the core answers; checks what a
    // running core shows: its control API behind the planned secret, its TUN device
    // up, its lines in the ring.
    coretest::Status connectAndRun(client::connection& c) {
        EXPECT_EQ(ask(c, connectRequest), R"({"ok":true})");
        EXPECT_TRUE(coretest::waitUntil([&] { return statusOf(c).state == "running"; }, comesUp)) << statusOf(c).json;
        coretest::Status running = statusOf(c);
        EXPECT_EQ(core::probe(running.port, running.secret, 2s), 200);
        EXPECT_EQ(core::probe(running.port, "not the secret", 2s), 401);
        std::string bare = coretest::exchange(static_cast<int>(running.port),
                                              "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                              "\r\n\r\n", 5s);
        EXPECT_EQ(bare.rfind("HTTP/1.1 401", 0), 0u) << "no secret: " << bare;
        EXPECT_NE(tunLinks().find(",UP"), std::string::npos) << "a TUN device is up: " << tunLinks();
        // The plan logs warnings and errors only: a connection into the TUN, which the
        // core passes to the node, whose dial the second namespace refuses, gives one.
        coretest::exchange(80, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "\r\n\r\n", 5s, "198.51.100.1");
        EXPECT_TRUE(coretest::waitUntil([&] { return holdsPart(statusOf(c).logs, "192.0.2.1:443"); }, 10s))
            << "the core's line about the node reaches the ring: " << statusOf(c).json;
        return running;
    }

    // Whether the service works in the test's namespace (`ip netns exec` has entered it).
    bool inNamespace(runningService& service) {
        pid_t pid = static_cast<pid_t>(core::processId(*service.process));
        return coretest::waitUntil([&] { return net->holds(pid); }, 10s);
    }

    // The TUN devices in the service's namespace, one line each.
    std::string tunLinks() {
        std::string links;
        run({"ip", "-n", net->inside, "-o", "link", "show", "type", "tun"}, &links);
        return links;
    }

    // Checks that the run has gone with its control API and its device.
    void gone(const coretest::Status& running) {
        EXPECT_EQ(core::probe(running.port, running.secret, 1s), 0) << "its control API is gone";
        EXPECT_EQ(tunLinks(), "") << "the core took its TUN device with it";
    }

    std::unique_ptr<namespaces> net;
};

TEST_F(RealCoreService, DebugModeConnectRunsTheCoreAndDisconnectStopsItByTheInterrupt) {
    serviceFolder folder(coretest::realCore());
    runningService service(folder, "debug", net->enter());
    ASSERT_TRUE(inNamespace(service)) << service.output();
    client::connection c = service.connect();
    coretest::Status running = connectAndRun(c);
    ASSERT_FALSE(HasFailure());

    auto begin = clock::now();
    EXPECT_EQ(ask(c, R"({"op":"disconnect"})"), R"({"ok":true})");
    auto took = clock::now() - begin;
    // A forced termination would come only at the grace's end, 8 s after the interrupt.
    EXPECT_LT(took, quickStop) << "the core left on the interrupt";
    coretest::Status stopped = statusOf(c);
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_EQ(stopped.end, "stopped") << stopped.json;
    gone(running);
    std::cout << "the disconnect took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";

    core::WaitResult end = service.interrupt();
    EXPECT_TRUE(end.done && end.hasCode && end.code == 0) << service.output();
}

TEST_F(RealCoreService, RunModeSigtermStopsTheCoreByTheInterruptAndEndsWithZero) {
    serviceFolder folder(coretest::realCore());
    runningService service(folder, "run", net->enterWithDebiansTun());
    ASSERT_TRUE(inNamespace(service)) << service.output();
    // Root is an administrator of `run`, so the test itself is a trusted client.
    client::connection c = service.connect();
    coretest::Status running = connectAndRun(c);
    ASSERT_FALSE(HasFailure());

    auto begin = clock::now();
    ::kill(static_cast<pid_t>(core::processId(*service.process)), SIGTERM);
    core::WaitResult end = core::waitProcess(*service.process, 30s);
    auto took = clock::now() - begin;
    ASSERT_TRUE(end.done);
    std::string output = service.output();
    EXPECT_TRUE(end.hasCode && end.code == 0) << output;
    EXPECT_LT(took, quickStop) << "the core left on the interrupt: " << output;
    // The service's events on standard error: the core ended by the stop, not terminated.
    EXPECT_NE(output.find("ended: stopped"), std::string::npos) << output;
    EXPECT_EQ(output.find("was terminated"), std::string::npos) << output;
    gone(running);
    std::cout << "the service's stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
}

}  // namespace
}  // namespace vesk::servicetest
