// "status" with "wait" over the service's endpoint (the socket, the pipe), with the
// stand-in core: held until the caller's view changes, its deadline, and what wakes it.
#include <gtest/gtest.h>

#include <future>

#include "core/probe.h"
#include "json/read.h"
#include "running.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using status = coretest::Status;

// Under Wine and the sanitizers a process takes its time to start.
constexpr auto comesUp = 30s;
// A held status that is still held this long after what should have ended it has
// slept through it (the waits asked for are longer).
constexpr auto wellBefore = 10s;

std::string heldRequest(std::int64_t wait, std::int64_t since = 0) {
    return R"({"op":"status","wait":)" + std::to_string(wait) + R"(,"since":)" + std::to_string(since) + "}";
}

std::string connectRequest() { return R"({"op":"connect","source":)" + std::string(oneNode) + "}"; }

// A reply taken apart, with how long it took.
struct timed {
    status reply;
    std::chrono::milliseconds took{0};
};

timed timedAsk(client::connection& c, const std::string& request) {
    auto begin = clock::now();
    std::string line = ask(c, request);
    return {coretest::statusOf(line), std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begin)};
}

bool reaches(client::connection& c, std::string_view state) {
    return coretest::waitUntil([&] { return coretest::statusOf(ask(c, R"({"op":"status"})")).state == state; },
                               comesUp);
}

class HeldStatus : public ::testing::Test {
protected:
    serviceFolder folder;
};

TEST_F(HeldStatus, AWaitOutsideOneTo30000MillisecondsIsABadRequest) {
    runningService service(folder);
    client::connection c = service.connect();
    const std::string bad[] = {"0",    "-1",  "30001", "9223372036854775807", R"("100")", "1.5", "1e3",
                               "true", "[1]", "{}"};
    for (const std::string& wait : bad) {
        std::string reply = ask(c, R"({"op":"status","wait":)" + wait + "}");
        json::Arena arena;
        json::Value value;
        ASSERT_FALSE(json::read(reply, arena, value)) << reply;
        EXPECT_EQ(json::stringAt(value, "error"), "bad request") << wait << ": " << reply;
    }
    const std::string plain = ask(c, R"({"op":"status"})");
    EXPECT_EQ(ask(c, R"({"op":"status","wait":null})"), plain) << "null leaves it unset";
    EXPECT_EQ(ask(c, R"({"op":"status","wait":1})"), plain);
}

TEST_F(HeldStatus, IsHeldToItsDeadlineWhenNothingChangesAndAnsweredAsStatus) {
    runningService service(folder);
    client::connection c = service.connect();
    const std::string plain = ask(c, R"({"op":"status"})");
    auto begin = clock::now();
    EXPECT_EQ(ask(c, heldRequest(400)), plain);
    EXPECT_GE(clock::now() - begin, 400ms);
}

TEST_F(HeldStatus, ANewLineReachesTheWaitingOwner) {
    coretest::Switch ticks{"STANDIN_TICK_MS", "400"};
    runningService service(folder);
    client::connection c = service.connect();
    ASSERT_EQ(ask(c, connectRequest()), R"({"ok":true})");
    ASSERT_TRUE(reaches(c, "running"));
    status now = coretest::statusOf(ask(c, R"({"op":"status"})"));
    timed held = timedAsk(c, heldRequest(20000, now.next));
    EXPECT_LT(held.took, wellBefore);
    ASSERT_FALSE(held.reply.logs.empty()) << held.reply.json;
    EXPECT_EQ(held.reply.logs.front().rfind("tick ", 0), 0u) << held.reply.json;
    EXPECT_EQ(held.reply.state, "running");
}

TEST_F(HeldStatus, AnotherSessionsStartAndDisconnectWakeAWaitingSession) {
    runningService service(folder);
    client::connection owner = service.connect();
    client::connection other = service.connect();
    EXPECT_EQ(coretest::statusOf(ask(other, R"({"op":"status"})")).state, "stopped");

    auto started = std::async(std::launch::async, [&] { return timedAsk(other, heldRequest(20000)); });
    std::this_thread::sleep_for(200ms);  // the status is held by then
    ASSERT_EQ(ask(owner, connectRequest()), R"({"ok":true})");
    timed held = started.get();
    EXPECT_LT(held.took, wellBefore);
    EXPECT_EQ(held.reply.state, "busy");
    EXPECT_EQ(held.reply.keys, (std::vector<std::string>{"end", "ok", "state"})) << "nothing of the owner's";

    auto disconnected = std::async(std::launch::async, [&] { return timedAsk(other, heldRequest(20000)); });
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(ask(owner, R"({"op":"disconnect"})"), R"({"ok":true})");
    held = disconnected.get();
    EXPECT_LT(held.took, wellBefore);
    // The stop's reason shows at once, while the run may still be ending.
    EXPECT_EQ(held.reply.end, "stopped");
    if (held.reply.state != "stopped") {
        held = timedAsk(other, heldRequest(20000));
        EXPECT_LT(held.took, wellBefore);
    }
    EXPECT_EQ(held.reply.state, "stopped");
    EXPECT_EQ(held.reply.end, "stopped");
}

