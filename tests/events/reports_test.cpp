// What the service's modules report, through a sink of the test's own: a core run
// from its start to each kind of end, the rule-set store's answers, and the service
// handler's start, stop and endpoint failure.
#include <gtest/gtest.h>

#include <future>
#include <list>

#include "core/probe.h"
#include "recording.h"
#include "records.h"
#include "service/execute.h"
#include "sets/scratch.h"
#include "version.h"

namespace vesk::eventstest {
namespace {

using namespace std::chrono_literals;
using events::event;
using events::id;
using events::severity;

// Generous: under Wine and the sanitizers a process takes its time to start.
constexpr auto comesUp = 30s;

// Looks for the text anywhere inside a field, so a secret embedded in a longer message is found as
// well. Only the fields are searched, not an event's kind or level.
bool holdsText(const std::vector<event>& seen, std::string_view text) {
    for (const event& e : seen)
        for (const std::string& f : e.fields)
            if (f.find(text) != std::string::npos) return true;
    return false;
}

class CoreReports : public ::testing::Test {
protected:
    // Runs before any member is destroyed, so the record ends while the sink is still in place and
    // the folder still exists.
    void TearDown() override { record.reset(); }
    Error start(std::uint64_t session) {
        return record->start(session, coretest::configFor(port, secret), port, secret);
    }
    // Reads the command under the record's own mutex, because the record's threads share it. An
    // empty string means that no command is held, which the caller has to check before it compares
    // the number with an event's field.
    std::string pid() {
        std::lock_guard lock(record->mutex);
        return record->command ? std::to_string(core::processId(*record->command)) : "";
    }

    recording sink;  // outlives the core record and its threads
    coretest::ServiceFolder folder;
    std::unique_ptr<core::core> record = core::newCore(folder.binary);
    int port = coretest::freePort();
    std::string secret = "5ec2e7aa5ec2e7bb5ec2e7cc5ec2e7dd";
};

// Runs the three cases one after another on the same record and under the same session number, so
// each case also shows that a record whose run has ended can be started again.
TEST_F(CoreReports, EachEndOfARunWithItsSeverity) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> switches;  // the stand-in's
        bool answers;                                               // its control API answers
        bool stoppedByUs;                                           // the test stops it
        std::string end;                                            // the end reason
        severity level;
        // clang-format off
    } cases[] = {
        {"stopped", {}, true, true, "stopped", severity::information},
        // Without its API, so that it is sure to end before any answer.
        {"ended by itself", {{"STANDIN_NO_API", "1"}, {"STANDIN_EXIT", "3"}}, false, false, "exited 3",
         severity::warning},
        {"never answered", {{"STANDIN_NO_API", "1"}}, false, false, "no answer", severity::warning},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::list<coretest::Switch> behave;
        for (const auto& [name, value] : c.switches) behave.emplace_back(name, value);
        // The sink keeps the events of earlier cases, so this count marks where the present case
        // begins.
        std::size_t before = sink.all().size();
        ASSERT_FALSE(start(7));
        // Taken straight after the start, while the record holds the command. The events below are
        // compared with this number.
        std::string process = pid();
        ASSERT_FALSE(process.empty());
        // The stop must not overtake the running event, or the count of three events below would
        // depend on timing.
        if (c.answers) {
            ASSERT_TRUE(sink.waitFor(id::coreRunning, comesUp));
        }
        if (c.stoppedByUs) record->stop(7, core::stoppedReason);
        // The case that never answers ends only when the probe gives up, so the limit is the whole
        // probe deadline with the start-up allowance on top. The sink is read right afterwards
        // without a wait, so the test relies on the end having been reported by the time the state
        // reads "stopped".
        ASSERT_TRUE(coretest::waitUntil([&] { return coretest::statusOf(*record, 7).state == "stopped"; },
                                        core::probeDeadline + comesUp));

        std::vector<event> seen = sink.all();
        // Drops what earlier cases left. The first case reports started, running and ended, so the
        // second begins with 3 before it and keeps 2 of 5 events, and the third keeps 2 of 7.
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        // A failed count has to stop the test here, because the lines below index into the list.
        ASSERT_EQ(seen.size(), c.answers ? 3u : 2u);
        EXPECT_EQ(seen.front().which, id::coreStarted);
        EXPECT_EQ(seen.front().level, severity::information);
        EXPECT_EQ(seen.front().fields, (std::vector<std::string>{"7", process, std::to_string(port)}));
        if (c.answers) {
            EXPECT_EQ(seen[1].which, id::coreRunning);
            EXPECT_EQ(seen[1].level, severity::information);
            ASSERT_EQ(seen[1].fields.size(), 2u);
            EXPECT_EQ(seen[1].fields[0], process);
            // The value differs from run to run, so only its sign is checked. Text that does not
            // begin with a number makes stoll throw, which fails the test too.
            EXPECT_GE(std::stoll(seen[1].fields[1]), 0);
        }
        const event& ended = seen.back();
        EXPECT_EQ(ended.which, id::coreEnded);
        EXPECT_EQ(ended.level, c.level);
        ASSERT_EQ(ended.fields.size(), 3u);
        EXPECT_EQ(ended.fields[0], process);
        EXPECT_EQ(ended.fields[1], c.end);
        EXPECT_GE(std::stod(ended.fields[2]), 0.0);
        EXPECT_EQ(coretest::statusOf(*record, 7).end, c.end) << "the event tells the end the record holds";
        EXPECT_FALSE(holdsText(seen, secret)) << "never the secret";
        if (c.end == "no answer") {
            EXPECT_GE(std::stod(ended.fields[2]), 20.0) << "ended after the probe's 20 s";
        }
    }
}

