// A core does not outlive the process that supervises it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "core/probe.h"
#include "parent_death.h"

namespace vesk::coretest {
namespace {

TEST(ParentDeath, CoreIsKilledWithItsSupervisor) {
    // Orphans of this test come back to it, so the core's end can be waited for here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ServiceFolder folder;
    Supervised s = superviseCore(folder, "s3cret");
    ASSERT_NE(s.pid, 0u) << s.said;
    ASSERT_EQ(core::probe(s.port, "s3cret", std::chrono::seconds(1)), 200);

    core::terminateProcess(*s.supervisor);
    core::WaitResult ended = core::waitProcess(*s.supervisor);
    EXPECT_EQ(ended.signal, SIGKILL);

    siginfo_t info{};
    bool reaped = waitUntil(
        [&] {
            info = {};
            return ::waitid(P_PID, s.pid, &info, WEXITED | WNOHANG) == 0 && info.si_pid == static_cast<pid_t>(s.pid);
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(reaped) << "the core outlived its supervisor";
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
    EXPECT_EQ(core::probe(s.port, "s3cret", std::chrono::seconds(1)), 0);
}

}  // namespace
}  // namespace vesk::coretest
