// The service's stop of the supervisor: closed to new starts first, then the core
// stopped; and a stop that ends in forced termination however the interrupt goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/probe.h"
#include "events/events.h"
#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Generous limits: under Wine and ThreadSanitizer a process takes its time to start.
constexpr auto comesUp = 30s;

// The events reported while it lives.
struct EventLog {
    EventLog()
        : previous(events::setSink([this](const events::event& e) {
              std::lock_guard lock(mutex);
              seen.push_back(e);
          })) {}
    ~EventLog() { events::setSink(std::move(previous)); }
    std::vector<events::event> of(events::id which) {
        std::lock_guard lock(mutex);
        std::vector<events::event> found;
        for (const events::event& e : seen)
            if (e.which == which) found.push_back(e);
        return found;
    }
    std::mutex mutex;  // guards seen
    std::vector<events::event> seen;
    events::sink previous;
};

// An interrupt that blocks until released (and then sends nothing); tells when one
// has come. What the interrupt waits on is shared with it, and released when this
// goes, so the record's thread never waits on a test that has ended.
struct HeldInterrupt {
    struct hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool arrived = false;
        bool released = false;
    };
    explicit HeldInterrupt(core::core& record) {
        record.interrupter = [shared = state](core::Process&) {
            std::unique_lock lock(shared->mutex);
            shared->arrived = true;
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->released; });
        };
    }
    ~HeldInterrupt() { release(); }
    void release() {
        std::lock_guard lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }
    bool comes() {
        std::unique_lock lock(state->mutex);
        return state->changed.wait_for(lock, 1min, [this] { return state->arrived; });
    }
    std::shared_ptr<hold> state = std::make_shared<hold>();
};

class Stop : public ::testing::Test {
protected:
    Error startAs(std::uint64_t session) { return record->start(session, configFor(port, secret), port, secret); }
    bool reaches(std::uint64_t session, std::string_view state) {
        return waitUntil([&] { return statusOf(*record, session).state == state; }, comesUp);
    }
    std::uint32_t corePid() {
        std::lock_guard lock(record->mutex);
        return record->command ? core::processId(*record->command) : 0;
    }
    bool noChild() {
        std::lock_guard lock(record->mutex);
        return record->command == nullptr && record->owner == 0;
    }

    EventLog log;
    ServiceFolder folder;
    std::unique_ptr<core::core> record = core::newCore(folder.binary);
    int port = freePort();
    std::string secret = "00112233445566778899aabbccddeeff";
};

TEST_F(Stop, CloseStopsTheRunGracefullyAndRefusesEveryLaterStart) {
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "running"));
    auto begin = clock::now();
    record->close(core::stoppedReason);
    EXPECT_LT(clock::now() - begin, 5s);
    Status s = statusOf(*record, 1);
    EXPECT_EQ(s.state, "stopped");
    EXPECT_EQ(s.end, "stopped");
    EXPECT_TRUE(holds(s.logs, "stand-in: interrupted")) << s.json;
    EXPECT_TRUE(log.of(events::id::coreTerminated).empty()) << "the core left within the grace";

    for (std::uint64_t session : {1u, 2u}) {
        port = freePort();
        EXPECT_EQ(startAs(session).text, "service stopping") << "session " << session;
    }
    EXPECT_TRUE(noChild());
    EXPECT_EQ(core::probe(port, secret, 1s), 0);
    EXPECT_EQ(statusOf(*record, 1).end, "stopped") << "a refused start leaves the record alone";
}

TEST_F(Stop, AStartDuringTheGraceIsRefusedAtOnceAndNoCoreOutlivesTheStop) {
    // The core ignores the Ctrl+C, so the stop takes its whole grace.
    Switch ignore("STANDIN_IGNORE_INTERRUPT", "1");
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "running"));
    std::uint32_t pid = corePid();
    auto closed = std::async(std::launch::async, [&] { record->close(core::stoppedReason); });
    ASSERT_TRUE(waitUntil([&] { return holds(statusOf(*record, 1).logs, "stand-in: ignoring interrupt"); }, comesUp))
        << "the stop's interrupt arrives";

    // The owner asks again, as a client's connect does, and so does another session.
    int again = freePort();
    for (std::uint64_t session : {1u, 2u}) {
        auto begin = clock::now();
        Error e = record->start(session, configFor(again, secret), again, secret);
        EXPECT_EQ(e.text, "service stopping") << "session " << session;
        EXPECT_LT(clock::now() - begin, 2s) << "refused without waiting for the stop";
    }

    ASSERT_EQ(closed.wait_for(core::stopGrace + 20s), std::future_status::ready) << "the stop ends";
    EXPECT_TRUE(noChild());
    EXPECT_EQ(core::probe(again, secret, 1s), 0) << "no core was started during the stop";
    EXPECT_EQ(core::probe(port, secret, 1s), 0);
    Status s = statusOf(*record, 1);
    EXPECT_EQ(s.end, "stopped");
    auto terminated = log.of(events::id::coreTerminated);
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(terminated[0].level, events::severity::warning);
    EXPECT_EQ(terminated[0].fields, (std::vector<std::string>{std::to_string(pid), "8"}));
}

TEST_F(Stop, AnInterruptThatBlocksStillEndsInTerminationAfterTheGrace) {
    HeldInterrupt held(*record);
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "running"));
    std::uint32_t pid = corePid();
    auto begin = clock::now();
    auto stopped = std::async(std::launch::async, [&] { record->stop(1, core::stoppedReason); });
    ASSERT_TRUE(held.comes());
    bool ended = stopped.wait_for(core::stopGrace + 10s) == std::future_status::ready;
    auto took = clock::now() - begin;
    held.release();  // lets a stop that is stuck on it go, and the record's thread end
    stopped.wait();
    ASSERT_TRUE(ended) << "the stop waited on the blocked interrupt";
    EXPECT_GE(took, core::stopGrace - 100ms);

    Status s = statusOf(*record, 1);
    EXPECT_EQ(s.state, "stopped");
    EXPECT_EQ(s.end, "stopped");
    EXPECT_FALSE(holds(s.logs, "stand-in: interrupted")) << "the interrupt never went out: " << s.json;
    EXPECT_EQ(core::probe(port, secret, 1s), 0);
    auto terminated = log.of(events::id::coreTerminated);
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(terminated[0].fields, (std::vector<std::string>{std::to_string(pid), "8"}));

    // The record joins the interrupt's thread as it goes.
    record.reset();
}

}  // namespace
}  // namespace vesk::coretest
