// One run of the core from start to end, with the stand-in core.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/probe.h"
#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Generous limits: under Wine and ThreadSanitizer a process takes its time to start.
constexpr auto comesUp = 30s;

class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override { record.reset(); }

    Error startAs(std::uint64_t session, std::size_t padding = 0) {
        return record->start(session, configFor(port, secret, padding), port, secret);
    }
    Status status(std::uint64_t session, std::int64_t since = 0) { return statusOf(*record, session, since); }
    bool reaches(std::uint64_t session, std::string_view state, std::chrono::milliseconds limit = comesUp) {
        return waitUntil([&] { return status(session).state == state; }, limit);
    }
    void expectInvariants() {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->command != nullptr, record->owner != 0);
        if (record->owner != 0) {
            EXPECT_EQ(record->last, record->owner);
        }
    }
    // How long stopping session `session`'s run takes.
    std::chrono::milliseconds timeStop(std::uint64_t session) {
        auto begin = clock::now();
        record->stop(session, core::stoppedReason);
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begin);
    }

    ServiceFolder folder;
    std::unique_ptr<core::core> record = core::newCore(folder.binary);
    int port = freePort();
    std::string secret = "00112233445566778899aabbccddeeff";
};

using Keys = std::vector<std::string>;

// Lets `count` threads go on together once all have arrived. Made of a mutex and a
// condition variable: std::barrier's wait, on a platform without a futex (this
// toolchain's Windows library), checks and then sleeps outside the lock that its
// wake-up takes, and was seen to sleep through the last arrival.
struct Gate {
    explicit Gate(int count) : waiting(count) {}
    void arriveAndWait() {
        std::unique_lock lock(mutex);
        if (--waiting == 0) {
            open.notify_all();
            return;
        }
        open.wait(lock, [this] { return waiting == 0; });
    }
    std::mutex mutex;
    std::condition_variable open;
    int waiting;
};

// Holds a start at one point of its window (`at`) until released, and tells when a
// stop (or the destructor) has come to wait for it, or when the thread that stops
// has returned.
struct HeldStart {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    bool stopWaits = false;
    bool stopReturned = false;

    HeldStart(core::core& record, core::core::window at) {
        record.seam = [this, at](core::core::window point) {
            std::unique_lock lock(mutex);
            if (point == at) {
                held = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            } else if (point == core::core::window::stopWaits) {
                stopWaits = true;
                changed.notify_all();
            }
        };
    }
    void set(bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    }
    // Lets a held start go on at the latest when it goes, before the threads that use
    // the hold are joined.
    struct Release {
        HeldStart& hold;
        ~Release() { hold.set(hold.released); }
    };
    // False when `condition` does not come true within a minute.
    template <class Condition>
    bool await(Condition condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), condition);
    }
};

TEST_F(Lifecycle, RunsAndShowsEachSessionWhatItMaySee) {
    ASSERT_FALSE(startAs(1, 1 << 20)) << "a configuration of over 1 MiB on standard input";
    ASSERT_TRUE(reaches(1, "running")) << status(1).json;
    expectInvariants();

    Status mine = status(1);
    EXPECT_EQ(mine.keys, (Keys{"ok", "state", "end", "port", "secret", "logs", "next"}));
    EXPECT_EQ(mine.end, "");
    EXPECT_EQ(mine.port, port);
    EXPECT_EQ(mine.secret, secret);
    EXPECT_TRUE(holds(mine.logs, "stand-in: started")) << mine.json;
    Status other = status(2);
    EXPECT_EQ(other.keys, (Keys{"ok", "state", "end"}));
    EXPECT_EQ(other.state, "busy");
    EXPECT_EQ(other.end, "");

    // Another session can neither start nor stop it.
    Error e = startAs(2);
    EXPECT_EQ(e.text, "busy");
    record->stop(2, core::stoppedReason);
    Status after = status(1);
    EXPECT_EQ(after.state, "running");
    EXPECT_EQ(after.end, "");
    EXPECT_EQ(after.logs, mine.logs);
    EXPECT_EQ(core::probe(port, secret, 1s), 200);

    EXPECT_LT(timeStop(1), 5s);
    expectInvariants();
    Status ended = status(1);
    EXPECT_EQ(ended.keys, (Keys{"ok", "state", "end", "logs", "next"}));
    EXPECT_EQ(ended.state, "stopped");
    EXPECT_EQ(ended.end, "stopped");
    EXPECT_TRUE(holds(ended.logs, "stand-in: interrupted")) << ended.json;
    EXPECT_EQ(status(2).keys, (Keys{"ok", "state", "end"}));
    EXPECT_EQ(status(2).state, "stopped");
    EXPECT_EQ(core::probe(port, secret, 1s), 0);

    // Nothing runs: a stop returns at once and changes nothing.
    auto begin = clock::now();
    record->stop(0, "again");
    EXPECT_LT(clock::now() - begin, 1s);
    EXPECT_EQ(status(1).end, "stopped");
}

