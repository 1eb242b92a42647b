// The pipe endpoint in this process: the accept loop through its instance seam on
// pipe names of the test's own, and the teardown's bounded flush. Wine enforces
// neither the first-instance flag nor a limit of 255 instances, so running out of
// instances is made real here with a pipe of two instances, whose limit Wine does
// enforce.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/system_windows.h"
#include "helpers_windows.h"
#include "records.h"
#include "running.h"
#include "service/endpoint.h"
#include "service/pipe_windows.h"
#include "service/trust_windows.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using service::createInstance;

const std::string untrustedLine = "{\"error\":\"untrusted\",\"ok\":false}\n";

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string uniquePipe() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\vesk-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

SECURITY_ATTRIBUTES plainSecurity() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE}; }

// Instances as the service makes them but for the name, and for an instance limit
// of `limit` when given.
createInstance instancesOf(const std::string& pipe, DWORD limit = service::pipeInstanceLimit) {
    if (limit == service::pipeInstanceLimit) return service::pipeInstances(core::widen(pipe), plainSecurity());
    return [name = core::widen(pipe), limit](bool first, DWORD& error) -> HANDLE {
        HANDLE h = CreateNamedPipeW(name.c_str(), first ? service::firstInstanceMode : service::laterInstanceMode,
                                    service::pipeMode, limit, service::pipeBufferSize, service::pipeBufferSize,
                                    service::pipeTimeout, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        error = GetLastError();
        return nullptr;
    };
}

bool sessionsEnd() {
    return coretest::waitUntil(
        [] {
            std::lock_guard lock(service::live().mutex);
            return service::live().count == 0;
        },
        30s);
}

// One call of the instance seam.
struct creation {
    bool first = false;
    DWORD error = 0;  // 0: an instance was made
};

// serveInstances on a task of its own over the instances of `make`, each call of
// the seam recorded. stop() makes the next creation fail, connects once so that
// the loop gets there, and waits for the loop and for every session to end.
struct servingLoop {
    servingLoop(service::server& s, std::string name, createInstance make) : pipe(std::move(name)) {
        createInstance seam = [this, make = std::move(make)](bool first, DWORD& error) -> HANDLE {
            HANDLE h = nullptr;
            if (stopping) {
                error = ERROR_CANCELLED;
            } else {
                h = make(first, error);
            }
            std::lock_guard lock(mutex);
            calls.push_back({first, h == nullptr ? error : 0});
            return h;
        };
        task = std::thread([this, &s, seam] {
            result = service::serveInstances(s, seam);
            ended = true;
        });
    }
    ~servingLoop() { stop(); }

    void stop() {
        if (!task.joinable()) return;
        stopping = true;
        while (!ended) {
            client::connection nudge;
            if (!client::open(pipe, nudge)) break;
            std::this_thread::sleep_for(10ms);
        }
        task.join();
        EXPECT_TRUE(sessionsEnd()) << "every session ends once its client has gone";
    }

    std::vector<creation> made() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::string pipe;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    Error result;
    std::mutex mutex;  // guards calls
    std::vector<creation> calls;
    std::thread task;
};

TEST(PipeEndpoint, MakesInstancesWithTheServicesParameters) {
    EXPECT_EQ(service::pipeName, "\\\\.\\pipe\\Vesk");
    EXPECT_STREQ(service::pipeSecurity, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
    EXPECT_EQ(service::firstInstanceMode, 0x80003u);
    EXPECT_EQ(service::laterInstanceMode, 3u);
    EXPECT_EQ(service::pipeMode, 8u);
    EXPECT_EQ(service::pipeInstanceLimit, 255u);
    EXPECT_EQ(service::pipeBufferSize, 65536u);
    EXPECT_EQ(service::pipeTimeout, 0u);

    // What an instance made as serve makes them reports about itself.
    service::pipeAttributes security;
    ASSERT_FALSE(service::makePipeAttributes(security));
    std::string pipe = uniquePipe();
    createInstance make = service::pipeInstances(core::widen(pipe), security.attributes);
    for (bool first : {true, false}) {
        DWORD error = 0;
        core::Handle instance(make(first, error));
        ASSERT_TRUE(instance) << "error " << error;
        DWORD flags = 0, out = 0, in = 0, most = 0;
        ASSERT_TRUE(GetNamedPipeInfo(instance.handle, &flags, &out, &in, &most));
        EXPECT_EQ(flags, PIPE_SERVER_END | PIPE_TYPE_BYTE);
        EXPECT_EQ(out, 65536u);
        EXPECT_EQ(in, 65536u);
        // Wine reports the unlimited count 255 as ~0.
        EXPECT_TRUE(most == 255u || (underWine() && most == 0xFFFFFFFFu)) << most;
        DWORD state = 0;
        ASSERT_TRUE(GetNamedPipeHandleStateW(instance.handle, &state, nullptr, nullptr, nullptr, nullptr, 0));
        EXPECT_EQ(state, 0u) << "blocking, byte reads";
        DWORD handleFlags = 0;
        ASSERT_TRUE(GetHandleInformation(instance.handle, &handleFlags));
        EXPECT_EQ(handleFlags & HANDLE_FLAG_INHERIT, 0u) << "not inheritable";
        bool protectedList = false;
        EXPECT_EQ(entriesOfObject(instance.handle, protectedList), contractEntries());
        EXPECT_TRUE(protectedList);
    }
}

TEST(PipeEndpoint, TheFirstInstanceClaimsTheName) {
    if (underWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
    createInstance make = service::pipeInstances(core::widen(uniquePipe()), plainSecurity());
    DWORD error = 0;
    core::Handle first(make(true, error));
    ASSERT_TRUE(first);
    core::Handle again(make(true, error));
    EXPECT_FALSE(again);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    core::Handle later(make(false, error));
    EXPECT_TRUE(later) << "later instances join the name";
}

TEST(ServeInstances, MakesTheFirstInstanceWithTheFirstInstanceModeOnly) {
    records r;
    std::string pipe = uniquePipe();
    servingLoop loop(*r.s, pipe, instancesOf(pipe));
    {
        std::vector<client::connection> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(openPatiently(pipe));
            EXPECT_EQ(ask(clients.back(), R"({"op":"hello"})"), R"({"ok":true,"version":"1.0.71"})");
        }
    }
    loop.stop();
    std::vector<creation> calls = loop.made();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_TRUE(calls[0].first);
    EXPECT_EQ(calls[0].error, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_FALSE(calls[i].first) << "creation " << i;
}

TEST(ServeInstances, AFailureToMakeTheFirstInstanceEndsServeWhateverItsKind) {
    records r;
    for (DWORD code : {DWORD(ERROR_PIPE_BUSY), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_INVALID_NAME)}) {
        int calls = 0;
        Error e = service::serveInstances(*r.s, [&](bool, DWORD& error) -> HANDLE {
            // A second call would be a retry: refused, so that the test ends either way.
            error = ++calls == 1 ? code : ERROR_CANCELLED;
            return nullptr;
        });
        EXPECT_EQ(calls, 1) << "error " << code << " is not retried";
        EXPECT_EQ(e.text, "open \\\\.\\pipe\\Vesk: " + core::systemMessage(code));
    }

    // The name already held by a pipe of one instance, as by another program.
    std::string pipe = uniquePipe();
    heldPipe held(pipe);
    std::vector<creation> calls;
    createInstance real = instancesOf(pipe);
    Error e = service::serveInstances(*r.s, [&](bool first, DWORD& error) -> HANDLE {
        if (!calls.empty()) {
            error = ERROR_CANCELLED;
            return nullptr;
        }
        HANDLE h = real(first, error);
        calls.push_back({first, h == nullptr ? error : 0});
        return h;
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].error, 0u);
    EXPECT_TRUE(e) << "the name is someone else's";
}

TEST(ServeInstances, ALaterFailureOfAnotherKindEndsServeAndLeavesSessionsAlone) {
    records r;
    std::string pipe = uniquePipe();
    createInstance real = instancesOf(pipe);
    servingLoop loop(*r.s, pipe, [&](bool first, DWORD& error) -> HANDLE {
        if (first) return real(first, error);
        error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
    });
    client::connection c = openPatiently(pipe);
    ASSERT_TRUE(coretest::waitUntil([&] { return loop.ended.load(); }, 30s));
    EXPECT_EQ(loop.result.text, "open \\\\.\\pipe\\Vesk: " + core::systemMessage(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(loop.made().size(), 2u);
    EXPECT_EQ(ask(c, R"({"op":"hello"})"), R"({"ok":true,"version":"1.0.71"})")
        << "the connected client is still served";
}

TEST(ServeInstances, WaitsOutInstancesAllInUseAndServesTheNextClient) {
    records r;
    std::string pipe = uniquePipe();
    servingLoop loop(*r.s, pipe, instancesOf(pipe, 2));
    auto busy = [&] {
        for (const creation& c : loop.made())
            if (c.error == ERROR_PIPE_BUSY) return true;
        return false;
    };
    client::connection one = openPatiently(pipe);
    client::connection two = openPatiently(pipe);
    EXPECT_EQ(ask(one, R"({"op":"hello"})"), R"({"ok":true,"version":"1.0.71"})");
    EXPECT_EQ(ask(two, R"({"op":"hello"})"), R"({"ok":true,"version":"1.0.71"})");
    ASSERT_TRUE(coretest::waitUntil(busy, 30s)) << "both instances in use: the third cannot be made";

    std::string reply;
    std::thread third([&] {
        client::connection c = openPatiently(pipe);
        reply = ask(c, R"({"op":"status"})");
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(loop.ended) << "running out of instances does not end serve";
    one = client::connection();  // its session ends and gives its instance back
    third.join();
    EXPECT_EQ(reply, R"({"end":"","ok":true,"state":"stopped"})");
    EXPECT_FALSE(loop.ended);
    EXPECT_EQ(ask(two, R"({"op":"hello"})"), R"({"ok":true,"version":"1.0.71"})");
}

// Reads what the pipe holds for the client without taking it; false once the
// service has disconnected the client (`error` then says how).
bool peek(client::connection& c, std::string& held, DWORD& error) {
    char buffer[256];
    DWORD got = 0;
    if (!PeekNamedPipe(reinterpret_cast<HANDLE>(c.handle), buffer, sizeof buffer, &got, nullptr, nullptr)) {
        error = GetLastError();
        return false;
    }
    held.assign(buffer, got);
    return true;
}

TEST(Teardown, DisconnectsAClientThatNeverReadsAfterTheBoundAndWaitsForOneThatReadsInTime) {
    records r(false);
    ASSERT_FALSE(service::allowAnyClient()) << "the test's own program is not the trusted client";
    std::string pipe = uniquePipe();
    servingLoop loop(*r.s, pipe, instancesOf(pipe));

    // A client that reads a second after the reply came still gets it whole.
    std::string slowRead;
    DWORD slowEnd = 0;
    std::thread slow([&] {
        client::connection c = openPatiently(pipe);
        (void)client::send(c, "{\"op\":\"hello\"}\n");
        std::string held;
        DWORD error = 0;
        coretest::waitUntil([&] { return !peek(c, held, error) || !held.empty(); }, 30s);
        std::this_thread::sleep_for(1s);
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(reinterpret_cast<HANDLE>(c.handle), buffer, sizeof buffer, &got, nullptr) && got > 0)
            slowRead.append(buffer, got);
        slowEnd = GetLastError();
    });

    // A client that never reads: its reply waits in the pipe until the bound, then
    // the service disconnects it.
    client::connection deaf = openPatiently(pipe);
    ASSERT_FALSE(client::send(deaf, "{\"op\":\"hello\"}\n{\"op\":\"status\"}\n"));
    std::string held;
    DWORD error = 0;
    ASSERT_TRUE(coretest::waitUntil([&] { return peek(deaf, held, error) && !held.empty(); }, 30s));
    auto replied = std::chrono::steady_clock::now();
    EXPECT_EQ(held, untrustedLine) << "one reply; nothing it sent is answered";
    std::string last;
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            if (!peek(deaf, held, error)) return true;
            last = held;
            return false;
        },
        30s))
        << "the flush is bounded";
    auto waited = std::chrono::steady_clock::now() - replied;
    EXPECT_TRUE(error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_BROKEN_PIPE) << error;
    EXPECT_EQ(last, untrustedLine);
    EXPECT_GE(waited, std::chrono::milliseconds(service::flushLimitMs / 2)) << "the flush waited for the client";

    slow.join();
    EXPECT_EQ(slowRead, untrustedLine);
    EXPECT_TRUE(slowEnd == ERROR_PIPE_NOT_CONNECTED || slowEnd == ERROR_BROKEN_PIPE) << slowEnd;

    deaf = client::connection();
    EXPECT_TRUE(sessionsEnd()) << "both instances were given back";
}

}  // namespace
}  // namespace vesk::servicetest
