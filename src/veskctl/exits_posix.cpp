/*
 * Turns an exit status above 128 into a signal's name, reading the number out of the end text.
 */
#include <signal.h>
#include <string.h>

#include <charconv>

#include "veskctl/exits.h"

namespace vesk::veskctl {

std::string exitMeaning(std::string_view end) {
    constexpr std::string_view exited = "exited ";
    if (!end.starts_with(exited)) return {};
    end.remove_prefix(exited.size());
    unsigned status = 0;
    auto [rest, error] = std::from_chars(end.data(), end.data() + end.size(), status);
    // The rest must be digits to its end: "exited 1x" and "exited 1" both give empty, while
    // "exited 139" gives signal 11, "SIGSEGV".
    if (error != std::errc() || rest != end.data() + end.size() || status <= 128 || status > 128 + 64) return {};
    int signal = static_cast<int>(status - 128);
    const char* name = ::sigabbrev_np(signal);
    if (name == nullptr) return "signal " + std::to_string(signal);
    return "SIG" + std::string(name);
}

}  // namespace vesk::veskctl
