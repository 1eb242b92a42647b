// Request lines and the exact reply bytes, through a session over memory.
#include <gtest/gtest.h>

#include "json/read.h"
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

// A request line and its exact reply line.
struct Case {
    std::string line;
    std::string reply;
};

// A failure reply line, keys in order.
std::string failed(std::string_view error, std::string_view reason) {
    return R"({"error":")" + std::string(error) + R"(","ok":false,"reason":")" + std::string(reason) + "\"}";
}

// The reason of a bad request quotes the decoder.
std::string bad(std::string_view decoding) {
    return failed("bad request", "The request could not be read (" + std::string(decoding) + ").");
}

TEST(Protocol, AnswersEachLineWithItsExactReply) {
    const std::string fresh = R"({"end":"","ok":true,"state":"stopped"})";
    const std::string hello = helloReply();
    const std::string unknown =
        failed("unknown op",
               R"(The service has no request of that \"op\"; it knows hello, status, connect, plan, disconnect, )"
               "ruleSets and putRuleSet.");
    const std::string ended = "json: unexpected end of input";
    const Case cases[] = {
        {R"({"op": "hello"})", hello},
        {R"({"op": "nothing"})", unknown},
        {R"({"op": "status"})", fresh},
        {R"({"OP": "hello"})", hello},    // keys match without regard to case
        {R"({"op": "Hello"})", unknown},  // ops do not
        {R"({})", unknown},
        {"null", unknown},
        {"", bad(ended)},
        {"   ", bad(ended)},
        {"[]", bad("json: the input must be an object, not an array")},
        {R"("hello")", bad("json: the input must be an object, not a string")},
        {"42", bad("json: the input must be an object, not a number 42")},
        {"true", bad("json: the input must be an object, not a boolean")},
        {R"({"op": "hello")", bad(ended)},
        {R"({"op": 1})", bad(R"(json: \"op\" must be a string, not a number 1)")},
        // a key of the wrong type, though hello ignores it
        {R"({"op": "hello", "since": "1"})", bad(R"(json: \"since\" must be an integer, not a string)")},
        {R"({"op": "hello", "since": 1.5})", bad(R"(json: \"since\" must be an integer, not a number 1.5)")},
        {R"({"op": "putRuleSet", "data": "not base64!"})", bad(R"(json: \"data\" is not valid base64)")},
        {R"({"op": "hello", "unknown": [1, {"x": null}]})", hello},  // unknown keys are ignored
        {R"({"op": "hello"} {"op": "nothing"})", hello},             // only the first value counts
        {R"({"op": "hello"} trailing text)", hello},
        {R"({"op": "disconnect"})", R"({"ok":true})"},
        {R"({"op": "ruleSets"})", R"({"ok":true,"sets":{}})"},
        {R"({"op": "putRuleSet", "name": "mine", "data": "U1JTAQA=", "sha256": "00"})",
         failed("rule_set_invalid", "The rule set was refused: the name is not a rule-set name.")},
        {R"({"op": "connect"})", failed("config_invalid", R"(The profile has no \"outbounds\" list.)")},  // no profile
        {R"({"op": "plan"})", failed("config_invalid", R"(The profile has no \"outbounds\" list.)")},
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
    const std::string empty = bad("json: unexpected end of input") + "\n";
    const std::string cut = empty;
    const std::string rest = bad("json: the input must be an object, not a string") + "\n";
    // "\r\n" ends a line as "\n" does; a last line without a line end still counts.
    EXPECT_EQ(serve(r, "{\"op\":\"hello\"}\r\n{\"op\":\"hello\"}\n{\"op\":\"hello\"}"), hello + hello + hello);
    // One request over two lines is two bad lines; the session goes on after them.
    EXPECT_EQ(serve(r, "{\"op\":\n\"hello\"}\n{\"op\":\"hello\"}\n"), cut + rest + hello);
    // Empty lines are bad requests too.
    EXPECT_EQ(serve(r, "\n\n"), empty + empty);
    // Lines split into pieces of any size read the same.
    for (std::size_t chunk : {1, 2, 7}) {
        EXPECT_EQ(serve(r, "{\"op\":\"hello\"}\r\n\n{\"op\":\"hello\"}\n", chunk), hello + empty + hello) << chunk;
    }
}

TEST(Protocol, RepliesAreOneWriteEachWithEscapedMarkup) {
    records r;
    memoryClient client("{\"op\":\"hello\"}\n{\"op\":\"status\"}\n{\"op\":\"x\"}\n");
    service::session(*r.s, client.io, true);
    EXPECT_EQ(client.writes, 3);
    json::Arena arena;
    EXPECT_EQ(service::replyLine(service::failure(arena, "<a&b>", "a<b")),
              "{\"error\":\"\\u003ca\\u0026b\\u003e\",\"ok\":false,\"reason\":\"a\\u003cb\"}\n");
}

TEST(Protocol, AnUntrustedClientGetsOneReplyAndIsNotRead) {
    records r;
    memoryClient client("{\"op\":\"hello\"}\n");
    service::session(*r.s, client.io, false);
    EXPECT_EQ(client.output, failed("untrusted",
                                    "The service admits only its trusted client program, and this connection comes "
                                    "from another program; nothing it sent was read.") +
                                 "\n");
    EXPECT_EQ(client.at, 0u);
    EXPECT_EQ(r.s->sessions.load(), 0u) << "no session id for an untrusted client";
}

// "plan" answers what connect would run, through the same intake and rule-set filter,
// and starts nothing.
TEST(Protocol, PlanNamesTheNodesWhatIsLeftOutAndTheRulesDropped) {
    records r;
    const std::string profile =
        R"({"outbounds":[{"type":"wireguard","tag":"wg"},{"type":"vless","tag":"Tokyo"},{"type":"selector","tag":"s"},)"
        R"({"type":"vless","tag":"proxy"}]})";
    const std::string routes =
        R"([{"kind":"set","value":"geosite-missing","action":"proxy"},{"kind":"domain","value":"a.example",)"
        R"("action":"direct"},{"kind":"domain","value":"a.example","action":"direct"}])";
    EXPECT_EQ(
        serve(r, R"({"op":"plan","source":)" + profile + R"(,"routes":)" + routes + "}\n"),
        R"({"dropped":[{"rule":{"action":"proxy","kind":"set","value":"geosite-missing"},)"
        R"("why":"It names a rule set that the service does not hold."},)"
        R"({"rule":{"action":"direct","kind":"domain","value":"a.example"},"why":"It repeats an earlier rule."}],)"
        R"("left":[{"tag":"wg","why":"Its type \"wireguard\" is not one the service runs."}],)"
        R"("nodes":["Tokyo","proxy-2"],"ok":true})"
        "\n");
    EXPECT_EQ(serve(r, R"({"op":"status"})"
                       "\n"),
              R"({"end":"","ok":true,"state":"stopped"})"
              "\n")
        << "the plan started a core";

    // A profile connect cannot plan is answered as connect answers it.
    const std::string invalid = R"({"outbounds":[{"type":"wireguard","tag":"wg"},7]})";
    const std::string reason = failed("config_invalid",
                                      R"(The profile has no node of a type the service runs; left out: \"wg\" (its )"
                                      R"(type \"wireguard\" is not one the service runs), an outbound without a tag )"
                                      R"((it is not a JSON object).)");
    EXPECT_EQ(serve(r, R"({"op":"plan","source":)" + invalid + "}\n"), reason + "\n");
    EXPECT_EQ(serve(r, R"({"op":"connect","source":)" + invalid + "}\n"), reason + "\n");
}

