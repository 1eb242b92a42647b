#pragma once
// The store's check function: the core program test-loads one rule-set file.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/process.h"
#include "sets/sets.h"

namespace vesk::sets {

// A check that has not ended by then is killed and counts as a refusal.
inline constexpr std::chrono::seconds checkLimit{20};

// The memory a check may take; one beyond it fails to allocate and counts as a
// refusal, so that a small file that inflates to gigabytes of rules is refused within
// seconds. Measured with the core's `check` on sets of one rule, compiled by the core
// to the 4 MiB upload cap: 1.5 million addresses need 1.6 GiB of address space (0.3
// GiB resident), 420,000 domains 0.8 GiB (56 MiB resident). POSIX: the address
// space, of which the core's runtime reserves much more than it uses; Windows: the
// memory its job commits.
#ifdef _WIN32
inline constexpr std::uint64_t checkMemoryLimit = 1ull << 30;
#else
inline constexpr std::uint64_t checkMemoryLimit = 3ull << 30;
#endif

// Of the core's last line, what a refusal keeps (the start of the line).
inline constexpr std::size_t lastLineMost = 200;

// The check function for the core executable at `corePath`: runs
// `corePath check -c stdin --disable-color` with no window, a configuration that
// declares the file as a local binary rule set on its standard input, under
// checkMemoryLimit. The file loads only when the child starts and ends by itself with
// exit status 0 within checkLimit; any other end is a refusal, with the last line that
// is not blank of the child's joined output. A child that cannot be started (no core,
// no account) or watched is a failure, with the platform's error. One check runs at a
// time in the whole process: a second waits for the first to end. `runAs`: the
// account it runs as (core::ProcessOptions::runAs), which must be the check's alone:
// it runs with no capabilities, and once it has ended every process of that account
// is killed. Empty: the service's own user.
CheckFunction singBoxParses(std::string corePath, std::string runAs = {});

// The configuration the check reads: one local binary rule set tagged "check" at
// `path` (written with forward slashes), as one JSON line.
std::string checkConfiguration(std::string_view path);

// The child starts with no console window at all (creation flag 0x08000000) and its
// window hidden; replaces whatever flags and window state were set before.
void hideWindow(core::ProcessOptions& options);

}  // namespace vesk::sets
