// The readiness probe against a loopback server of the test's own: what it sends,
// how it reads answers, and that every way a server can fail it ends within its
// limit (a refused port at once).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/probe.h"
#include "core/probe_http.h"
#ifdef _WIN32
#include "core/probe_windows.h"
#endif
#include "loopback.h"
#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

#ifdef _WIN32
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#endif

// Serves one connection: reads the request head, then writes each piece of `reply`
// with a pause between them and closes; with `hold` it answers nothing and keeps the
// connection until released.
struct oneConnection {
    oneConnection(std::vector<std::string> reply, bool hold = false) : pieces(std::move(reply)), holding(hold) {
        listener = listenOn(port, 4);
        if (listener != noSocket) server = std::thread([this] { serve(); });
    }
    ~oneConnection() {
        release();
        // A server still waiting for its connection gets one that says nothing.
        bool waiting;
        {
            std::lock_guard lock(mutex);
            waiting = !accepted;
        }
        if (waiting && server.joinable()) {
            socketHandle c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in address = loopback(port);
            ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
            closeSocket(c);
        }
        if (server.joinable()) server.join();
        if (listener != noSocket) closeSocket(listener);
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::string request() {
        std::lock_guard lock(mutex);
        return received;
    }

    void serve() {
        socketHandle c = ::accept(listener, nullptr, nullptr);
        {
            std::lock_guard lock(mutex);
            accepted = true;
        }
        if (c == noSocket) return;
        std::string head;
        char buffer[4096];
        while (!core::probeHeadComplete(head)) {
            int n = static_cast<int>(::recv(c, buffer, sizeof buffer, 0));
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex);
            received = head;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            ::send(c, pieces[i].data(), static_cast<int>(pieces[i].size()), 0);
        }
        if (holding) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return released; });
        }
        closeSocket(c);
    }

    std::vector<std::string> pieces;
    bool holding;
    int port = 0;
    socketHandle listener = noSocket;
    std::thread server;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool accepted = false;
    std::string received;
};

TEST(Probe, ReadsTheStatusOfTheAnswersHead) {
    const std::string secret = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::vector<std::string> reply;
        int status;
    } cases[] = {
        {"200 with a body", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200},
        {"a head in pieces", {"HTTP/1.1 2", "04 No Content\r\nX: y\r\n", "\r\n"}, 204},
        {"HTTP/1.0 and no reason", {"HTTP/1.0 503\r\n\r\n"}, 503},
        {"unauthorised", {"HTTP/1.1 401 Unauthorized\r\n\r\n"}, 401},
        {"not HTTP/1", {"HTTP/2 200 OK\r\n\r\n"}, 0},
        {"a two-digit status", {"HTTP/1.1 20 OK\r\n\r\n"}, 0},
        {"no space after the status", {"HTTP/1.1 200OK\r\n\r\n"}, 0},
        {"closed before the head ends", {"HTTP/1.1 200 OK\r\n"}, 0},
        {"closed without a word", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oneConnection server(c.reply);
        ASSERT_NE(server.listener, noSocket);
        EXPECT_EQ(core::probe(server.port, secret, 5s), c.status);
        EXPECT_EQ(server.request(), core::probeRequest(server.port, secret));
    }
    EXPECT_EQ(core::probeRequest(8080, secret),
              "GET /version HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAuthorization: Bearer " + secret +
                  "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST(Probe, EveryFailureEndsWithinTheLimit) {
    constexpr auto limit = 1500ms;

    // Nobody listens: refused at once, long before the limit.
    int closed = freePort();
    auto begin = clock::now();
    EXPECT_EQ(core::probe(closed, "s", 5s), 0);
    EXPECT_LT(clock::now() - begin, 1s) << "a refused port waited";

    // Accepted, never answered.
    {
        oneConnection silent({}, true);
        begin = clock::now();
        EXPECT_EQ(core::probe(silent.port, "s", limit), 0);
        auto took = clock::now() - begin;
        EXPECT_GE(took, limit - 100ms);
        EXPECT_LT(took, limit + 1s);
    }

    // A head that never ends: given up at its size limit, not at the time limit.
    {
        std::string endless = "HTTP/1.1 200 OK\r\n";
        while (endless.size() <= core::probeHeadLimit) endless += "X-Padding: " + std::string(100, 'p') + "\r\n";
        oneConnection talkative({endless}, true);
        begin = clock::now();
        EXPECT_EQ(core::probe(talkative.port, "s", 5s), 0);
        EXPECT_LT(clock::now() - begin, 4s);
    }

    // A listener whose queue is full: the SYN goes unanswered and the connect hangs,
    // as a refused one does on Windows without the setting below.
    int port = 0;
    socketHandle full = listenOn(port, 1);
    ASSERT_NE(full, noSocket);
    std::vector<socketHandle> waiting;
    for (int i = 0; i < 8; ++i) {
        socketHandle c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
        u_long nonBlocking = 1;
        ioctlsocket(c, FIONBIO, &nonBlocking);
#else
        fcntl(c, F_SETFL, O_NONBLOCK);
#endif
        sockaddr_in address = loopback(port);
        ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
        waiting.push_back(c);
    }
    std::this_thread::sleep_for(200ms);
    begin = clock::now();
    EXPECT_EQ(core::probe(port, "s", limit), 0);
    EXPECT_LT(clock::now() - begin, limit + 1s);
    for (socketHandle c : waiting) closeSocket(c);
    closeSocket(full);
}

TEST(Probe, RefusesWhatItCannotSend) {
    oneConnection server({"HTTP/1.1 200 OK\r\n\r\n"});
    EXPECT_EQ(core::probe(server.port, "a\r\nX-Injected: 1", 1s), 0);
    EXPECT_EQ(core::probe(0, "s", 1s), 0);
    EXPECT_EQ(core::probe(65536, "s", 1s), 0);
    EXPECT_EQ(server.request(), "") << "nothing was sent";
}

#ifdef _WIN32
TEST(Probe, AsksWindowsNotToRetransmitTheSyn) {
    if (underWine()) GTEST_SKIP() << "Wine refuses a closed loopback port at once and does not take the setting";
    freePort();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(core::noSynRetransmissions(s)) << WSAGetLastError();
    closesocket(s);
}
#endif

}  // namespace
}  // namespace vesk::coretest