// The path leads into a folder that is never made, so the start fails before there is a process.
// The fixture's own record stays unstarted, which leaves the failure as the one event in the sink.
TEST_F(CoreReports, ACoreThatCannotBeStartedIsAnError) {
    auto missing = core::newCore((folder.path / "missing" / std::string(core::coreFileName)).string());
    Error e = missing->start(1, coretest::configFor(port, secret), port, secret);
    ASSERT_TRUE(e);
    std::vector<event> seen = sink.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].which, id::coreStartFailed);
    EXPECT_EQ(seen[0].level, severity::error);
    // The event carries the same text that the caller of start gets, and nothing else.
    EXPECT_EQ(seen[0].fields, std::vector<std::string>{e.text});
}

// Session 1 holds the core, so session 2 is turned away. The total is not checked, because a
// running event may or may not arrive before the stop.
TEST_F(CoreReports, ABusyRefusalIsNoEvent) {
    ASSERT_FALSE(start(1));
    ASSERT_EQ(start(2).text, "busy");
    // Session 0 ends the run although it was started as session 1. The events are read with no
    // wait, so the end must have been reported before stop returns.
    record->stop(0, core::stoppedReason);
    std::vector<event> seen = sink.all();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().which, id::coreStarted);
    EXPECT_EQ(seen.front().fields.at(0), "1");
    EXPECT_EQ(seen.back().which, id::coreEnded);
    EXPECT_EQ(sink.only({id::coreStarted, id::coreStartFailed}).size(), 1u) << "one start, and the refusal untold";
}

using sets::testing::digestOf;
using sets::testing::ruleSetFile;

TEST(StoreReports, StoredAndEachReasonForARefusal) {
    recording sink;
    sets::testing::scratchFolder scratch;
    sets::checkResult check;  // what the core's test-load says
    sets::ruleSetStore store{sets::testing::utf8(scratch.path / "sets"), [&](const std::string&) { return check; }, {}};
    const std::string file = ruleSetFile(64);
    std::string upper = digestOf(file);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The core's last line reaches the client's reason and never the events.
    const std::string coreLine = "FATAL[0000] decode rule-set geosite-mine: unexpected item type 9";
    const sets::checkResult refused{fail("check: exit status 1"), coreLine, {}};
    const sets::checkResult silent{fail("check: exit status 1"), "", {}};
    const sets::checkResult noCore{{}, {}, fail("cannot start /srv/vesk/sing-box: No such file or directory")};

    struct Case {
        std::string what;
        std::string name;
        std::string bytes;
        std::string digest;
        sets::checkResult check;
        id which;
        std::vector<std::string> fields;
        std::string error;   // the client's error text; empty: stored
        std::string reason;  // the client's reason
        // clang-format off
    } cases[] = {
        {"stored, its digest in lower case", "geosite-mine", file, upper, {}, id::ruleSetStored,
         {"geosite-mine", digestOf(file)}, "", ""},
        {"a name that is not one is not written", "mine\n<3>forged", file, digestOf(file), {}, id::ruleSetRefused,
         {"with an invalid name", "the name is not a rule-set name"}, "rule_set_invalid",
         "The rule set was refused: the name is not a rule-set name."},
        {"a built-in name", "geosite-cn", file, digestOf(file), {}, id::ruleSetRefused,
         {"geosite-cn", "the name is that of a built-in set"}, "rule_set_invalid",
         "The rule set was refused: the name is that of a built-in set."},
        {"too small", "geoip-small", "SRS\x01", digestOf("SRS\x01"), {}, id::ruleSetRefused,
         {"geoip-small", "its size, 4 bytes, is outside 5 bytes to 4 MiB"}, "rule_set_invalid",
         "The rule set was refused: its size, 4 bytes, is outside 5 bytes to 4 MiB."},
        {"another digest", "geosite-mine", file, digestOf(ruleSetFile(65)), {}, id::ruleSetRefused,
         {"geosite-mine", "its SHA-256 is not the one sent with it"}, "rule_set_invalid",
         "The rule set was refused: its SHA-256 is not the one sent with it."},
        {"no header", "geosite-mine", "XRS\x01zzzz", digestOf("XRS\x01zzzz"), {}, id::ruleSetRefused,
         {"geosite-mine", "it does not begin with SRS"}, "rule_set_invalid",
         "The rule set was refused: it does not begin with SRS."},
        {"an unknown version", "geosite-mine", ruleSetFile(64, 9), digestOf(ruleSetFile(64, 9)), {},
         id::ruleSetRefused, {"geosite-mine", "its format version 9 is not from 1 to 5"}, "rule_set_invalid",
         "The rule set was refused: its format version 9 is not from 1 to 5."},
        {"the core cannot load it", "geosite-mine", file, digestOf(file), refused,
         id::ruleSetRefused, {"geosite-mine", "the core could not load it (check: exit status 1)"}, "rule_set_invalid",
         "The core refused to load the file: " + coreLine},
        {"the core cannot load it and says nothing", "geosite-mine", file, digestOf(file), silent,
         id::ruleSetRefused, {"geosite-mine", "the core could not load it (check: exit status 1)"}, "rule_set_invalid",
         "The core refused to load the file and printed nothing (check: exit status 1)."},
        {"no core to check with", "geosite-mine", file, digestOf(file), noCore,
         id::ruleSetRefused, {"geosite-mine", noCore.failed.text}, noCore.failed.text,
         "The service could not have the core test-load the file (" + noCore.failed.text + ")."},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check = c.check;
        std::size_t before = sink.all().size();
        std::string reason = "unset";
        Error e = store.Put(c.name, c.bytes, c.digest, &reason);
        EXPECT_EQ(e.text, c.error);
        EXPECT_EQ(reason, c.reason);
        std::vector<event> seen = sink.all();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().which, c.which);
        EXPECT_EQ(seen.back().level, c.which == id::ruleSetStored ? severity::information : severity::warning);
        EXPECT_EQ(seen.back().fields, c.fields);
        for (const std::string& field : seen.back().fields)
            EXPECT_EQ(field.find("FATAL"), std::string::npos) << "the core's line was told: " << field;
    }
}

