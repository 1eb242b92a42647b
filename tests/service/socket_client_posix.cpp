// A small client of the service's socket for the Linux tests: sends each request
// given on its command line and prints each reply line as it came. Copied as "Vesk"
// into the folder above a service folder it is the desktop client that the service
// trusts; under any other name or folder it is not. Unlike veskctl it asks nothing
// of the server, so it also speaks to the tests' own listeners and, from a user
// namespace, to a service it cannot see as root.
//
// usage: socket-client [--wait-for FILE] --endpoint PATH REQUEST...
//   a REQUEST of "hello" is {"op":"hello"}; any other is sent as it stands
//   --wait-for: connects only once FILE exists (up to 60 s), so that a test can
//   change the world between the client's start and its connect
// Exit codes: 0 every request was answered; 2 the service closed the connection
// before that; 1 bad arguments or the socket cannot be opened.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "client/connection.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--wait-for") {
        struct stat st = {};
        for (int tries = 0; ::stat(argv[2], &st) != 0; ++tries) {
            if (tries == 6000) {
                std::fprintf(stderr, "socket-client: %s never appeared\n", argv[2]);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || std::string(argv[1]) != "--endpoint") {
        std::fprintf(stderr, "usage: socket-client [--wait-for FILE] --endpoint PATH REQUEST...\n");
        return 1;
    }
    vesk::client::connection c;
    if (vesk::Error e = vesk::client::open(argv[2], c)) {
        std::fprintf(stderr, "socket-client: %s\n", e.text.c_str());
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        std::string request = argv[i];
        if (request == "hello") request = "{\"op\":\"hello\"}";
        // A refusing service answers before it reads: its reply may be waiting even
        // when the request could not be sent.
        std::string reply;
        (void)vesk::client::send(c, request + "\n");
        if (vesk::client::receiveLine(c, reply)) {
            std::fputs(reply.c_str(), stdout);
            return 2;
        }
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
    }
    return 0;
}
