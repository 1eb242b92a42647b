/*
 * Looks up the status in an end text among a few known crash statuses and gives its meaning; other
 * texts and statuses give an empty string.
 */
#include <array>
#include <charconv>
#include <cstdint>

#include "veskctl/exits.h"

namespace vesk::veskctl {
namespace {

struct knownStatus {
    std::uint32_t status;
    std::string_view meaning;
};

// The statuses a crashed or cut-off program most often ends with.
constexpr std::array<knownStatus, 8> knownStatuses{{
    {0xC0000005, "0xC0000005, an access violation"},
    {0xC000001D, "0xC000001D, an illegal instruction"},
    {0xC0000094, "0xC0000094, an integer division by zero"},
    {0xC00000FD, "0xC00000FD, a stack overflow"},
    {0xC0000135, "0xC0000135, a DLL it needs was not found"},
    {0xC0000142, "0xC0000142, a DLL it needs failed to start"},
    {0xC000013A, "0xC000013A, ended by Ctrl+C"},
    {0xC0000409, "0xC0000409, a stack buffer overrun or fail-fast exit"},
}};

}  // namespace

std::string exitMeaning(std::string_view end) {
    constexpr std::string_view exited = "exited ";
    if (!end.starts_with(exited)) return {};
    end.remove_prefix(exited.size());
    std::uint32_t status = 0;
    // The status is read as an unsigned decimal, so "exited 3221225477" matches 0xC0000005, while
    // the same status written as -1073741819 is refused: from_chars takes no minus sign for an
    // unsigned type.
    auto [rest, error] = std::from_chars(end.data(), end.data() + end.size(), status);
    if (error != std::errc() || rest != end.data() + end.size()) return {};
    for (const knownStatus& k : knownStatuses)
        if (k.status == status) return std::string(k.meaning);
    return {};
}

}  // namespace vesk::veskctl
