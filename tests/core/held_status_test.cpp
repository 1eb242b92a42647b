// A held status on the record: what ends it at once, what wakes it, and its deadline.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Far beyond what any case here should take: a wait that runs into it has slept
// through what should have ended it.
constexpr auto farDeadline = 30s;
constexpr auto wellBefore = 10s;
constexpr auto comesUp = 30s;

// A record whose latest run was started by session 7 and has ended, with two lines.
std::unique_ptr<core::core> endedRunOf7() {
    auto record = core::newCore("unused");
    record->log("a");
    record->log("b");
    std::lock_guard lock(record->mutex);
    record->last = 7;
    record->end = "exited 0";
    return record;
}

// How long awaitChange took.
std::chrono::milliseconds timeWait(core::core& record, std::uint64_t caller, std::int64_t since,
                                   const core::statusView* seen, clock::duration limit, const bool& released) {
    auto begin = clock::now();
    record.awaitChange(caller, since, seen, begin + limit, released);
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begin);
}

TEST(HeldStatus, ReturnsAtOnceWhenTheViewHasChangedOrALineIsThere) {
    const core::statusView current{"stopped", "exited 0"};
    struct Case {
        const char* what;
        std::uint64_t caller;
        std::int64_t since;
        core::statusView seen;
    } cases[] = {
        {"another state than seen", 7, 2, {"running", ""}},
        {"another end than seen", 7, 2, {"stopped", "stopped"}},
        {"a line at since", 7, 1, current},
        {"lines after since", 7, -3, current},
        {"another session, another end", 8, 2, {"stopped", ""}},
    };
    for (const Case& c : cases) {
        auto record = endedRunOf7();
        bool released = false;
        EXPECT_LT(timeWait(*record, c.caller, c.since, &c.seen, farDeadline, released), wellBefore) << c.what;
    }
}

TEST(HeldStatus, WaitsForTheDeadlineWhenNothingIsNew) {
    const core::statusView current{"stopped", "exited 0"};
    const auto limit = 300ms;
    struct Case {
        const char* what;
        std::uint64_t caller;
        std::int64_t since;
        const core::statusView* seen;
    } cases[] = {
        {"the view seen, no line at since", 7, 2, &current},
        {"since beyond the ring", 7, 40, &current},
        {"the view at the call", 7, 2, nullptr},
        {"another session sees no lines", 8, 0, &current},
    };
    for (const Case& c : cases) {
        auto record = endedRunOf7();
        bool released = false;
        auto took = timeWait(*record, c.caller, c.since, c.seen, limit, released);
        EXPECT_GE(took, limit) << c.what;
        EXPECT_LT(took, wellBefore) << c.what;
        EXPECT_EQ(statusOf(*record, c.caller, c.since).state, "stopped") << "the record is as it was";
    }
}

// Starts a held status of `caller` on another thread, gives it time to be waiting,
// runs `event`, and tells how long the wait took.
std::chrono::milliseconds waitThrough(core::core& record, std::uint64_t caller, std::int64_t since,
                                      const core::statusView* seen, bool& released,
                                      const std::function<void()>& event) {
    auto waited = std::async(std::launch::async,
                             [&] { return timeWait(record, caller, since, seen, farDeadline, released); });
    std::this_thread::sleep_for(100ms);
    event();
    return waited.get();
}

TEST(HeldStatus, IsWokenByALineAndByARelease) {
    auto record = endedRunOf7();
    bool released = false;
    EXPECT_LT(waitThrough(*record, 7, 2, nullptr, released, [&] { record->log("c"); }), wellBefore) << "a new line";
    EXPECT_LT(waitThrough(*record, 7, 3, nullptr, released, [&] { record->release(released); }), wellBefore)
        << "released from outside (the client sent more or hung up)";
    EXPECT_TRUE(released);
}

TEST(HeldStatus, IsWokenByTheClose) {
    auto record = endedRunOf7();
    bool released = false;
    EXPECT_LT(waitThrough(*record, 7, 2, nullptr, released, [&] { record->close(core::stoppedReason); }), wellBefore);
    EXPECT_LT(timeWait(*record, 7, 2, nullptr, farDeadline, released), wellBefore) << "once closed, no wait holds";
}

class HeldStatusOfARun : public ::testing::Test {
protected:
    void TearDown() override { record.reset(); }
    Error startAs(std::uint64_t session) { return record->start(session, configFor(port, secret), port, secret); }
    bool reaches(std::uint64_t session, std::string_view state) {
        return waitUntil([&] { return statusOf(*record, session).state == state; }, comesUp);
    }

    ServiceFolder folder;
    std::unique_ptr<core::core> record = core::newCore(folder.binary);
    int port = freePort();
    std::string secret = "00112233445566778899aabbccddeeff";
};

TEST_F(HeldStatusOfARun, IsWokenByTheStartAndTheEndOfARun) {
    bool released = false;
    // Session 2 sees another session's start as "busy".
    EXPECT_LT(waitThrough(*record, 2, 0, nullptr, released, [&] { ASSERT_FALSE(startAs(1)); }), wellBefore);
    EXPECT_EQ(statusOf(*record, 2).state, "busy");
    ASSERT_TRUE(reaches(1, "running"));

    // The owner, with every line taken, sees the stop's end, then the run's.
    Status running = statusOf(*record, 1);
    core::statusView seen{"running", ""};
    EXPECT_LT(waitThrough(*record, 1, running.next, &seen, released, [&] { record->stop(1, core::stoppedReason); }),
              wellBefore);
    // The other session, waiting while the run was busy to it, is woken by its end.
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "running"));
    core::statusView busy{"busy", ""};
    EXPECT_LT(waitThrough(*record, 2, 0, &busy, released, [&] { record->stop(1, core::stoppedReason); }), wellBefore);
    EXPECT_EQ(statusOf(*record, 2).state, "stopped");
    EXPECT_FALSE(released);
}

}  // namespace
}  // namespace vesk::coretest
