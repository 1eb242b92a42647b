// The service program under clients that hold lines open: over its real endpoint
// (the Unix socket, or the named pipe under Wine), with the real time limits.
#include <gtest/gtest.h>

#include <future>

#include "running.h"
#include "service/protocol.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

const std::string hello = R"({"ok":true,"version":"1.0.71"})";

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

}  // namespace
}  // namespace vesk::servicetest
