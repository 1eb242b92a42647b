// What a client can make a session hold, through sessions and line readers over
// scripted streams: the time limits of a pending line, the memory of a long one, the
// turns of lines over 1 MiB, the one budget of request bytes and the caps on sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "records.h"
#include "service/budget.h"
#include "service/endpoint.h"
#include "service/protocol.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string hello = helloReply() + "\n";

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
    return {turns.next, turns.given};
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
    // second found half a line, which had a minute (less what has passed since its
    // first byte) for its next byte.
    ASSERT_EQ(client.limits.size(), 3u);
    EXPECT_EQ(client.limits[0], service::waitForever);
    EXPECT_LE(client.limits[1], service::lineStall);
    EXPECT_GT(client.limits[1], service::lineWhole - 30s);
    EXPECT_EQ(client.limits[2], service::waitForever);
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

TEST(Bounds, ALineMustBeWholeWithinItsLimitFromItsFirstByteHoweverItTrickles) {
    // A byte every 20 ms is progress, well within the limit between bytes, but the
    // line's own time runs out all the same: for a short line, and for one that holds
    // the turn.
    for (std::size_t size : {std::size_t{2000}, service::largeLine + 1000}) {
        SCOPED_TRACE(size);
        scriptedClient slow;
        const std::string line = helloOfSize(size);
        const std::size_t head = std::min<std::size_t>(size - 100, service::largeLine + 10);
        slow.give(line.substr(0, head));
        service::lineReader reader(slow.io);
        reader.stall = 10s;
        reader.whole = 300ms;
        std::atomic<bool> going{true};
        std::thread dribble([&] {
            for (std::size_t at = head; going && at < line.size(); ++at) {
                slow.give(line.substr(at, 1));
                std::this_thread::sleep_for(20ms);
            }
        });
        auto begin = std::chrono::steady_clock::now();
        std::string got;
        Error e = service::readLine(reader, got);
        auto took = std::chrono::steady_clock::now() - begin;
        going = false;
        dribble.join();
        EXPECT_EQ(e.text, "request stalled");
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 10s);
        reader.turn.reset();
    }
}

TEST(Bounds, TheWaitForTheTurnEndsWithTheLinesTime) {
    const std::string big = helloOfSize(service::largeLine + 1000);
    scriptedClient holder, waiter;
    holder.give(big.substr(0, service::largeLine + 10));
    service::lineReader holding(holder.io);
    std::string held;
    auto holds = std::async(std::launch::async, [&] { return service::readLine(holding, held); });
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            service::largeLineTurns& turns = service::largeLines();
            std::lock_guard lock(turns.mutex);
            return turns.held;
        },
        30s));

    waiter.give(big + "\n");
    service::lineReader waiting(waiter.io);
    waiting.whole = 300ms;
    std::string line;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(service::readLine(waiting, line).text, "request stalled");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_FALSE(waiting.turn.held);
    {
        service::largeLineTurns& turns = service::largeLines();
        std::lock_guard lock(turns.mutex);
        EXPECT_TRUE(turns.waiting.empty()) << "the wait has left the queue";
    }

    holder.give(big.substr(service::largeLine + 10) + "\n");
    ASSERT_FALSE(holds.get());
    EXPECT_EQ(held, big);
    holding.turn.reset();
}

TEST(Budget, WaitsAreServedInTheOrderTheyBeganAndEndAtTheirDeadline) {
    service::requestBudget budget;
    budget.capacity = 100;
    const auto later = std::chrono::steady_clock::now() + 30s;
    service::budgetShare first(budget), second(budget), third(budget);
    ASSERT_TRUE(first.growTo(80, later));
    EXPECT_FALSE(first.growTo(101, later)) << "more than the whole budget is never given";
    EXPECT_EQ(first.held, 80u);

    // The second waits for room; the third, which would fit, waits behind it.
    auto secondGot = std::async(std::launch::async, [&] { return second.growTo(50, later); });
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            std::lock_guard lock(budget.mutex);
            return budget.waiting.size() == 1;
        },
        30s));
    auto thirdGot = std::async(std::launch::async, [&] { return third.growTo(10, later); });
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            std::lock_guard lock(budget.mutex);
            return budget.waiting.size() == 2;
        },
        30s));
    EXPECT_EQ(thirdGot.wait_for(100ms), std::future_status::timeout) << "served out of order";

    first.resize(30);  // room for the second, then for the third
    EXPECT_TRUE(secondGot.get());
    EXPECT_TRUE(thirdGot.get());
    {
        std::lock_guard lock(budget.mutex);
        EXPECT_EQ(budget.used, 90u);
    }

    // A wait that reaches its deadline gives up and leaves the share as it was, and
    // the one behind it is not held up by it.
    service::budgetShare fourth(budget), fifth(budget);
    auto fourthGot = std::async(std::launch::async,
                                [&] { return fourth.growTo(50, std::chrono::steady_clock::now() + 200ms); });
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            std::lock_guard lock(budget.mutex);
            return budget.waiting.size() == 1;
        },
        30s));
    auto fifthGot = std::async(std::launch::async, [&] { return fifth.growTo(10, later); });
    EXPECT_FALSE(fourthGot.get());
    EXPECT_EQ(fourth.held, 0u);
    EXPECT_TRUE(fifthGot.get());

    second.resize(0);
    third.resize(0);
    fifth.resize(0);
    first.resize(0);
    std::lock_guard lock(budget.mutex);
    EXPECT_EQ(budget.used, 0u) << "everything given back";
}

