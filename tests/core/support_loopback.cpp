/*
 * Plain loopback sockets for the tests, written once for Winsock and POSIX: a listener on a port
 * the system picks, a small HTTP server that answers a full request with its one page, and a
 * client that sends a request and collects the answer. Both ends read through readUntil, which
 * waits in select before each recv so that a silent peer cannot hold it past its deadline. The
 * page server's thread and its owner share the ending flag; the destructor sets it and joins
 * before closing the listener.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "loopback.h"
#include "support.h"

namespace vesk::coretest {

#ifdef _WIN32
void closeSocket(socketHandle s) { closesocket(s); }
#else
void closeSocket(socketHandle s) { ::close(s); }
#endif

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

socketHandle listenOn(int& port, int backlog) {
    freePort();  // starts Winsock on Windows
    socketHandle s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Port 0 lets the system pick a free port; getsockname then writes the chosen one into
    // address, and the caller's port is set only once listen has succeeded.
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (s == noSocket || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::listen(s, backlog) != 0) {
        if (s != noSocket) closeSocket(s);
        return noSocket;
    }
    port = ntohs(address.sin_port);
    return s;
}

namespace {

// Whether `s` becomes readable within `limit`.
bool readable(socketHandle s, std::chrono::milliseconds limit) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{};
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes tv_sec 1 and tv_usec
    // 500000.
    wait.tv_sec = static_cast<long>(limit.count() / 1000);
    wait.tv_usec = static_cast<long>(limit.count() % 1000 * 1000);
    return ::select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

// Sends all of `data`; false when the connection fails first.
bool sendAll(socketHandle s, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so what it took is dropped from the front and the
        // rest goes in the next round.
        int sent = ::send(s, data.data(), static_cast<int>(data.size()), 0);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads into `into` until `until` has arrived, the peer closes or the deadline passes.
void readUntil(socketHandle s, std::string& into, std::string_view until,
               std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    while (into.find(until) == std::string::npos) {
        // The time left is worked out anew each round, so a peer that trickles bytes cannot
        // stretch the deadline. What has arrived stays in into however the loop ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(s, left)) return;
        int got = ::recv(s, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        into.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

pageServer::pageServer(std::string page) : body(std::move(page)) {
    socketHandle s = listenOn(port, 8);  // leaves port 0 when it fails
    if (s == noSocket) return;
    listener = static_cast<std::uintptr_t>(s);
    thread = std::thread([this] {
        socketHandle l = static_cast<socketHandle>(listener);
        while (!ending) {
            // Looks for the end every 100 ms; an accept never blocks past it.
            if (!readable(l, std::chrono::milliseconds(100))) continue;
            socketHandle c = ::accept(l, nullptr, nullptr);
            if (c == noSocket) continue;
            std::string request;
            readUntil(c, request, "\r\n\r\n", std::chrono::steady_clock::now() + std::chrono::seconds(10));
            // Counted before the answer goes out: a client that has read the page must
            // already see it counted.
            if (request.find("\r\n\r\n") != std::string::npos) {
                ++served;
                sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            }
            closeSocket(c);
        }
    });
}

pageServer::~pageServer() {
    ending = true;
    // The thread uses the listener until it ends, so the join comes before the close; port 0 means
    // listenOn failed and there is neither.
    if (thread.joinable()) thread.join();
    if (port != 0) closeSocket(static_cast<socketHandle>(listener));
}

std::string exchange(int port, std::string_view request, std::string_view until, std::chrono::milliseconds limit,
                     const std::string& host) {
    freePort();  // starts Winsock on Windows
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    socketHandle s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == noSocket) return answer;
    sockaddr_in address = loopback(port);
    // inet_pton takes only a numeric address, not a name such as localhost; with one it cannot
    // read, the answer is empty and nothing is sent.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        closeSocket(s);
        return answer;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && sendAll(s, request))
        readUntil(s, answer, until, deadline);
    closeSocket(s);
    return answer;
}

}  // namespace vesk::coretest