TEST_F(Lifecycle, OwnerOfAStartingRunSeesPortAndSecretAndAnyAnswerButOkIsNoAnswer) {
    struct Case {
        const char* name;
        std::string probeStatus;   // the stand-in's answer to an authorised probe
        std::string probedSecret;  // what the service probes with
    } cases[] = {
        {"service unavailable", "503", secret},
        {"wrong secret", "200", "not-the-secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A port of its own for each run: under Wine a port that an ended core listened on
        // is not always free again by the time the run is recorded as over.
        port = freePort();
        Switch answer("STANDIN_PROBE_STATUS", c.probeStatus);
        ASSERT_FALSE(record->start(1, configFor(port, secret), port, c.probedSecret));
        ASSERT_TRUE(waitUntil([&] { return holds(status(1).logs, "stand-in: started"); }, comesUp));
        // The stand-in answers now; several probes go by without a 200.
        ASSERT_TRUE(waitUntil([&] { return core::probe(port, secret, 1s) != 0; }, comesUp));
        std::this_thread::sleep_for(1s);
        Status s = status(1);
        EXPECT_EQ(s.state, "starting");
        EXPECT_EQ(s.keys, (Keys{"ok", "state", "end", "port", "secret", "logs", "next"}));
        EXPECT_EQ(s.port, port);
        EXPECT_EQ(s.secret, c.probedSecret);
        record->stop(1, core::stoppedReason);
        EXPECT_EQ(status(1).end, "stopped");
    }
}

TEST_F(Lifecycle, RestartByTheOwnerEmptiesTheRingAndKeepsNumbering) {
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "running"));
    std::int64_t before = status(1).next;
    ASSERT_GT(before, 0);

    port = freePort();
    ASSERT_FALSE(startAs(1));
    Status fresh = status(1);
    EXPECT_NE(fresh.state, "stopped");
    EXPECT_EQ(fresh.end, "");
    EXPECT_FALSE(holds(fresh.logs, "stand-in: interrupted")) << "the old run's lines went with it";
    ASSERT_TRUE(reaches(1, "running"));
    Status now = status(1);
    ASSERT_FALSE(now.logs.empty());
    EXPECT_EQ(now.logs.front(), "stand-in: started");
    // The old run's last line ("stand-in: interrupted") took number `before`; the new
    // run's lines follow it.
    std::int64_t first = now.next - static_cast<std::int64_t>(now.logs.size());
    EXPECT_EQ(first, before + 1);
    EXPECT_EQ(status(1, first).logs, now.logs);
    EXPECT_EQ(status(1, first + 1).logs, Keys(now.logs.begin() + 1, now.logs.end()));
    EXPECT_EQ(now.port, port);
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->last, 1u);
    }
}

