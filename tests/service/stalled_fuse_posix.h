#pragma once
// A FUSE file system served by the tests' own process through /dev/fuse, holding one
// program file. It answers everything until it is told to stall; from then on it
// reads every GETATTR and answers none, as a hostile file system would: whoever
// asks for the file's attributes waits until the file system goes. Needs root (the
// mount) and /dev/fuse.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_posix.h"

namespace vesk::servicetest {

struct stalledFuse {
    // Mounts it on `mountPoint` (made if missing) with one file `name` holding the
    // bytes of `program`, mode 0755, open to every user. Throws with the reason when it
    // cannot be mounted here.
    stalledFuse(const std::filesystem::path& mountPoint, const std::string& name, const std::filesystem::path& program);
    // Stops serving: closing the device aborts the connection, so every request still
    // waiting fails (ENOTCONN), and the mount is detached.
    ~stalledFuse();
    stalledFuse(const stalledFuse&) = delete;
    stalledFuse& operator=(const stalledFuse&) = delete;

    // From now on no GETATTR is answered.
    void stall();
    // The thread ids of the requests left unanswered so far.
    std::vector<pid_t> unanswered();
    // Waits up to `limit` for a request of thread `tid` to be left unanswered.
    bool waitUnanswered(pid_t tid, std::chrono::milliseconds limit);

    std::filesystem::path mountPoint;
    std::filesystem::path file;  // mountPoint / name

private:
    void serve();
    void reply(std::uint64_t unique, int error, const void* body, std::size_t size);

    std::string contents;
    descriptor device;
    descriptor stopRead, stopWrite;  // a pipe that ends the serving thread
    std::mutex mutex;                // guards stalled and left
    std::condition_variable changed;
    bool stalled = false;
    std::vector<pid_t> left;
    std::thread server;
};

}  // namespace vesk::servicetest
