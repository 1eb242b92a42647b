// The pipe endpoint in this process: the accept loop through its instance seam on
// pipe names of the test's own, and the teardown's bounded flush. Wine enforces
// neither the first-instance flag nor a limit of 255 instances, so running out of
// instances is made real here with a pipe of two instances, whose limit Wine does
// enforce.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers_windows.h"
#include "records.h"
#include "running.h"
#include "service/endpoint.h"
#include "service/execute.h"
#include "service/pipe_windows.h"
#include "service/trust_windows.h"
#include "system_windows.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using service::createInstance;

const std::string untrustedLine = untrustedReply + "\n";

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string uniquePipe() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\vesk-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

SECURITY_ATTRIBUTES plainSecurity() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE}; }

// Instances as the service makes them but for the name, and for an instance limit
// of `limit` when given.
createInstance instancesOf(const std::string& pipe, DWORD limit = service::pipeInstanceLimit) {
    if (limit == service::pipeInstanceLimit) return service::pipeInstances(vesk::widen(pipe), plainSecurity());
    return [name = vesk::widen(pipe), limit](bool first, DWORD& error) -> HANDLE {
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
    std::thread::id listener;
    std::chrono::steady_clock::time_point at;
};

// Pacing for tests: the service's, with short pauses so that a stop is quick.
service::acceptPacing quickPacing() {
    service::acceptPacing pacing;
    pacing.firstPause = 50ms;
    pacing.laterPause = 20ms;
    pacing.laterPauseMost = 200ms;
    return pacing;
}

// serveInstances on a task of its own over the instances of `make`, each call of
// the seam recorded. stop() sets the pacing's stop (after `onStop`, which must let
// any creation the test holds back go on), connects until every listener has seen
// it, and waits for the loop and for every session to end.
struct servingLoop {
    servingLoop(service::server& s, std::string name, createInstance make, service::acceptPacing pacing = quickPacing(),
                std::function<void()> onStop = {})
        : pipe(std::move(name)), release(std::move(onStop)) {
        pacing.stop = &stopping;
        createInstance seam = [this, make = std::move(make)](bool first, DWORD& error) -> HANDLE {
            HANDLE h = make(first, error);
            std::lock_guard lock(mutex);
            calls.push_back(
                {first, h == nullptr ? error : 0, std::this_thread::get_id(), std::chrono::steady_clock::now()});
            return h;
        };
        task = std::thread([this, &s, seam, pacing] {
            auto ready = [this] { up = true; };
            result = service::serveInstances(s, seam, ready, pacing);
            ended = true;
        });
    }
    ~servingLoop() { stop(); }

    void stop() {
        if (!task.joinable()) return;
        stopping = true;
        if (release) release();
        // Each connection wakes one listener, which then leaves.
        while (!ended) {
            HANDLE nudge = CreateFileW(vesk::widen(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
            if (nudge != INVALID_HANDLE_VALUE) CloseHandle(nudge);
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
    std::function<void()> release;
    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};
    std::atomic<bool> ended{false};
    Error result;
    std::mutex mutex;  // guards calls
    std::vector<creation> calls;
    std::thread task;
};

// One try to open `pipe`, without waiting for a busy pipe; 0 or the error.
DWORD openOnce(const std::string& pipe, vesk::Handle& out) {
    out = vesk::Handle(
        CreateFileW(vesk::widen(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return out ? 0 : GetLastError();
}

TEST(PipeEndpoint, MakesInstancesWithTheServicesParameters) {
    EXPECT_EQ(service::pipeName, "\\\\.\\pipe\\Vesk");
    EXPECT_STREQ(service::pipeSecurity, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
    EXPECT_EQ(service::firstInstanceMode, 0x80003u);
    EXPECT_EQ(service::laterInstanceMode, 3u);
    EXPECT_EQ(service::pipeMode, 8u);
    EXPECT_EQ(service::pipeInstanceLimit, static_cast<DWORD>(PIPE_UNLIMITED_INSTANCES));
    EXPECT_EQ(service::pipeInstanceLimit, 255u);
    EXPECT_EQ(service::listeningInstances, 2);
    const service::acceptPacing pacing;
    EXPECT_EQ(pacing.firstRetryFor, 5s) << "a name still held is waited for a few seconds";
    EXPECT_LT(pacing.firstRetryFor, std::chrono::milliseconds(service::startWaitHint))
        << "within what START_PENDING announces";
    EXPECT_EQ(pacing.stop, nullptr);
    EXPECT_EQ(service::pipeBufferSize, 65536u);
    EXPECT_EQ(service::pipeTimeout, 0u);

    // What an instance made as serve makes them reports about itself.
    service::pipeAttributes security;
    ASSERT_FALSE(service::makePipeAttributes(security));
    std::string pipe = uniquePipe();
    createInstance make = service::pipeInstances(vesk::widen(pipe), security.attributes);
    for (bool first : {true, false}) {
        DWORD error = 0;
        vesk::Handle instance(make(first, error));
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
    createInstance make = service::pipeInstances(vesk::widen(uniquePipe()), plainSecurity());
    DWORD error = 0;
    vesk::Handle first(make(true, error));
    ASSERT_TRUE(first);
    vesk::Handle again(make(true, error));
    EXPECT_FALSE(again);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    vesk::Handle later(make(false, error));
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
            EXPECT_EQ(ask(clients.back(), R"({"op":"hello"})"), helloReply());
        }
    }
    loop.stop();
    std::vector<creation> calls = loop.made();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_TRUE(calls[0].first);
    EXPECT_EQ(calls[0].error, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_FALSE(calls[i].first) << "creation " << i;
}

TEST(ServeInstances, AFailureToMakeTheFirstInstanceEndsServeAtOnceUnlessTheNameIsStillHeld) {
    records r;
    for (DWORD code : {DWORD(ERROR_PIPE_BUSY), DWORD(ERROR_INVALID_NAME), DWORD(ERROR_NO_SYSTEM_RESOURCES)}) {
        eventLog log;
        int calls = 0;
        bool ready = false;
        Error e = service::serveInstances(
            *r.s,
            [&](bool, DWORD& error) -> HANDLE {
                // A second call would be a retry: refused, so that the test ends either way.
                error = ++calls == 1 ? code : ERROR_CANCELLED;
                return nullptr;
            },
            [&] { ready = true; }, quickPacing());
        EXPECT_EQ(calls, 1) << "error " << code << " is not retried";
        EXPECT_EQ(e.text, "open \\\\.\\pipe\\Vesk: " + vesk::systemMessage(code));
        EXPECT_FALSE(ready);
        EXPECT_TRUE(log.of(events::id::endpointRetry).empty());
    }

    // The name already held by a pipe of one instance, as by another program.
    std::string pipe = uniquePipe();
    heldPipe held(pipe);
    std::vector<DWORD> errors;
    createInstance real = instancesOf(pipe);
    Error e = service::serveInstances(
        *r.s,
        [&](bool first, DWORD& error) -> HANDLE {
            if (!errors.empty()) {
                error = ERROR_CANCELLED;
                return nullptr;
            }
            HANDLE h = real(first, error);
            errors.push_back(h == nullptr ? error : 0);
            return h;
        },
        {}, quickPacing());
    ASSERT_EQ(errors.size(), 1u);
    // Windows refuses the first-instance mode first (and the retry is refused here).
    EXPECT_TRUE(errors[0] == ERROR_PIPE_BUSY || (!underWine() && errors[0] == ERROR_ACCESS_DENIED)) << errors[0];
    EXPECT_TRUE(e) << "the name is someone else's";
}

// ERROR_ACCESS_DENIED is what Windows gives the first-instance mode while any other
// instance of the name is open: a copy of the service that is still ending.
TEST(ServeInstances, AFirstInstanceRefusedWhileTheNameIsHeldIsTriedAgainForAFewSecondsThenEndsServe) {
    records r;
    eventLog log;
    service::acceptPacing pacing = quickPacing();
    pacing.firstRetryFor = 700ms;
    std::vector<std::chrono::steady_clock::time_point> tries;
    const auto began = std::chrono::steady_clock::now();
    Error e = service::serveInstances(
        *r.s,
        [&](bool first, DWORD& error) -> HANDLE {
            // A later instance on the held name is refused too (its holder's access list).
            if (first) tries.push_back(std::chrono::steady_clock::now());
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        },
        {}, pacing);
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string text = "open \\\\.\\pipe\\Vesk: " + vesk::systemMessage(ERROR_ACCESS_DENIED);
    EXPECT_EQ(e.text, text);
    EXPECT_GE(took, pacing.firstRetryFor);
    EXPECT_LT(took, pacing.firstRetryFor + 5s);
    EXPECT_GE(tries.size(), 5u) << "one try every firstPause";
    for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], pacing.firstPause);
    std::vector<events::event> told = log.of(events::id::endpointRetry);
    ASSERT_EQ(told.size(), 1u) << "told once, when the retries begin";
    EXPECT_EQ(told[0].level, events::severity::warning);
    EXPECT_EQ(told[0].fields, (std::vector<std::string>{text, "1"}));
}

TEST(ServeInstances, AFirstInstanceRefusedWhileTheNameIsHeldIsMadeOnceTheNameIsFree) {
    records r;
    eventLog log;
    std::string pipe = uniquePipe();
    auto held = std::make_unique<heldPipe>(pipe, true);
    servingLoop loop(*r.s, pipe, instancesOf(pipe));
    auto refusals = [&] {
        std::size_t n = 0;
        for (const creation& c : loop.made()) n += c.first && c.error == ERROR_ACCESS_DENIED;
        return n;
    };
    ASSERT_TRUE(coretest::waitUntil([&] { return refusals() >= 3; }, 30s)) << "the held name is refused";
    EXPECT_FALSE(loop.up);
    EXPECT_FALSE(loop.ended);
    held.reset();  // the other holder ends
    ASSERT_TRUE(coretest::waitUntil([&] { return loop.up.load(); }, 30s));
    client::connection c = openPatiently(pipe);
    EXPECT_EQ(ask(c, R"({"op":"hello"})"), helloReply());
    EXPECT_FALSE(loop.ended);
    for (const creation& made : loop.made()) {
        if (made.first) {
            EXPECT_TRUE(made.error == 0 || made.error == ERROR_ACCESS_DENIED) << made.error;
        }
    }
    std::vector<events::event> told = log.of(events::id::endpointRetry);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].fields.at(1), "5");
}

// A restart while a client of the ended copy still holds its handle: Windows keeps the
// name and refuses the first-instance mode with ERROR_ACCESS_DENIED (Wine does not, so
// the seam refuses it as Windows does). A pipe that LocalSystem owns is the previous
// copy's: the service makes its instances on it and serves at once. Anyone else's
// pipe is refused as before, and serve ends when the retries run out.
TEST(ServeInstances, ANameHeldByTheEndedCopysPipeIsServedAnyoneElsesIsRefused) {
    for (const bool localSystem : {true, false}) {
        SCOPED_TRACE(localSystem ? "a pipe LocalSystem owns" : "a pipe this user owns");
        records r;
        eventLog log;
        const std::string pipe = uniquePipe();
        // The ended copy's pipe, with the service's owner and access list (or none of its
        // own), and its client that has not closed its handle.
        service::pipeAttributes security;
        const std::wstring sddl = (localSystem ? std::wstring(service::pipeOwner) : L"") + service::pipeSecurity;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &security.attributes.lpSecurityDescriptor, nullptr));
        vesk::Handle ended(CreateNamedPipeW(vesk::widen(pipe).c_str(), service::firstInstanceMode, service::pipeMode,
                                            service::pipeInstanceLimit, 512, 512, 0, &security.attributes));
        ASSERT_TRUE(ended) << GetLastError();
        EXPECT_EQ(service::pipeOwnedByLocalSystem(ended.handle), localSystem);
        client::connection lingering;
        ASSERT_FALSE(client::open(pipe, lingering));

        createInstance real = instancesOf(pipe);
        service::acceptPacing pacing = quickPacing();
        pacing.firstRetryFor = 1500ms;
        servingLoop loop(
            *r.s, pipe,
            [&](bool first, DWORD& error) -> HANDLE {
                if (first) {
                    error = ERROR_ACCESS_DENIED;
                    return nullptr;
                }
                return real(false, error);
            },
            pacing);
        if (localSystem) {
            ASSERT_TRUE(coretest::waitUntil([&] { return loop.up.load(); }, 10s));
            ended.reset();  // the old copy's last instance goes; its client still holds it
            client::connection c = openPatiently(pipe);
            EXPECT_EQ(ask(c, R"({"op":"hello"})"), helloReply());
            EXPECT_FALSE(loop.ended);
            EXPECT_TRUE(log.of(events::id::endpointRetry).empty()) << "served at once";
        } else {
            ASSERT_TRUE(coretest::waitUntil([&] { return loop.ended.load(); }, 30s));
            EXPECT_FALSE(loop.up);
            EXPECT_EQ(loop.result.text, "open \\\\.\\pipe\\Vesk: " + vesk::systemMessage(ERROR_ACCESS_DENIED));
            EXPECT_EQ(log.of(events::id::endpointRetry).size(), 1u);
        }
    }
}

// What a listener does when it cannot make its next instance: tries again after a
// pause that doubles; serve goes on and the clients are served once it can.
TEST(ServeInstances, ALaterFailureOfAnyKindIsTriedAgainWithAGrowingPause) {
    records r;
    std::string pipe = uniquePipe();
    createInstance real = instancesOf(pipe);
    std::atomic<int> failures{0};
    constexpr int failing = 7;
    service::acceptPacing pacing = quickPacing();
    pacing.laterPause = 20ms;
    pacing.laterPauseMost = 1000ms;
    servingLoop loop(
        *r.s, pipe,
        [&](bool first, DWORD& error) -> HANDLE {
            if (first || failures >= failing) return real(first, error);
            ++failures;
            error = ERROR_NO_SYSTEM_RESOURCES;
            return nullptr;
        },
        pacing);
    ASSERT_TRUE(coretest::waitUntil([&] { return failures >= failing; }, 30s));
    client::connection c = openPatiently(pipe);
    EXPECT_EQ(ask(c, R"({"op":"hello"})"), helloReply());
    client::connection d = openPatiently(pipe);
    EXPECT_EQ(ask(d, R"({"op":"hello"})"), helloReply());
    EXPECT_FALSE(loop.ended) << "a later failure never ends serve";

    // Each listener's failed tries, in order: the pause between two grows. (The
    // listener with the first instance makes its next one only after a client.)
    std::map<std::thread::id, std::vector<std::chrono::steady_clock::time_point>> failed;
    for (const creation& made : loop.made())
        if (!made.first && made.error == ERROR_NO_SYSTEM_RESOURCES) failed[made.listener].push_back(made.at);
    ASSERT_FALSE(failed.empty());
    for (const auto& [listener, at] : failed) {
        auto expected = pacing.laterPause;
        for (std::size_t i = 1; i < at.size(); ++i) {
            EXPECT_GE(at[i] - at[i - 1], expected) << "pause " << i;
            expected = std::min(expected * 2, pacing.laterPauseMost);
        }
    }
}

// Two instances wait for clients: with the making of further instances held back,
// two clients still open the pipe at once, without waiting for the service.
TEST(ServeInstances, KeepsTwoInstancesListening) {
    records r;
    std::string pipe = uniquePipe();
    createInstance real = instancesOf(pipe);
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    auto openGate = [&] {
        {
            std::lock_guard lock(gateMutex);
            open = true;
        }
        gateOpened.notify_all();
    };
    std::atomic<int> made{0};
    servingLoop loop(
        *r.s, pipe,
        [&](bool first, DWORD& error) -> HANDLE {
            if (made >= service::listeningInstances) {
                std::unique_lock lock(gateMutex);
                gateOpened.wait(lock, [&] { return open; });
            }
            HANDLE h = real(first, error);
            if (h != nullptr) ++made;
            return h;
        },
        quickPacing(), openGate);
    ASSERT_TRUE(coretest::waitUntil([&] { return made == service::listeningInstances; }, 30s))
        << "the second instance is made before any client comes";
    vesk::Handle one, two, three;
    EXPECT_EQ(openOnce(pipe, one), 0u);
    EXPECT_EQ(openOnce(pipe, two), 0u) << "the second instance was already listening";
    EXPECT_EQ(openOnce(pipe, three), static_cast<DWORD>(ERROR_PIPE_BUSY)) << "no third one yet";
    openGate();
    client::connection c = openPatiently(pipe);
    EXPECT_EQ(ask(c, R"({"op":"hello"})"), helloReply());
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
    EXPECT_EQ(ask(one, R"({"op":"hello"})"), helloReply());
    EXPECT_EQ(ask(two, R"({"op":"hello"})"), helloReply());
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
    EXPECT_EQ(ask(two, R"({"op":"hello"})"), helloReply());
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
