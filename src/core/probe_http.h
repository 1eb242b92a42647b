#pragma once
// The readiness probe's HTTP exchange, shared by the platforms' socket code: the
// request it sends and how it reads the head of the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::core {

// The longest response head the probe reads before it gives up.
inline constexpr std::size_t probeHeadLimit = 64 * 1024;

// The whole request: "GET /version" with the secret as a bearer token, asking the
// server to close the connection after its answer.
std::string probeRequest(std::int64_t port, std::string_view secret);

// Whether `received` holds a complete response head (up to its blank line).
bool probeHeadComplete(std::string_view received);

// The status code of a response head ("HTTP/1.1 200 OK\r\n..."); 0 if malformed.
int probeStatus(std::string_view head);

}  // namespace vesk::core
