// A core that cannot be put in a job of its own is told why when the supervising
// process itself runs inside a job.
#include <gtest/gtest.h>

#include <windows.h>

#include "core/job_windows.h"
#include "support.h"
#include "system_windows.h"

namespace vesk::coretest {
namespace {

TEST(JobRefusal, NamesTheEnclosingJobOnlyWhenThereIsOne) {
    const std::string denied = vesk::systemMessage(ERROR_ACCESS_DENIED);
    const std::string hint = "; this service runs inside a job object itself";

    BOOL inJob = TRUE;
    ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob));
    if (!inJob) {
        EXPECT_EQ(core::jobRefusal(ERROR_ACCESS_DENIED), denied) << "the system's text alone";
    }

    // Every child of the process launcher runs in a job of its own.
    core::ProcessOptions options;
    options.program = VESK_CORE_SUPERVISOR;
    options.arguments = {"job-refusal"};
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    ASSERT_TRUE(started.process) << started.error.text;
    std::string said;
    char buffer[512];
    for (std::size_t got; (got = core::readOutput(*started.process, buffer, sizeof buffer)) > 0;)
        said.append(buffer, got);
    EXPECT_EQ(core::waitProcess(*started.process).code, 0u);
    EXPECT_EQ(said.rfind(denied + hint, 0), 0u) << said;
    EXPECT_NE(said.find("Windows 8"), std::string::npos) << said;
    EXPECT_NE(said.find("UI restrictions"), std::string::npos) << said;
}

}  // namespace
}  // namespace vesk::coretest
