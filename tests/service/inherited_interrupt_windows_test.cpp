// A service started by a parent that ignores Ctrl+C inherits that state, and so would
// every core it starts: the core's own console handler would never see the interrupt
// that asks it to stop, and every stop would end in termination after the grace.
// Service mode clears the state first (acceptConsoleInterrupts). The service manager
// decides how a service is started, so the start-up step runs here in a child of this
// test started with the state set, which then runs and stops the stand-in core (its
// handler is installed as Go's is, with SetConsoleCtrlHandler) through the supervisor.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/probe.h"
#include "events/events.h"
#include "helpers_windows.h"
#include "service/service_windows.h"
#include "support.h"
#include "system_windows.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;

constexpr char role[] = "--inherited-interrupt-role";

// The child's part: the start-up step when `clear`, then one core run and its stop.
// Exit codes: 0 stopped by its interrupt, 3 terminated after the grace, others a
// failure on the way.
int childRun(bool clear) {
    if (clear) service::acceptConsoleInterrupts();
    std::atomic<bool> terminated{false};
    events::setSink([&](const events::event& e) {
        if (e.which == events::id::coreTerminated) terminated = true;
    });
    coretest::ServiceFolder folder;
    auto record = core::newCore(folder.binary);
    const int port = coretest::freePort();
    if (record->start(1, coretest::configFor(port, "secret"), port, "secret")) return 10;
    if (!coretest::waitUntil([&] { return core::probe(port, "secret", 1s) == 200; }, 30s)) return 11;
    record->stop(1, core::stoppedReason);
    const coretest::Status status = coretest::statusOf(*record, 1);
    const bool interrupted = coretest::holds(status.logs, "stand-in: interrupted");
    std::printf("%s, %s\n", status.end.c_str(), terminated ? "terminated" : interrupted ? "interrupted" : "neither");
    std::fflush(stdout);
    if (status.end != "stopped") return 12;
    if (terminated) return 3;
    return interrupted ? 0 : 13;
}

const bool roleAnswered = [] {
    if (__argc == 3 && std::strcmp(__argv[1], role) == 0)
        ExitProcess(static_cast<UINT>(childRun(std::strcmp(__argv[2], "clear") == 0)));
    return true;
}();

std::string ownProgram() { return vesk::narrow(vesk::ownProgramPath()); }

// Runs the child with the ignore-Ctrl+C state set in this process while it starts,
// so that the child inherits it as a service would from such a parent.
ran childWithIgnoreSet(const char* mode) {
    if (!SetConsoleCtrlHandler(nullptr, TRUE)) throw std::runtime_error("cannot set the ignore state");
    struct restore {
        ~restore() { SetConsoleCtrlHandler(nullptr, FALSE); }
    } back;
    return runProgram(ownProgram(), {role, mode}, "", 90s);
}

TEST(ServiceMode, ACoreOfAServiceStartedIgnoringCtrlCStopsByItsInterrupt) {
    ran cleared = childWithIgnoreSet("clear");
    EXPECT_EQ(cleared.code, 0u) << cleared.output;
    EXPECT_NE(cleared.output.find("stopped, interrupted"), std::string::npos) << cleared.output;
    // Without the start-up step the inherited state reaches the core, which is then
    // terminated: the fault this guards against, shown where it can be.
    ran kept = childWithIgnoreSet("keep");
    EXPECT_EQ(kept.code, 3u) << kept.output;
}

}  // namespace
}  // namespace vesk::servicetest
