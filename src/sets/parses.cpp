#include "sets/parses.h"

#include <algorithm>
#include <mutex>

#include "json/value.h"
#include "json/write.h"
#include "sets/files.h"

namespace vesk::sets {

std::string checkConfiguration(std::string_view path) {
    json::Arena arena;
    json::Value set = json::object(arena, {
                                              {"type", json::literal("local")},
                                              {"tag", json::literal("check")},
                                              {"format", json::literal("binary")},
                                              {"path", json::string(arena, configPath(path))},
                                          });
    json::Value route = json::object(arena, {{"rule_set", json::array(arena, {set})}});
    return json::line(json::object(arena, {{"route", route}}));
}

void hideWindow(core::ProcessOptions& options) {
    options.creationFlags = core::noWindow;
    options.hiddenWindow = true;
}

namespace {

// Held for the whole of each check: a second check would double the memory the
// checks may take, and the end of one would kill the other's processes with it.
std::mutex oneCheck;

}  // namespace

CheckFunction singBoxParses(std::string corePath, std::string runAs) {
    return [corePath = std::move(corePath), runAs = std::move(runAs)](const std::string& path) -> Error {
        std::lock_guard<std::mutex> alone(oneCheck);
        // The limit covers starting the child as well as its run.
        auto deadline = std::chrono::steady_clock::now() + checkLimit;
        core::ProcessOptions options;
        options.program = corePath;
        options.arguments = {"check", "-c", "stdin", "--disable-color"};
        options.input = checkConfiguration(path);
        options.output = core::Output::discard;
        hideWindow(options);
        options.runAs = runAs;
        options.keptCapabilities = 0;
        options.endAccount = true;
        options.memoryLimit = checkMemoryLimit;
        core::Started started = core::startProcess(options);
        if (!started.process) return started.error ? started.error : fail("check: the core did not start");
        core::Process& child = *started.process;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        core::WaitResult result = core::waitProcess(child, std::max(left, std::chrono::milliseconds(0)));
        if (!result.done) {
            // Killed and reaped before the caller deletes the file it may hold open.
            core::terminateProcess(child);
            core::waitProcess(child);
            return result.error ? result.error : fail("check: no result within 20 seconds");
        }
        if (!result.hasCode) return fail("check: the core was ended by a signal");
        if (result.code != 0) return fail("check: exit status " + std::to_string(result.code));
        return {};
    };
}

}  // namespace vesk::sets
