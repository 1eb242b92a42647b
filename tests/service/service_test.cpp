// The service program in debug mode, end to end over its endpoint, with the
// stand-in core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/probe.h"
#include "json/read.h"
#include "json/write.h"
#include "running.h"
#include "sets/digest.h"
#include "sets/sets.h"

namespace vesk::servicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Under Wine and the sanitizers a process takes its time to start.
constexpr auto comesUp = 30s;

using status = coretest::Status;

// The status reply of `c`'s session, taken apart.
status statusOf(client::connection& c, std::int64_t since = 0) {
    // A `since` of 0 leaves the field out of the request; any other number goes in unquoted, so 7
    // sends {"op":"status","since":7}.
    return coretest::statusOf(ask(c, since == 0 ? std::string(R"({"op":"status"})")
                                                : R"({"op":"status","since":)" + std::to_string(since) + "}"));
}

// Sends a fresh status request on `c` at each poll and gives false once `comesUp` has passed. The
// reply to a connect does not say that the core runs, so tests wait here before they read a port
// or secret.
bool reaches(client::connection& c, std::string_view state) {
    return coretest::waitUntil([&] { return statusOf(c).state == state; }, comesUp);
}

// `extra` is pasted in right before the closing brace, so it must be empty or begin with a comma,
// as in `,"port":1`.
std::string connectRequest(std::string_view extra = "") {
    return R"({"op":"connect","source":)" + std::string(oneNode) + std::string(extra) + "}";
}

// A control secret: 32 lower-case hexadecimal digits.
bool isSecret(std::string_view text) {
    // The length has to be checked too: an empty text holds no wrong character and would pass the
    // second test alone.
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Both members exist before a test body starts its service and outlive it, since each
// `runningService` is a local of the body and works in `folder`.
class Service : public ::testing::Test {
protected:
    // The stand-in prints the configuration it was given, so a test can read the plan.
    coretest::Switch show{"STANDIN_SHOW_CONFIG", "1"};
    serviceFolder folder;
};

TEST_F(Service, ConnectsRunsAndDisconnectsTheCore) {
    runningService service(folder);
    client::connection c = service.connect();
    EXPECT_EQ(ask(c, R"({"op": "hello"})"), helloReply());
    EXPECT_EQ(ask(c, R"({"op": "status"})"), R"({"end":"","ok":true,"state":"stopped"})");

    // The client's own "rules", "port", "secret", "tun" and "mixed" have no effect.
    ASSERT_EQ(ask(c, connectRequest(R"(,"rules":"/elsewhere","port":1,"secret":"mine","tun":false,"mixed":7890)")),
              R"({"ok":true})");
    ASSERT_TRUE(reaches(c, "running")) << statusOf(c).json;
    status running = statusOf(c);
    EXPECT_TRUE(isSecret(running.secret)) << running.json;
    EXPECT_GT(running.port, 0);
    EXPECT_EQ(core::probe(running.port, running.secret, 2s), 200) << "the core answers with the secret it was given";
    EXPECT_EQ(core::probe(running.port, "wrong", 2s), 401);

    // The configuration the core got: the service's port, secret and rules folder,
    // TUN on, no mixed inbound.
    std::string config;
    for (const std::string& line : running.logs)
        if (line.rfind("config ", 0) == 0) config = line.substr(7);
    ASSERT_FALSE(config.empty()) << running.json;
    json::Arena arena;
    json::Value plan;
    ASSERT_FALSE(json::read(config, arena, plan));
    const json::Value* api = json::find(*json::find(plan, "experimental"), "clash_api");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(json::stringAt(*api, "external_controller"), "127.0.0.1:" + std::to_string(running.port));
    EXPECT_EQ(json::stringAt(*api, "secret"), running.secret);
    std::vector<std::string> inbounds;
    for (const json::Value& in : json::find(plan, "inbounds")->elements())
        inbounds.emplace_back(json::stringAt(in, "type"));
    EXPECT_EQ(inbounds, std::vector<std::string>{"tun"});
    std::string rulesFolder = (folder.home / "rules").generic_string();
    EXPECT_NE(config.find("\"" + rulesFolder + "/"), std::string::npos) << "remote sets start from the rules folder";
    EXPECT_EQ(config.find('\\'), std::string::npos) << "paths with forward slashes";

    // New lines only, through "since" and "next".
    status later = statusOf(c, running.next);
    EXPECT_TRUE(later.logsNull) << later.json;
    EXPECT_EQ(later.next, running.next);

    EXPECT_EQ(ask(c, R"({"op":"disconnect"})"), R"({"ok":true})");
    status stopped = statusOf(c);
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_EQ(stopped.end, "stopped");
    EXPECT_EQ(stopped.port, -1) << "no port once stopped";
    EXPECT_EQ(core::probe(running.port, running.secret, 1s), 0) << "the core is gone";
}

// Connects three times on one session with no disconnect between, so each later connect has to end
// the run before it.
TEST_F(Service, ASecondConnectReplacesTheRunWithANewPortAndSecret) {
    runningService service(folder);
    client::connection c = service.connect();
    std::set<std::string> secrets;
    std::int64_t earlierPort = 0;
    std::string earlierSecret;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ask(c, connectRequest()), R"({"ok":true})");
        ASSERT_TRUE(reaches(c, "running")) << statusOf(c).json;
        status now = statusOf(c);
        EXPECT_TRUE(isSecret(now.secret));
        secrets.insert(now.secret);
        // The first pass has no earlier run to probe; the second and third check the one they
        // replaced.
        if (i > 0) {
            // This also shows that the port changed: a new core on the old port would answer the
            // old secret with 401, not 0.
            EXPECT_EQ(core::probe(earlierPort, earlierSecret, 1s), 0) << "the earlier run has been stopped";
        }
        earlierPort = now.port;
        earlierSecret = now.secret;
    }
    // A set drops duplicates, so three entries mean that no secret came twice.
    EXPECT_EQ(secrets.size(), 3u) << "a fresh secret for every connect";
}

