#pragma once
#include <string_view>

namespace vesk {

// The one program-wide version, shown by `version` and by the pipe's "hello". The
// build and the packages read it from this line. VESK_VERSION_OVERRIDE is set only
// by a test build that must differ in its version alone (the installer's upgrade).
#ifdef VESK_VERSION_OVERRIDE
inline constexpr std::string_view version = VESK_VERSION_OVERRIDE;
#else
inline constexpr std::string_view version = "1.0.71";
#endif
inline constexpr std::string_view programName = "vesk-service";

}  // namespace vesk
