#pragma once
// What a core's exit status says, in words.
#include <string>
#include <string_view>

namespace vesk::veskctl {

// For an end text "exited N": what N tells beyond the number, or empty. POSIX: a
// status from 129 on is how the service shows a core ended by a signal (128 and the
// signal's number, as shells show it): "SIGSEGV". Windows: a few well-known crash
// statuses: "0xC0000005, an access violation".
std::string exitMeaning(std::string_view end);

}  // namespace vesk::veskctl
