// How soon a started core is seen "running" (Linux, or Windows under Wine):
//  - one readiness probe of a loopback port that nobody listens on, the cost of every
//    probe made before the core listens;
//  - from the start of a run to "running" with a stand-in core that opens its control
//    API 300 ms after it has started, and one that opens it at once (the floor: the
//    start of the process and one probe).
//
//   connect_bench STANDIN-CORE [RUNS, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "core/console_windows.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/core.h"
#include "core/probe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "connect_bench: %s\n", what.c_str());
    std::exit(1);
}

#ifdef _WIN32
void setSwitch(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }
#else
void setSwitch(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}
#endif

// A loopback port that was free a moment ago: the one the system picks for port 0.
int freePort() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) die("no Winsock");
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
    return port;
}

std::string configFor(int port, const std::string& secret) {
    return R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" + std::to_string(port) +
           R"(","secret":")" + secret + R"("}}})";
}

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct summary {
    double median = 0;
    double p95 = 0;
    double worst = 0;
};

summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    summary s;
    s.median = values[values.size() / 2];
    s.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
    s.worst = values.back();
    return s;
}

void row(const char* what, const summary& s) {
    std::printf("| %s | %.1f ms | %.1f ms | %.1f ms |\n", what, s.median, s.p95, s.worst);
}

// Milliseconds from the start of a run to "running", once per run.
std::vector<double> startToRunning(const std::string& binary, int runs) {
    auto record = vesk::core::newCore(binary);
    const std::string secret = "00112233445566778899aabbccddeeff";
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
        int port = freePort();
        auto begin = clock_type::now();
        if (vesk::Error e = record->start(1, configFor(port, secret), port, secret)) die("start: " + e.text);
        for (;;) {
            {
                std::lock_guard lock(record->mutex);
                if (record->state == vesk::core::stateRunning) break;
                if (record->state == vesk::core::stateStopped) die("the core ended: " + record->end);
            }
            if (clock_type::now() - begin > 30s) die("the core did not come up");
            std::this_thread::sleep_for(1ms);
        }
        took.push_back(ms(clock_type::now() - begin));
        record->stop(1, vesk::core::stoppedReason);
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Stopping a core starts this program as the Ctrl+C helper.
    if (std::optional<int> helped = vesk::core::interruptHelperRole(argc)) return *helped;
#endif
    if (argc < 2) die("usage: connect_bench STANDIN-CORE [RUNS]");
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    if (runs < 1) die("RUNS must be at least 1");

    std::random_device random;
    fs::path folder = fs::temp_directory_path() / ("vesk-connect-bench-" + std::to_string(random()));
    fs::create_directories(folder);
    std::string binary = (folder / std::string(vesk::core::coreFileName)).string();
    fs::copy_file(argv[1], binary);

    std::vector<double> refused;
    for (int i = 0; i < runs * 5; ++i) {
        int port = freePort();
        auto begin = clock_type::now();
        if (vesk::core::probe(port, "secret", vesk::core::probeLimit) != 0) die("a closed port answered");
        refused.push_back(ms(clock_type::now() - begin));
    }

    std::printf("| step (%d runs) | median | p95 | worst |\n|---|---|---|---|\n", runs);
    row("probe of a closed loopback port", summarise(refused));
    setSwitch("STANDIN_API_AFTER_MS", nullptr);
    row("start to \"running\", API at once", summarise(startToRunning(binary, runs)));
    setSwitch("STANDIN_API_AFTER_MS", "300");
    row("start to \"running\", API after 300 ms", summarise(startToRunning(binary, runs)));
    setSwitch("STANDIN_API_AFTER_MS", nullptr);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
