// Reads of a connected client's socket with and without a time limit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "service/posix.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Two connected Unix stream sockets in one process: the test reads from the `service` end while
// the `client` end plays the peer.
struct socketPair {
    socketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        service.fd = fds[0];
        client.fd = fds[1];
    }
    // A short send counts as a failure. The assertion leaves only this method, so the calling
    // thread goes on and the read's own checks follow.
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(client.fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    descriptor service, client;
};

// Each row sets what the peer does and when, then checks that the read reports exactly one
// outcome: bytes, end of stream or a time-out.
TEST(SocketRead, GivesUpAfterItsLimitOnlyWhenNothingComes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds sendAfter;  // negative: nothing is sent
        bool close;                           // the client goes instead
        std::size_t got;
        bool end, timedOut;
    } cases[] = {
        {"nothing comes", 200ms, -1ms, false, 0, false, true},
        {"bytes waiting", 200ms, 0ms, false, 3, false, false},
        {"bytes come during the wait", 2000ms, 100ms, false, 3, false, false},
        {"the client goes during the wait", 2000ms, 100ms, true, 0, true, false},
        {"no limit, bytes come later", service::waitForever, 300ms, false, 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socketPair pair;
        service::stream io = service::socketStream(pair.service.fd);
        std::thread client;
        // A negative `sendAfter` starts no thread, so the client end stays open and silent and
        // only the limit can end the read.
        if (c.sendAfter >= 0ms) {
            client = std::thread([&] {
                std::this_thread::sleep_for(c.sendAfter);
                if (c.close) {
                    // Closing the client end must wake the waiting read with `end` set, well
                    // before its 2000 ms are over.
                    pair.client.reset();
                } else {
                    pair.send("abc");
                }
            });
        }
        char buffer[16];
        auto begin = clock::now();
        service::readResult r = io.read(buffer, sizeof buffer, c.limit);
        auto took = clock::now() - begin;
        // The thread uses `pair` and `c` by reference, so it must finish before this pass ends;
        // destroying a thread that is still joinable would also terminate the program.
        if (client.joinable()) client.join();
        EXPECT_FALSE(r.error) << r.error.text;
        EXPECT_EQ(r.got, c.got);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.timedOut, c.timedOut);
        if (c.timedOut) {
            // Ten milliseconds of slack for timer rounding: a limit of 200 ms passes from 190 ms
            // on.
            EXPECT_GE(took, c.limit - 10ms);
        } else if (c.limit != service::waitForever) {
            // With a limit of 2000 ms and bytes after 100 ms, a read that sat out its limit fails
            // here. The row without a limit has no upper bound to check.
            EXPECT_LT(took, c.limit) << "the read returned as soon as something came";
        }
    }
}

TEST(SocketWrite, GivesUpAfterItsLimitWhenTheClientDoesNotRead) {
    // Far more than the socket's buffers hold.
    const std::string reply(16 * 1024 * 1024, 'r');
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "the client reads" : "the client never reads");
        socketPair pair;
        service::stream io = service::socketStream(pair.service.fd, 1000ms);
        std::thread client;
        std::size_t taken = 0;
        if (reads) {
            client = std::thread([&] {
                std::vector<char> buffer(1 << 16);
                while (taken < reply.size()) {
                    ssize_t n = ::recv(pair.client.fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    taken += static_cast<std::size_t>(n);
                }
            });
        }
        auto begin = clock::now();
        Error e = io.write(reply);
        auto took = clock::now() - begin;
        if (client.joinable()) client.join();
        if (reads) {
            EXPECT_FALSE(e) << e.text;
            EXPECT_EQ(taken, reply.size());
        } else {
            EXPECT_EQ(e.text, "write: the client did not read the reply in time");
            EXPECT_GE(took, 1000ms - 10ms);
            EXPECT_LT(took, 10s);
        }
    }
}

}  // namespace
}  // namespace vesk::servicetest