TEST(Budget, ALineThatWouldPassTheBudgetWaitsUnreadUntilThereIsRoom) {
    service::requestBudget budget;
    budget.capacity = 1024 * 1024;
    service::budgetShare others(budget);
    ASSERT_TRUE(others.growTo(budget.capacity - 100 * 1024, std::chrono::steady_clock::now()));

    scriptedClient client;
    const std::string line = helloOfSize(300 * 1024);
    client.give(line + "\n");
    service::lineReader reader(client.io, budget);
    std::string got;
    auto read = std::async(std::launch::async, [&] { return service::readLine(reader, got); });
    // The first 64 KiB fit; the second piece does not, so the third is not read.
    ASSERT_TRUE(client.readsReach(2));
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(client.limits.size(), 2u) << "read on past the budget";
    {
        std::lock_guard lock(budget.mutex);
        EXPECT_LE(budget.used, budget.capacity);
    }

    others.resize(0);
    ASSERT_FALSE(read.get());
    EXPECT_EQ(got, line);
    EXPECT_EQ(reader.share.held, got.capacity()) << "the line's buffer is what it holds";
    EXPECT_LT(got.capacity(), 2 * line.size());
}

TEST(Budget, ASessionTakesWhatDecodingNeedsAndGivesItAllBack) {
    records r;
    service::requestBudget& budget = service::requestMemory();
    auto used = [&] {
        std::lock_guard lock(budget.mutex);
        return budget.used;
    };
    const std::size_t before = used();
    scriptedClient client;
    client.give(helloOfSize(service::largeLine + 1000) + "\n" + helloOfSize(5000) + "\n");
    client.end();
    service::session(*r.s, client.io, true);
    EXPECT_EQ(client.written(), hello + hello);
    EXPECT_EQ(used(), before) << "a session that has ended holds nothing";
}

TEST(Budget, AStatusReplyIsChargedUntilItIsWritten) {
    records r;
    // The latest start was the session's (the first of this server), and the core's
    // lines fill the ring with characters each written as six bytes.
    {
        std::lock_guard lock(r.core->mutex);
        r.core->last = 1;
    }
    for (int i = 0; i < 300; ++i) r.core->log(std::string(core::maxLine, '<'));
    service::requestBudget& budget = service::requestMemory();
    auto used = [&] {
        std::lock_guard lock(budget.mutex);
        return budget.used;
    };
    const std::size_t before = used();
    std::size_t replyBytes = 0, heldWhileWritten = 0;
    service::stream io;
    bool asked = false;
    io.read = [&](char* buffer, std::size_t size, milliseconds) {
        service::readResult r;
        const std::string line = "{\"op\":\"status\"}\n";
        if (asked || size < line.size()) {
            r.end = true;
            return r;
        }
        asked = true;
        std::copy(line.begin(), line.end(), buffer);
        r.got = line.size();
        return r;
    };
    io.write = [&](std::string_view bytes) -> Error {
        replyBytes = bytes.size();
        heldWhileWritten = used() - before;
        return {};
    };
    service::session(*r.s, io, true);
    EXPECT_GT(replyBytes, 6 * core::ringBytes) << "the whole ring, each byte as six";
    EXPECT_GE(heldWhileWritten, replyBytes);
    EXPECT_EQ(used(), before) << "given back once written";
}

TEST(Caps, SessionsAreCappedInAllAndForEachUser) {
    service::liveSessions sessions;
    sessions.cap = 3;
    sessions.capPerUser = 2;
    std::list<service::sessionTicket> held;
    auto admit = [&](const std::string& user) {
        service::sessionTicket t = service::admitSession(sessions, user);
        bool got = t.held();
        if (got) held.push_back(std::move(t));
        return got;
    };
    EXPECT_TRUE(admit("1000"));
    EXPECT_TRUE(admit("1000"));
    EXPECT_FALSE(admit("1000")) << "a user's cap";
    EXPECT_TRUE(admit("")) << "a client whose user cannot be told counts as a user of its own";
    EXPECT_FALSE(admit("1001")) << "the cap in all";
    held.erase(held.begin());  // one of user 1000's sessions ends
    EXPECT_TRUE(admit("1001"));
    EXPECT_FALSE(admit("1000"));
    held.clear();
    std::lock_guard lock(sessions.mutex);
    EXPECT_EQ(sessions.count, 0);
    EXPECT_TRUE(sessions.users.empty());
}

TEST(Caps, FourUsersWithSixteenSessionsEachDoNotLockAnAdministratorOut) {
    service::liveSessions sessions;  // the service's own caps
    std::list<service::sessionTicket> held;
    auto admit = [&](const std::string& user, bool administrator) {
        service::sessionTicket t = service::admitSession(sessions, user, administrator);
        bool got = t.held();
        if (got) held.push_back(std::move(t));
        return got;
    };
    for (const char* user : {"1000", "1001", "1002", "1003"})
        for (long i = 0; i < service::maxSessionsPerUser; ++i) ASSERT_TRUE(admit(user, false)) << user << " " << i;
    EXPECT_FALSE(admit("1004", false)) << "the cap in all holds for everyone else";
    EXPECT_FALSE(admit("", false)) << "and for a client whose user cannot be told";
    for (long i = 0; i < service::administratorSessions; ++i) EXPECT_TRUE(admit("0", true)) << i;
    EXPECT_FALSE(admit("0", true)) << "the sessions kept for administrators are few";
    held.pop_front();  // one of user 1000's sessions ends
    EXPECT_TRUE(admit("1004", false)) << "what one user gives back goes to another";
    EXPECT_FALSE(admit("1005", false));
    std::lock_guard lock(sessions.mutex);
    EXPECT_EQ(sessions.count, service::maxSessions + service::administratorSessions);
}

}  // namespace
}  // namespace vesk::servicetest
