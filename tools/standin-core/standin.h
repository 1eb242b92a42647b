#pragma once
// The stand-in core's platform seam.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace standin {

// Binary standard streams; called first.
void prepare();
// Write to standard output or standard error at once, unbuffered. Log lines go to
// standard error, as a real core writes them.
void writeOut(std::string_view bytes);
void writeErr(std::string_view bytes);
// The whole of standard input.
std::string readInput();
// Up to the first `count` bytes of the file at `path` (forward slashes allowed);
// false when it cannot be opened.
bool readStart(const std::string& path, std::size_t count, std::string& out);
// The folder of this program's executable, and this process's current folder.
std::string ownFolder();
std::string currentFolder();
// Handles Ctrl+C (Windows: a console control handler of its own; POSIX: SIGINT):
// logs "stand-in: interrupted" and leaves with status 0, or with `ignore` logs
// "stand-in: ignoring interrupt" and goes on.
void onInterrupt(bool ignore);
[[noreturn]] void leave(std::uint32_t status);
// Ends the process as a crash would: Windows status 0xC0000005, POSIX SIGSEGV.
[[noreturn]] void crash();
[[noreturn]] void sleepForever();
// Serves HTTP on 127.0.0.1:`port`, one connection at a time, answering each request
// head with `answer`; returns only when it cannot listen.
void serve(int port, const std::function<std::string(std::string_view head)>& answer);

// The answer to one request head: 200 (or `okStatus`) for "GET /version" with
// "Authorization: Bearer <secret>", 401 without it, 404 for anything else.
std::string answer(std::string_view head, std::string_view secret, int okStatus);

}  // namespace standin
