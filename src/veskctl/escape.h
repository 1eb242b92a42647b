#pragma once
// Texts that came from elsewhere (the core's lines, the service's error texts, a
// profile's names) shown on a terminal: their control characters are made visible,
// so that none of them moves the cursor, rewrites the screen or talks to the
// terminal itself.
#include <string>
#include <string_view>

namespace vesk::veskctl {

// `text` with its control characters written out. Plain text: C0 controls but the
// tab, and DEL, as "\xNN"; C1 controls (U+0080 to U+009F) as "\u00NN". A JSON line:
// every one of them as "\u00NN", which keeps the line valid JSON of the same value.
// Everything else, malformed UTF-8 included, is left as it is.
std::string escapeControls(std::string_view text, bool json);

}  // namespace vesk::veskctl
