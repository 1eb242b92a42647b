#pragma once
// Reading JSON text into a value tree.
#include <cstddef>
#include <string_view>

#include "error.h"
#include "json/value.h"

namespace vesk::json {

// Deeper nesting is refused with an error; nothing in the program recurses over trees.
inline constexpr std::size_t maxDepth = 10000;

// Reads the first JSON value of `input` into `out`; whatever follows it is ignored.
// Strings are valid UTF-8 afterwards: each byte that is not part of a valid sequence
// becomes U+FFFD, and so does a lone surrogate escape. Numbers keep their literal
// text. The tree borrows from `input` (strings without escapes, numbers), so the
// input must outlive it; everything else goes into `arena`.
Error read(std::string_view input, Arena& arena, Value& out);

}  // namespace vesk::json
