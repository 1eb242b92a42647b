// The readiness probe over a loopback TCP socket with Winsock: a minimal HTTP/1.1
// client, as on POSIX, that asks for a refused connect to fail at once.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>

#include <string>

#include "core/probe.h"
#include "core/probe_http.h"
#include "core/probe_windows.h"

namespace vesk::core {

namespace {

using clock = std::chrono::steady_clock;

struct ownedSocket {
    SOCKET handle = INVALID_SOCKET;
    explicit ownedSocket(SOCKET value) : handle(value) {}
    ownedSocket(const ownedSocket&) = delete;
    ownedSocket& operator=(const ownedSocket&) = delete;
    ~ownedSocket() {
        if (handle != INVALID_SOCKET) closesocket(handle);
    }
};

bool winsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Waits until the socket is ready for writing (`write`) or reading, or has failed
// (a failed connect is reported among the exceptions); false when the deadline
// passes first. select, not WSAPoll: WSAPoll does not report a failed connect on
// Windows before 10 version 2004.
bool ready(SOCKET socket, bool write, clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(socket, &wanted);
    FD_SET(socket, &failed);
    timeval timeout{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    return select(0, write ? nullptr : &wanted, write ? &wanted : nullptr, &failed, &timeout) > 0;
}

}  // namespace

bool noSynRetransmissions(std::uintptr_t socket) {
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    return WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0,
                    &returned, nullptr, nullptr) == 0;
}

int probe(std::int64_t port, std::string_view secret, std::chrono::milliseconds limit) {
    if (port < 1 || port > 65535) return 0;
    if (secret.find_first_of("\r\n") != std::string_view::npos) return 0;
    auto deadline = clock::now() + limit;
    if (!winsockStarted()) return 0;

    ownedSocket socket(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (socket.handle == INVALID_SOCKET) return 0;
    // Where the system does not take it, a refusal takes longer but the limit holds.
    noSynRetransmissions(socket.handle);
    u_long nonBlocking = 1;
    if (ioctlsocket(socket.handle, FIONBIO, &nonBlocking) != 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket.handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK || !ready(socket.handle, true, deadline)) return 0;
        int error = 0;
        int size = sizeof error;
        if (getsockopt(socket.handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error != 0)
            return 0;
    }

    std::string request = probeRequest(port, secret);
    std::size_t sent = 0;
    while (sent < request.size()) {
        int n = send(socket.handle, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            if (!ready(socket.handle, true, deadline)) return 0;
        } else {
            return 0;
        }
    }

    // The response counts once its head is complete; the body is left unread.
    std::string head;
    char buffer[4096];
    while (!probeHeadComplete(head)) {
        if (head.size() > probeHeadLimit) return 0;
        int n = recv(socket.handle, buffer, sizeof buffer, 0);
        if (n > 0) {
            head.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            if (!ready(socket.handle, false, deadline)) return 0;
        } else {
            return 0;
        }
    }
    return probeStatus(head);
}

}  // namespace vesk::core
