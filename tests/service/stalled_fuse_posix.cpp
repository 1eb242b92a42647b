// The stalling FUSE file system: the kernel's protocol spoken directly over
// /dev/fuse, one request at a time on a thread of its own.
#include "stalled_fuse_posix.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vesk::servicetest {
namespace {

namespace fs = std::filesystem;

// The protocol fixes the root's node id at 1. The single file takes 2, and attributes() treats
// every id but the root's as that file.
constexpr std::uint64_t rootNode = FUSE_ROOT_ID, fileNode = 2;
constexpr std::uint32_t maxWrite = 64 * 1024;

// Reads errno, so it must run straight after the call that failed.
std::string failure(const std::string& what) {
    return "FUSE cannot be used here (" + what + ": " + std::strerror(errno) + "): the test needs root and /dev/fuse";
}

}  // namespace

stalledFuse::stalledFuse(const fs::path& where, const std::string& name, const fs::path& program)
    : mountPoint(where), file(where / name) {
    std::ifstream in(program, std::ios::binary);
    // The whole program is held in memory, so the serving thread answers reads without touching
    // another file system.
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (contents.empty()) throw std::runtime_error("cannot read " + program.string());
    fs::create_directories(mountPoint);
    device = descriptor(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (device.fd < 0) throw std::runtime_error(failure("open /dev/fuse"));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(failure("pipe"));
    stopRead = descriptor(ends[0]);
    stopWrite = descriptor(ends[1]);
    // The fd entry ties the mount to the open device. rootmode is octal, 40000 being a directory,
    // and allow_other lets users other than the mounting one in.
    const std::string options = "fd=" + std::to_string(device.fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("vesk-stall", mountPoint.c_str(), "fuse.vesk-stall", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error(failure("mount " + mountPoint.string()));
    // Started only after the mount: until then the device has no connection and a read from it
    // fails, which would end serve() at once.
    server = std::thread([this] { serve(); });
}

stalledFuse::~stalledFuse() {
    (void)::write(stopWrite.fd, "x", 1);
    // The byte in the pipe wakes the poll, which has no timeout. The thread must be gone before
    // the device closes, since it still reads and writes that descriptor.
    if (server.joinable()) server.join();
    device.reset();
    ::umount2(mountPoint.c_str(), MNT_DETACH);
}

void stalledFuse::stall() {
    std::lock_guard lock(mutex);
    stalled = true;
}

std::vector<pid_t> stalledFuse::unanswered() {
    // The caller gets a copy made under the lock, as the serving thread may still be appending.
    std::lock_guard lock(mutex);
    return left;
}

bool stalledFuse::waitUnanswered(pid_t tid, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The list is checked before any waiting, so a request recorded earlier counts too. False
    // means the limit passed without one.
    return changed.wait_for(lock, limit, [&] { return std::find(left.begin(), left.end(), tid) != left.end(); });
}

void stalledFuse::reply(std::uint64_t unique, int error, const void* body, std::size_t size) {
    // The kernel takes one write as one whole reply, so header and body are joined first. An open
    // reply is 16 + 16 = 32 bytes, and that total goes in the header.
    std::string out(sizeof(fuse_out_header) + size, '\0');
    // Callers pass a positive errno value; the protocol wants it negated, with 0 for success.
    fuse_out_header header{static_cast<std::uint32_t>(out.size()), -error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size) std::memcpy(out.data() + sizeof header, body, size);
    (void)::write(device.fd, out.data(), out.size());
}

void stalledFuse::serve() {
    // A device read must have room for a whole request: the largest write announced at INIT, plus
    // space for its headers.
    std::vector<char> buffer(maxWrite + 64 * 1024);
    auto attributes = [&](std::uint64_t node) {
        fuse_attr a{};
        a.ino = node;
        if (node == rootNode) {
            a.mode = S_IFDIR | 0755;
            a.nlink = 2;
        } else {
            a.mode = S_IFREG | 0755;
            a.nlink = 1;
            a.size = contents.size();
            // Blocks count 512-byte units, rounded up: 1000 bytes give 1511 / 512 = 2.
            a.blocks = (contents.size() + 511) / 512;
        }
        a.blksize = 4096;
        return a;
    };
    for (;;) {
        pollfd watch[2] = {{device.fd, POLLIN, 0}, {stopRead.fd, POLLIN, 0}};
        if (::poll(watch, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the device, so a stop wins over requests still queued.
        if (watch[1].revents) return;
        ssize_t got = ::read(device.fd, buffer.data(), buffer.size());
        if (got < 0) {
            // ENOENT means the request was withdrawn before it was read; the connection is still
            // good.
            if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
            return;  // unmounted or aborted
        }
        if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) continue;
        fuse_in_header in;
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init;
                // The INIT body's length varies with the kernel, so no more is copied than
                // arrived.
                std::memcpy(&init, body, std::min(sizeof init, static_cast<std::size_t>(got) - sizeof in));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = maxWrite;
                out.time_gran = 1;
                reply(in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                // No entry or attribute is cached: every look at the file asks again.
                if (in.nodeid != rootNode || fs::path(body).filename() != file.filename()) {
                    reply(in.unique, ENOENT, nullptr, 0);
                    break;
                }
                // The zeroed validity times are what turn caching off. With cached attributes a
                // stat could succeed after stall() without sending a GETATTR.
                fuse_entry_out out{};
                out.nodeid = fileNode;
                out.generation = 1;
                out.attr = attributes(fileNode);
                reply(in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                {
                    std::lock_guard lock(mutex);
                    if (stalled) {
                        left.push_back(static_cast<pid_t>(in.pid));
                        changed.notify_all();
                        // Leaves the switch without a reply; the loop goes on serving other
                        // requests.
                        break;
                    }
                }
                fuse_attr_out out{};
                out.attr = attributes(in.nodeid);
                reply(in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                out.fh = 1;
                reply(in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READ: {
                fuse_read_in read;
                std::memcpy(&read, body, sizeof read);
                // Clamped to the contents: of 10000 bytes, a 4096-byte read at 8192 gets 1808. At
                // or past the end the reply is empty, which reads as end of file.
                std::size_t from = std::min<std::size_t>(read.offset, contents.size());
                std::size_t size = std::min<std::size_t>(read.size, contents.size() - from);
                reply(in.unique, 0, contents.data() + from, size);
                break;
            }
            case FUSE_RELEASE:
            case FUSE_FLUSH: reply(in.unique, 0, nullptr, 0); break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT: break;  // no reply is expected
            default: reply(in.unique, ENOSYS, nullptr, 0);
        }
    }
}

}  // namespace vesk::servicetest
