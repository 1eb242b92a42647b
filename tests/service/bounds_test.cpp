// What a client can make a session hold, through sessions and line readers over
// scripted streams: the time limits of a pending line, the memory of a long one, and
// the turns of lines over 1 MiB.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "records.h"
#include "service/protocol.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string hello = "{\"ok\":true,\"version\":\"1.0.71\"}\n";

// A stream whose reads are answered from a queue that the test fills as it goes; an
// empty queue blocks the read until something is given or the stream is ended. A
// read also sees the limit it was given, and gives up after it as a socket does.
struct scriptedClient {
    scriptedClient() {
        io.read = [this](char* buffer, std::size_t size, milliseconds limit) {
            std::unique_lock lock(mutex);
            limits.push_back(limit);
            changed.notify_all();
            auto ready = [this] { return !pending.empty() || ended; };
            if (limit == service::waitForever) {
                changed.wait(lock, ready);
            } else if (!changed.wait_for(lock, limit, ready)) {
                service::readResult r;
                r.timedOut = true;
                return r;
            }
            service::readResult r;
            if (pending.empty()) {
                r.end = true;
                return r;
            }
            std::string& next = pending.front();
            r.got = std::min(size, next.size());
            std::copy_n(next.data(), r.got, buffer);
            next.erase(0, r.got);
            if (next.empty()) pending.pop_front();
            return r;
        };
        io.write = [this](std::string_view bytes) -> Error {
            std::lock_guard lock(mutex);
            output.append(bytes);
            changed.notify_all();
            return {};
        };
    }
    void give(std::string bytes) {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(bytes));
        changed.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
    // Waits until the stream has been read `count` times in all.
    bool readsReach(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return limits.size() >= count; });
    }
    bool wrote(const std::string& text) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return output == text; });
    }
    std::string written() {
        std::lock_guard lock(mutex);
        return output;
    }

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::deque<std::string> pending;
    bool ended = false;
    std::vector<milliseconds> limits;  // of every read so far
    std::string output;
    service::stream io;
};

// A request line of `size` bytes (before its line end) that asks for "hello".
std::string helloOfSize(std::size_t size) {
    std::string head = "{\"op\":\"hello\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// Turns asked for (`next`) and given back (`serving`) in this process so far.
std::pair<std::uint64_t, std::uint64_t> turnsNow() {
    service::largeLineTurns& turns = service::largeLines();
    std::lock_guard lock(turns.mutex);
    return {turns.next, turns.serving};
}

TEST(Bounds, APendingLineMayWaitAMinuteForItsNextByteAnIdleClientForEver) {
    records r;
    scriptedClient client;
    client.give("{\"op\":\"hello\"}\n{\"op\":");
    auto served = std::async(std::launch::async, [&] { service::session(*r.s, client.io, true); });
    ASSERT_TRUE(client.readsReach(2));
    EXPECT_TRUE(client.wrote(hello));
    client.give("\"hello\"}\n");
    ASSERT_TRUE(client.readsReach(3));
    client.end();
    served.get();
    EXPECT_EQ(client.written(), hello + hello);
    // The first read and the one after the first line found nothing pending; the
    // second found half a line.
    EXPECT_EQ(client.limits,
              (std::vector<milliseconds>{service::waitForever, service::lineStall, service::waitForever}));
}

TEST(Bounds, ALineThatStallsEndsItsSessionWithoutAReply) {
    records r;
    scriptedClient client;
    // The client's read gives up at once, as a real one does after the limit.
    service::stream hurried = client.io;
    hurried.read = [&](char* buffer, std::size_t size, milliseconds limit) {
        return client.io.read(buffer, size, limit == service::waitForever ? limit : 1ms);
    };
    client.give("{\"op\":\"hello\"}\n{\"op\":\"hel");
    service::session(*r.s, hurried, true);
    EXPECT_EQ(client.written(), hello) << "the stalled line is not answered";

    // The reader's own limit applies as well, and says why.
    scriptedClient alone;
    alone.give("{\"op\":");
    service::lineReader reader(alone.io);
    reader.stall = 50ms;
    std::string line;
    EXPECT_EQ(service::readLine(reader, line).text, "request stalled");
}

TEST(Bounds, ALongLineHoldsNoMoreThanItsOwnSize) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t capacity;  // the most the line's buffer may reach
    } cases[] = {
        {"one byte short of the turn", service::largeLine - 1, service::largeLine},
        {"the longest line", service::maxRequest, service::maxRequest + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memoryClient client(helloOfSize(c.size) + "\r\n", 65536);
        service::lineReader reader(client.io);
        std::string line;
        ASSERT_FALSE(service::readLine(reader, line));
        EXPECT_EQ(line.size(), c.size);
        EXPECT_LE(line.capacity(), c.capacity);
    }
    // One byte over the limit is refused before it is held.
    memoryClient over(helloOfSize(service::maxRequest) + "xx", 65536);
    service::lineReader reader(over.io);
    std::string line;
    EXPECT_EQ(service::readLine(reader, line).text, "request too long");
    EXPECT_LE(line.capacity(), service::maxRequest + 1);
}

