#pragma once
// What the Windows sink does to a field before the event log gets it.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::events {

// ReportEventW takes insertion strings of at most this many UTF-16 units.
inline constexpr std::size_t eventLogFieldUnits = 31000;

// `field` as an insertion string: in UTF-16, every "%" replaced by U+FF05 FULLWIDTH
// PERCENT SIGN (event viewers expand "%%n" in insertion strings into message texts
// of their own choosing, and a path or a name can hold one), and cut to
// eventLogFieldUnits units, never inside a surrogate pair.
std::wstring eventLogField(std::string_view field);

}  // namespace vesk::events
