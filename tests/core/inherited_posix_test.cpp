// What a core must not inherit from the service on POSIX.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;

// The counterpart of an ignored Ctrl+C on Windows: a service that ignores SIGINT
// must still be able to stop its core with SIGINT.
TEST(Inherited, IgnoredInterruptOfTheServiceIsNotPassedOn) {
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
    ServiceFolder folder;
    auto record = core::newCore(folder.binary);
    int port = freePort();
    ASSERT_FALSE(record->start(1, configFor(port, "s"), port, "s"));
    ASSERT_TRUE(waitUntil([&] { return statusOf(*record, 1).state == "running"; }, 30s));
    auto begin = std::chrono::steady_clock::now();
    record->stop(1, core::stoppedReason);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    EXPECT_TRUE(holds(statusOf(*record, 1).logs, "stand-in: interrupted"));
    ::sigaction(SIGINT, &before, nullptr);
}

// The service ignores SIGPIPE for itself; its children start with it at its default,
// as every program expects (a core writing to a closed pipe ends).
TEST(Inherited, IgnoredBrokenPipeOfTheServiceIsNotPassedOn) {
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    core::ProcessOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "grep SigIgn /proc/self/status"};
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    ::sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(started.process) << started.error.text;
    std::string shown;
    char buffer[256];
    for (std::size_t got; (got = core::readOutput(*started.process, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, got);
    core::waitProcess(*started.process);
    std::size_t at = shown.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << shown;
    unsigned long long ignored = std::stoull(shown.substr(at + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << shown;
}

// The parent-death signal follows the thread that created the child; a run started
// from a session's thread must outlive that thread.
TEST(Inherited, ARunOutlivesTheThreadThatStartedIt) {
    ServiceFolder folder;
    auto record = core::newCore(folder.binary);
    int port = freePort();
    Error e;
    std::thread session([&] { e = record->start(1, configFor(port, "s"), port, "s"); });
    session.join();
    ASSERT_FALSE(e) << e.text;
    ASSERT_TRUE(waitUntil([&] { return statusOf(*record, 1).state == "running"; }, 30s));
    EXPECT_FALSE(waitUntil([&] { return statusOf(*record, 1).state != "running"; }, 500ms))
        << statusOf(*record, 1).json;
}

}  // namespace
}  // namespace vesk::coretest
