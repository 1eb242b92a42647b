// Reads of a connected pipe instance with and without a time limit.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/pipe_windows.h"
#include "system_windows.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A pipe instance made as the service makes them, and a client connected to it.
struct connectedPipe {
    // The client opens the pipe before ConnectNamedPipe is called, so one thread can do both: on a
    // blocking instance, that call would otherwise wait for a client that this same thread has yet
    // to open.
    connectedPipe() {
        // The process id keeps names apart between test programs running at once, the counter
        // between the pipes of one program.
        static std::atomic<int> counter{0};
        std::wstring name = vesk::widen("\\\\.\\pipe\\vesk-read-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(counter++));
        DWORD error = 0;
        instance = Handle(service::pipeInstances(name, {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE})(true, error));
        EXPECT_TRUE(instance) << error;
        client = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(client) << GetLastError();
        // With the client already there the call returns FALSE with ERROR_PIPE_CONNECTED, which
        // counts as connected.
        if (!ConnectNamedPipe(instance.handle, nullptr)) {
            EXPECT_EQ(GetLastError(), DWORD{ERROR_PIPE_CONNECTED});
        }
    }
    // A failed ASSERT leaves only this function; the calling test goes on to its read.
    void send(std::string_view bytes) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(client.handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    Handle instance, client;
};

TEST(PipeRead, GivesUpAfterItsLimitOnlyWhenNothingComes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        // Zero sends before the read begins; a positive value acts from a second thread while the
        // read waits.
        std::chrono::milliseconds sendAfter;  // negative: nothing is sent
        // Looked at only when sendAfter is positive.
        bool close;                           // the client goes instead
        std::size_t got;
        bool end, timedOut;
    } cases[] = {
        {"nothing comes", 300ms, -1ms, false, 0, false, true},
        {"bytes waiting", 300ms, 0ms, false, 3, false, false},
        {"bytes come during the wait", 5000ms, 200ms, false, 3, false, false},
        {"the client goes during the wait", 5000ms, 200ms, true, 0, true, false},
        {"no limit, bytes come later", service::waitForever, 300ms, false, 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectedPipe pipe;
        service::stream io = service::pipeFile(pipe.instance.handle);
        if (c.sendAfter == 0ms) pipe.send("abc");
        std::thread client;
        if (c.sendAfter > 0ms) {
            // The lambda holds pipe and c by reference, so the thread must be joined before this
            // pass of the loop ends.
            client = std::thread([&] {
                std::this_thread::sleep_for(c.sendAfter);
                if (c.close) {
                    pipe.client = Handle();
                } else {
                    pipe.send("abc");
                }
            });
        }
        char buffer[16];
        auto begin = clock::now();
        service::readResult r = io.read(buffer, sizeof buffer, c.limit);
        auto took = clock::now() - begin;
        if (client.joinable()) client.join();
        // Neither a timeout nor the client's leaving is an error: each has its own flag.
        EXPECT_FALSE(r.error) << r.error.text;
        EXPECT_EQ(r.got, c.got);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.timedOut, c.timedOut);
        if (c.timedOut) {
            // Allows for coarse timers: with a limit of 300ms, anything from 280ms to just under
            // 3300ms passes.
            EXPECT_GE(took, c.limit - 20ms);
            EXPECT_LT(took, c.limit + 3s);
        } else if (c.limit != service::waitForever) {
            EXPECT_LT(took, c.limit) << "the read returned as soon as something came";
        }
        // A read that timed out leaves the instance usable.
        if (c.timedOut) {
            // The bytes are in the pipe before the second read starts, so it should get all three
            // without waiting.
            pipe.send("xyz");
            service::readResult next = io.read(buffer, sizeof buffer, c.limit);
            EXPECT_EQ(next.got, 3u);
        }
    }
}

TEST(PipeWrite, GivesUpAfterItsLimitWhenTheClientDoesNotRead) {
    // Far more than the instance's buffer holds.
    const std::string reply(4 * 1024 * 1024, 'r');
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "the client reads" : "the client never reads");
        connectedPipe pipe;
        service::stream io = service::pipeFile(pipe.instance.handle, 1000ms);
        std::thread client;
        std::size_t taken = 0;
        if (reads) {
            client = std::thread([&] {
                std::vector<char> buffer(1 << 16);
                while (taken < reply.size()) {
                    DWORD got = 0;
                    if (!ReadFile(pipe.client.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                                  nullptr) ||
                        got == 0)
                        break;
                    taken += got;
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
            EXPECT_GE(took, 1000ms - 20ms);
            EXPECT_LT(took, 20s);
        }
    }
}

// The client here is this process: it is an administrator exactly when the system
// says its token holds the Administrators group enabled.
TEST(PipeClient, IsToldAnAdministratorAsTheSystemJudgesItsToken) {
    connectedPipe pipe;
    unsigned char buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    BOOL member = FALSE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, buffer, &member));
    bool administrator = member == FALSE;  // the opposite of what it is to be told
    std::string user = service::pipeClientUser(pipe.instance.handle, administrator);
    EXPECT_EQ(user.rfind("S-1-5-", 0), 0u) << user;
    EXPECT_EQ(administrator, member != FALSE);
}

}  // namespace
}  // namespace vesk::servicetest
