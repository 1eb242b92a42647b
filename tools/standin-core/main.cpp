// A stand-in for the proxy core. `run -c stdin --disable-color` reads the
// configuration from standard input, serves GET /version on the address of
// "experimental"/"clash_api"/"external_controller" behind its "secret", writes a few
// log lines and leaves on Ctrl+C (SIGINT on POSIX). `check -c stdin --disable-color`
// reads a rule-set check configuration and exits 0 only for a readable file that
// starts with "SRS" and a version byte from 1 to 5. `version` prints
// "sing-box version <version>" and an environment line, as the core does.
//
// Switches in the environment make it misbehave; a switch that the environment does
// not hold is also taken from the file "standin-switches" beside the stand-in, one
// NAME=VALUE a line (a service started by the service manager passes on its own
// environment, which a test cannot set):
//   STANDIN_EXIT=<status>          leave with this status (after STANDIN_EXIT_AFTER_MS)
//   STANDIN_CRASH_AFTER_MS=<ms>    crash (Windows status 0xC0000005, POSIX SIGSEGV)
//   STANDIN_IGNORE_INTERRUPT=1     ignore Ctrl+C
//   STANDIN_NO_API=1               never open the control API
//   STANDIN_API_AFTER_MS=<ms>      open the control API only this long after the start
//   STANDIN_PROBE_STATUS=<code>    answer an authorised probe with this status
//   STANDIN_LINES=<n>              print "line 1" to "line <n>"
//   STANDIN_LONG_LINE=1            print one line longer than 1 MiB, then 100 lines more
//   STANDIN_CRCR=1                 print "crcr line" ending in "\r\r\n"
//   STANDIN_NO_NEWLINE=1           print "no newline" last, without a line end
//   STANDIN_CHECK_HANG=1           `check` never ends
//   STANDIN_SHOW_CONFIG=1          print "config " and the configuration it read, as one line
//   STANDIN_SHOW_FOLDER=1          print "folder " and its current folder
//   STANDIN_TICK_MS=<ms>           print "tick <n> <monotonic clock in ns>" every <ms>
//   STANDIN_VERSION=<text>         the version `version` reports (default 0.0.0-stand-in)
//   STANDIN_VERSION_HANG=1         `version` never ends
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "standin.h"

