#include "sets/parses.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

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

// Keeps the last line that is not blank of a child's joined output, read on a task of
// its own until the output ends (the child has been reaped and its pipe is closed).
// Only the first lastLineMost bytes of a line are kept.
struct lastLineReader {
    explicit lastLineReader(core::Process& child) {
        try {
            task = std::thread([this, &child] { read(child); });
        } catch (const std::system_error&) {
            // No task: the caller sees `started` false.
        }
    }
    ~lastLineReader() {
        if (task.joinable()) task.join();
    }
    lastLineReader(const lastLineReader&) = delete;
    lastLineReader& operator=(const lastLineReader&) = delete;

    bool started() const { return task.joinable(); }

    // The line, once the child has been reaped.
    std::string line() {
        if (task.joinable()) task.join();
        return last;
    }

    void read(core::Process& child) {
        char buffer[4096];
        std::string current;
        auto lineEnds = [&] {
            while (!current.empty() && (current.back() == '\r' || current.back() == ' ')) current.pop_back();
            if (!current.empty()) last = current;
            current.clear();
        };
        for (;;) {
            std::size_t got = core::readOutput(child, buffer, sizeof buffer);
            if (got == 0) break;
            for (std::size_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    lineEnds();
                } else if (current.size() < lastLineMost) {
                    current += buffer[i];
                }
            }
        }
        lineEnds();
    }

    std::string last;  // the task's until it is joined
    std::thread task;
};

}  // namespace

CheckFunction singBoxParses(std::string corePath, std::string runAs) {
    return [corePath = std::move(corePath), runAs = std::move(runAs)](const std::string& path) -> checkResult {
        std::lock_guard<std::mutex> alone(oneCheck);
        // The limit covers starting the child as well as its run.
        auto deadline = std::chrono::steady_clock::now() + checkLimit;
        core::ProcessOptions options;
        options.program = corePath;
        options.arguments = {"check", "-c", "stdin", "--disable-color"};
        options.input = checkConfiguration(path);
        options.output = core::Output::pipe;
        hideWindow(options);
        options.runAs = runAs;
        options.keptCapabilities = 0;
        options.endAccount = true;
        options.memoryLimit = checkMemoryLimit;
        core::Started started = core::startProcess(options);
        if (!started.process) return {{}, {}, started.error ? started.error : fail("check: the core did not start")};
        core::Process& child = *started.process;
        lastLineReader output(child);
        if (!output.started()) {
            core::terminateProcess(child);
            core::waitProcess(child);
            return {{}, {}, fail("check: no thread to read the core's output")};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        core::WaitResult result = core::waitProcess(child, std::max(left, std::chrono::milliseconds(0)));
        if (!result.done) {
            // Killed and reaped before the caller deletes the file it may hold open.
            core::terminateProcess(child);
            core::waitProcess(child);
            return {result.error ? result.error : fail("check: no result within 20 seconds"), output.line(), {}};
        }
        if (!result.hasCode) return {fail("check: the core was ended by a signal"), output.line(), {}};
        if (result.code != 0) return {fail("check: exit status " + std::to_string(result.code)), output.line(), {}};
        return {};
    };
}

}  // namespace vesk::sets
