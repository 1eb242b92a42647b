#pragma once
// SHA-256 digests through the platform's own crypto library (CNG on Windows,
// libcrypto elsewhere), written as lower-case hexadecimal.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace vesk::sets {

inline constexpr std::size_t sha256Size = 32;
using Sha256 = std::array<unsigned char, sha256Size>;

// The SHA-256 of `bytes`; an error only when the crypto library itself fails.
Error sha256(std::string_view bytes, Sha256& out);

// Two digits per byte from "0123456789abcdef", high half first.
std::string lowerHex(std::span<const unsigned char> bytes);

// The digest text of `bytes`: 64 lower-case hexadecimal characters, or the
// library's error.
Error digestText(std::string_view bytes, std::string& out);

}  // namespace vesk::sets
