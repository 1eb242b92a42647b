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

}  // namespace vesk::veskctl