TEST_F(Service, AnotherSessionIsBusyAndTheOwnersGoingStopsTheCore) {
    runningService service(folder);
    client::connection owner = service.connect();
    client::connection other = service.connect();
    ASSERT_EQ(ask(owner, connectRequest()), R"({"ok":true})");
    ASSERT_TRUE(reaches(owner, "running"));
    status mine = statusOf(owner);

    EXPECT_EQ(ask(other, connectRequest()), busyReply);
    EXPECT_EQ(ask(other, R"({"op":"status"})"), R"({"end":"","ok":true,"state":"busy"})");
    EXPECT_EQ(ask(other, R"({"op":"disconnect"})"), R"({"ok":true})");
    EXPECT_EQ(statusOf(owner).state, "running") << "a disconnect of another session leaves the core alone";

    owner = client::connection();  // closed
    ASSERT_TRUE(coretest::waitUntil([&] { return statusOf(other).state == "stopped"; }, comesUp));
    EXPECT_EQ(ask(other, R"({"op":"status"})"), R"({"end":"stopped","ok":true,"state":"stopped"})");
    EXPECT_EQ(core::probe(mine.port, mine.secret, 1s), 0);
}

TEST_F(Service, StoresRuleSetsAndPlansOnlyTheOnesItHolds) {
    runningService service(folder);
    client::connection c = service.connect();
    // "SRS", version 1, one more byte: what the stand-in's check accepts.
    const std::string data = "U1JTAQA=";
    std::string sum;
    ASSERT_FALSE(sets::digestText(std::string("SRS\x01\x00", 5), sum));
    EXPECT_EQ(ask(c, R"({"op":"ruleSets"})"), R"({"ok":true,"sets":{}})");
    EXPECT_EQ(ask(c, R"({"op":"putRuleSet","name":"geosite-mine","data":")" + data + R"(","sha256":")" + sum + "\"}"),
              R"({"ok":true})");
    EXPECT_EQ(
        ask(c, R"({"op":"putRuleSet","name":"geosite-Mine","data":")" + data + R"(","sha256":")" + sum + "\"}"),
        R"({"error":"rule_set_invalid","ok":false,"reason":"The rule set was refused: the name is not a rule-set name."})");
    EXPECT_EQ(ask(c, R"({"op":"ruleSets"})"), R"({"ok":true,"sets":{"geosite-mine":")" + sum + "\"}}");

    std::string routes =
        R"(,"routes":[{"kind":"set","value":"geosite-missing","action":"proxy"},{"kind":"set","value":"geosite-mine","action":"direct"}])";
    ASSERT_EQ(ask(c, connectRequest(routes)), R"({"ok":true})");
    ASSERT_TRUE(reaches(c, "running"));
    std::string config;
    for (const std::string& line : statusOf(c).logs)
        if (line.rfind("config ", 0) == 0) config = line;
    EXPECT_NE(config.find("\"tag\":\"geosite-mine\""), std::string::npos) << config;
    EXPECT_EQ(config.find("geosite-missing"), std::string::npos) << "a set the store does not hold is left out";
}

