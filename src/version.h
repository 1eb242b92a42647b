#pragma once
#include <string_view>

namespace vesk {

// The one program-wide version, shown by `version` and by the pipe's "hello".
inline constexpr std::string_view version = "1.0.71";
inline constexpr std::string_view programName = "vesk-service";

}  // namespace vesk
