#pragma once
// Helpers of the service's POSIX files.
#include <chrono>
#include <string>
#include <system_error>

#include "descriptor_posix.h"
#include "error.h"
#include "service/server.h"

namespace vesk::service {

inline Error systemError(const std::string& what, int code) {
    return fail(what + ": " + std::generic_category().message(code));
}

// The byte stream over a connected socket; a write gives up after `writeLimit`.
stream socketStream(int fd, std::chrono::milliseconds writeLimit = replyWithin);

// The endpoint's socket file in the service folder.
std::string socketPath(const server& s);

// Removes the socket file at a clean end, if this process is the one serving it.
void removeEndpoint(const server& s);

}  // namespace vesk::service
