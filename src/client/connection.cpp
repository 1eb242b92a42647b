#include "client/connection.h"

#include <cstring>

namespace vesk::client {

// Reads what has arrived into `out`; 0 at the end of the stream.
Error readSome(connection& c, char* out, std::size_t size, std::size_t& got);
// Closes an open handle of the platform.
void closeHandle(std::intptr_t handle);

connection::connection(connection&& other) noexcept
    : handle(other.handle), buffered(std::move(other.buffered)), begin(other.begin) {
    other.handle = -1;
}

connection& connection::operator=(connection&& other) noexcept {
    if (this != &other) {
        if (handle != -1) closeHandle(handle);
        handle = other.handle;
        buffered = std::move(other.buffered);
        begin = other.begin;
        other.handle = -1;
    }
    return *this;
}

connection::~connection() {
    if (handle != -1) closeHandle(handle);
}

Error receiveLine(connection& c, std::string& line) {
    line.clear();
    for (;;) {
        std::string_view pending(c.buffered.data() + c.begin, c.buffered.size() - c.begin);
        std::size_t newline = pending.find('\n');
        if (newline != std::string_view::npos) {
            line.assign(pending.substr(0, newline));
            c.begin += newline + 1;
            return {};
        }
        // Keep what is pending at the front and read more after it.
        c.buffered.erase(0, c.begin);
        c.begin = 0;
        std::size_t had = c.buffered.size();
        c.buffered.resize(had + 64 * 1024);
        std::size_t got = 0;
        Error e = readSome(c, c.buffered.data() + had, 64 * 1024, got);
        c.buffered.resize(had + got);
        if (e) return e;
        if (got == 0) {
            line = std::move(c.buffered);
            c.buffered.clear();
            return fail("end of stream");
        }
    }
}

}  // namespace vesk::client
