#pragma once
// The offline planner: a build-config input document in, the core configuration out.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "error.h"

namespace vesk {

// Inputs are read up to this many bytes; after that the reader sees the end.
inline constexpr std::size_t inputLimit = 8 * 1024 * 1024;

// Plans one build-config input held in memory (only its first `inputLimit` bytes
// count) and appends the configuration to `out` as one compact line followed by
// "\n". Returns the decoder's error or "config_invalid", leaving `out` as it was.
Error planConfig(std::string_view input, std::string& out);

// Reads one build-config input from `in`, plans it and writes the configuration to
// `out` as one compact line followed by "\n". Returns the decoder's error,
// "config_invalid", or a read or write error.
Error buildConfig(std::FILE* in, std::FILE* out);

}  // namespace vesk