TEST(Protocol, PlanListsNameAtMost256AndCountTheRest) {
    records r;
    std::string profile = R"({"outbounds":[{"type":"vless","tag":"a"})";
    for (int i = 0; i < 300; ++i) profile += R"(,{"type":"tor"})";
    std::string routes = "[";
    for (int i = 0; i < 1000; ++i) routes += std::string(i > 0 ? "," : "") + R"({"kind":"set","value":"geoip-x"})";
    std::string reply = serve(r, R"({"op":"plan","source":)" + profile + R"(]},"routes":)" + routes + "]}\n");
    json::Arena arena;
    json::Value v;
    ASSERT_FALSE(json::read(reply, arena, v)) << reply;
    EXPECT_EQ(json::find(v, "left")->size, 256u);
    EXPECT_EQ(json::find(v, "leftMore")->text(), "44");
    EXPECT_EQ(json::find(v, "dropped")->size, 256u);
    EXPECT_EQ(json::find(v, "droppedMore")->text(), "744");
    // With nothing cut, neither count is there.
    reply = serve(r, R"({"op":"plan","source":{"outbounds":[{"type":"vless"}]}})"
                     "\n");
    EXPECT_EQ(reply, R"({"dropped":[],"left":[],"nodes":["node"],"ok":true})"
                     "\n");
}

// Bad input to a plan is a bad request, with the decoder's reason, as for connect.
TEST(Protocol, APlanOfTheWrongShapeIsABadRequest) {
    records r;
    const Case cases[] = {
        {R"({"op":"plan","source":"profile"})", bad(R"(json: \"source\" must be an object, not a string)")},
        {R"({"op":"plan","source":{"outbounds":[]},"routes":{}})",
         bad(R"(json: \"routes\" must be an array, not an object)")},
        {R"({"op":"plan","source":{"outbounds":[]},"routes":[{"kind":1}]})",
         bad(R"(json: \"routes[0].kind\" must be a string, not a number 1)")},
        {R"({"op":"plan","source":{"outbounds":[]},"ipv6":"yes"})",
         bad(R"(json: \"ipv6\" must be a boolean, not a string)")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serve(r, c.line + "\n"), c.reply + "\n") << c.line;
    }
}

// The memory budget's refusal is an error of its own: "busy" says that another
// connection holds the core.
TEST(Protocol, ALineThatFindsNoRoomInTheBudgetIsOverloadedAndTheSessionGoesOn) {
    records r;
    service::requestBudget& budget = service::requestMemory();
    struct smallerBudget {
        service::requestBudget& budget;
        std::size_t was;
        explicit smallerBudget(service::requestBudget& b, std::size_t capacity) : budget(b) {
            std::lock_guard lock(budget.mutex);
            was = budget.capacity;
            budget.capacity = capacity;
        }
        ~smallerBudget() {
            std::lock_guard lock(budget.mutex);
            budget.capacity = was;
        }
    } small(budget, 4096);
    // Decoding 200 bytes takes more than the whole budget; 14 bytes fit.
    const std::string padded = R"({"op":"hello","pad":")" + std::string(200, 'p') + "\"}";
    EXPECT_EQ(serve(r, padded + "\n{\"op\":\"hello\"}\n"),
              failed("service overloaded",
                     "Other connections held the memory the service sets aside for requests until this request's "
                     "time was up, so it was not carried out; it may be sent again.") +
                  "\n" + helloReply() + "\n");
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
