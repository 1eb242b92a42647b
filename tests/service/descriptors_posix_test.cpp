// The Unix socket endpoint when a crowd of connections uses up the service's
// descriptors: newcomers are told so at once, and the sessions already there keep
// their room to start the core.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

#include "core/probe.h"
#include "running.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string hello = helloReply();

// The reply to "hello" on a new connection; "no reply" when none came within 10 s
// (the service is then ended, so that the client's call returns).
std::string newcomersHello(runningService& service) {
    client::connection c;
    if (client::open(service.endpoint, c)) return "cannot connect";
    auto reply = std::async(std::launch::async, [&] {
        (void)client::send(c, "{\"op\":\"hello\"}\n");
        std::string line;
        (void)client::receiveLine(c, line);
        return line;
    });
    if (reply.wait_for(10s) == std::future_status::ready) return reply.get();
    core::terminateProcess(*service.process);
    reply.wait();
    return "no reply";
}

// Waits until the service's count of threads (one per session) has stayed the same
// for 300 ms: it has taken in, or turned away, every connection made so far.
void settles(runningService& service) {
    std::string tasks = "/proc/" + std::to_string(core::processId(*service.process)) + "/task";
    auto count = [&] { return std::distance(fs::directory_iterator(tasks), fs::directory_iterator()); };
    long last = -1;
    for (int same = 0; same < 3; std::this_thread::sleep_for(100ms)) {
        long now = count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
}

TEST(Descriptors, ACrowdUnderALowLimitIsTurnedAwayAndTheSessionsThereKeepWorking) {
    serviceFolder folder;
    runningService service(folder);
    client::connection owner = service.connect();
    ASSERT_EQ(ask(owner, R"({"op":"hello"})"), hello);

    // The limit a small `ulimit -n` or a unit's LimitNOFILE would give it: room for 8
    // sessions, fewer than a user's cap, so that the descriptors are what runs out.
    rlimit limit{40, 40};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(core::processId(*service.process)), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<client::connection> crowd;
    for (int i = 0; i < 70; ++i) {
        client::connection c;
        ASSERT_FALSE(client::open(service.endpoint, c));
        (void)client::send(c, " ");  // a line left pending
        crowd.push_back(std::move(c));
    }
    settles(service);

    // The session that was there first can still start the core.
    EXPECT_EQ(ask(owner, R"({"op":"connect","source":)" + std::string(oneNode) + "}"), R"({"ok":true})");
    EXPECT_TRUE(coretest::waitUntil(
        [&] { return coretest::statusOf(ask(owner, R"({"op":"status"})")).state == "running"; }, 30s))
        << ask(owner, R"({"op":"status"})");
    EXPECT_EQ(ask(owner, R"({"op":"disconnect"})"), R"({"ok":true})");
    // A newcomer is told at once.
    EXPECT_EQ(newcomersHello(service), tooManyReply);

    crowd.clear();
    EXPECT_TRUE(coretest::waitUntil([&] { return newcomersHello(service) == hello; }, 10s))
        << "served again once the crowd has gone";
}

}  // namespace
}  // namespace vesk::servicetest
