#pragma once
// The input files that veskctl sends: a connect input and a rule-set file.
#include <cstddef>
#include <string>

#include "error.h"

namespace vesk::veskctl {

// Reads the whole file at `path` (UTF-8) into `out`. Errors name the path: it cannot
// be opened or read, or it holds more than `limit` bytes ("larger than N bytes, the
// most it may hold").
Error readFile(const std::string& path, std::size_t limit, std::string& out);

// Whether something stands at `path` (a file, a folder or a link to one).
bool exists(const std::string& path);

// The core's program in the service folder `folder`; and, when it is not there,
// "the service folder F has no core (PATH)", else empty.
std::string coreProgramIn(std::string_view folder);
std::string missingCore(std::string_view folder);

}  // namespace vesk::veskctl
