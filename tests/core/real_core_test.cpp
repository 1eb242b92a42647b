// One run of the real core through the supervisor, with a mixed inbound on loopback
// and the control API but no TUN, so that it runs under Wine as well as on Linux:
// the probe sees it running, a page fetched through its mixed inbound arrives, its
// lines reach the ring, and the stop's interrupt ends it well inside the grace.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "core/probe.h"
#include "events/events.h"
#include "json/write.h"
#include "loopback.h"
#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Generous: under Wine and the sanitizers a process takes its time to start.
constexpr auto comesUp = 30s;
// A stop by the interrupt ends far sooner than the 8-second grace (measured: a few
// milliseconds on Linux, about 2 s under Wine on a loaded machine, where the helper
// that sends the Ctrl+C takes its time to start).
constexpr auto quickStop = 5s;

// Counts the forced terminations reported while it lives.
struct Terminations {
    Terminations()
        : previous(events::setSink([this](const events::event& e) {
              std::lock_guard lock(mutex);
              if (e.which == events::id::coreTerminated) ++count;
          })) {}
    ~Terminations() { events::setSink(std::move(previous)); }
    int seen() {
        std::lock_guard lock(mutex);
        return count;
    }
    std::mutex mutex;  // guards count
    int count = 0;
    events::sink previous;
};

// The core's configuration: informational lines, a mixed inbound on loopback, the
// direct outbound, and the control API behind `secret`.
std::string configFor(int mixed, int api, std::string_view secret) {
    json::Arena arena;
    const std::string port = std::to_string(mixed);  // the number's text outlives the document
    json::Value inbound = json::object(arena, {{"type", json::string(arena, "mixed")},
                                               {"tag", json::string(arena, "mixed-in")},
                                               {"listen", json::string(arena, "127.0.0.1")},
                                               {"listen_port", json::number(port)}});
    json::Value outbound =
        json::object(arena, {{"type", json::string(arena, "direct")}, {"tag", json::string(arena, "direct")}});
    json::Value controller =
        json::object(arena, {{"external_controller", json::string(arena, "127.0.0.1:" + std::to_string(api))},
                             {"secret", json::string(arena, secret)}});
    json::Value config = json::object(arena, {{"log", json::object(arena, {{"level", json::string(arena, "info")}})},
                                              {"inbounds", json::array(arena, {inbound})},
                                              {"outbounds", json::array(arena, {outbound})},
                                              {"experimental", json::object(arena, {{"clash_api", controller}})}});
    return json::line(config);
}

bool holdsPart(const std::vector<std::string>& lines, std::string_view part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(RealCore, RunsServesThroughItsMixedInboundAndStopsOnTheInterrupt) {
    std::string missing = realCoreMissing();
    ASSERT_TRUE(missing.empty()) << missing;
    Terminations terminations;
    ServiceFolder folder(realCore());
    std::unique_ptr<core::core> record = core::newCore(folder.binary);
    const std::string secret = "0123456789abcdef0123456789abcdef";
    int api = freePort(), mixed = freePort();
    const std::string body = "a page served on loopback";
    pageServer page(body);
    ASSERT_NE(page.port, 0);

    // Wine's process creation now and then fails with its internal error on a loaded
    // machine; such a start is tried again for a few seconds.
    Error started;
    for (auto until = clock::now() + 5s;; std::this_thread::sleep_for(200ms)) {
        started = record->start(1, configFor(mixed, api, secret), api, secret);
        if (!started || started.text.find("Internal error") == std::string::npos || clock::now() > until) break;
    }
    ASSERT_FALSE(started) << started.text;
    ASSERT_TRUE(waitUntil([&] { return statusOf(*record, 1).state == "running"; }, comesUp))
        << statusOf(*record, 1).json;
    EXPECT_EQ(core::probe(api, secret, 2s), 200);
    EXPECT_EQ(core::probe(api, "not the secret", 2s), 401);

    // The page through the mixed inbound as an HTTP proxy.
    const std::string target = "127.0.0.1:" + std::to_string(page.port);
    std::string answer = exchange(mixed, "GET http://" + target + "/page HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
                                  body, 15s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find(body), std::string::npos) << answer;
    EXPECT_EQ(page.served, 1);
    // Its own lines reach the ring, the start and the proxied connection among them.
    EXPECT_TRUE(waitUntil([&] { return holdsPart(statusOf(*record, 1).logs, "sing-box started"); }, 5s))
        << statusOf(*record, 1).json;
    EXPECT_TRUE(waitUntil([&] { return holdsPart(statusOf(*record, 1).logs, target); }, 5s))
        << statusOf(*record, 1).json;

    auto begin = clock::now();
    record->stop(1, core::stoppedReason);
    auto took = clock::now() - begin;
    EXPECT_LT(took, quickStop) << "the core left on the interrupt, not at the grace's end";
    Status s = statusOf(*record, 1);
    EXPECT_EQ(s.state, "stopped");
    EXPECT_EQ(s.end, "stopped");
    EXPECT_EQ(terminations.seen(), 0) << "not terminated: " << s.json;
    EXPECT_EQ(core::probe(api, secret, 1s), 0) << "its control API is gone";
    std::cout << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace vesk::coretest