TEST_F(Lifecycle, RecordsHowARunEndedByItself) {
    struct Case {
        const char* name;
        const char* switchName;
        const char* value;
        std::string end;
    } cases[] = {
        {"exit status 1", "STANDIN_EXIT", "1", "exited 1"},
#ifdef _WIN32
        {"access violation", "STANDIN_CRASH_AFTER_MS", "300", "exited 3221225477"},
#else
        {"segmentation fault", "STANDIN_CRASH_AFTER_MS", "300", "exited 139"},
#endif
        {"status 0 after a last line without a line end", "STANDIN_NO_NEWLINE", "1", "exited 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port = freePort();  // as above: the last case's core may still hold its port under Wine
        Switch misbehave(c.switchName, c.value);
        std::optional<Switch> exit;
        if (std::string_view(c.switchName) == "STANDIN_NO_NEWLINE") exit.emplace("STANDIN_EXIT", "0");
        ASSERT_FALSE(startAs(3));
        ASSERT_TRUE(waitUntil([&] { return status(3).end != ""; }, comesUp));
        Status s = status(3);
        EXPECT_EQ(s.state, "stopped");
        EXPECT_EQ(s.end, c.end);
        expectInvariants();
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->owner, 0u);
        EXPECT_EQ(record->last, 3u);
        if (exit) {
            EXPECT_EQ(record->logs.back().text, "no newline");
        }
    }
}

TEST_F(Lifecycle, EveryRunStopsGracefully) {
    // An interrupt leaves the service ignoring Ctrl+C; cores made afterwards must not
    // inherit that.
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        port = freePort();
        ASSERT_FALSE(startAs(1));
        ASSERT_TRUE(reaches(1, "running"));
        EXPECT_LT(timeStop(1), 4s);
        Status s = status(1);
        EXPECT_EQ(s.end, "stopped");
        EXPECT_TRUE(holds(s.logs, "stand-in: interrupted")) << s.json;
    }
}

TEST_F(Lifecycle, AHundredStopsAndStartsBackToBackLeaveEveryCoreGone) {
    // Each start follows a stop at once, and each stop a start: every other run is
    // stopped by its owner's next start, the rest by an explicit stop. A stop that
    // misses its Ctrl+C waits out the grace. A heavily loaded machine can now and then
    // hold the Ctrl+C's helper past its limit; a fault that misses the Ctrl+C of a core
    // stopped right after its start misses about every other time.
    constexpr int toleratedMisses = 3;
    int misses = 0;
    std::vector<std::shared_ptr<core::Process>> children;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        port = freePort();
        auto begin = clock::now();
        ASSERT_FALSE(startAs(1));
        {
            std::lock_guard lock(record->mutex);
            if (record->command) children.push_back(record->command);
        }
        if (round == 0) {
            ASSERT_TRUE(holds(livingChildren(), std::string(core::coreFileName))) << "children can be seen";
        }
        if (round % 2 == 1) record->stop(1, core::stoppedReason);
        if (clock::now() - begin >= core::stopGrace) ++misses;
        ASSERT_LE(misses, toleratedMisses) << "stops waited out the grace";
    }
    record->stop(1, core::stoppedReason);
    EXPECT_EQ(status(1).end, "stopped");
    EXPECT_EQ(children.size(), 100u);
    for (const auto& child : children) EXPECT_TRUE(core::waitProcess(*child, 0ms).done);
    EXPECT_TRUE(waitUntil([] { return livingChildren().empty(); }, 10s))
        << "left running: " << ::testing::PrintToString(livingChildren());
}

TEST_F(Lifecycle, ACoreThatIgnoresTheInterruptIsKilledAfterTheGrace) {
    Switch ignore("STANDIN_IGNORE_INTERRUPT", "1");
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "running"));
    auto took = timeStop(1);
    EXPECT_GE(took, core::stopGrace - 100ms);
    EXPECT_LT(took, core::stopGrace + 5s);
    Status s = status(1);
    EXPECT_EQ(s.state, "stopped");
    EXPECT_EQ(s.end, "stopped") << "the stop reason, not the exit status";
    EXPECT_TRUE(holds(s.logs, "stand-in: ignoring interrupt")) << "the interrupt did arrive: " << s.json;
    EXPECT_FALSE(holds(s.logs, "stand-in: interrupted"));
}

TEST_F(Lifecycle, ACoreWhoseApiNeverAnswersIsStoppedAfter20Seconds) {
    Switch silent("STANDIN_NO_API", "1");
    auto begin = clock::now();
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "stopped", core::probeDeadline + 20s));
    auto took = clock::now() - begin;
    EXPECT_GE(took, core::probeDeadline);
    Status s = status(1);
    EXPECT_EQ(s.end, "no answer");
    EXPECT_TRUE(holds(s.logs, "stand-in: interrupted")) << s.json;
}

