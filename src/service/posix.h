#pragma once
// Helpers of the service's POSIX files.
#include <unistd.h>

#include <string>
#include <system_error>

#include "error.h"
#include "service/server.h"

namespace vesk::service {

// One owned descriptor.
struct descriptor {
    int fd = -1;
    descriptor() = default;
    explicit descriptor(int value) : fd(value) {}
    descriptor(descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    descriptor& operator=(descriptor&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

inline Error systemError(const std::string& what, int code) {
    return fail(what + ": " + std::generic_category().message(code));
}

// The endpoint's socket file in the service folder.
std::string socketPath(const server& s);

// Removes the socket file at a clean end, if this process is the one serving it.
void removeEndpoint(const server& s);

}  // namespace vesk::service
