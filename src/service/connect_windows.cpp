// The connect operation's system pieces on Windows: a free loopback port (Winsock)
// and random bytes (CNG).
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include "service/server.h"
#include "system_windows.h"

namespace vesk::service {
namespace {

Error socketError(int code) { return fail("listen tcp 127.0.0.1:0: " + systemMessage(static_cast<DWORD>(code))); }

// Closes the socket on every way out of freePort, so the port is no longer held when the caller
// passes it on.
struct socketHandle {
    SOCKET s = INVALID_SOCKET;
    ~socketHandle() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

}  // namespace

Error freePort(std::int64_t& port) {
    // Winsock is started once per process, on the first call; the result is kept, so a failed
    // start is reported again by each later call. WSAStartup returns its error code directly, not
    // through WSAGetLastError.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return socketError(started);
    socketHandle listener;
    // The flag keeps child processes from inheriting the socket, which would hold the port open.
    listener.s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener.s == INVALID_SOCKET) return socketError(WSAGetLastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (bind(listener.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener.s, 1) != 0 ||
        getsockname(listener.s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return socketError(WSAGetLastError());
    port = ntohs(address.sin_port);
    return {};
}

Error randomBytes(unsigned char* out, std::size_t count) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RNG_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status))
        return fail("random source: status " + std::to_string(static_cast<unsigned long>(status)));
    // Fills the whole buffer or fails, so no loop is needed; count must fit in a ULONG.
    status = BCryptGenRandom(algorithm, out, static_cast<ULONG>(count), 0);
    // Closed before the status is tested, so the handle is released on failure too.
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!BCRYPT_SUCCESS(status))
        return fail("random source: status " + std::to_string(static_cast<unsigned long>(status)));
    return {};
}

}  // namespace vesk::service