TEST_F(Lifecycle, AMissingExecutableIsTheRunnersError) {
    auto missing = core::newCore((folder.path / "missing" / std::string(core::coreFileName)).string());
    Error e = missing->start(1, configFor(port, secret), port, secret);
    EXPECT_TRUE(e);
    EXPECT_NE(e.text, "busy");
    Status s = statusOf(*missing, 1);
    EXPECT_EQ(s.state, "stopped");
    EXPECT_EQ(s.end, "");
    std::lock_guard lock(missing->mutex);
    EXPECT_EQ(missing->owner, 0u);
    EXPECT_EQ(missing->command, nullptr);
}

TEST_F(Lifecycle, CapturesOutputLineByLine) {
    struct Case {
        const char* name;
        const char* switchName;
        const char* value;
        std::vector<std::string> tail;  // the last lines of the ring
        std::size_t size;
        std::int64_t lines;  // lines captured in all
    } cases[] = {
        {"501 lines", "STANDIN_LINES", "501", {"line 500", "line 501"}, 500, 502},
        {"two carriage returns", "STANDIN_CRCR", "1", {"stand-in: started", "crcr line"}, 2, 2},
    };
    std::int64_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Switch output(c.switchName, c.value);
        Switch leave("STANDIN_EXIT", "0");
        ASSERT_FALSE(startAs(1));
        ASSERT_TRUE(reaches(1, "stopped"));
        Status s = status(1);
        EXPECT_EQ(s.end, "exited 0");
        ASSERT_EQ(s.logs.size(), c.size);
        EXPECT_EQ(std::vector<std::string>(s.logs.end() - c.tail.size(), s.logs.end()), c.tail);
        next += c.lines;
        EXPECT_EQ(s.next, next);
    }
}

TEST_F(Lifecycle, ALineOverOneMebibyteIsCutAndTheLinesAfterItAreTaken) {
    Switch longLine("STANDIN_LONG_LINE", "1");
    ASSERT_FALSE(startAs(1));
    // It only opens its API after writing far more than a pipe holds.
    ASSERT_TRUE(reaches(1, "running"));
    EXPECT_LT(timeStop(1), 4s);
    Status s = status(1);
    EXPECT_EQ(s.end, "stopped");
    // The stand-in's own line as it leaves may follow.
    ASSERT_GE(s.logs.size(), 102u);
    EXPECT_EQ(s.logs[0], "stand-in: started");
    EXPECT_EQ(s.logs[1], std::string(core::maxLine, 'x') + core::cutMarker(1024 * 1024 + 100 - core::maxLine));
    EXPECT_EQ(std::vector<std::string>(s.logs.begin() + 2, s.logs.begin() + 102),
              std::vector<std::string>(100, "after long line"));
    EXPECT_EQ(s.next, static_cast<std::int64_t>(s.logs.size()));
}

TEST_F(Lifecycle, TwoSessionsStartingAtOnceGetOneRun) {
    std::atomic<bool> done{false};
    std::jthread poller([&] {
        while (!done) {
            expectInvariants();
            statusOf(*record, 1);
            std::this_thread::sleep_for(1ms);
        }
    });
    // Ends the poller on every way out, a failed assertion too.
    struct endPoller {
        std::atomic<bool>& done;
        ~endPoller() { done = true; }
    } end{done};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        port = freePort();
        Gate together(2);
        Error results[2];
        std::thread sessions[2];
        for (int i = 0; i < 2; ++i)
            sessions[i] = std::thread([&, i] {
                together.arriveAndWait();
                results[i] = startAs(static_cast<std::uint64_t>(10 + i));
            });
        for (std::thread& t : sessions) t.join();
        int winners = (results[0] ? 0 : 1) + (results[1] ? 0 : 1);
        ASSERT_EQ(winners, 1) << results[0].text << " / " << results[1].text;
        int winner = results[0] ? 1 : 0;
        EXPECT_EQ(results[1 - winner].text, "busy");
        std::uint64_t session = static_cast<std::uint64_t>(10 + winner);
        {
            std::lock_guard lock(record->mutex);
            EXPECT_EQ(record->owner, session);
        }
        ASSERT_TRUE(reaches(session, "running"));
        record->stop(session, core::stoppedReason);
        EXPECT_EQ(status(session).end, "stopped");
    }
}