// What plan says over the endpoint is what connect then runs: the same nodes, and the
// rules it keeps, among them one naming a set the store holds.
TEST_F(Service, PlanSaysWhatConnectRunsAndStartsNothing) {
    runningService service(folder);
    client::connection c = service.connect();
    std::string sum;
    ASSERT_FALSE(sets::digestText(std::string("SRS\x01\x00", 5), sum));
    ASSERT_EQ(ask(c, R"({"op":"putRuleSet","name":"geosite-mine","data":"U1JTAQA=","sha256":")" + sum + "\"}"),
              R"({"ok":true})");
    const std::string request =
        R"("source":{"outbounds":[{"type":"wireguard","tag":"wg"},{"type":"vless","tag":"Tokyo","server":"t.example",)"
        R"("server_port":443},{"type":"trojan","tag":"Oslo","server":"o.example","server_port":443}]},)"
        R"("selected":"Oslo","routes":[{"kind":"set","value":"geosite-missing","action":"proxy"},)"
        R"({"kind":"set","value":"geosite-mine","action":"direct"},{"kind":"program","value":"a/b","action":"direct"}]})";
    EXPECT_EQ(ask(c, R"({"op":"plan",)" + request),
              R"({"dropped":[{"rule":{"action":"proxy","kind":"set","value":"geosite-missing"},)"
              R"("why":"It names a rule set that the service does not hold."},)"
              R"({"rule":{"action":"direct","kind":"program","value":"a/b"},)"
              R"("why":"Its value is not a valid program for a rule."}],)"
              R"("left":[{"tag":"wg","why":"Its type \"wireguard\" is not one the service runs."}],)"
              R"("nodes":["Tokyo","Oslo"],"ok":true})");
    EXPECT_EQ(statusOf(c).state, "stopped") << "the plan started the core";

    ASSERT_EQ(ask(c, R"({"op":"connect",)" + request), R"({"ok":true})");
    ASSERT_TRUE(reaches(c, "running"));
    std::string config;
    for (const std::string& line : statusOf(c).logs)
        if (line.rfind("config ", 0) == 0) config = line.substr(7);
    json::Arena arena;
    json::Value plan;
    ASSERT_FALSE(json::read(config, arena, plan)) << config;
    std::vector<std::string> selectable;
    for (const json::Value& o : json::find(plan, "outbounds")->elements())
        if (json::stringAt(o, "tag") == "auto")
            for (const json::Value& n : json::find(o, "outbounds")->elements()) selectable.emplace_back(n.text());
    EXPECT_EQ(selectable, (std::vector<std::string>{"Tokyo", "Oslo"}));
    EXPECT_NE(config.find("\"geosite-mine\""), std::string::npos);
    EXPECT_EQ(config.find("geosite-missing"), std::string::npos);
    EXPECT_EQ(config.find("a/b"), std::string::npos);
    EXPECT_EQ(config.find("wireguard"), std::string::npos);
}

