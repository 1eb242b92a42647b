// The output ring and the status report, driven through `log` and `status` alone.
#include <gtest/gtest.h>

#include "support.h"

namespace vesk::coretest {
namespace {

using core::WaitResult;

// A record whose latest run was started by session 7 and has ended.
std::unique_ptr<core::core> endedRunOf7() {
    auto record = core::newCore("unused");
    // The guard is declared after `record` and so is released first, once the result has taken
    // over the pointer. The mutex lives in the object pointed to, which that move leaves in place.
    std::lock_guard lock(record->mutex);
    record->last = 7;
    record->end = "exited 0";
    return record;
}

TEST(Ring, NumbersLinesFromZeroAndKeepsTheLast500) {
    auto record = endedRunOf7();
    record->log("first");
    Status s = statusOf(*record, 7, 0);
    EXPECT_EQ(s.logs, std::vector<std::string>{"first"});
    EXPECT_EQ(s.next, 1);

    for (int i = 1; i <= 500; ++i) record->log("line " + std::to_string(i));
    s = statusOf(*record, 7, 0);
    ASSERT_EQ(s.logs.size(), 500u);
    EXPECT_EQ(s.logs.front(), "line 1");  // number 1: "first" (number 0) has left
    EXPECT_EQ(s.logs.back(), "line 500");
    EXPECT_EQ(s.next, 501);
    EXPECT_EQ(statusOf(*record, 7, 500).logs, std::vector<std::string>{"line 500"});
    EXPECT_EQ(statusOf(*record, 7, 499).logs, (std::vector<std::string>{"line 499", "line 500"}));
}

// Only the trailing run of carriage returns goes: "inner\rkept\r" keeps its inner one. A line of
// nothing but "\r" becomes empty and still takes an entry.
TEST(Ring, StripsEveryCarriageReturnAtTheEndAndKeepsEmptyLines) {
    auto record = endedRunOf7();
    record->log("two\r\r");
    record->log("inner\rkept\r");
    record->log("");
    record->log("\r");
    EXPECT_EQ(statusOf(*record, 7).logs, (std::vector<std::string>{"two", "inner\rkept", "", ""}));
}

TEST(Ring, SinceAtOrBeyondNextGivesNullLogs) {
    auto record = endedRunOf7();
    EXPECT_TRUE(statusOf(*record, 7, 0).logsNull) << "an empty ring";
    record->log("a");
    record->log("b");
    struct Case {
        std::int64_t since;
        std::vector<std::string> logs;
        bool null;
    } cases[] = {
        {-5, {"a", "b"}, false}, {0, {"a", "b"}, false}, {1, {"b"}, false}, {2, {}, true}, {99, {}, true},
    };
    // With two lines logged `next` is 2, so 2 and 99 give null, while -5 acts like 0 and starts at
    // the oldest line.
    for (const Case& c : cases) {
        Status s = statusOf(*record, 7, c.since);
        EXPECT_EQ(s.logs, c.logs) << "since " << c.since;
        EXPECT_EQ(s.logsNull, c.null) << "since " << c.since;
        EXPECT_EQ(s.next, 2);
        // The raw text is searched as well, to tell null from an empty array in the report itself.
        EXPECT_NE(s.json.find(c.null ? "\"logs\":null" : "\"logs\":["), std::string::npos) << s.json;
    }
}

TEST(Ring, OnlyTheSessionOfTheLatestStartSeesLogsAndNext) {
    auto record = endedRunOf7();
    record->log("<b>&");
    Status mine = statusOf(*record, 7);
    // Compared as exact text, so the key order, the escapes for <, > and & and the final newline
    // all count.
    EXPECT_EQ(mine.json,
              "{\"end\":\"exited 0\",\"logs\":[\"\\u003cb\\u003e\\u0026\"],\"next\":1,\"ok\":true,"
              "\"state\":\"stopped\"}\n");
    Status other = statusOf(*record, 8);
    // For another session `logs` and `next` are left out altogether, not set to null; the end and
    // the state stay visible.
    EXPECT_EQ(other.json, "{\"end\":\"exited 0\",\"ok\":true,\"state\":\"stopped\"}\n");
}

// The values are done, hasCode, code, signal and error, in that order. 3221225477 is above the
// signed 32-bit range and would print as -1073741819 if converted to it. A signal outranks a
// feeding error, so 15 gives 128 + 15 = 143; with neither code nor signal the text is "1".
TEST(ExitCode, WritesTheStatusAsAnUnsignedDecimal) {
    struct Case {
        WaitResult result;
        std::string text;
    } cases[] = {
        {{true, true, 0, 0, {}}, "0"},
        {{true, true, 1, 0, {}}, "1"},
        {{true, true, 3221225477u, 0, {}}, "3221225477"},
        {{true, true, 0xFFFFFFFFu, 0, {}}, "4294967295"},
        {{true, true, 0, 0, fail("cannot write the standard input")}, "1"},  // status 0, input not fed
        {{true, true, 2, 0, fail("cannot write the standard input")}, "2"},
        // Ended by a signal, with no exit status: 128 and the signal's number, as shells show it.
        {{true, false, 0, 9, {}}, "137"},
        {{true, false, 0, 11, {}}, "139"},
        {{true, false, 0, 15, fail("cannot write the standard input")}, "143"},
        {{true, false, 0, 0, fail("cannot wait")}, "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(core::exitCode(c.result), c.text);
}

}  // namespace
}  // namespace vesk::coretest
