/*
 * Moving a descriptor hands its number over and leaves -1 behind, so two owners never close the
 * same one.
 */
#pragma once
// One owned POSIX file descriptor, closed when its owner ends.
#include <unistd.h>

namespace vesk {

struct descriptor {
    int fd = -1;
    descriptor() = default;
    explicit descriptor(int value) : fd(value) {}
    descriptor(descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    descriptor& operator=(descriptor&& other) noexcept {
        // Without this test, a self-move would close the descriptor and leave -1 in its place.
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace vesk