// Each failure over the endpoint keeps its error and says why.
TEST_F(Service, FailuresSayWhy) {
    runningService service(folder);
    client::connection c = service.connect();
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"op":"connect","source":{"outbounds":[{"type":"tor","tag":"t"}]}})",
         R"({"error":"config_invalid","ok":false,"reason":"The profile has no node of a type the service runs; left )"
         R"(out: \"t\" (its type \"tor\" is not one the service runs)."})"},
        {R"({"op":"status","since":"x"})",
         R"({"error":"bad request","ok":false,"reason":"The request could not be read (json: \"since\" must be an )"
         R"(integer, not a string)."})"},
        {R"({"op":"stop"})",
         R"({"error":"unknown op","ok":false,"reason":"The service has no request of that \"op\"; it knows hello, )"
         R"(status, connect, plan, disconnect, ruleSets and putRuleSet."})"},
        {R"({"op":"putRuleSet","name":"geosite-x","data":"U1JTAQA=","sha256":"00"})",
         R"({"error":"rule_set_invalid","ok":false,"reason":"The rule set was refused: its SHA-256 is not the one )"
         R"(sent with it."})"},
    };
    for (const Case& each : cases) EXPECT_EQ(ask(c, each.request), each.reply) << each.request;
}

// A store at its cap on count refuses a new set with its own error, and still takes
// a new version of a set it holds.
TEST_F(Service, RefusesANewSetWhenTheStoreIsFull) {
    const fs::path sets = folder.home / "rules" / "sets";
    fs::create_directories(sets);
    for (std::size_t i = 0; i < sets::maximumSets; ++i)
        std::ofstream(sets / ("geoip-hand" + std::to_string(i) + ".srs"), std::ios::binary) << "SRS\x01";
    runningService service(folder);
    client::connection c = service.connect();
    const std::string data = "U1JTAQA=";  // "SRS", version 1, one more byte
    std::string sum;
    ASSERT_FALSE(sets::digestText(std::string("SRS\x01\x00", 5), sum));
    auto put = [&](const std::string& name) {
        return ask(c,
                   R"({"op":"putRuleSet","name":")" + name + R"(","data":")" + data + R"(","sha256":")" + sum + "\"}");
    };
    EXPECT_EQ(put("geosite-new"),
              R"({"error":"rule set store full","ok":false,"reason":"The rule set was not stored: the store holds )" +
                  std::to_string(sets::maximumSets) + R"( sets, its most."})");
    EXPECT_EQ(put("geoip-hand7"), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(sets / "geosite-new.srs"));
}

TEST_F(Service, TheInterruptStopsTheCoreAndEndsWithZero) {
    runningService service(folder);
    client::connection c = service.connect();
    ASSERT_EQ(ask(c, connectRequest()), R"({"ok":true})");
    ASSERT_TRUE(reaches(c, "running"));
    // Read before the interrupt, since afterwards no service is left to ask for the port and
    // secret.
    status running = statusOf(c);
    // The client is still connected and the core still running here, so the service has to end
    // both by itself and still exit with 0.
    core::WaitResult end = service.interrupt();
    EXPECT_TRUE(end.hasCode);
    EXPECT_EQ(end.code, 0u) << service.output();
    EXPECT_EQ(core::probe(running.port, running.secret, 1s), 0) << "the core went with it";
    EXPECT_EQ(service.output(), "") << "debug mode prints nothing";
}

}  // namespace
}  // namespace vesk::servicetest
