// A start after a run that did not end by its own graceful stop waits for that run's
// TUN adapter to go. No system the tests run on has the driver that keeps an adapter
// after its core has gone, so the adapter is the record's seam here; the platform's
// own lookup is tested on the adapters the system has.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;

constexpr auto comesUp = 30s;  // as the lifecycle tests: Wine and TSan start processes slowly

class Adapter : public ::testing::Test {
protected:
    void SetUp() override {
        record->adapterLingers = [this](std::string_view name) {
            std::lock_guard lock(mutex);
            ++looks;
            asked = std::string(name);
            return !gone;
        };
    }
    void TearDown() override { record.reset(); }

    Error startAs(std::uint64_t session) {
        port = freePort();
        return record->start(session, configFor(port, secret), port, secret);
    }
    Status status(std::uint64_t session) { return statusOf(*record, session); }
    int looked() {
        std::lock_guard lock(mutex);
        return looks;
    }
    void adapterGoes() {
        std::lock_guard lock(mutex);
        gone = true;
    }
    bool hasChild() {
        std::lock_guard lock(record->mutex);
        return record->command != nullptr;
    }

    ServiceFolder folder;
    std::unique_ptr<core::core> record = core::newCore(folder.binary);
    int port = 0;
    std::string secret = "00112233445566778899aabbccddeeff";
    std::mutex mutex;  // guards the seam's fields below
    int looks = 0;
    bool gone = false;
    std::string asked;
};

// How the run before ended decides whether the next start waits for its adapter.
TEST_F(Adapter, TheNextStartWaitsOnlyAfterARunThatDidNotStopGracefully) {
    struct Case {
        const char* name;
        const char* switchName;  // how the stand-in misbehaves in the first run ("" none)
        bool stop;               // the first run is stopped (else it ends by itself)
        bool waits;
    } cases[] = {
        {"stopped gracefully", "", true, false},
        {"ended by itself", "STANDIN_EXIT", false, true},
        {"terminated after the grace", "STANDIN_IGNORE_INTERRUPT", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            looks = 0;
            gone = false;
        }
        {
            std::optional<Switch> misbehave;
            if (*c.switchName != '\0') misbehave.emplace(c.switchName, "1");
            ASSERT_FALSE(startAs(1));
            if (c.stop) {
                ASSERT_TRUE(waitUntil([&] { return holds(status(1).logs, "stand-in: started"); }, comesUp));
                record->stop(1, core::stoppedReason);
            }
            ASSERT_TRUE(waitUntil([&] { return status(1).end != ""; }, comesUp));
        }
        EXPECT_EQ(looked(), 0) << "looked before any start";

        // A status held by another session wakes when the waiting start shows "starting".
        bool released = false;
        auto held = std::async(std::launch::async, [&] {
            record->awaitChange(2, 0, nullptr, std::chrono::steady_clock::now() + 2 * comesUp, released);
            return status(2).state;
        });
        auto second = std::async(std::launch::async, [&] { return startAs(1); });
        if (c.waits) {
            ASSERT_EQ(held.wait_for(comesUp), std::future_status::ready) << "the held status slept through the wait";
            EXPECT_EQ(held.get(), "starting");
            // Held while the adapter is there: "starting", no core yet, the planner's name asked.
            ASSERT_TRUE(waitUntil([&] { return looked() >= 3; }, comesUp));
            EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
            EXPECT_EQ(status(1).state, "starting");
            EXPECT_FALSE(hasChild());
            {
                std::lock_guard lock(mutex);
                EXPECT_EQ(asked, "Vesk");
            }
            adapterGoes();
        }
        ASSERT_FALSE(second.get());
        EXPECT_TRUE(hasChild());
        if (held.valid()) {
            record->release(released);
            held.get();
        }
        if (!c.waits) {
            EXPECT_EQ(looked(), 0);
        }
        // That run stops gracefully: the start after it does not wait.
        record->stop(1, core::stoppedReason);
        int before = looked();
        ASSERT_FALSE(startAs(1));
        EXPECT_EQ(looked(), before);
        record->stop(1, core::stoppedReason);
    }
}

TEST_F(Adapter, AnAdapterThatNeverGoesHoldsTheStartOnlyForTheLimit) {
    record->adapterWait = 1s;
    {
        Switch exit("STANDIN_EXIT", "1");
        ASSERT_FALSE(startAs(1));
        ASSERT_TRUE(waitUntil([&] { return status(1).end != ""; }, comesUp));
    }
    // The seam never reports the adapter gone: the start goes on once the limit is over.
    ASSERT_FALSE(startAs(1));
    EXPECT_TRUE(hasChild());
    EXPECT_GT(looked(), 1);
    EXPECT_NE(status(1).state, "stopped");
}

// A stop of the waiting start, by its session or the service's close, ends the wait: the
// start fails with the stop's reason, makes no core, and the state reads "stopped" again.
TEST_F(Adapter, AStopEndsTheWaitAndTheStartMakesNoCore) {
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "the service's close" : "the session's stop");
        if (closing) {
            record = core::newCore(folder.binary);
            SetUp();
        }
        {
            Switch exit("STANDIN_EXIT", "1");
            ASSERT_FALSE(startAs(1));
            ASSERT_TRUE(waitUntil([&] { return status(1).end != ""; }, comesUp));
        }
        int before = looked();
        auto second = std::async(std::launch::async, [&] { return startAs(1); });
        ASSERT_TRUE(waitUntil([&] { return looked() > before; }, comesUp));
        if (closing) {
            record->close("service stopping");
        } else {
            record->stop(1, core::stoppedReason);
        }
        Error e = second.get();
        EXPECT_EQ(e.text, closing ? "service stopping" : "stopped");
        EXPECT_FALSE(hasChild());
        EXPECT_EQ(status(1).state, "stopped");
    }
}

// The platform's lookup: Windows by friendly name, POSIX by interface name.
TEST(AdapterLookup, FindsEveryAdapterTheSystemListsAndNoOther) {
    std::vector<std::string> names = core::adapterNames();
    ASSERT_FALSE(names.empty()) << "the system lists no network adapter";
    for (const std::string& name : names) EXPECT_TRUE(core::adapterPresent(name)) << name;
    EXPECT_FALSE(core::adapterPresent("vesk-no-such-adapter"));
    EXPECT_FALSE(core::adapterPresent(""));
#ifndef _WIN32
    EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
#endif
}

}  // namespace
}  // namespace vesk::coretest
