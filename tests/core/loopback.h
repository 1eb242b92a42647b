#pragma once
// Plain TCP on loopback for the core tests: the sockets of both platforms, a web server
// with one page, and one request sent and its answer read.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::coretest {

#ifdef _WIN32
using socketHandle = SOCKET;
constexpr socketHandle noSocket = INVALID_SOCKET;
#else
using socketHandle = int;
constexpr socketHandle noSocket = -1;
#endif

void closeSocket(socketHandle s);

// 127.0.0.1:`port`.
sockaddr_in loopback(int port);

// A listener on a free loopback port with a backlog of `backlog`, its port in `port`;
// noSocket if none could be made.
socketHandle listenOn(int& port, int backlog);

// Answers every HTTP request on a loopback port of its own with `body` and closes the
// connection; counts the whole requests it received.
struct pageServer {
    explicit pageServer(std::string body);
    ~pageServer();
    pageServer(const pageServer&) = delete;
    pageServer& operator=(const pageServer&) = delete;

    std::string body;
    int port = 0;  // 0: no listener could be made
    std::atomic<int> served{0};
    std::atomic<bool> ending{false};
    std::uintptr_t listener = 0;
    std::thread thread;
};

// Connects to `host`:`port` (an IPv4 address), sends `request` and reads until `until`
// has arrived, the peer closes, or `limit` passes; gives what arrived ("" when no
// connection).
std::string exchange(int port, std::string_view request, std::string_view until, std::chrono::milliseconds limit,
                     const std::string& host = "127.0.0.1");

}  // namespace vesk::coretest
