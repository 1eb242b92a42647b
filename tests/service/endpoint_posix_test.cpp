// The Unix socket endpoint: one copy per service folder, leftovers of a killed copy,
// folders too deep for a socket address.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "running.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;

const std::string hello = helloReply();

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
    client::connection again = first.connect();
    EXPECT_EQ(ask(again, R"({"op":"hello"})"), hello) << "and its socket";
}

TEST(Endpoint, AKilledCopysSocketIsReplaced) {
    serviceFolder folder;
    {
        runningService killed(folder);
        killed.connect();
        ::kill(static_cast<pid_t>(core::processId(*killed.process)), SIGKILL);
        core::waitProcess(*killed.process);
    }
    ASSERT_TRUE(std::filesystem::exists(folder.home / "vesk.sock")) << "left behind";
    runningService next(folder);
    client::connection c = next.connect();
    EXPECT_EQ(ask(c, R"({"op":"hello"})"), hello);
    EXPECT_EQ(next.interrupt().code, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.home / "vesk.sock")) << "removed at a clean end";
}

TEST(Endpoint, SomethingElseUnderTheSocketsNameIsLeftAlone) {
    serviceFolder folder;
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
    std::filesystem::path deep = base.root / std::string(60, 'd') / std::string(60, 'e');
    std::filesystem::create_directories(deep);
    std::filesystem::path program = deep / "vesk-service";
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
    for (std::size_t got; (got = core::readOutput(*started.process, buffer, sizeof buffer)) > 0;)
        output.append(buffer, got);
    std::string path = (deep / "vesk.sock").string();
    EXPECT_EQ(output,
              "the socket path " + path + " is " + std::to_string(path.size()) +
                  " bytes long; a Unix socket's path may be at most 107: install the service in a shorter folder\n");
}

}  // namespace
}  // namespace vesk::servicetest