TEST_F(Lifecycle, DestroyingTheRecordStopsItsRun) {
    ASSERT_FALSE(startAs(1));
    ASSERT_TRUE(reaches(1, "running"));
    ASSERT_EQ(core::probe(port, secret, 1s), 200);
    record.reset();
    EXPECT_EQ(core::probe(port, secret, 1s), 0);
}

using Window = core::core::window;

TEST_F(Lifecycle, AStopThatMeetsAStartInProgressLeavesNoChildOfItBehind) {
    struct Case {
        const char* name;
        Window at;  // where the start is held when the stop comes
        std::uint64_t stopper;
        bool waits;         // the stop waits for the start
        std::string error;  // what the start returns
        const char* state;  // after both have returned
        const char* end;
    } cases[] = {
        {"owner 0, before the child is made: none is made", Window::claimed, 0, true, "stopped", "stopped", ""},
        {"owner 0, once the child is made: its run is stopped", Window::created, 0, true, "", "stopped", "stopped"},
        {"the starting session, before the child is made", Window::claimed, 1, true, "stopped", "stopped", ""},
        {"the starting session, once the child is made", Window::created, 1, true, "", "stopped", "stopped"},
        {"another session: nothing to stop", Window::created, 2, false, "", "running", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = core::newCore(folder.binary);
        port = freePort();
        Error started;
        HeldStart hold(*record, c.at);
        std::jthread starter, stopper;
        HeldStart::Release release{hold};
        starter = std::jthread([&] { started = startAs(1); });
        ASSERT_TRUE(hold.await([&] { return hold.held; }));
        stopper = std::jthread([&] {
            record->stop(c.stopper, core::stoppedReason);
            hold.set(hold.stopReturned);
        });
        ASSERT_TRUE(hold.await([&] { return hold.stopWaits || hold.stopReturned; }));
        {
            std::lock_guard lock(hold.mutex);
            EXPECT_EQ(hold.stopReturned, !c.waits) << "the stop returned while the start was making its run";
        }
        hold.set(hold.released);
        stopper.join();
        if (c.waits) {
            // The stop has returned: no child of that start is left.
            EXPECT_EQ(core::probe(port, secret, 1s), 0) << "the core still answers";
        }
        starter.join();
        EXPECT_EQ(started.text, c.error);
        expectInvariants();
        ASSERT_TRUE(reaches(1, c.state)) << status(1).json;
        Status s = status(1);
        EXPECT_EQ(s.end, c.end);
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->last, c.error.empty() ? 1u : 0u) << "a start that made no child leaves the record alone";
    }
}

TEST_F(Lifecycle, DestroyingTheRecordWaitsForAStartInProgressAndLeavesNoChildOfIt) {
    struct Case {
        const char* name;
        Window at;
        std::string error;
    } cases[] = {
        {"before the child is made", Window::claimed, "stopped"},
        {"once the child is made", Window::created, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = core::newCore(folder.binary);
        port = freePort();
        core::core* raw = record.get();
        Error started;
        HeldStart hold(*record, c.at);
        std::jthread starter, destroyer;
        HeldStart::Release release{hold};
        starter = std::jthread([&] { started = raw->start(1, configFor(port, secret), port, secret); });
        ASSERT_TRUE(hold.await([&] { return hold.held; }));
        destroyer = std::jthread([&] {
            record.reset();
            hold.set(hold.stopReturned);
        });
        ASSERT_TRUE(hold.await([&] { return hold.stopWaits || hold.stopReturned; }));
        {
            std::lock_guard lock(hold.mutex);
            EXPECT_FALSE(hold.stopReturned) << "the record went while a start was making its run";
        }
        hold.set(hold.released);
        destroyer.join();
        starter.join();
        EXPECT_EQ(started.text, c.error);
        EXPECT_EQ(core::probe(port, secret, 1s), 0) << "the core outlived its record";
    }
}

}  // namespace
}  // namespace vesk::coretest
