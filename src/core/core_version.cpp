#include "core/core_version.h"

#include <algorithm>

#include "core/process.h"

namespace vesk::core {
namespace {

// The most of the output that is read; the first line is all that counts.
constexpr std::size_t outputRead = 4096;
constexpr std::size_t longestVersion = 64;

// Runs `<binary> version` and gives its version, or "" (see reportedVersion).
std::string runVersion(const std::string& binary, const std::string& runAs) {
    ProcessOptions options;
    options.program = binary;
    options.arguments = {"version"};
    options.output = Output::pipe;
    options.creationFlags = noWindow;
    options.hiddenWindow = true;
    options.runAs = runAs;
    const auto deadline = std::chrono::steady_clock::now() + versionLimit;
    Started started = startProcess(options);
    if (!started.process) return {};
    Process& child = *started.process;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WaitResult result = waitProcess(child, std::max(left, std::chrono::milliseconds(0)));
    if (!result.done) {
        terminateProcess(child);
        waitProcess(child);
        return {};
    }
    if (!result.hasCode || result.code != 0) return {};
    // The child has ended and its leftovers with it: what it wrote is in the pipe.
    std::string output;
    char buffer[1024];
    while (output.size() < outputRead) {
        std::size_t got = readOutput(child, buffer, sizeof buffer);
        if (got == 0) break;
        output.append(buffer, got);
    }
    return versionIn(output);
}

}  // namespace

std::string versionIn(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view word = "version ";
    std::size_t at = line.find(word);
    if (at == std::string_view::npos || (at > 0 && line[at - 1] != ' ')) return {};
    std::string_view version = line.substr(at + word.size());
    if (version.empty() || version.size() > longestVersion) return {};
    if (!std::all_of(version.begin(), version.end(), [](char c) { return c > ' ' && c < 0x7f; })) return {};
    return std::string(version);
}

std::string reportedVersion(versionRecord& record, const std::string& binary, const std::string& runAs) {
    fileIdentity now;
    if (!identify(binary, now)) return {};
    {
        std::lock_guard lock(record.mutex);
        if (record.known && record.identity == now) return record.version;
    }
    std::string version = runVersion(binary, runAs);
    std::lock_guard lock(record.mutex);
    record.known = true;
    record.identity = now;
    record.version = version;
    return version;
}

}  // namespace vesk::core
