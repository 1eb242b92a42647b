#pragma once
// The planner's text handling: Unicode white-space trimming and lower-casing.
// Texts are UTF-8 (the reader guarantees it for everything that comes from input).
#include <string>
#include <string_view>

namespace vesk::planner {

// Removes Unicode white space (the White_Space property: tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// from both ends; nothing else, so U+FEFF and U+180E stay.
std::string_view trim(std::string_view text);

// Maps every character to its Unicode simple lower-case form (UnicodeData.txt);
// characters without one stay as they are. "Ä" gives "ä", U+212A gives "k",
// U+0130 gives "i".
std::string lower(std::string_view text);

}  // namespace vesk::planner
