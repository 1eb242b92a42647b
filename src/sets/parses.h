#pragma once
// The store's check function: the core program test-loads one rule-set file.
#include <chrono>
#include <string>
#include <string_view>

#include "core/process.h"
#include "sets/sets.h"

namespace vesk::sets {

// A check that has not ended by then is killed and counts as a refusal.
inline constexpr std::chrono::seconds checkLimit{20};

// Of the core's last line, what a refusal keeps (the start of the line).
inline constexpr std::size_t lastLineMost = 200;

// The check function for the core executable at `corePath`: runs
// `corePath check -c stdin --disable-color` with no window and a configuration that
// declares the file as a local binary rule set on its standard input. The file loads
// only when the child starts and ends by itself with exit status 0 within checkLimit;
// any other end is a refusal, with the last line that is not blank of the child's
// joined output. A child that cannot be started (no core, no account) or watched is
// a failure, with the platform's error. `runAs`: the account it runs as
// (core::ProcessOptions::runAs); empty: the service's own user.
CheckFunction singBoxParses(std::string corePath, std::string runAs = {});

// The configuration the check reads: one local binary rule set tagged "check" at
// `path` (written with forward slashes), as one JSON line.
std::string checkConfiguration(std::string_view path);

// The child starts with no console window at all (creation flag 0x08000000) and its
// window hidden; replaces whatever flags and window state were set before.
void hideWindow(core::ProcessOptions& options);

}  // namespace vesk::sets