TEST(Bounds, LinesOverOneMebibyteTakeTurnsInTheOrderTheyCame) {
    records r;
    auto [asked, given] = turnsNow();
    ASSERT_EQ(asked, given) << "no turn is held when the test begins";
    scriptedClient first, second, small;
    const std::string big = helloOfSize(service::largeLine + 1000);

    // The first holds the turn while the rest of its line is still to come.
    first.give(big.substr(0, service::largeLine + 10));
    auto firstServed = std::async(std::launch::async, [&] { service::session(*r.s, first.io, true); });
    ASSERT_TRUE(coretest::waitUntil([&] { return turnsNow().first == asked + 1; }, 30s));
    // The second, whole, waits for it; a short line does not.
    second.give(big + "\n");
    auto secondServed = std::async(std::launch::async, [&] { service::session(*r.s, second.io, true); });
    ASSERT_TRUE(coretest::waitUntil([&] { return turnsNow().first == asked + 2; }, 30s));
    small.give("{\"op\":\"hello\"}\n");
    small.end();
    service::session(*r.s, small.io, true);
    EXPECT_EQ(small.written(), hello);
    EXPECT_EQ(second.written(), "") << "answered out of turn";
    EXPECT_EQ(turnsNow().second, given) << "the first still holds its turn";

    first.give(big.substr(service::largeLine + 10) + "\n");
    EXPECT_TRUE(first.wrote(hello));
    EXPECT_TRUE(second.wrote(hello));
    first.end();
    second.end();
    firstServed.get();
    secondServed.get();
    EXPECT_EQ(turnsNow(), std::make_pair(asked + 2, given + 2)) << "both turns are given back";
}

TEST(Bounds, ALineHoldingTheTurnMustArriveWholeWithinTheLimit) {
    scriptedClient slow;
    const std::string big = helloOfSize(service::largeLine + 1000);
    slow.give(big.substr(0, service::largeLine + 10));
    service::lineReader reader(slow.io);
    reader.stall = 300ms;
    // A byte every 20 ms is progress, but the turn's time runs out all the same.
    std::atomic<bool> going{true};
    std::thread dribble([&] {
        for (std::size_t at = service::largeLine + 10; going && at < big.size(); ++at) {
            slow.give(big.substr(at, 1));
            std::this_thread::sleep_for(20ms);
        }
    });
    auto begin = std::chrono::steady_clock::now();
    std::string line;
    Error e = service::readLine(reader, line);
    auto took = std::chrono::steady_clock::now() - begin;
    going = false;
    dribble.join();
    EXPECT_EQ(e.text, "request stalled");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    reader.turn.reset();
}

}  // namespace
}  // namespace vesk::servicetest
