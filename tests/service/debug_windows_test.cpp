// The service program in debug mode on the real pipe name: the pipe as its clients
// see it, many idle clients at once, the console interrupts, and a pipe name that
// another program holds.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "core/core.h"
#include "core/probe.h"
#include "helpers_windows.h"
#include "json/read.h"
#include "running.h"
#include "service/server.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The console event `event` to every process on the console of process `pid`; this
// process takes part and ignores it.
BOOL WINAPI ignoreEvent(DWORD) { return TRUE; }
bool consoleEvent(DWORD pid, DWORD event) {
    static const bool ignoring = SetConsoleCtrlHandler(ignoreEvent, TRUE);
    FreeConsole();
    if (!ignoring || !AttachConsole(pid)) return false;
    bool sent = GenerateConsoleCtrlEvent(event, 0);
    FreeConsole();
    return sent;
}

// The port and secret of the run that `c` started, once it is running.
bool runningCore(client::connection& c, std::int64_t& port, std::string& secret) {
    return coretest::waitUntil(
        [&] {
            // The reply borrows from its line.
            std::string line = ask(c, R"({"op":"status"})");
            json::Arena arena;
            json::Value reply;
            if (json::read(line, arena, reply)) return false;
            if (json::stringAt(reply, "state") != "running") return false;
            port = std::stoll(std::string(json::find(reply, "port")->text()));
            secret = std::string(json::stringAt(reply, "secret"));
            return true;
        },
        30s);
}

std::string connectRequest() { return R"({"op":"connect","source":)" + std::string(oneNode) + "}"; }

TEST(DebugMode, ThePipeCarriesTheServicesAccessListAndSizes) {
    serviceFolder folder;
    runningService service(folder);
    client::connection c = service.connect();
    HANDLE pipe = reinterpret_cast<HANDLE>(c.handle);

    bool protectedList = false;
    std::vector<accessEntry> entries = entriesOfObject(pipe, protectedList);
    EXPECT_EQ(entries, contractEntries());
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_TRUE(protectedList) << "nothing inherited from the parent";

    DWORD flags = 0, out = 0, in = 0, most = 0;
    ASSERT_TRUE(GetNamedPipeInfo(pipe, &flags, &out, &in, &most));
    EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u) << "a byte stream";
    EXPECT_EQ(out, 65536u);
    EXPECT_EQ(in, 65536u);
}

TEST(DebugMode, ServesAClientAfter255IdleClientsHaveLeft) {
    serviceFolder folder;
    runningService service(folder);
    {
        // One user's idle clients: sessions up to that user's cap, the rest turned away.
        std::vector<client::connection> idle;
        for (int i = 0; i < 255; ++i) idle.push_back(openPatiently(service.endpoint));
        client::connection last = service.connect();
        EXPECT_NE(ask(last, R"({"op":"hello"})"), helloReply()) << "a session past the cap";
    }
    // Their sessions end as the service sees them gone.
    client::connection c;
    EXPECT_TRUE(coretest::waitUntil(
        [&] {
            c = service.connect();
            return ask(c, R"({"op":"hello"})") == helloReply();
        },
        30s));
    EXPECT_EQ(ask(c, R"({"op":"status"})"), R"({"end":"","ok":true,"state":"stopped"})");
    EXPECT_FALSE(core::waitProcess(*service.process, 0ms).done);
}

TEST(DebugMode, CtrlCStillEndsItAfterItHasStoppedACore) {
    // Stopping a core leaves the service on its own console and taking Ctrl+C.
    serviceFolder folder;
    runningService service(folder);
    client::connection c = service.connect();
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(ask(c, connectRequest()), R"({"ok":true})");
        std::int64_t port = 0;
        std::string secret;
        ASSERT_TRUE(runningCore(c, port, secret)) << ask(c, R"({"op":"status"})");
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(ask(c, R"({"op":"disconnect"})"), R"({"ok":true})");
        EXPECT_LT(std::chrono::steady_clock::now() - begin, core::stopGrace) << "the core missed its Ctrl+C";
    }
    ASSERT_TRUE(consoleEvent(core::processId(*service.process), CTRL_C_EVENT)) << "the service left its console";
    core::WaitResult end = core::waitProcess(*service.process, 30s);
    ASSERT_TRUE(end.done) << "the Ctrl+C ends debug mode";
    EXPECT_EQ(end.code, 0u) << service.output();
}

// The console event `event` in the service's console while a core runs.
void interruptStopsTheCoreAndEndsWithZero(DWORD event) {
    serviceFolder folder;
    runningService service(folder);
    client::connection c = service.connect();
    ASSERT_EQ(ask(c, connectRequest()), R"({"ok":true})");
    std::int64_t port = 0;
    std::string secret;
    ASSERT_TRUE(runningCore(c, port, secret)) << ask(c, R"({"op":"status"})");
    ASSERT_EQ(core::probe(port, secret, 2s), 200);

    ASSERT_TRUE(consoleEvent(core::processId(*service.process), event));
    core::WaitResult end = core::waitProcess(*service.process, 30s);
    ASSERT_TRUE(end.done) << "the interrupt ends debug mode";
    EXPECT_TRUE(end.hasCode);
    EXPECT_EQ(end.code, 0u) << service.output();
    EXPECT_EQ(core::probe(port, secret, 1s), 0) << "the core went first";
    EXPECT_EQ(service.output(), "");
}

TEST(DebugMode, CtrlCStopsTheCoreAndEndsWithZero) { interruptStopsTheCoreAndEndsWithZero(CTRL_C_EVENT); }

TEST(DebugMode, CtrlBreakStopsTheCoreAndEndsWithZero) {
    if (underWine()) GTEST_SKIP() << "Wine's GenerateConsoleCtrlEvent sends Ctrl+C only";
    interruptStopsTheCoreAndEndsWithZero(CTRL_BREAK_EVENT);
}

TEST(DebugMode, APipeNameThatAnotherProgramHoldsEndsItWithTheErrorAndCode1) {
    heldPipe held(service::pipeName);
    serviceFolder folder;
    runningService service(folder);
    core::WaitResult end = core::waitProcess(*service.process, 30s);
    ASSERT_TRUE(end.done);
    EXPECT_EQ(end.code, 1u);
    EXPECT_NE(service.output().find("open \\\\.\\pipe\\Vesk: "), std::string::npos) << service.output();
}

}  // namespace
}  // namespace vesk::servicetest