TEST_F(HeldStatus, TheCoresOwnEndWakesTheOwner) {
    coretest::Switch exit{"STANDIN_EXIT", "3"};
    coretest::Switch after{"STANDIN_EXIT_AFTER_MS", "1500"};
    runningService service(folder);
    client::connection c = service.connect();
    ASSERT_EQ(ask(c, connectRequest()), R"({"ok":true})");
    status now = coretest::statusOf(ask(c, R"({"op":"status"})"));
    // Each held status ends at a change: the start's lines, "running", the end.
    auto deadline = clock::now() + comesUp;
    while (now.state != "stopped" && clock::now() < deadline) {
        timed held = timedAsk(c, heldRequest(20000, now.next));
        ASSERT_LT(held.took, wellBefore) << held.reply.json;
        now = held.reply;
    }
    EXPECT_EQ(now.state, "stopped");
    EXPECT_EQ(now.end, "exited 3");
}

TEST_F(HeldStatus, TheClientsNextRequestIsNotKeptWaiting) {
    runningService service(folder);
    client::connection c = service.connect();
    const std::string plain = ask(c, R"({"op":"status"})");
    auto begin = clock::now();
    ASSERT_FALSE(client::send(c, heldRequest(20000) + "\n"));
    std::this_thread::sleep_for(200ms);  // held by then
    ASSERT_FALSE(client::send(c, "{\"op\":\"hello\"}\n"));
    std::string first;
    std::string second;
    ASSERT_FALSE(client::receiveLine(c, first));
    ASSERT_FALSE(client::receiveLine(c, second));
    EXPECT_LT(clock::now() - begin, wellBefore);
    EXPECT_EQ(first, plain) << "the held status is answered first, as it is";
    EXPECT_NE(second.find(R"("version")"), std::string::npos) << second;

    // A request sent along with the held one ends its wait at once, too.
    begin = clock::now();
    ASSERT_FALSE(client::send(c, heldRequest(20000) + "\n{\"op\":\"hello\"}\n"));
    ASSERT_FALSE(client::receiveLine(c, first));
    ASSERT_FALSE(client::receiveLine(c, second));
    EXPECT_LT(clock::now() - begin, wellBefore);
    EXPECT_EQ(first, plain);
}

TEST_F(HeldStatus, AClientThatHangsUpWhileWaitingTakesItsCoreWithIt) {
    runningService service(folder);
    client::connection owner = service.connect();
    client::connection other = service.connect();
    ASSERT_EQ(ask(owner, connectRequest()), R"({"ok":true})");
    ASSERT_TRUE(reaches(owner, "running"));
    status running = coretest::statusOf(ask(owner, R"({"op":"status"})"));
    ASSERT_FALSE(client::send(owner, heldRequest(30000, running.next) + "\n"));
    std::this_thread::sleep_for(200ms);  // held by then
    auto begin = clock::now();
    owner = client::connection();  // closed
    EXPECT_TRUE(coretest::waitUntil(
        [&] { return coretest::statusOf(ask(other, R"({"op":"status"})")).state == "stopped"; }, wellBefore));
    EXPECT_LT(clock::now() - begin, wellBefore);
    EXPECT_EQ(coretest::statusOf(ask(other, R"({"op":"status"})")).end, "stopped");
    EXPECT_EQ(core::probe(running.port, running.secret, 1s), 0) << "the core is gone";
}

TEST_F(HeldStatus, TheServicesStopIsNotHeldUpByAWaitingSession) {
    runningService service(folder);
    client::connection c = service.connect();
    ASSERT_EQ(ask(c, connectRequest()), R"({"ok":true})");
    ASSERT_TRUE(reaches(c, "running"));
    status running = coretest::statusOf(ask(c, R"({"op":"status"})"));
    ASSERT_FALSE(client::send(c, heldRequest(30000, running.next) + "\n"));
    std::this_thread::sleep_for(200ms);
    auto begin = clock::now();
    core::WaitResult end = service.interrupt();
    EXPECT_LT(clock::now() - begin, wellBefore);
    EXPECT_TRUE(end.hasCode);
    EXPECT_EQ(end.code, 0u);
    EXPECT_EQ(core::probe(running.port, running.secret, 1s), 0) << "the core went with it";
}

}  // namespace
}  // namespace vesk::servicetest
