#pragma once
// The readiness probe: one HTTP GET of the core's control API.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vesk::core {

// Sends "GET /version" to http://127.0.0.1:<port> with "Authorization: Bearer
// <secret>" and returns the response's status code, leaving its body unread; 0 on a
// transport error, a malformed answer or when `limit` (for the whole request) runs out.
int probe(std::int64_t port, std::string_view secret, std::chrono::milliseconds limit);

}  // namespace vesk::core
