// Request lines and the exact reply bytes, through a session over memory.
#include <gtest/gtest.h>

#include "json/write.h"
#include "records.h"
#include "service/protocol.h"

namespace vesk::servicetest {
namespace {

// Runs one trusted session over `requests` and gives what it wrote.
std::string serve(records& r, std::string requests, std::size_t chunk = 4096) {
    memoryClient client(std::move(requests), chunk);
    service::session(*r.s, client.io, true);
    return client.output;
}

TEST(Protocol, AnswersEachLineWithItsExactReply) {
    const std::string fresh = R"({"end":"","ok":true,"state":"stopped"})";
    const std::string hello = helloReply();
    const std::string bad = R"({"error":"bad request","ok":false})";
    const std::string unknown = R"({"error":"unknown op","ok":false})";
    struct Case {
        std::string line;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"op": "hello"})", hello},
        {R"({"op": "nothing"})", unknown},
        {R"({"op": "status"})", fresh},
        {R"({"OP": "hello"})", hello},    // keys match without regard to case
        {R"({"op": "Hello"})", unknown},  // ops do not
        {R"({})", unknown},
        {"null", unknown},
        {"", bad},
        {"   ", bad},
        {"[]", bad},
        {R"("hello")", bad},
        {"42", bad},
        {"true", bad},
        {R"({"op": "hello")", bad},
        {R"({"op": 1})", bad},
        {R"({"op": "hello", "since": "1"})", bad},  // a key of the wrong type, though hello ignores it
        {R"({"op": "hello", "since": 1.5})", bad},
        {R"({"op": "putRuleSet", "data": "not base64!"})", bad},
        {R"({"op": "hello", "unknown": [1, {"x": null}]})", hello},  // unknown keys are ignored
        {R"({"op": "hello"} {"op": "nothing"})", hello},             // only the first value counts
        {R"({"op": "hello"} trailing text)", hello},
        {R"({"op": "disconnect"})", R"({"ok":true})"},
        {R"({"op": "ruleSets"})", R"({"ok":true,"sets":{}})"},
        {R"({"op": "putRuleSet", "name": "mine", "data": "U1JTAQA=", "sha256": "00"})",
         R"({"error":"rule_set_invalid","ok":false})"},
        {R"({"op": "connect"})", R"({"error":"config_invalid","ok":false})"},  // no profile
        {R"({"op": "<&>"})", unknown},
    };
    records r;
    for (const Case& c : cases) {
        EXPECT_EQ(serve(r, c.line + "\n"), c.reply + "\n") << c.line;
    }
}

TEST(Protocol, FramesRequestsByLine) {
    records r;
    const std::string hello = helloReply() + "\n";
    const std::string bad = "{\"error\":\"bad request\",\"ok\":false}\n";
    // "\r\n" ends a line as "\n" does; a last line without a line end still counts.
    EXPECT_EQ(serve(r, "{\"op\":\"hello\"}\r\n{\"op\":\"hello\"}\n{\"op\":\"hello\"}"), hello + hello + hello);
    // One request over two lines is two bad lines; the session goes on after them.
    EXPECT_EQ(serve(r, "{\"op\":\n\"hello\"}\n{\"op\":\"hello\"}\n"), bad + bad + hello);
    // Empty lines are bad requests too.
    EXPECT_EQ(serve(r, "\n\n"), bad + bad);
    // Lines split into pieces of any size read the same.
    for (std::size_t chunk : {1, 2, 7}) {
        EXPECT_EQ(serve(r, "{\"op\":\"hello\"}\r\n\n{\"op\":\"hello\"}\n", chunk), hello + bad + hello) << chunk;
    }
}

TEST(Protocol, RepliesAreOneWriteEachWithEscapedMarkup) {
    records r;
    memoryClient client("{\"op\":\"hello\"}\n{\"op\":\"status\"}\n{\"op\":\"x\"}\n");
    service::session(*r.s, client.io, true);
    EXPECT_EQ(client.writes, 3);
    json::Arena arena;
    EXPECT_EQ(service::replyLine(service::failure(arena, "<a&b>")),
              "{\"error\":\"\\u003ca\\u0026b\\u003e\",\"ok\":false}\n");
}

TEST(Protocol, AnUntrustedClientGetsOneReplyAndIsNotRead) {
    records r;
    memoryClient client("{\"op\":\"hello\"}\n");
    service::session(*r.s, client.io, false);
    EXPECT_EQ(client.output, "{\"error\":\"untrusted\",\"ok\":false}\n");
    EXPECT_EQ(client.at, 0u);
    EXPECT_EQ(r.s->sessions.load(), 0u) << "no session id for an untrusted client";
}

// A request line of `size` bytes (before its line end) that asks for "hello".
std::string helloOfSize(std::size_t size) {
    std::string head = "{\"op\":\"hello\",\"pad\":\"";
    std::string line = head + std::string(size - head.size() - 2, 'p') + "\"}";
    return line;
}

TEST(Protocol, LinesUpToEightMebibytesAreServedAndLongerOnesEndTheSession) {
    records r;
    const std::string hello = helloReply() + "\n";
    const std::size_t limit = 8 * 1024 * 1024;
    EXPECT_EQ(serve(r, helloOfSize(limit) + "\n{\"op\":\"hello\"}\n", 65536), hello + hello);
    EXPECT_EQ(serve(r, helloOfSize(limit) + "\r\n{\"op\":\"hello\"}\n", 65536), hello + hello)
        << "the \"\\r\" is the line end's";
    EXPECT_EQ(serve(r, helloOfSize(limit) + "\n", 1 << 20), hello) << "pieces of any size";
    // One byte more: no reply, and nothing after it is read.
    EXPECT_EQ(serve(r, "{\"op\":\"hello\"}\n" + helloOfSize(limit + 1) + "\n{\"op\":\"hello\"}\n", 65536), hello);
    EXPECT_EQ(serve(r, helloOfSize(limit + 1)), "") << "without a line end too";
}

}  // namespace
}  // namespace vesk::servicetest
