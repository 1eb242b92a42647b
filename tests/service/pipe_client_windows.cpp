// A small client of the service's pipe for the Windows tests: sends each line of
// its standard input as a request and prints each reply line on standard output.
// Copied as "Vesk.exe" into the folder above a service folder it is the desktop
// client that the service trusts; under any other name or folder it is not.
//
// usage: pipe-client [--pipe NAME] [--until TEXT] [--hold]
//   --pipe NAME   the pipe to open (default \\.\pipe\Vesk)
//   --until TEXT  repeat the last request every 50 ms, for up to 60 s, until its
//                 reply holds TEXT; every reply is printed
//   --hold        after the last reply, keep the connection open until the service
//                 closes it
// Exit codes: 0 every request was answered (with --until: TEXT came; with --hold:
// the service then closed the connection); 2 the service closed the connection
// before that, or TEXT never came; 1 bad arguments or the pipe cannot be opened.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"

namespace {

using namespace std::chrono_literals;

constexpr auto openLimit = 30s;
constexpr auto untilLimit = 60s;

void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Sends `request` and prints the reply; false when the service has closed the connection.
bool exchange(vesk::client::connection& c, const std::string& request, std::string& reply) {
    if (vesk::client::send(c, request + "\n")) return false;
    if (vesk::client::receiveLine(c, reply)) return false;
    print(reply);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::string pipe = "\\\\.\\pipe\\Vesk";
    std::string until;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pipe" && i + 1 < argc) {
            pipe = argv[++i];
        } else if (arg == "--until" && i + 1 < argc) {
            until = argv[++i];
        } else if (arg == "--hold") {
            hold = true;
        } else {
            std::fprintf(stderr, "usage: pipe-client [--pipe NAME] [--until TEXT] [--hold]\n");
            return 1;
        }
    }
    std::vector<std::string> requests;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        requests.push_back(line);
    }

    // Every instance may be in use for a moment while the service makes the next one.
    vesk::client::connection c;
    auto deadline = std::chrono::steady_clock::now() + openLimit;
    for (;;) {
        vesk::Error e = vesk::client::open(pipe, c);
        if (!e) break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "pipe-client: %s\n", e.text.c_str());
            return 1;
        }
        std::this_thread::sleep_for(50ms);
    }

    std::string reply;
    for (const std::string& request : requests)
        if (!exchange(c, request, reply)) return 2;
    if (!until.empty() && !requests.empty()) {
        auto limit = std::chrono::steady_clock::now() + untilLimit;
        while (reply.find(until) == std::string::npos) {
            if (std::chrono::steady_clock::now() > limit) return 2;
            std::this_thread::sleep_for(50ms);
            if (!exchange(c, requests.back(), reply)) return 2;
        }
    }
    if (hold) {
        // Anything more the service sends is printed; its closing ends the wait.
        while (!vesk::client::receiveLine(c, reply)) print(reply);
    }
    return 0;
}
