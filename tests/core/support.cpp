/*
 * Sets up what a supervisor test runs a core in, and takes apart what the supervisor reports: a
 * temporary folder holding a core executable, environment switches, a configuration with the
 * control API, and status replies turned into plain fields. The three statusOf overloads meet in
 * the one that takes a JSON tree, so a live record's reply and a written line are read alike.
 * Tests poll such replies through waitUntil.
 */
#include "support.h"

#include <atomic>
#include <random>
#include <thread>

#include "json/read.h"
#include "json/write.h"

namespace vesk::coretest {

ServiceFolder::ServiceFolder() : ServiceFolder(VESK_STANDIN_CORE) {}

ServiceFolder::ServiceFolder(const std::string& core) {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The random number keeps test processes running side by side apart, the counter the folders
    // within one process.
    path = std::filesystem::temp_directory_path() /
           ("vesk-core-" + std::to_string(random()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
    binary = (path / std::string(core::coreFileName)).string();
    std::filesystem::copy_file(core, binary);
}

ServiceFolder::~ServiceFolder() {
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing, so a file that cannot be
    // removed does not throw out of the destructor.
    std::filesystem::remove_all(path, ignored);
}

std::string realCore() { return VESK_REAL_CORE; }

std::string realCoreMissing() {
    std::error_code error;
    if (std::filesystem::is_regular_file(realCore(), error)) return realCoreSystem();
    return "the real core " + realCore() + " is missing: build it with `bash scripts/core.sh`";
}

Switch::Switch(std::string switchName, std::string_view value) : name(std::move(switchName)) {
    std::string text(value);
    setEnvironment(name, &text);
}

Switch::~Switch() { setEnvironment(name, nullptr); }

std::string configFor(int port, std::string_view secret, std::size_t padding) {
    json::Arena arena;
    json::Value api = json::object(arena,
                                   {{"external_controller", json::string(arena, "127.0.0.1:" + std::to_string(port))},
                                    {"secret", json::string(arena, secret)}});
    json::Value config = json::object(arena, {{"experimental", json::object(arena, {{"clash_api", api}})},
                                              {"padding", json::string(arena, std::string(padding, 'p'))}});
    return json::line(config);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition comes before the clock, so it is tried at least once even with a limit of
        // 0.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Status statusOf(core::core& record, std::uint64_t caller, std::int64_t since) {
    json::Arena arena;
    return statusOf(record.status(arena, caller, since));
}

Status statusOf(std::string_view line) {
    json::Arena arena;
    json::Value reply;
    // json::read gives a true value when it fails; the reply then keeps its defaults, port and
    // next at -1, with only the raw line in json for a test's message.
    if (json::read(line, arena, reply)) {
        Status s;
        s.json = std::string(line);
        return s;
    }
    return statusOf(reply);
}

Status statusOf(const json::Value& reply) {
    Status s;
    s.json = json::line(reply);
    for (const json::Member& m : reply.fields()) s.keys.emplace_back(m.key);
    s.state = std::string(json::stringAt(reply, "state"));
    s.end = std::string(json::stringAt(reply, "end"));
    if (const json::Value* v = json::find(reply, "port")) s.port = std::stoll(std::string(v->text()));
    s.secret = std::string(json::stringAt(reply, "secret"));
    if (const json::Value* v = json::find(reply, "logs")) {
        s.logsNull = v->isNull();
        for (const json::Value& line : v->elements()) s.logs.emplace_back(line.text());
    }
    if (const json::Value* v = json::find(reply, "next")) s.next = std::stoll(std::string(v->text()));
    return s;
}

bool holds(const std::vector<std::string>& lines, std::string_view text) {
    // Compares whole lines: a line that merely contains the text does not count.
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

}  // namespace vesk::coretest