// A serve that comes up (unless told not to), then blocks until given its end. The
// task keeps its own share of the end: it outlives the test's step.
struct heldServe {
    // Must be declared before `ended`, which is initialised from it. A promise gives out its
    // future once only, so the future is shared for the task to copy.
    std::promise<Error> result;
    std::shared_future<Error> ended = result.get_future().share();
    bool comesUp = true;
    // Copies the future and the flag at the time of the call, so `comesUp` has to be set first; a
    // later change does not reach a task already made.
    service::ServeTask task() {
        return [end = ended, up = comesUp](const std::function<void()>& ready) {
            if (up) ready();
            return end.get();
        };
    }
};

TEST(ServiceReports, StartStopAndEndpointFailure) {
    struct Case {
        std::string what;
        bool comesUp;
        std::uint32_t control;  // 0: serve fails instead
        std::string why;
        std::vector<std::pair<id, std::vector<std::string>>> told;
    };
    servicetest::records r;
    const std::string v(version);
    const std::string home = r.s->home;
    // clang-format off
    const Case cases[] = {
        {"a stop control", true, service::controlStop, "",
         {{id::serviceStarted, {v, home}},
          {id::serviceStopping, {"service control"}},
          {id::serviceStopped, {"service control", "0"}}}},
        {"a shutdown", true, service::controlShutdown, "",
         {{id::serviceStarted, {v, home}},
          {id::serviceStopping, {"system shutdown"}},
          {id::serviceStopped, {"system shutdown", "0"}}}},
        {"a signal", true, service::controlStop, "signal SIGTERM",
         {{id::serviceStarted, {v, home}},
          {id::serviceStopping, {"signal SIGTERM"}},
          {id::serviceStopped, {"signal SIGTERM", "0"}}}},
        {"the endpoint fails", true, 0, "",
         {{id::serviceStarted, {v, home}},
          {id::endpointFailed, {"the pipe broke"}},
          {id::serviceStopped, {"the endpoint failed", "1"}}}},
        {"the endpoint is never made", false, 0, "",
         {{id::endpointFailed, {"the pipe broke"}}, {id::serviceStopped, {"the endpoint failed", "1"}}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recording sink;
        auto events = std::make_shared<service::serviceEvents>();
        heldServe serve;
        serve.comesUp = c.comesUp;
        auto ignoreStatus = [](const service::serviceStatus&) {};
        auto result = std::async(std::launch::async,
                                 [&] { return service::Execute(*r.s, events, ignoreStatus, serve.task()); });
        if (c.comesUp) {
            ASSERT_TRUE(sink.waitFor(id::serviceStarted, comesUp));
        }
        if (c.control != 0) {
            events->control({c.control, {}, c.why});
            result.get();
            serve.result.set_value(fail("test over"));
        } else {
            serve.result.set_value(fail("the pipe broke"));
            result.get();
        }
        std::vector<event> seen = sink.all();
        ASSERT_EQ(seen.size(), c.told.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].which, c.told[i].first) << i;
            EXPECT_EQ(seen[i].fields, c.told[i].second) << i;
            EXPECT_EQ(seen[i].level, seen[i].which == id::endpointFailed ? severity::error : severity::information);
        }
    }
}

}  // namespace
}  // namespace vesk::eventstest
