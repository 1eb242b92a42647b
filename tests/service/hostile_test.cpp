// The service program under clients that hold lines open: over its real endpoint
// (the Unix socket, or the named pipe under Wine), with the real time limits.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "running.h"
#include "service/budget.h"
#include "service/protocol.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

const std::string hello = helloReply();

// A request line of `size` bytes (before its line end) that asks for "hello".
std::string helloOfSize(std::size_t size) {
    std::string head = "{\"op\":\"hello\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// Waits up to `limit` for `pending`; if it has not come by then, ends the service so
// that the client call behind it returns, and reports false.
template <class T>
bool within(std::future<T>& pending, std::chrono::milliseconds limit, runningService& service) {
    if (pending.wait_for(limit) == std::future_status::ready) return true;
    core::terminateProcess(*service.process);
    pending.wait();
    return false;
}

TEST(Hostile, ALineThatStallsForAMinuteEndsItsSessionAndIdleClientsStay) {
    serviceFolder folder;
    runningService service(folder);
    client::connection idle = service.connect();
    client::connection answered = service.connect();
    ASSERT_EQ(ask(answered, R"({"op":"hello"})"), hello);
    client::connection stalled = service.connect();
    ASSERT_FALSE(client::send(stalled, R"({"op":"hel)"));

    auto begin = clock::now();
    auto ended = std::async(std::launch::async, [&] {
        std::string line;
        return client::receiveLine(stalled, line);
    });
    ASSERT_TRUE(within(ended, service::lineStall + 30s, service)) << "the stalled session is still open";
    auto took = clock::now() - begin;
    EXPECT_TRUE(ended.get()) << "closed without a reply";
    EXPECT_GE(took, service::lineStall - 1s);

    // Clients with no line pending were left alone all that time.
    EXPECT_EQ(ask(idle, R"({"op":"hello"})"), hello);
    EXPECT_EQ(ask(answered, R"({"op":"hello"})"), hello);
}

TEST(Hostile, ALongLineWaitsForTheTurnOfAnotherWhileShortOnesAreAnswered) {
    serviceFolder folder;
    runningService service(folder);
    const std::string big = helloOfSize(2 * service::largeLine);
    client::connection first = service.connect(), second = service.connect(), small = service.connect();
    ASSERT_EQ(ask(small, R"({"op":"hello"})"), hello);

    // The first line passes 1 MiB and takes the turn, and the rest of it is still to come.
    ASSERT_FALSE(client::send(first, std::string_view(big).substr(0, big.size() - 10)));
    auto waiting = std::async(std::launch::async, [&] { return ask(second, big); });
    EXPECT_EQ(ask(small, R"({"op":"hello"})"), hello) << "a short line is answered meanwhile";
    EXPECT_EQ(waiting.wait_for(2s), std::future_status::timeout) << "the second long line was answered out of turn";

    ASSERT_FALSE(client::send(first, big.substr(big.size() - 10) + "\n"));
    std::string reply;
    EXPECT_FALSE(client::receiveLine(first, reply));
    EXPECT_EQ(reply, hello);
    ASSERT_TRUE(within(waiting, 30s, service)) << "the second long line never had its turn";
    EXPECT_EQ(waiting.get(), hello);
}

TEST(Hostile, ACrowdOfOneUserIsCappedAndASessionThereStillStartsTheCore) {
    serviceFolder folder;
    runningService service(folder);
    const std::string tooMany = tooManyReply;
    client::connection owner = service.connect();
    ASSERT_EQ(ask(owner, R"({"op":"hello"})"), hello);
    // The user's other sessions up to the cap, idle, then clients beyond it.
    std::vector<client::connection> crowd;
    for (long i = 1; i < service::maxSessionsPerUser; ++i) {
        crowd.push_back(service.connect());
        ASSERT_EQ(ask(crowd.back(), R"({"op":"hello"})"), hello) << "session " << i + 1 << " is within the cap";
    }
    for (int i = 0; i < 8; ++i) {
        client::connection beyond = service.connect();
        // The service answers before it reads: the request may find the connection
        // closed already, and the reply is there all the same.
        (void)client::send(beyond, "{\"op\":\"hello\"}\n");
        std::string reply, more;
        EXPECT_FALSE(client::receiveLine(beyond, reply));
        EXPECT_EQ(reply, tooMany);
        EXPECT_TRUE(client::receiveLine(beyond, more)) << "the connection closes after the reply";
    }

    // The crowd does not keep the session there from starting a child.
    EXPECT_EQ(ask(owner, R"({"op":"connect","source":)" + std::string(oneNode) + "}"), R"({"ok":true})");
    EXPECT_TRUE(coretest::waitUntil(
        [&] { return coretest::statusOf(ask(owner, R"({"op":"status"})")).state == "running"; }, 30s))
        << ask(owner, R"({"op":"status"})");
    EXPECT_EQ(ask(owner, R"({"op":"disconnect"})"), R"({"ok":true})");

    // Once one of the user's sessions has ended, a newcomer is served.
    crowd.pop_back();
    EXPECT_TRUE(coretest::waitUntil(
        [&] {
            client::connection c = service.connect();
            return ask(c, R"({"op":"hello"})") == hello;
        },
        30s));
}

}  // namespace
}  // namespace vesk::servicetest
