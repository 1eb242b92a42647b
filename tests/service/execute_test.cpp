// The service handler through its seam: the statuses it reports and the controls
// it answers, with a running stand-in core where it matters.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/probe.h"
#include "records.h"
#include "service/execute.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using service::serviceStatus;

// The statuses reported so far, safe to read while Execute runs.
struct recorder {
    std::mutex mutex;
    std::vector<serviceStatus> seen;
    service::StatusReport report() {
        return [this](const serviceStatus& s) {
            std::lock_guard lock(mutex);
            seen.push_back(s);
        };
    }
    std::vector<serviceStatus> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// A serve that comes up (unless told not to), blocks until released, then ends
// with `error`.
struct heldServe {
    std::shared_ptr<std::promise<Error>> result = std::make_shared<std::promise<Error>>();
    bool comesUp = true;
    service::ServeTask task() {
        auto future = std::make_shared<std::shared_future<Error>>(result->get_future().share());
        return [future, up = comesUp](const std::function<void()>& ready) {
            if (up) ready();
            return future->get();
        };
    }
};

const serviceStatus startPending{service::serviceStartPending, 0, 0, 0, 1, service::startWaitHint};
const serviceStatus running{service::serviceRunning, service::acceptStop | service::acceptShutdown};
serviceStatus stopPending(std::uint32_t checkPoint) {
    return {service::serviceStopPending, 0, 0, 0, checkPoint, service::stopWaitHint};
}

// What a stop reports: STOP_PENDING with the check points 1, 2, 3, ... (one more
// for each stopTick that the stop took), nothing else.
void expectStopPending(const std::vector<serviceStatus>& seen, std::size_t from) {
    ASSERT_LT(from, seen.size()) << "no STOP_PENDING";
    for (std::size_t i = from; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], stopPending(static_cast<std::uint32_t>(i - from + 1))) << "report " << i;
}

class Execute : public ::testing::Test {
protected:
    ~Execute() override {
        if (!released) serve.result->set_value(fail("test over"));
    }
    std::future<service::executeResult> start() {
        return std::async(std::launch::async,
                          [this] { return service::Execute(*r.s, events, rec.report(), serve.task()); });
    }
    void control(std::uint32_t code, serviceStatus current = {}) { events->control({code, current}); }
    bool reported(std::size_t count) {
        return coretest::waitUntil([&] { return rec.all().size() >= count; }, 10s);
    }

    records r;
    std::shared_ptr<service::serviceEvents> events = std::make_shared<service::serviceEvents>();
    recorder rec;
    heldServe serve;
    bool released = false;
};

TEST_F(Execute, StopsTheCoreOnAStopControl) {
    int port = coretest::freePort();
    std::string secret = "0123456789abcdef0123456789abcdef";
    ASSERT_FALSE(r.core->start(7, coretest::configFor(port, secret), port, secret));
    ASSERT_TRUE(coretest::waitUntil([&] { return core::probe(port, secret, 1s) == 200; }, 30s));

    auto result = start();
    ASSERT_TRUE(reported(2));
    // Interrogate repeats what it is given; other controls are ignored.
    control(service::controlInterrogate, running);
    control(2);  // pause: never offered
    control(service::controlInterrogate, running);
    ASSERT_TRUE(reported(4));
    control(service::controlStop);
    service::executeResult end = result.get();

    std::vector<serviceStatus> seen = rec.all();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(std::vector<serviceStatus>(seen.begin(), seen.begin() + 4),
              (std::vector<serviceStatus>{startPending, running, running, running}));
    expectStopPending(seen, 4);
    EXPECT_FALSE(end.specific);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_EQ(service::finalStatus(end), (serviceStatus{service::serviceStopped, 0, 0, 0}));
    EXPECT_EQ(coretest::statusOf(*r.core, 7).end, "stopped") << "the core was stopped with owner 0";
    EXPECT_EQ(core::probe(port, secret, 1s), 0);
}

TEST_F(Execute, ShutdownEndsItAsStopDoes) {
    auto result = start();
    ASSERT_TRUE(reported(2));
    control(service::controlShutdown);
    service::executeResult end = result.get();
    std::vector<serviceStatus> seen = rec.all();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], startPending);
    EXPECT_EQ(seen[1], running);
    expectStopPending(seen, 2);
    EXPECT_EQ(service::finalStatus(end), (serviceStatus{service::serviceStopped, 0, 0, 0}));
}

TEST_F(Execute, AFailingServeStopsTheCoreAndEndsWithAServiceSpecificCode) {
    int port = coretest::freePort();
    std::string secret = "0123456789abcdef0123456789abcdef";
    ASSERT_FALSE(r.core->start(3, coretest::configFor(port, secret), port, secret));
    auto result = start();
    ASSERT_TRUE(reported(2));
    serve.result->set_value(fail("the pipe is taken"));
    released = true;
    service::executeResult end = result.get();
    EXPECT_EQ(rec.all(), (std::vector<serviceStatus>{startPending, running})) << "no STOP_PENDING";
    EXPECT_TRUE(end.specific);
    EXPECT_EQ(end.exitCode, 1u);
    EXPECT_EQ(end.serveError.text, "the pipe is taken");
    EXPECT_EQ(service::finalStatus(end), (serviceStatus{service::serviceStopped, 0, 1066, 1}));
    EXPECT_EQ(coretest::statusOf(*r.core, 3).state, "stopped");
}

