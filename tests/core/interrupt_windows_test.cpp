// The console Ctrl+C through its helper: what an interrupt reports, that it is
// bounded, and that the stopping process keeps its own console and its own Ctrl+C.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>

#include "core/console_windows.h"
#include "core/probe.h"
#include "support.h"
#include "system_windows.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The stand-in run as the core is run, with a console of its own unless `detached`.
std::shared_ptr<core::Process> standIn(const ServiceFolder& folder, int port, bool detached = false) {
    core::ProcessOptions options;
    options.program = folder.binary;
    options.arguments.assign(std::begin(core::runArguments), std::end(core::runArguments));
    options.input = configFor(port, "secret");
    options.output = core::Output::pipe;
    options.creationFlags = detached ? DETACHED_PROCESS : core::newConsole;
    options.hiddenWindow = true;
    core::Started started = core::startProcess(options);
    EXPECT_TRUE(started.process) << started.error.text;
    return started.process;
}

std::string outputOf(core::Process& process) {
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = core::readOutput(process, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    return out;
}

// The helper processes of this program that are still running.
int runningHelpers() {
    wchar_t path[MAX_PATH];
    DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring own(path, size);
    std::string name = vesk::narrow(own.substr(own.find_last_of(L"\\/") + 1));
    int count = 0;
    for (const std::string& child : livingChildren()) count += child == name ? 1 : 0;
    return count;
}

TEST(Interrupt, SaysWhetherTheCtrlCWentOut) {
    ServiceFolder folder;
    struct Case {
        const char* name;
        bool detached;     // started without a console
        bool awaitAnswer;  // interrupted once its handler is in place
        bool endedFirst;   // interrupted after it has ended
        core::interruptResult result;
    } cases[] = {
        {"a core that handles Ctrl+C", false, true, false, core::interruptResult::sent},
        {"a core right after its start, before its console is up", false, false, false, core::interruptResult::sent},
        {"a process without a console", true, true, false, core::interruptResult::notAttached},
        {"a process that has ended", false, true, true, core::interruptResult::notAttached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = freePort();
        std::shared_ptr<core::Process> child = standIn(folder, port, c.detached);
        ASSERT_TRUE(child);
        ASSERT_TRUE(holds(livingChildren(), std::string(core::coreFileName))) << "children can be seen";
        if (c.awaitAnswer) {
            ASSERT_TRUE(waitUntil([&] { return core::probe(port, "secret", 1s) == 200; }, 30s));
        }
        if (c.endedFirst) {
            core::terminateProcess(*child);
            core::waitProcess(*child);  // the handle stays open: the id is not reused
        }
        EXPECT_EQ(core::interrupt(core::processId(*child)), c.result);
        if (c.result == core::interruptResult::sent) {
            core::WaitResult end = core::waitProcess(*child, 10s);
            EXPECT_TRUE(end.done) << "the Ctrl+C ends it";
            if (c.awaitAnswer) {
                EXPECT_EQ(end.code, 0u);
                EXPECT_NE(outputOf(*child).find("stand-in: interrupted"), std::string::npos);
            }
        } else {
            core::terminateProcess(*child);
            core::waitProcess(*child);
        }
    }
    EXPECT_TRUE(waitUntil([] { return runningHelpers() == 0; }, 10s));
}

TEST(Interrupt, AHelperOverItsLimitIsTerminatedAndTheCallReturns) {
    ServiceFolder folder;
    int port = freePort();
    std::shared_ptr<core::Process> child = standIn(folder, port);
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitUntil([&] { return core::probe(port, "secret", 1s) == 200; }, 30s));
    // No limit at all: the helper cannot have ended when the wait gives up.
    auto begin = clock::now();
    EXPECT_EQ(core::interrupt(core::processId(*child), 0ms), core::interruptResult::timedOut);
    EXPECT_LT(clock::now() - begin, 5s);
    EXPECT_TRUE(waitUntil([] { return runningHelpers() == 0; }, 10s)) << "the helper was left running";
    core::terminateProcess(*child);
    core::waitProcess(*child);
}

std::atomic<int> ctrlCs{0};
BOOL WINAPI countCtrlC(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    ++ctrlCs;
    return TRUE;
}

TEST(Interrupt, TheStoppingProcessKeepsItsConsoleAndItsCtrlC) {
    // A console of this process's own, as the service has in debug mode.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    struct freeMade {
        ~freeMade() { FreeConsole(); }
    } release;
    DWORD attached[4];
    ASSERT_GT(GetConsoleProcessList(attached, 4), 0u);
    ASSERT_TRUE(SetConsoleCtrlHandler(countCtrlC, TRUE));

    ServiceFolder folder;
    auto record = core::newCore(folder.binary);
    for (int run = 0; run < 2; ++run) {
        int port = freePort();
        ASSERT_FALSE(record->start(1, configFor(port, "secret"), port, "secret"));
        ASSERT_TRUE(waitUntil([&] { return core::probe(port, "secret", 1s) == 200; }, 30s));
        record->stop(1, core::stoppedReason);
        Status s = statusOf(*record, 1);
        EXPECT_EQ(s.end, "stopped");
        EXPECT_TRUE(holds(s.logs, "stand-in: interrupted")) << s.json;
    }

    DWORD count = GetConsoleProcessList(attached, 4);
    EXPECT_EQ(count, 1u) << "still on its own console, alone";
    EXPECT_EQ(attached[0], GetCurrentProcessId());
    // A Ctrl+C on its own console still reaches its handler.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_TRUE(waitUntil([] { return ctrlCs.load() > 0; }, 10s)) << "this process ignores Ctrl+C";
    SetConsoleCtrlHandler(countCtrlC, FALSE);
}

}  // namespace
}  // namespace vesk::coretest
