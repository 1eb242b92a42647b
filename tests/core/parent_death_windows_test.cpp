// A core does not outlive the process that supervises it.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/probe.h"
#include "parent_death.h"

namespace vesk::coretest {
namespace {

TEST(ParentDeath, CoreIsKilledWithItsSupervisor) {
    ServiceFolder folder;
    Supervised s = superviseCore(folder, "s3cret");
    ASSERT_NE(s.pid, 0u) << s.said;
    // Opened while the core still runs: the handle keeps naming this very process after it ends,
    // even if its pid is given to another.
    HANDLE coreProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.pid);
    ASSERT_NE(coreProcess, nullptr);
    ASSERT_EQ(core::probe(s.port, "s3cret", std::chrono::seconds(1)), 200);
    // A zero timeout only polls. WAIT_TIMEOUT shows the core alive before its supervisor is ended,
    // so the signalled handle below can't come from an earlier exit.
    EXPECT_EQ(WaitForSingleObject(coreProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    core::terminateProcess(*s.supervisor);
    EXPECT_TRUE(core::waitProcess(*s.supervisor).done);

    EXPECT_EQ(WaitForSingleObject(coreProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the core outlived its supervisor";
    CloseHandle(coreProcess);
    EXPECT_EQ(core::probe(s.port, "s3cret", std::chrono::seconds(1)), 0);
}

}  // namespace
}  // namespace vesk::coretest
