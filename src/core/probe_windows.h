#pragma once
// The Windows probe's setting for a fast refusal, on its own for its test.
#include <cstdint>

namespace vesk::core {

// Asks Windows not to retransmit the SYN of the coming connect of `socket` (a
// SOCKET): a loopback port that nobody listens on is then refused at once, where
// Windows otherwise tries the SYN again for about 2 seconds. False when the system
// does not take the setting (Wine does not).
bool noSynRetransmissions(std::uintptr_t socket);

}  // namespace vesk::core
