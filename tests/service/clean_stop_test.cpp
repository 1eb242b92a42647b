// The service's stop: the supervisor is closed to new starts before the core is
// stopped (service handler and debug interrupt), and an upload cut by a stop leaves
// nothing behind at the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "core/probe.h"
#include "records.h"
#include "running.h"
#include "service/execute.h"
#include "sets/digest.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Under Wine and the sanitizers a process takes its time to start.
constexpr auto comesUp = 30s;

// The node text is spliced in unquoted, so it must itself be a JSON value.
std::string connectRequest() { return R"({"op":"connect","source":)" + std::string(oneNode) + "}"; }

// Each case ends Execute on its own thread, then asks the supervisor, which outlives it in the
// records, for a new start.
TEST(CleanStop, TheServiceHandlerClosesTheSupervisorBeforeItEnds) {
    struct Case {
        const char* name;
        std::uint32_t control;  // 0: serve fails instead
    } cases[] = {
        {"stop control", service::controlStop},
        {"shutdown control", service::controlShutdown},
        {"serve fails", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records r;
        auto events = std::make_shared<service::serviceEvents>();
        std::promise<Error> served;
        // The serve callback takes its own copy of this shared future, so it can still wait on it
        // after Execute has returned.
        std::shared_future<Error> end = served.get_future().share();
        auto result = std::async(std::launch::async, [&] {
            return service::Execute(
                *r.s, events, [](const service::serviceStatus&) {},
                [end](const std::function<void()>& ready) {
                    ready();
                    return end.get();
                });
        });
        if (c.control != 0) {
            // Nothing waits for Execute to begin, so the control may come first; the test relies
            // on the events object to keep it until then.
            events->control({c.control, {}});
        } else {
            served.set_value(fail("the endpoint failed"));
        }
        // In the two control cases serve is still blocked here, so this returns only if Execute
        // does not wait for serve.
        result.get();
        int port = coretest::freePort();
        std::string secret = "0123456789abcdef0123456789abcdef";
        EXPECT_EQ(r.core->start(1, coretest::configFor(port, secret), port, secret).text, "service stopping");
        // A probe gives 0 when no core answers on the port, where a running one gives 200.
        EXPECT_EQ(core::probe(port, secret, 1s), 0);
        // Lets the serve callback return; the failing case has already set the promise, and
        // setting it twice would throw.
        if (c.control != 0) served.set_value(fail("test over"));
    }
}

TEST(CleanStop, AConnectDuringTheInterruptsGraceIsRefusedAndTheServiceEnds) {
    // The core ignores Ctrl+C, so the stop takes its whole grace.
    coretest::Switch ignore("STANDIN_IGNORE_INTERRUPT", "1");
    serviceFolder folder;
    runningService service(folder);
    client::connection owner = service.connect();
    client::connection other = service.connect();
    ASSERT_EQ(ask(owner, connectRequest()), R"({"ok":true})");
    ASSERT_TRUE(coretest::waitUntil(
        [&] { return coretest::statusOf(ask(owner, R"({"op":"status"})")).state == "running"; }, comesUp));

    core::interruptProcess(*service.process);
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            return coretest::holds(coretest::statusOf(ask(owner, R"({"op":"status"})")).logs,
                                   "stand-in: ignoring interrupt");
        },
        comesUp))
        << "the stop's interrupt reaches the core";
    // The owner asks for a new run, and another client too, while the stop waits.
    EXPECT_EQ(ask(owner, connectRequest()), stoppingReply);
    EXPECT_EQ(ask(other, connectRequest()), stoppingReply);

    core::WaitResult end = core::waitProcess(*service.process, core::stopGrace + 30s);
    ASSERT_TRUE(end.done) << "the service ends once the core has been stopped";
    EXPECT_EQ(end.code, 0u) << service.output();
}

// Three services run in turn on one folder: the first stores the old set, the second is stopped
// during an upload, and the third has to clean up.
TEST(CleanStop, AnUploadCutByAStopIsGoneAtTheNextStartAndTheSetIsTheOldOne) {
    serviceFolder folder;
    const fs::path sets = folder.home / "rules" / "sets";
    // "SRS", a version and filler: what the stand-in's check accepts.
    auto ruleSet = [](char filler, std::size_t size) {
        std::string bytes = "SRS\x01";
        // Pads to the full size after the four header bytes; a size below 4 would cut the header.
        bytes.resize(size, filler);
        return bytes;
    };
    auto putRequest = [](const std::string& bytes) {
        std::string sum;
        EXPECT_FALSE(sets::digestText(bytes, sum));
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string data;
        // Base64: three bytes make a 24-bit value, read as four 6-bit indexes. 3000 bytes give
        // 4000 characters without padding; 7000 leave one byte over, 'n' (0x6E), which becomes
        // "bg==".
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
            // Without the cast, a byte above 0x7F could be sign-extended and overwrite the bits of
            // the byte before it.
            if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
            data += alphabet[(value >> 18) & 63];
            data += alphabet[(value >> 12) & 63];
            data += i + 1 < bytes.size() ? alphabet[(value >> 6) & 63] : '=';
            data += i + 2 < bytes.size() ? alphabet[value & 63] : '=';
        }
        return R"({"op":"putRuleSet","name":"geosite-mine","data":")" + data + R"(","sha256":")" + sum + "\"}";
    };
    const std::string old = ruleSet('o', 3000), next = ruleSet('n', 7000);
    std::string oldSum;
    ASSERT_FALSE(sets::digestText(old, oldSum));
    {
        runningService first(folder);
        client::connection c = first.connect();
        ASSERT_EQ(ask(c, putRequest(old)), R"({"ok":true})");
        EXPECT_EQ(first.interrupt().code, 0u);
    }
    {
        // The next upload's check never ends; the stop comes while it runs.
        coretest::Switch hang("STANDIN_CHECK_HANG", "1");
        runningService second(folder);
        client::connection c = second.connect();
        // The request blocks until a reply or the connection's end, so it runs on another thread
        // while this one stops the service.
        auto reply = std::async(std::launch::async, [&] { return ask(c, putRequest(next)); });
        std::error_code ignored;
        // While the file is missing, the error overload returns a value that is not 7000 instead
        // of throwing, so the poll goes on. The full size shows that all the bytes have been
        // written.
        ASSERT_TRUE(coretest::waitUntil(
            [&] { return fs::file_size(sets / "geosite-mine.srs.new", ignored) == next.size(); }, comesUp));
        EXPECT_EQ(second.interrupt().code, 0u);
        EXPECT_EQ(reply.get(), "") << "the cut upload gets no reply";
    }
    // Proves the leftover exists; otherwise its absence after the third start would show nothing.
    ASSERT_TRUE(fs::exists(sets / "geosite-mine.srs.new")) << "what the cut upload left";

    runningService third(folder);
    client::connection c = third.connect();
    // The reply carries the digest of the old bytes, and it also shows that the start is over
    // before the folder is examined.
    EXPECT_EQ(ask(c, R"({"op":"ruleSets"})"), R"({"ok":true,"sets":{"geosite-mine":")" + oldSum + "\"}}");
    EXPECT_FALSE(fs::exists(sets / "geosite-mine.srs.new")) << "removed at the start";
    std::ifstream stored(sets / "geosite-mine.srs", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), old);
}

}  // namespace
}  // namespace vesk::servicetest