TEST_F(Execute, AnEndpointThatNeverComesUpIsNeverReportedRunning) {
    serve.comesUp = false;
    auto result = start();
    ASSERT_TRUE(reported(1));
    serve.result->set_value(fail("the pipe name is held"));
    released = true;
    service::executeResult end = result.get();
    EXPECT_EQ(rec.all(), (std::vector<serviceStatus>{startPending})) << "START_PENDING, then STOPPED";
    EXPECT_EQ(service::finalStatus(end), (serviceStatus{service::serviceStopped, 0, 1066, 1}));
}

// An endpoint that waits for its name (a restart while a client holds the old pipe)
// keeps START_PENDING alive: a check point raised each half wait hint, then RUNNING.
TEST_F(Execute, StartPendingIsReportedWithARisingCheckPointWhileTheEndpointWaits) {
    serve.comesUp = false;
    std::promise<void> late;
    auto comeUp = std::make_shared<std::shared_future<void>>(late.get_future().share());
    auto heldResult = std::make_shared<std::shared_future<Error>>(serve.result->get_future().share());
    auto result = std::async(std::launch::async, [&] {
        return service::Execute(*r.s, events, rec.report(), [comeUp, heldResult](const std::function<void()>& ready) {
            comeUp->wait();
            ready();
            return heldResult->get();
        });
    });
    const auto hint = std::chrono::milliseconds(service::startWaitHint);
    ASSERT_TRUE(coretest::waitUntil([&] { return rec.all().size() >= 2; }, hint));
    late.set_value();
    ASSERT_TRUE(reported(3));
    control(service::controlStop);
    result.get();
    std::vector<serviceStatus> seen = rec.all();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], startPending);
    EXPECT_EQ(seen[1], (serviceStatus{service::serviceStartPending, 0, 0, 0, 2, service::startWaitHint}));
    std::size_t at = 2;
    while (at < seen.size() && seen[at].state == service::serviceStartPending) {
        EXPECT_EQ(seen[at].checkPoint, at + 1);
        ++at;
    }
    ASSERT_LT(at, seen.size());
    EXPECT_EQ(seen[at], running);
}

// A stop that takes the whole grace (the core ignores its interrupt and is
// terminated after it): STOP_PENDING with a rising check point all along, with a
// wait hint that covers twice the grace, and nothing after Execute has returned.
TEST_F(Execute, StopPendingIsReportedWithARisingCheckPointWhileTheCoreIsBeingStopped) {
    EXPECT_GE(std::chrono::milliseconds(service::stopWaitHint), 2 * core::stopGrace);
    EXPECT_LT(service::stopTick, std::chrono::milliseconds(service::stopWaitHint));
    coretest::Switch ignore("STANDIN_IGNORE_INTERRUPT", "1");
    int port = coretest::freePort();
    std::string secret = "0123456789abcdef0123456789abcdef";
    ASSERT_FALSE(r.core->start(5, coretest::configFor(port, secret), port, secret));
    ASSERT_TRUE(coretest::waitUntil([&] { return core::probe(port, secret, 1s) == 200; }, 30s));

    auto result = start();
    ASSERT_TRUE(reported(2));
    const auto began = std::chrono::steady_clock::now();
    control(service::controlStop);
    service::executeResult end = result.get();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, core::stopGrace - 100ms);
    std::vector<serviceStatus> seen = rec.all();
    expectStopPending(seen, 2);
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(took) / service::stopTick;
    EXPECT_GE(seen.size() - 2, static_cast<std::size_t>(ticks * 3 / 4)) << "about one report per tick";
    EXPECT_LE(seen.size() - 2, static_cast<std::size_t>(ticks + 1));
    std::this_thread::sleep_for(service::stopTick * 3 / 2);
    EXPECT_EQ(rec.all().size(), seen.size()) << "the ticks end with the stop";
    EXPECT_EQ(service::finalStatus(end), (serviceStatus{service::serviceStopped, 0, 0, 0}));
    EXPECT_EQ(coretest::statusOf(*r.core, 5).end, "stopped");
}

TEST(HandlesControl, OnlyStopShutdownAndInterrogate) {
    for (std::uint32_t control : {service::controlStop, service::controlShutdown, service::controlInterrogate})
        EXPECT_TRUE(service::handlesControl(control)) << control;
    // Pause, continue, parameter change, the network-binding controls, a device or
    // session event, and a control of the service's own range (128 to 255).
    for (std::uint32_t control : {2u, 3u, 6u, 7u, 8u, 9u, 10u, 11u, 14u, 15u, 128u, 200u, 255u})
        EXPECT_FALSE(service::handlesControl(control)) << control;
}

}  // namespace
}  // namespace vesk::servicetest