namespace {

using namespace vesk;

// The switches of the file beside the stand-in, as "NAME=VALUE" lines.
const std::string& switchFile() {
    static const std::string lines = [] {
        std::string text;
        standin::readStart(standin::ownFolder() + "/standin-switches", 64 * 1024, text);
        return "\n" + text + "\n";
    }();
    return lines;
}

std::string setting(const char* name) {
    if (const char* value = std::getenv(name)) return value;
    const std::string& lines = switchFile();
    std::string key = "\n" + std::string(name) + "=";
    std::size_t at = lines.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    std::string value = lines.substr(at, lines.find('\n', at) - at);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

// A decimal switch; `otherwise` when unset or unreadable.
unsigned long long number(const char* name, unsigned long long otherwise) {
    std::string text = setting(name);
    if (text.empty()) return otherwise;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return *end == '\0' ? value : otherwise;
}

const json::Value* path(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &root;
    for (std::string_view key : keys) {
        at = json::find(*at, key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

int check(const json::Value& config) {
    if (!setting("STANDIN_CHECK_HANG").empty()) standin::sleepForever();
    const json::Value* sets = path(config, {"route", "rule_set"});
    if (sets == nullptr || sets->elements().size() != 1) {
        standin::writeErr("stand-in: check: no rule set\n");
        return 1;
    }
    std::string file(json::stringAt(sets->elements()[0], "path"));
    std::string start;
    if (file.empty() || !standin::readStart(file, 4, start)) {
        standin::writeErr("stand-in: check: cannot read " + file + "\n");
        return 1;
    }
    if (start.size() == 4 && start.compare(0, 3, "SRS") == 0 && start[3] >= 1 && start[3] <= 5) return 0;
    standin::writeErr("stand-in: check: not a rule set: " + file + "\n");
    return 1;
}

// Leaves (or crashes) once `ms` have passed, whatever the main thread does.
void after(unsigned long long ms, bool crashing, std::uint32_t status) {
    std::thread([=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (crashing) standin::crash();
        standin::leave(status);
    }).detach();
}

int run(const json::Value& config) {
    const json::Value* api = path(config, {"experimental", "clash_api"});
    std::string controller = api != nullptr ? std::string(json::stringAt(*api, "external_controller")) : "";
    std::string secret = api != nullptr ? std::string(json::stringAt(*api, "secret")) : "";
    constexpr std::string_view host = "127.0.0.1:";
    int port = 0;
    if (controller.compare(0, host.size(), host) == 0) port = std::atoi(controller.c_str() + host.size());
    if (port <= 0 || port > 65535) {
        standin::writeErr("stand-in: no control API address in the configuration\n");
        return 1;
    }

    standin::writeErr("stand-in: started\n");
    if (!setting("STANDIN_SHOW_CONFIG").empty()) standin::writeErr("config " + json::text(config) + "\n");
    if (!setting("STANDIN_SHOW_FOLDER").empty()) standin::writeErr("folder " + standin::currentFolder() + "\n");
    unsigned long long lines = number("STANDIN_LINES", 0);
    for (unsigned long long i = 1; i <= lines; ++i) standin::writeOut("line " + std::to_string(i) + "\n");
    if (!setting("STANDIN_LONG_LINE").empty()) {
        standin::writeOut(std::string(1024 * 1024 + 100, 'x') + "\n");
        for (int i = 0; i < 100; ++i) standin::writeOut("after long line\n");
    }
    if (!setting("STANDIN_CRCR").empty()) standin::writeOut("crcr line\r\r\n");
    if (!setting("STANDIN_NO_NEWLINE").empty()) standin::writeOut("no newline");

    standin::onInterrupt(!setting("STANDIN_IGNORE_INTERRUPT").empty());
    if (!setting("STANDIN_CRASH_AFTER_MS").empty()) after(number("STANDIN_CRASH_AFTER_MS", 0), true, 0);
    if (!setting("STANDIN_EXIT").empty())
        after(number("STANDIN_EXIT_AFTER_MS", 0), false, static_cast<std::uint32_t>(number("STANDIN_EXIT", 1)));
    if (unsigned long long tick = number("STANDIN_TICK_MS", 0); tick > 0) {
        std::thread([tick] {
            for (unsigned long long n = 1;; ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(tick));
                auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
                standin::writeErr("tick " + std::to_string(n) + " " + std::to_string(now.count()) + "\n");
            }
        }).detach();
    }
    if (!setting("STANDIN_NO_API").empty()) standin::sleepForever();

    if (unsigned long long wait = number("STANDIN_API_AFTER_MS", 0); wait > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    int okStatus = static_cast<int>(number("STANDIN_PROBE_STATUS", 200));
    standin::serve(port, [&](std::string_view head) { return standin::answer(head, secret, okStatus); });
    standin::writeErr("stand-in: cannot listen on " + controller + "\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    standin::prepare();
    std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 2 && command == "version") {
        if (!setting("STANDIN_VERSION_HANG").empty()) standin::sleepForever();
        std::string version = setting("STANDIN_VERSION");
        standin::writeOut("sing-box version " + (version.empty() ? std::string("0.0.0-stand-in") : version) +
                          "\n\nEnvironment: stand-in\n");
        return 0;
    }
    if (argc != 5 || (command != "run" && command != "check") || std::string_view(argv[2]) != "-c" ||
        std::string_view(argv[3]) != "stdin" || std::string_view(argv[4]) != "--disable-color") {
        standin::writeErr("usage: sing-box run|check -c stdin --disable-color\n");
        return 2;
    }
    std::string input = standin::readInput();
    json::Arena arena;
    json::Value config;
    if (Error e = json::read(input, arena, config); e || !config.isObject()) {
        standin::writeErr("stand-in: bad configuration\n");
        return 1;
    }
    return command == "check" ? check(config) : run(config);
}
